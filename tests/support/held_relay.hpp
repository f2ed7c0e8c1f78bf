#pragma once

// A TCP relay on 127.0.0.1 to a server on a loopback port that holds every
// connection until release(): the client's connect is accepted at once, but
// nothing it sends reaches the server, so no answer comes back, until then.
// A test looks at a client in the middle of its handshake for as long as it
// needs, then lets the handshake finish.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "support/loopback_listener.hpp"

namespace brenvik_test {

class HeldRelay {
public:
    explicit HeldRelay(unsigned short target_port);
    ~HeldRelay();
    HeldRelay(const HeldRelay&) = delete;
    HeldRelay& operator=(const HeldRelay&) = delete;

    unsigned short port() const { return listener->port(); }
    int connections() const { return listener->connections(); }
    // Lets the held connections and every later one through.
    void release();

private:
    void serve(boost::asio::ip::tcp::socket& socket);

    unsigned short target_port;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    bool closing = false;
    std::unique_ptr<LoopbackListener> listener;
};

}  // namespace brenvik_test
