#pragma once

// A TCP listener on 127.0.0.1 (or another loopback address) at a free port, one thread per accepted
// connection, for the in-process test servers. stop() (and the destructor)
// closes the listener, shuts every live connection down so that blocked
// reads and writes return, and joins all threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace brenvik_test {

class LoopbackListener {
public:
    using Handler = std::function<void(boost::asio::ip::tcp::socket& socket)>;

    // `address`: a loopback address such as 127.0.0.7, for a peer that must
    // have an address of its own.
    // `port`: 0 for a free one; a fixed one for a peer the daemon reaches at
    // its well-known port (inside a namespace of the test's own).
    explicit LoopbackListener(Handler handler, const std::string& address = "127.0.0.1", unsigned short port = 0);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    unsigned short port() const { return bound_port; }
    int connections() const { return accepted.load(); }
    bool stopping() const { return stop_flag.load(); }
    void stop();

    // For a connection thread: waits until stop() or the time has passed;
    // true when stopping.
    bool wait_for_stop(std::chrono::milliseconds limit);
    // For a connection thread: copies bytes both ways between two sockets
    // until both sides have closed or stop().
    void pump(int a, int b) const;

private:
    void accept_loop();

    Handler handler;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    unsigned short bound_port = 0;
    std::atomic<bool> stop_flag{false};
    std::atomic<int> accepted{0};
    std::mutex mutex;
    std::condition_variable stopped;
    std::set<int> live_fds;
    std::vector<std::thread> threads;
    std::thread acceptor_thread;
};

// A TCP port on 127.0.0.1 with nothing listening (bound, then released).
unsigned short unused_loopback_port();

}  // namespace brenvik_test
