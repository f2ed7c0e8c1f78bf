#pragma once

// IPC frames over one stream socket: reads length-prefixed frames one after
// another, writes queued frames strictly in order, and reports the first
// failure of the connection once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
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
        // Nothing sent after this call goes out, also when the close itself
        // still waits to run.
        if (on_loop()) close_requested = true;
        boost::asio::post(io, [self = this->shared_from_this()] { self->do_close(); });
    }

    // Frames waiting or being written, and their bytes; for tests and
    // diagnostics.
    std::size_t queued_frames() const { return write_queue.size(); }
    std::size_t queued_bytes() const { return queue_bytes; }
    // Whether reading waits for the peer to take its answers.
    bool reading_paused() const { return read_paused; }
    // Bytes held for incoming frames; for tests and diagnostics.
    std::size_t receive_buffer_capacity() const { return read_buf.size(); }
    // Frames handed to the socket by the write in progress.
    std::size_t frames_in_flight() const { return in_flight; }

private:
    struct Outgoing {
        SharedFrame frame;
        // Of an event: reported when the event is dropped.
        std::string route_key;
        bool event = false;
    };

    // The receive buffer of an idle connection: a burst of small frames
    // still comes in with one system call. It doubles while a frame does not
    // fit, so a large frame grows it only as its bytes arrive, never by the
    // length a peer merely announces, and it drops back to this size once
    // every frame received has been taken.
    static constexpr std::size_t kReadStart = 4 * 1024;
    // What a partial frame can need: every complete one is taken first.
    static constexpr std::size_t kReadMax = kFrameHeaderSize + kMaxFrameBodySize;
    // Frames handed to one gather write; the rest wait for the next, where
    // the oldest events can still be dropped for a slow reader.
    static constexpr std::size_t kGatherMax = 64;

    bool ended() const { return closed || error_reported; }

    bool on_loop() const { return io.get_executor().running_in_this_thread(); }

    // On the loop the frame joins the queue at once, so that frames sent in
    // one turn leave with one write; other threads hand it over.
    void post_enqueue(Outgoing out) {
        if (on_loop()) return enqueue(std::move(out));
        boost::asio::post(io, [self = this->shared_from_this(), out = std::move(out)]() mutable {
            self->enqueue(std::move(out));
        });
    }

    std::size_t buffered() const { return read_end - read_begin; }

    // Makes room at the end of the buffer for what arrives next.
    void prepare_read() {
        if (read_begin == read_end) {
            read_begin = read_end = 0;
            if (read_buf.size() != kReadStart) std::vector<std::uint8_t>(kReadStart).swap(read_buf);
            return;
        }
        if (read_end < read_buf.size()) return;
        const std::size_t held = buffered();
        if (held == read_buf.size()) {
            std::vector<std::uint8_t> larger(std::min(2 * read_buf.size(), kReadMax));
            std::memcpy(larger.data(), read_buf.data() + read_begin, held);
            read_buf.swap(larger);
        } else {
            std::memmove(read_buf.data(), read_buf.data() + read_begin, held);
        }
        read_begin = 0;
        read_end = held;
    }

    void do_read() {
        prepare_read();
        sock.async_read_some(boost::asio::buffer(read_buf.data() + read_end, read_buf.size() - read_end),
                             [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                 self->on_read(ec, n);
                             });
    }

    void on_read(const boost::system::error_code& ec, std::size_t n) {
        // Every complete frame was taken before this read began: four bytes
        // or more are the header of a frame whose body is still missing.
        if (ec) return fail((buffered() < kFrameHeaderSize ? "read header: " : "read body: ") + ec.message());
        read_end += n;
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
        if (buffered() < kFrameHeaderSize) return do_read();
        const std::uint8_t* bytes = read_buf.data() + read_begin;
        const std::uint32_t length = decode_length_prefix(bytes);
        if (length == 0 || length > kMaxFrameBodySize) return fail("invalid frame size " + std::to_string(length));
        if (buffered() - kFrameHeaderSize < length) return do_read();
        IPCMessage message;
        std::string error;
        const bool decoded = decode_body(bytes + kFrameHeaderSize, length, message, error);
        read_begin += kFrameHeaderSize + length;
        if (!decoded) return fail("decode: " + error);
        // Deliberately uncaught: a throwing handler leaves the connection
        // unread until its owner closes it.
        if (on_message) on_message(std::move(message));
        if (closed) return;
        if (buffered() < kFrameHeaderSize) return do_read();
        // The next frame is already here. Take it in a step of its own: a
        // close() the handler posted runs first, and other connections get
        // their turn between the frames of a burst.
        boost::asio::post(io, [self = this->shared_from_this()] { self->take_frame(); });
    }

    bool answers_backlogged() const {
        return answer_frames >= kWriteQueueCap || answer_bytes >= kWriteQueueByteCap;
    }

    void enqueue(Outgoing out) {
        if (!out.frame || closed || close_requested || !sock.is_open()) return;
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
        if (in_flight == 0 && !write_held) do_write();
    }

    void overflow_warning() const {
        BOOST_LOG_TRIVIAL(warning) << "ipc: write queue overflow (" << write_queue.size() << " frames, cap "
                                   << kWriteQueueCap << "), dropping oldest pending frame";
    }

    void note_dropped(const Outgoing& out) {
        if (!out.route_key.empty()) dropped_routes.insert(out.route_key);
    }

    // Everything queued, up to kGatherMax frames, in one write. The queue
    // keeps the frames alive while they are written: a frame in flight is
    // never dropped.
    //
    // Most writes fit the socket's buffer whole: handed over at once, they
    // need no asynchronous operation. What the socket does not take, and an
    // error, goes through the asynchronous write. Frames queued later in the
    // same turn wait for a posted step, so that they still leave together.
    void do_write() {
        if (write_queue.empty() || closed || write_held) return;
        in_flight = std::min(write_queue.size(), kGatherMax);
        gather.clear();
        std::size_t total = 0;
        for (std::size_t i = 0; i < in_flight; ++i) {
            gather.push_back(boost::asio::buffer(*write_queue[i].frame));
            total += gather.back().size();
        }
        const std::size_t written = write_now();
        if (written < total) return write_rest(written);
        gather.clear();
        take_written();
        write_held = true;
        boost::asio::post(io, [self = this->shared_from_this()] {
            self->write_held = false;
            if (self->in_flight == 0) self->do_write();
            self->after_write();
        });
    }

    // Bytes the socket took at once; 0 on an error, which the asynchronous
    // write then meets and reports.
    std::size_t write_now() {
        boost::system::error_code ec;
        if (!sock.non_blocking()) sock.non_blocking(true, ec);
        if (ec) return 0;
        const std::size_t n = sock.write_some(std::span<const boost::asio::const_buffer>(gather), ec);
        return ec ? 0 : n;
    }

    void write_rest(std::size_t written) {
        auto first = gather.begin();
        while (written >= first->size()) {
            written -= first->size();
            ++first;
        }
        *first += written;
        gather.erase(gather.begin(), first);
        boost::asio::async_write(sock, std::span<const boost::asio::const_buffer>(gather),
                                 [self = this->shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                     self->on_write(ec);
                                 });
    }

    // The frames in flight are out.
    void take_written() {
        for (; in_flight > 0; --in_flight) {
            const Outgoing& done = write_queue.front();
            queue_bytes -= done.frame->size();
            if (!done.event) {
                --answer_frames;
                answer_bytes -= done.frame->size();
            }
            write_queue.pop_front();
        }
    }

    void on_write(const boost::system::error_code& ec) {
        gather.clear();
        if (ec) {
            in_flight = 0;
            return fail("write: " + ec.message());
        }
        take_written();
        do_write();
        after_write();
    }

    // Once frames are out: reading resumes when the answers have drained,
    // and routes whose events were dropped are reported.
    void after_write() {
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
    // A write went out at once in this turn; the next waits for the step
    // it posted.
    bool write_held = false;
    std::set<std::string> dropped_routes;
    // The buffers of the write in progress, unchanged until it completes.
    std::vector<boost::asio::const_buffer> gather;
    // Received bytes not yet taken as frames: [read_begin, read_end).
    std::vector<std::uint8_t> read_buf = std::vector<std::uint8_t>(kReadStart);
    std::size_t read_begin = 0;
    std::size_t read_end = 0;
    MessageHandler on_message;
    ErrorHandler on_error;
    DroppedHandler on_dropped;
    bool closed = false;
    // close() ran on the loop; the close itself may still be waiting.
    bool close_requested = false;
    bool error_reported = false;
};

using UnixStreamTransport = AsioStreamTransport<boost::asio::local::stream_protocol::socket>;

extern template class AsioStreamTransport<boost::asio::local::stream_protocol::socket>;

}  // namespace Brenvik::IPC
