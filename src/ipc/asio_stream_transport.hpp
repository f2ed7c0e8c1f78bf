#pragma once

// IPC frames over one stream socket: reads length-prefixed frames one after
// another, writes queued frames strictly in order, and reports the first
// failure of the connection once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/log/trivial.hpp>

#include "ipc/ipc_message.hpp"
#include "ipc/ipc_transport.hpp"

namespace Brenvik::IPC {

// Caps the memory one stalled reader can make us hold.
inline constexpr std::size_t kWriteQueueCap = 256;

template <typename Socket>
class AsioStreamTransport : public IPCTransport,
                            public std::enable_shared_from_this<AsioStreamTransport<Socket>> {
public:
    explicit AsioStreamTransport(boost::asio::io_context& io) : io(io), sock(io) {}

    // The acceptor accepts straight into it; tests connect it to a socketpair.
    Socket& socket() { return sock; }

    bool is_open() const override { return sock.is_open(); }

    void async_send(const IPCMessage& message) override {
        async_send_frame(encode_shared_frame(message));
    }

    void async_send_frame(SharedFrame frame) override {
        boost::asio::post(io, [self = this->shared_from_this(), frame = std::move(frame)]() mutable {
            self->enqueue(std::move(frame));
        });
    }

    void start_receive(MessageHandler on_message_handler, ErrorHandler on_error_handler) override {
        boost::asio::post(io, [self = this->shared_from_this(), m = std::move(on_message_handler),
                               e = std::move(on_error_handler)]() mutable {
            // A connection closed or failed before this ran has nobody left
            // to tell; holding the handlers would only keep their owner alive.
            if (self->closed || self->error_reported) return;
            self->on_message = std::move(m);
            self->on_error = std::move(e);
            self->do_read_header();
        });
    }

    void close() override {
        boost::asio::post(io, [self = this->shared_from_this()] { self->do_close(); });
    }

    // Frames waiting or being written; for tests and diagnostics.
    std::size_t queued_frames() const { return write_queue.size(); }

private:
    void do_read_header() {
        boost::asio::async_read(sock, boost::asio::buffer(header_buf),
                                [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                    self->on_header(ec);
                                });
    }

    void on_header(const boost::system::error_code& ec) {
        if (ec) return fail("read header: " + ec.message());
        const std::uint32_t length = decode_length_prefix(header_buf.data());
        if (length == 0 || length > kMaxFrameBodySize) return fail("invalid frame size " + std::to_string(length));
        body_buf.resize(length);
        boost::asio::async_read(sock, boost::asio::buffer(body_buf),
                                [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                    self->on_body(ec);
                                });
    }

    void on_body(const boost::system::error_code& ec) {
        if (ec) return fail("read body: " + ec.message());
        IPCMessage message;
        std::string error;
        if (!decode_body(body_buf.data(), body_buf.size(), message, error)) return fail("decode: " + error);
        // Deliberately uncaught: a throwing handler leaves the connection
        // unread until its owner closes it.
        if (on_message) on_message(std::move(message));
        if (!closed) do_read_header();
    }

    void enqueue(SharedFrame frame) {
        if (closed || !sock.is_open()) return;
        if (write_queue.size() >= kWriteQueueCap) {
            BOOST_LOG_TRIVIAL(warning) << "ipc: write queue overflow (" << write_queue.size() << " frames, cap "
                                       << kWriteQueueCap << "), dropping oldest pending frame";
            // The front frame may be half on the wire; dropping it would
            // corrupt the stream.
            write_queue.erase(writing ? write_queue.begin() + 1 : write_queue.begin());
        }
        write_queue.push_back(std::move(frame));
        if (!writing) do_write();
    }

    void do_write() {
        writing = true;
        SharedFrame front = write_queue.front();
        const auto bytes = boost::asio::buffer(*front);
        boost::asio::async_write(
            sock, bytes,
            [self = this->shared_from_this(), front = std::move(front)](const boost::system::error_code& ec,
                                                                         std::size_t) { self->on_write(ec); });
    }

    void on_write(const boost::system::error_code& ec) {
        if (ec) {
            writing = false;
            return fail("write: " + ec.message());
        }
        write_queue.pop_front();
        if (!write_queue.empty() && !closed)
            do_write();
        else
            writing = false;
    }

    void fail(const std::string& text) {
        if (closed || error_reported) return;
        error_reported = true;
        boost::system::error_code ignored;
        sock.close(ignored);
        // Nothing can call the handlers after this one report: release them
        // so the session they hold is not kept alive by us.
        ErrorHandler report = std::move(on_error);
        on_error = nullptr;
        on_message = nullptr;
        if (report) report(text);
    }

    void do_close() {
        closed = true;
        boost::system::error_code ignored;
        sock.close(ignored);
        on_message = nullptr;
        on_error = nullptr;
    }

    boost::asio::io_context& io;
    Socket sock;
    std::deque<SharedFrame> write_queue;
    bool writing = false;
    std::array<std::uint8_t, kFrameHeaderSize> header_buf{};
    std::vector<std::uint8_t> body_buf;
    MessageHandler on_message;
    ErrorHandler on_error;
    bool closed = false;
    bool error_reported = false;
};

using UnixStreamTransport = AsioStreamTransport<boost::asio::local::stream_protocol::socket>;

extern template class AsioStreamTransport<boost::asio::local::stream_protocol::socket>;

}  // namespace Brenvik::IPC
