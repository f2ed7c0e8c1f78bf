// Any byte stream, cut into chunks at input-chosen points, written by a peer
// into a real transport over a socketpair. The transport answers every
// request, so reads and writes interleave. It must not crash, leak or hang;
// every message it hands over must survive an encode/decode round trip; and
// it must report at most one failure.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/local/connect_pair.hpp>

#include "ipc/asio_stream_transport.hpp"

namespace {

using namespace Brenvik::IPC;
using Socket = boost::asio::local::stream_protocol::socket;

void check_round_trip(const IPCMessage& message) {
    const Frame frame = encode_frame(message);
    IPCMessage again;
    std::string error;
    if (!decode_body(frame.data() + kFrameHeaderSize, frame.size() - kFrameHeaderSize, again, error)) std::abort();
    if (!(again == message)) std::abort();
}

struct Writer : std::enable_shared_from_this<Writer> {
    Writer(Socket& peer, const std::uint8_t* data, std::size_t size) : peer(peer), bytes(data, data + size) {}

    void next() {
        if (at >= bytes.size() || bytes.empty()) {
            boost::system::error_code ignored;
            peer.shutdown(Socket::shutdown_send, ignored);
            return;
        }
        // Chunk sizes follow the first byte, so the fuzzer picks the cuts.
        const std::size_t chunk = std::min<std::size_t>(bytes.size() - at, 1 + (bytes[0] ^ at) % 97);
        boost::asio::async_write(peer, boost::asio::buffer(bytes.data() + at, chunk),
                                 [self = shared_from_this(), chunk](const boost::system::error_code& ec, std::size_t) {
                                     if (ec) return;
                                     self->at += chunk;
                                     self->next();
                                 });
    }

    Socket& peer;
    std::string bytes;
    std::size_t at = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::asio::io_context io;
    auto transport = std::make_shared<UnixStreamTransport>(io);
    Socket peer(io);
    boost::asio::local::connect_pair(transport->socket(), peer);

    int failures = 0;
    std::weak_ptr<UnixStreamTransport> weak = transport;
    transport->start_receive(
        [weak](IPCMessage&& message) {
            check_round_trip(message);
            if (auto t = weak.lock(); t && message.type == MessageType::request)
                t->async_send(make_response(message, message.payload));
        },
        [&failures](const std::string& text) {
            if (text.empty()) std::abort();
            ++failures;
        });
    std::make_shared<Writer>(peer, data, size)->next();

    // Drain what the transport answers so its writes never stall.
    std::array<char, 4096> sink{};
    std::function<void()> drain = [&] {
        peer.async_read_some(boost::asio::buffer(sink), [&](const boost::system::error_code& ec, std::size_t) {
            if (!ec) drain();
        });
    };
    drain();

    transport.reset();
    io.run();
    if (failures > 1) std::abort();
    return 0;
}
