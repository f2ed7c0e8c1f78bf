#pragma once

// IPC frames over one stream socket: reads length-prefixed frames one after
// another, writes queued frames strictly in order, and reports the first
// failure of the connection once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/log/trivial.hpp>

#include "ipc/ipc_message.hpp"
#include "ipc/ipc_transport.hpp"

namespace Brenvik::IPC {

// A reader that falls behind makes us hold what it has not taken; past
// either cap the oldest waiting events are dropped. Responses are never
// dropped: past the caps we stop reading requests instead.
inline constexpr std::size_t kWriteQueueCap = 256;
inline constexpr std::size_t kWriteQueueByteCap = 32u * 1024u * 1024u;

template <typename Socket>
class AsioStreamTransport : public IPCTransport,
                            public std::enable_shared_from_this<AsioStreamTransport<Socket>> {
public:
    explicit AsioStreamTransport(boost::asio::io_context& io) : io(io), sock(io) {}

    // The acceptor accepts straight into it; tests connect it to a socketpair.
    Socket& socket() { return sock; }

    bool is_open() const override { return sock.is_open(); }

    void async_send(const IPCMessage& message) override {
        SharedFrame frame = encode_for_peer(message);
        if (message.type != MessageType::event) return post_enqueue({std::move(frame), {}, false});
        std::string route_key;
        if (const auto it = message.payload.find("route_key"); it != message.payload.end() && it->is_string())
            route_key = it->get_ref<const std::string&>();
        post_enqueue({std::move(frame), std::move(route_key), true});
    }

    void async_send_frame(SharedFrame frame) override { post_enqueue({std::move(frame), {}, false}); }

    void async_send_event_frame(SharedFrame frame, const std::string& route_key) override {
        post_enqueue({std::move(frame), route_key, true});
    }

    void start_receive(MessageHandler on_message_handler, ErrorHandler on_error_handler) override {
        boost::asio::post(io, [self = this->shared_from_this(), m = std::move(on_message_handler),
                               e = std::move(on_error_handler)]() mutable {
            // A connection closed or failed before this ran has nobody left
            // to tell; holding the handlers would only keep their owner alive.
            if (self->ended()) return;
            self->on_message = std::move(m);
            self->on_error = std::move(e);
            self->do_read();
        });
    }

    void set_dropped_handler(DroppedHandler handler) override {
        boost::asio::post(io, [self = this->shared_from_this(), h = std::move(handler)]() mutable {
            if (!self->ended()) self->on_dropped = std::move(h);
        });
    }

    void close() override {
        boost::asio::post(io, [self = this->shared_from_this()] { self->do_close(); });
    }

    // Frames waiting or being written, and their bytes; for tests and
    // diagnostics.
    std::size_t queued_frames() const { return write_queue.size(); }
    std::size_t queued_bytes() const { return queue_bytes; }
    // Whether reading waits for the peer to take its answers.
    bool reading_paused() const { return read_paused; }
    // Bytes held for incoming frames; for tests and diagnostics.
    std::size_t receive_buffer_capacity() const { return read_buf.capacity(); }

private:
    struct Outgoing {
        SharedFrame frame;
        // Of an event: reported when the event is dropped.
        std::string route_key;
        bool event = false;
    };

    // Whatever has arrived, up to this much per call: a burst of small frames
    // comes in with one system call, and a large frame grows the buffer only
    // as its bytes arrive, never by the length a peer merely announces.
    static constexpr std::size_t kReadChunk = 64 * 1024;

    bool ended() const { return closed || error_reported; }

    void post_enqueue(Outgoing out) {
        boost::asio::post(io, [self = this->shared_from_this(), out = std::move(out)]() mutable {
            self->enqueue(std::move(out));
        });
    }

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
        if (ended()) return;
        if (answers_backlogged()) {
            // Each request may add an answer we must keep: a peer that sends
            // but does not read waits until it has taken some.
            read_paused = true;
            return;
        }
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

    bool answers_backlogged() const {
        return answer_frames >= kWriteQueueCap || answer_bytes >= kWriteQueueByteCap;
    }

    void enqueue(Outgoing out) {
        if (!out.frame || closed || !sock.is_open()) return;
        const std::size_t size = out.frame->size();
        if (size - kFrameHeaderSize > kMaxFrameBodySize) {
            // The peer reads frames of this limit only and would drop the
            // connection over a larger one. Responses never get here.
            BOOST_LOG_TRIVIAL(warning) << "ipc: dropping an outgoing frame of " << size - kFrameHeaderSize
                                       << " bytes, over the frame limit of " << kMaxFrameBodySize;
            return;
        }
        // Make room by dropping the oldest waiting events; when only
        // answers wait, an event that does not fit is dropped itself.
        while (write_queue.size() >= kWriteQueueCap || queue_bytes + size > kWriteQueueByteCap) {
            const auto victim = std::find_if(write_queue.begin() + static_cast<std::ptrdiff_t>(in_flight),
                                             write_queue.end(), [](const Outgoing& o) { return o.event; });
            if (victim == write_queue.end() && !out.event) break;
            overflow_warning();
            if (victim == write_queue.end()) return note_dropped(out);
            note_dropped(*victim);
            queue_bytes -= victim->frame->size();
            write_queue.erase(victim);
        }
        queue_bytes += size;
        if (!out.event) {
            ++answer_frames;
            answer_bytes += size;
        }
        write_queue.push_back(std::move(out));
        if (in_flight == 0) do_write();
    }

    void overflow_warning() const {
        BOOST_LOG_TRIVIAL(warning) << "ipc: write queue overflow (" << write_queue.size() << " frames, cap "
                                   << kWriteQueueCap << "), dropping oldest pending frame";
    }

    void note_dropped(const Outgoing& out) {
        if (!out.route_key.empty()) dropped_routes.insert(out.route_key);
    }

    void do_write() {
        in_flight = 1;
        // The queue keeps the frame alive while it is written: a frame in
        // flight is never dropped.
        boost::asio::async_write(sock, boost::asio::buffer(*write_queue.front().frame),
                                 [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                     self->on_write(ec);
                                 });
    }

    void on_write(const boost::system::error_code& ec) {
        if (ec) {
            in_flight = 0;
            return fail("write: " + ec.message());
        }
        for (; in_flight > 0; --in_flight) {
            const Outgoing& done = write_queue.front();
            queue_bytes -= done.frame->size();
            if (!done.event) {
                --answer_frames;
                answer_bytes -= done.frame->size();
            }
            write_queue.pop_front();
        }
        if (!write_queue.empty() && !closed) do_write();
        if (ended()) return;
        if (read_paused && answer_frames < kWriteQueueCap / 2 && answer_bytes < kWriteQueueByteCap / 2) {
            read_paused = false;
            take_frame();
            if (ended()) return;
        }
        if (!dropped_routes.empty() && write_queue.size() <= kWriteQueueCap / 2 &&
            queue_bytes <= kWriteQueueByteCap / 2) {
            std::vector<std::string> routes(dropped_routes.begin(), dropped_routes.end());
            dropped_routes.clear();
            if (on_dropped) on_dropped(std::move(routes));
        }
    }

    void fail(const std::string& text) {
        if (ended()) return;
        error_reported = true;
        boost::system::error_code ignored;
        sock.close(ignored);
        // Nothing can call the handlers after this one report: release them
        // so the session they hold is not kept alive by us.
        ErrorHandler report = std::move(on_error);
        release_handlers();
        if (report) report(text);
    }

    void do_close() {
        closed = true;
        boost::system::error_code ignored;
        sock.close(ignored);
        release_handlers();
    }

    void release_handlers() {
        on_message = nullptr;
        on_error = nullptr;
        on_dropped = nullptr;
    }

    boost::asio::io_context& io;
    Socket sock;
    std::deque<Outgoing> write_queue;
    // Front frames being written; never dropped.
    std::size_t in_flight = 0;
    std::size_t queue_bytes = 0;
    // Responses among the queued frames.
    std::size_t answer_frames = 0;
    std::size_t answer_bytes = 0;
    bool read_paused = false;
    std::set<std::string> dropped_routes;
    // Received bytes not yet taken as frames; reused from frame to frame.
    boost::asio::streambuf read_buf;
    MessageHandler on_message;
    ErrorHandler on_error;
    DroppedHandler on_dropped;
    bool closed = false;
    bool error_reported = false;
};

using UnixStreamTransport = AsioStreamTransport<boost::asio::local::stream_protocol::socket>;

extern template class AsioStreamTransport<boost::asio::local::stream_protocol::socket>;

}  // namespace Brenvik::IPC
