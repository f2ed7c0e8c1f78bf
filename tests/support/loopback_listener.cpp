/*
 * Accepts connections on one thread and runs the handler for each connection on a thread of its
 * own. accept_loop, the connection threads and stop() share live_fds and threads under the mutex.
 * stop() sets stop_flag there, shuts every live connection down, wakes accept() and joins all
 * threads, so a handler blocked in I/O returns.
 */
#include "support/loopback_listener.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brenvik_test {

using boost::asio::ip::tcp;

LoopbackListener::LoopbackListener(Handler handler_in, const std::string& address, unsigned short port)
    : handler(std::move(handler_in)), acceptor(io) {
    const tcp::endpoint endpoint(boost::asio::ip::make_address(address), port);
    acceptor.open(endpoint.protocol());
    // Lets a fixed port be bound again while connections from an earlier listener are still
    // closing.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // With port 0 the kernel chooses the port; it is read back here so that port() reports it.
    bound_port = acceptor.local_endpoint().port();
    acceptor_thread = std::thread([this] { accept_loop(); });
}

LoopbackListener::~LoopbackListener() { stop(); }

void LoopbackListener::accept_loop() {
    for (;;) {
        tcp::socket socket(io);
        boost::system::error_code ec;
        acceptor.accept(socket, ec);
        // stop() shuts the listening socket down, so accept() returns. The flag is checked before
        // the error so that the loop ends instead of retrying.
        if (stop_flag) return;
        if (ec) continue;
        ++accepted;
        std::lock_guard lock(mutex);
        if (stop_flag) return;  // stop() ran between accept() and here
        const int fd = socket.native_handle();
        live_fds.insert(fd);
        // fd is copied before the socket moves into the thread. The thread drops fd from live_fds
        // under the mutex before closing it, so stop() never shuts down an fd that is already
        // closed.
        threads.emplace_back([this, fd, s = std::move(socket)]() mutable {
            try {
                handler(s);
            } catch (...) {
                // A test server never takes the test binary down.
            }
            std::lock_guard lock(mutex);
            live_fds.erase(fd);
            boost::system::error_code ignored;
            s.close(ignored);
        });
    }
}

bool LoopbackListener::wait_for_stop(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return stopped.wait_for(lock, limit, [this] { return stop_flag.load(); });
}

void LoopbackListener::pump(int a, int b) const {
    bool a_open = true;
    bool b_open = true;
    char buffer[65536];
    // poll waits at most 50 ms, so stop() is seen within that time even when neither side sends.
    while ((a_open || b_open) && !stopping()) {
        pollfd fds[2] = {{a, a_open ? short(POLLIN) : short(0), 0}, {b, b_open ? short(POLLIN) : short(0), 0}};
        if (::poll(fds, 2, 50) < 0) return;
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const int from = i == 0 ? a : b;
            const int to = i == 0 ? b : a;
            const ssize_t n = ::read(from, buffer, sizeof buffer);
            // A read of 0 or an error on one side half-closes the other side's write. This passes
            // the EOF on while the other direction keeps flowing.
            if (n <= 0) {
                (i == 0 ? a_open : b_open) = false;
                ::shutdown(to, SHUT_WR);
                continue;
            }
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(to, buffer + done, static_cast<std::size_t>(n - done));
                if (w <= 0) return;
                done += w;
            }
        }
    }
}

void LoopbackListener::stop() {
    {
        std::lock_guard lock(mutex);
        if (stop_flag.exchange(true)) return;
        for (const int fd : live_fds) ::shutdown(fd, SHUT_RDWR);
    }
    stopped.notify_all();
    // accept() blocks in the kernel: shut the listening socket down to wake it.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    if (acceptor_thread.joinable()) acceptor_thread.join();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    std::vector<std::thread> joining;
    {
        std::lock_guard lock(mutex);
        // The threads are joined outside the lock, since each connection thread takes the mutex as
        // it ends. The acceptor thread is already joined, so no thread is added after this swap.
        joining.swap(threads);
    }
    for (auto& t : joining) t.join();
}

unsigned short unused_loopback_port() {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace brenvik_test
