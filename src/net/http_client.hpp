#pragma once

// The daemon's HTTP(S) client. Each component that calls HTTP owns one. A
// request's callback runs exactly once, from a handler of the event loop,
// never inside the call that started it; every failure arrives there as a
// response with status 0 and an error text.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include "daemon/proxy_env.hpp"
#include "net/http_types.hpp"

namespace BrenvikDaemon {

// A host-name look-up: calls `done` once, from any thread, with the host's
// addresses or an error.
using HostLookupDone =
    std::function<void(boost::system::error_code ec, std::vector<boost::asio::ip::tcp::endpoint> endpoints)>;
using HostLookup = std::function<void(const std::string& host, const std::string& port, HostLookupDone done)>;

// Namespace scope: a nested struct with defaults can't be a default argument.
struct HttpClientSettings {
    // A PEM file of CA certificates trusted in addition to the system's.
    std::string extra_ca_file;
    // The proxy for a connection to a host; empty: the captured proxy
    // variables (proxy_env::resolve).
    std::function<std::optional<proxy_env::Endpoint>(const std::string& host, bool tls)> proxy_for;
    // Source of the retry jitter; empty: std::rand.
    std::function<std::uint32_t()> random;
    // Looks a host name up (never an address); empty: the system's resolver
    // on a worker thread. Either way the request's deadline covers the
    // look-up.
    HostLookup lookup;
};

class HttpClient {
public:
    using Callback = std::function<void(HttpResponse response)>;

    // Reads no certificate: the TLS context is made on a worker thread for
    // the first HTTPS request, which waits for it (as do the HTTPS requests
    // made meanwhile); a failure to make one fails those requests.
    explicit HttpClient(boost::asio::io_context& io, HttpClientSettings settings = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Requests still running when the client goes complete normally: they
    // share the client's TLS context.
    void async_request(HttpRequest request, Callback callback);
    // Content-Type is set to "application/json" (a caller's name keeps its case).
    void async_get(const std::string& url, HttpHeaders headers, Callback callback);
    // The body is the compact JSON text; invalid UTF-8 throws the JSON
    // library's error before anything starts.
    void async_post_json(const std::string& url, const nlohmann::json& body, HttpHeaders headers,
                         Callback callback);

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

// Wait before retry number n (0 for the first): retry_base_ms * 2^n, at most
// retry_max_ms, plus random % (retry_jitter_ms + 1) when the jitter is set.
std::int64_t retry_delay_ms(const HttpRequest& request, int n, std::uint32_t random);

}  // namespace BrenvikDaemon
