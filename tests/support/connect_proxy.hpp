#pragma once

// An in-process HTTP proxy on 127.0.0.1: tunnels CONNECT requests and
// forwards absolute-form plain HTTP requests, to loopback targets only
// (and names a test routes there). A
// test can make it answer with a given raw text (407, 502, garbage), stall
// without answering, close once it has read the request, or demand Basic
// credentials. Every
// request it receives is recorded.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_listener.hpp"

namespace brenvik_test {

struct ProxyRecord {
    std::string method;
    std::string target;
    std::string proxy_authorization;  // empty when the field was not sent
    std::vector<std::pair<std::string, std::string>> headers;
};

class ConnectProxy {
public:
    enum class Mode { forward, answer, stall, close };

    ConnectProxy();
    ~ConnectProxy();

    unsigned short port() const { return listener->port(); }
    int connections() const { return listener->connections(); }
    std::vector<ProxyRecord> requests() const;

    // answer: write `raw` and close, whatever was asked. forward: `raw`,
    // when given, replaces the tunnel's "200 Connection established" answer.
    void set_mode(Mode mode, std::string raw = "");
    // Requests without "Proxy-Authorization: Basic <base64 of user_colon_password>"
    // get 407.
    void require_credentials(std::string user_colon_password);
    // Connects requests for this host name to 127.0.0.1, so TLS tests can
    // use any server name without a name service.
    void route_to_loopback(std::string host_name);

private:
    struct State;
    void serve(boost::asio::ip::tcp::socket& socket);

    std::shared_ptr<State> state;
    std::unique_ptr<LoopbackListener> listener;
};

}  // namespace brenvik_test
