#pragma once

// IPC frames over one stream socket: reads length-prefixed frames one after
// another, writes queued frames strictly in order, and reports the first
// failure of the connection once.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/streambuf.hpp>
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
            self->do_read();
        });
    }

    void close() override {
        boost::asio::post(io, [self = this->shared_from_this()] { self->do_close(); });
    }

    // Frames waiting or being written; for tests and diagnostics.
    std::size_t queued_frames() const { return write_queue.size(); }
    // Bytes held for incoming frames; for tests and diagnostics.
    std::size_t receive_buffer_capacity() const { return read_buf.capacity(); }

private:
    // Whatever has arrived, up to this much per call: a burst of small frames
    // comes in with one system call, and a large frame grows the buffer only
    // as its bytes arrive, never by the length a peer merely announces.
    static constexpr std::size_t kReadChunk = 64 * 1024;

    void do_read() {
        sock.async_read_some(read_buf.prepare(kReadChunk),
                             [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                 self->on_read(ec, n);
                             });
    }

    void on_read(const boost::system::error_code& ec, std::size_t n) {
        // Every complete frame was taken before this read began: four bytes
        // or more are the header of a frame whose body is still missing.
        if (ec) return fail((read_buf.size() < kFrameHeaderSize ? "read header: " : "read body: ") + ec.message());
        read_buf.commit(n);
        take_frame();
    }

    // Hands on the first complete frame in the buffer, or reads on.
    void take_frame() {
        if (closed || error_reported) return;
        if (read_buf.size() < kFrameHeaderSize) return do_read();
        const auto* bytes = static_cast<const std::uint8_t*>(read_buf.data().data());
        const std::uint32_t length = decode_length_prefix(bytes);
        if (length == 0 || length > kMaxFrameBodySize) return fail("invalid frame size " + std::to_string(length));
        if (read_buf.size() - kFrameHeaderSize < length) return do_read();
        IPCMessage message;
        std::string error;
        const bool decoded = decode_body(bytes + kFrameHeaderSize, length, message, error);
        read_buf.consume(kFrameHeaderSize + length);
        if (!decoded) return fail("decode: " + error);
        // Deliberately uncaught: a throwing handler leaves the connection
        // unread until its owner closes it.
        if (on_message) on_message(std::move(message));
        if (closed) return;
        if (read_buf.size() < kFrameHeaderSize) return do_read();
        // The next frame is already here. Take it in a step of its own: a
        // close() the handler posted runs first, and other connections get
        // their turn between the frames of a burst.
        boost::asio::post(io, [self = this->shared_from_this()] { self->take_frame(); });
    }

    void enqueue(SharedFrame frame) {
        if (!frame || closed || !sock.is_open()) return;
        if (frame->size() - kFrameHeaderSize > kMaxFrameBodySize) {
            // The peer reads frames of this limit only and would drop the
            // connection over a larger one.
            BOOST_LOG_TRIVIAL(warning) << "ipc: dropping an outgoing frame of " << frame->size() - kFrameHeaderSize
                                       << " bytes, over the frame limit of " << kMaxFrameBodySize;
            return;
        }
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
    // Received bytes not yet taken as frames; reused from frame to frame.
    boost::asio::streambuf read_buf;
    MessageHandler on_message;
    ErrorHandler on_error;
    bool closed = false;
    bool error_reported = false;
};

using UnixStreamTransport = AsioStreamTransport<boost::asio::local::stream_protocol::socket>;

extern template class AsioStreamTransport<boost::asio::local::stream_protocol::socket>;

}  // namespace Brenvik::IPC
