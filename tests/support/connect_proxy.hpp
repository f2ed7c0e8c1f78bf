#pragma once

// An HTTP CONNECT proxy for tests on 127.0.0.1 at a free port. Whatever
// host a client asks for, the tunnel goes to 127.0.0.1 at the asked port,
// so clients can use names that never resolve and still reach a local
// server only through the proxy. It records what was asked.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenvik_test {

class ConnectProxy {
public:
    ConnectProxy();   // listening once constructed; throws std::runtime_error when it cannot
    ~ConnectProxy();  // closes every tunnel
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int port() const { return listen_port; }
    // The "host:port" of every CONNECT request so far.
    std::vector<std::string> requests() const;
    // The Proxy-Authorization header values received, in order ("" for none).
    std::vector<std::string> authorizations() const;

private:
    void accept_loop();
    void serve(int client);

    int listen_fd = -1;
    int listen_port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<std::string> seen;
    std::vector<std::string> auths;
    std::vector<int> open_fds;
    std::vector<std::thread> tunnels;
    std::thread acceptor;
};

}  // namespace brenvik_test
