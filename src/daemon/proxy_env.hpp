#pragma once

// The daemon decides itself which connections use a proxy: the proxy
// variables are captured once at start-up and then removed from the process
// environment, so that libraries (the MQTT client) cannot apply them on their
// own. Loopback and private addresses always go direct; no_proxy is honoured.

#include <optional>
#include <string>

namespace BrenvikDaemon::proxy_env {

struct Snapshot {
    std::string http_proxy;
    std::string https_proxy;
    std::string all_proxy;
    std::string no_proxy;
};

struct Endpoint {
    std::string host;         // as written, IPv6 brackets kept
    std::string port;         // decimal digits
    std::string credentials;  // "user:password" as written in the URL, or empty
};

// Loads the process-wide snapshot once; later calls do nothing.
void init_snapshot();
// Loads the snapshot if needed, then removes the six proxy variables (the
// no_proxy ones stay). Only at start-up, before other threads exist.
void sanitize_process_env();

bool bypasses_proxy(const std::string& host);
// The proxy for a connection to `host`; none: connect directly.
std::optional<Endpoint> resolve(const std::string& host, bool tls);
// "credentials@host:port" or "host:port", as the MQTT library takes it.
std::optional<std::string> paho_proxy(const std::string& host, bool tls);

// The same rules over a given snapshot, for callers and tests that hold one.
Snapshot load_snapshot();
bool bypasses_proxy(const Snapshot& snap, const std::string& host);
std::optional<Endpoint> resolve(const Snapshot& snap, const std::string& host, bool tls);
std::optional<std::string> paho_proxy(const Snapshot& snap, const std::string& host, bool tls);

}  // namespace BrenvikDaemon::proxy_env
