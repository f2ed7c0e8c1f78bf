#pragma once

// An in-process HTTP proxy on 127.0.0.1: tunnels CONNECT requests and
// forwards absolute-form plain HTTP requests, to loopback targets only. A
// test can make it answer with a given raw text (407, 502, garbage), stall
// without answering, close at once, or demand Basic credentials. Every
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

    // answer: write `raw` and close, whatever was asked.
    void set_mode(Mode mode, std::string raw = "");
    // Requests without "Proxy-Authorization: Basic <base64 of user_colon_password>"
    // get 407.
    void require_credentials(std::string user_colon_password);

private:
    struct State;
    void serve(boost::asio::ip::tcp::socket& socket);

    std::shared_ptr<State> state;
    std::unique_ptr<LoopbackListener> listener;
};

}  // namespace brenvik_test
