#pragma once

// IPC frames over one stream socket: reads length-prefixed frames one after
// another, writes queued frames strictly in order, and reports the first
// failure of the connection once.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/log/trivial.hpp>

#include "ipc/ipc_message.hpp"
#include "ipc/ipc_transport.hpp"

namespace Brenvik::IPC {

// A reader that falls behind makes us hold what it has not taken; past
// either cap the oldest waiting events are dropped. Responses are never
// dropped: past the caps we stop reading requests instead. Requests still
// waiting for their answer (on a worker, a printer, the cloud) count with
// the queued answers, as each will add one.
inline constexpr std::size_t kWriteQueueCap = 256;
inline constexpr std::size_t kWriteQueueByteCap = 32u * 1024u * 1024u;
// Every request is answered, the slowest within a few minutes (a cloud read
// retried twice, each phase of an attempt allowed 15 s). One still
// unanswered after this no longer holds reading back: a handler that never
// answers must not stop a session for good.
inline constexpr std::chrono::seconds kUnansweredLimit{180};

template <typename Socket>
class AsioStreamTransport : public IPCTransport,
                            public std::enable_shared_from_this<AsioStreamTransport<Socket>> {
public:
    explicit AsioStreamTransport(boost::asio::io_context& io) : io(io), sock(io), unanswered_timer(io) {}

    // The acceptor accepts straight into it; tests connect it to a socketpair.
    Socket& socket() { return sock; }

    bool is_open() const override { return sock.is_open(); }

    void async_send(const IPCMessage& message) override {
        SharedFrame frame = encode_for_peer(message);
        if (message.type == MessageType::response)
            return post_enqueue({std::move(frame), {}, Kind::answer, id_hash(message.request_id)});
        if (message.type != MessageType::event) return post_enqueue({std::move(frame), {}, Kind::kept, {}});
        std::string route_key;
        if (const auto it = message.payload.find("route_key"); it != message.payload.end() && it->is_string())
            route_key = it->get_ref<const std::string&>();
        post_enqueue({std::move(frame), std::move(route_key), Kind::event, {}});
    }

    // Of a request taken in this turn (a refusal): the frame names no id we
    // could match, and the newest request owed is the one it answers.
    void async_send_frame(SharedFrame frame) override { post_enqueue({std::move(frame), {}, Kind::answer, {}}); }

    void async_send_event_frame(SharedFrame frame, const std::string& route_key) override {
        post_enqueue({std::move(frame), route_key, Kind::event, {}});
    }

    void async_send_kept(const IPCMessage& message) override {
        post_enqueue({encode_for_peer(message), {}, Kind::kept, {}});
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
    // Whether reading waits for the peer to take its answers, or for them.
    bool reading_paused() const { return read_paused; }
    // Paused, and the answers queued alone would let reading resume.
    bool awaiting_answers() const override {
        return read_paused && answer_frames < kWriteQueueCap / 2 && answer_bytes < kWriteQueueByteCap / 2;
    }
    // Bytes held for incoming frames; for tests and diagnostics.
    std::size_t receive_buffer_capacity() const { return read_buf.size(); }
    // Frames handed to the socket by the write in progress.
    std::size_t frames_in_flight() const { return in_flight; }
    // Requests handed on whose answer has not been queued yet.
    std::size_t unanswered_requests() const { return unanswered.size(); }
    // For tests; call before start_receive.
    void set_unanswered_limit(std::chrono::steady_clock::duration limit) { unanswered_limit = limit; }

private:
    // What a frame may suffer in a full queue: only events are dropped;
    // an answer also settles the request it answers.
    enum class Kind { answer, kept, event };

    struct Outgoing {
        SharedFrame frame;
        // Of an event: reported when the event is dropped.
        std::string route_key;
        Kind kind = Kind::event;
        // Of an answer sent as a message: its request id, hashed.
        std::optional<std::size_t> request_id;

        bool event() const { return kind == Kind::event; }
    };

    // A request handed on and not answered yet. The id is kept hashed: a
    // peer picks its length, and a clash only settles the wrong one of two
    // requests, which changes no count.
    struct Unanswered {
        std::size_t request_id;
        // Its frame: what its handler may be holding meanwhile.
        std::size_t bytes;
        std::chrono::steady_clock::time_point since;
    };

    static std::size_t id_hash(const std::string& request_id) { return std::hash<std::string>{}(request_id); }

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
            // but does not read, or faster than we answer, waits until it has
            // taken some.
            release_overdue();
            if (answers_backlogged()) {
                read_paused = true;
                watch_overdue();
                return;
            }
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
        // Only requests are answered; whatever else a peer sends (events,
        // responses) owes it nothing. Counted before the handler runs, which
        // may answer at once.
        if (on_message && message.type == MessageType::request) {
            unanswered.push_back({id_hash(message.request_id), kFrameHeaderSize + length,
                                  std::chrono::steady_clock::now()});
            unanswered_bytes += kFrameHeaderSize + length;
        }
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
        return answer_frames + unanswered.size() >= kWriteQueueCap ||
               answer_bytes + unanswered_bytes >= kWriteQueueByteCap;
    }

    // Half way down, so that a peer at the cap is not read one frame at a
    // time.
    bool answers_drained() const {
        return answer_frames + unanswered.size() < kWriteQueueCap / 2 &&
               answer_bytes + unanswered_bytes < kWriteQueueByteCap / 2;
    }

    // The request an answer is for stops counting: its answer counts now.
    void settle(const Outgoing& answer) {
        if (unanswered.empty()) return;
        auto it = std::prev(unanswered.end());
        if (answer.request_id) {
            const auto match = std::find_if(unanswered.begin(), unanswered.end(), [&](const Unanswered& u) {
                return u.request_id == *answer.request_id;
            });
            // No match: an answer whose id had to be cut, given in its
            // request's own turn.
            if (match != unanswered.end()) it = match;
        }
        unanswered_bytes -= it->bytes;
        unanswered.erase(it);
    }

    void release_overdue() {
        const auto now = std::chrono::steady_clock::now();
        std::size_t released = 0;
        // Oldest first: they were taken in this order.
        while (!unanswered.empty() && now - unanswered.front().since >= unanswered_limit) {
            unanswered_bytes -= unanswered.front().bytes;
            unanswered.pop_front();
            ++released;
        }
        if (released > 0)
            BOOST_LOG_TRIVIAL(warning) << "ipc: " << released << " request(s) unanswered for "
                                       << std::chrono::duration_cast<std::chrono::seconds>(unanswered_limit).count()
                                       << " s no longer hold reading back";
    }

    // While reading is paused, wakes when the oldest unanswered request
    // stops counting.
    void watch_overdue() {
        if (unanswered.empty() || watching_overdue) return;
        watching_overdue = true;
        unanswered_timer.expires_at(unanswered.front().since + unanswered_limit);
        unanswered_timer.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
            self->watching_overdue = false;
            if (ec || self->ended() || !self->read_paused) return;
            self->release_overdue();
            self->resume_if_drained();
            if (!self->ended() && self->read_paused) self->watch_overdue();
        });
    }

    void resume_if_drained() {
        if (!read_paused || !answers_drained()) return;
        read_paused = false;
        take_frame();
    }

    void enqueue(Outgoing out) {
        if (!out.frame) return;
        if (out.kind == Kind::answer) settle(out);
        if (closed || close_requested || !sock.is_open()) return;
        const std::size_t size = out.frame->size();
        if (size - kFrameHeaderSize > kMaxFrameBodySize) {
            // The peer reads frames of this limit only and would drop the
            // connection over a larger one. Responses never get here.
            BOOST_LOG_TRIVIAL(warning) << "ipc: dropping an outgoing frame of " << size - kFrameHeaderSize
                                       << " bytes, over the frame limit of " << kMaxFrameBodySize;
            return;
        }
        // Make room by dropping the oldest waiting events; when only
        // answers and kept events wait, an event that does not fit is
        // dropped itself.
        while (write_queue.size() >= kWriteQueueCap || queue_bytes + size > kWriteQueueByteCap) {
            const auto victim = std::find_if(write_queue.begin() + static_cast<std::ptrdiff_t>(in_flight),
                                             write_queue.end(), [](const Outgoing& o) { return o.event(); });
            if (victim == write_queue.end() && !out.event()) break;
            overflow_warning();
            if (victim == write_queue.end()) return note_dropped(out);
            note_dropped(*victim);
            queue_bytes -= victim->frame->size();
            write_queue.erase(victim);
        }
        queue_bytes += size;
        if (!out.event()) {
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
            if (!done.event()) {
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
        resume_if_drained();
        if (ended()) return;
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
        unanswered_timer.cancel();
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
        unanswered_timer.cancel();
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
    // Responses and kept events among the queued frames.
    std::size_t answer_frames = 0;
    std::size_t answer_bytes = 0;
    // Requests handed on, oldest first, whose answers are still to come.
    std::deque<Unanswered> unanswered;
    std::size_t unanswered_bytes = 0;
    std::chrono::steady_clock::duration unanswered_limit = kUnansweredLimit;
    boost::asio::steady_timer unanswered_timer;
    bool watching_overdue = false;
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
