#include "support/held_relay.hpp"

#include <boost/asio/ip/address.hpp>

namespace brenvik_test {

using boost::asio::ip::tcp;

HeldRelay::HeldRelay(unsigned short target_port_in) : target_port(target_port_in) {
    listener = std::make_unique<LoopbackListener>([this](tcp::socket& socket) { serve(socket); });
}

// closing is set and the waiters are woken before stop(), so held serve() calls return without
// dialing the target.
HeldRelay::~HeldRelay() {
    {
        std::lock_guard lock(mutex);
        closing = true;
    }
    changed.notify_all();
    listener->stop();
}

void HeldRelay::release() {
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
}

void HeldRelay::serve(tcp::socket& socket) {
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return released || closing; });
        if (closing) return;
    }
    tcp::socket upstream(socket.get_executor());
    boost::system::error_code ec;
    upstream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), target_port), ec);
    // If the target refuses, the client's connection is simply dropped.
    if (ec) return;
    listener->pump(socket.native_handle(), upstream.native_handle());
}

}  // namespace brenvik_test
