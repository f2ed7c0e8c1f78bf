/*
 * Fans each MQTT message and event out to a client's registered receivers, and writes them to a
 * debug log file. MultiSink holds the receiver list under one mutex that stays locked while the
 * receivers run. ThreadPoolSink does one of two things: it copies what the library hands it into a
 * Delivery queue, which one pool task at a time drains, or, in direct mode, it calls the receivers
 * at once under delivery_mutex. close() sets `closed` under queue_mutex, then takes delivery_mutex
 * to wait out a running delivery, then stops the pool. log_sink appends one line per message or
 * event to an owner-only file and redacts JSON payloads first.
 */
#include "net/mqtt_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include <boost/log/trivial.hpp>
#include <nlohmann/json.hpp>

#include "datacenter/security.hpp"
#include "ipc/json_util.hpp"

namespace Brenvik::MQTT {

// Any int outside the seven listed codes, such as 0 or 8, gives "unknown event". Every returned
// text is a string literal, so callers never free it.
const char* event_to_string(int event) {
    switch (event) {
        case CONNECTED: return "CONNECTED";
        case DISCONNECTED: return "DISCONNECTED";
        case RECONNECTED: return "RECONNECTED";
        case CONNECTION_LOST: return "CONNECTION_LOST";
        case SUBCRIBE: return "SUBCRIBE";
        case UNSUBCRIBE: return "UNSUBCRIBE";
        case PUBLISH: return "PUBLISH";
        default: return "unknown event";
    }
}

// ---- MultiSink

bool MultiSink::AddSink(const Sink* sink) {
    // A null receiver counts as success without taking the lock or touching the list.
    if (sink == nullptr) return true;
    std::lock_guard lock(mutex);
    // Identity is `user` alone: a second Sink with the same `user` but other callbacks is refused,
    // and the first one stays.
    for (const Sink& s : sinks) {
        if (s.user == sink->user) return false;
    }
    // The Sink is copied into the list, so the caller's record may go away after the call.
    sinks.push_back(*sink);
    return true;
}

bool MultiSink::RemoveSink(const Sink* sink) {
    std::lock_guard lock(mutex);
    // Null means remove all, so RemoveSink(nullptr) behaves like ClearSinks() and returns true.
    if (sink == nullptr) {
        sinks.clear();
        return true;
    }
    // At most one entry can match, because AddSink refuses a duplicate `user`.
    auto it = std::find_if(sinks.begin(), sinks.end(), [&](const Sink& s) { return s.user == sink->user; });
    if (it == sinks.end()) return false;
    sinks.erase(it);
    return true;
}

void MultiSink::ClearSinks() {
    std::lock_guard lock(mutex);
    sinks.clear();
}

std::size_t MultiSink::size() const {
    std::lock_guard lock(mutex);
    return sinks.size();
}

void MultiSink::on_message(const char* topic, const void* payload, std::uint32_t length) {
    // The lock stays held while every receiver runs, so an AddSink or RemoveSink from another
    // thread waits until the whole fan-out has ended.
    std::lock_guard lock(mutex);
    for (const Sink& s : sinks) {
        // A receiver without an on_message callback is skipped here; its on_event may still be
        // set.
        if (s.on_message) s.on_message(s.user, topic, payload, length);
    }
}

void MultiSink::on_event(Event event, bool ok, const char* text) {
    std::lock_guard lock(mutex);
    for (const Sink& s : sinks) {
        if (s.on_event) s.on_event(s.user, event, ok, text);
    }
}

// ---- ThreadPoolSink

ThreadPoolSink::ThreadPoolSink(std::function<void()> reconnect_hook, ThreadPoolTimings timings, bool direct)
    : reconnect_hook(std::move(reconnect_hook)), direct(direct), pool(3, "mqsink", timings) {}

// close() joins the pool's workers before any member is destroyed, so no drain task runs against a
// destroyed queue or receiver list.
ThreadPoolSink::~ThreadPoolSink() { close(); }

namespace {

// A receiver that throws must not take the calling thread, and the
// process, down with it.
template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "mqtt: receiver failed: " << e.what();
    } catch (...) {
        BOOST_LOG_TRIVIAL(error) << "mqtt: receiver failed";
    }
}

}  // namespace

// Takes queue_mutex because close() writes `closed` under that lock.
bool ThreadPoolSink::is_closed() {
    std::lock_guard lock(queue_mutex);
    return closed;
}

template <class F>
void ThreadPoolSink::deliver_here(F&& delivery) {
    // Held across the delivery, so that close() waits for it; one checked
    // after close() took it sees `closed`.
    std::lock_guard delivering(delivery_mutex);
    if (is_closed()) return;
    guarded(delivery);
}

void ThreadPoolSink::on_message(std::string_view topic, const void* payload, std::uint32_t length) {
    // Cuts the topic at its first NUL: a view "a/b\0" of size 4 becomes "a/b" of size 3. With no
    // NUL, find gives npos and substr keeps the whole view.
    topic = topic.substr(0, topic.find('\0'));
    if (direct) {
        // Copied into a std::string because receivers take a NUL-terminated topic, and the view
        // need not end in one.
        const std::string name(topic);
        // A null or zero-length payload is passed as a pointer to an empty literal, so receivers
        // never get null. The size is 0 whenever payload is null, even if length is 5.
        const void* bytes = payload != nullptr && length > 0 ? payload : "";
        const std::uint32_t size = payload != nullptr ? length : 0;
        deliver_here([&] { sinks.on_message(name.c_str(), bytes, size); });
        return;
    }
    // Queued mode copies the topic and payload into the Delivery, so the queued entry owns its
    // bytes once this call returns.
    Delivery d;
    d.topic.assign(topic);
    if (payload != nullptr && length > 0) d.data.assign(static_cast<const char*>(payload), length);
    push(std::move(d));
}

void ThreadPoolSink::on_event(Event event, bool ok, const char* text) {
    if (direct) {
        deliver_here([&] { sinks.on_event(event, ok, text != nullptr ? text : ""); });
        // In direct mode the hook still goes to a pool worker, after the receivers have seen
        // CONNECTION_LOST. If the enqueue fails, it is only logged, and no reconnect follows that
        // loss.
        if (event == CONNECTION_LOST && reconnect_hook) {
            if (!pool.enqueue_([this] { run_reconnect_hook(); })) {
                BOOST_LOG_TRIVIAL(warning) << "mqtt: reconnect after a lost connection not started";
            }
        }
        return;
    }
    Delivery d;
    d.is_event = true;
    d.event = event;
    d.ok = ok;
    // A null text is stored as an empty string; deliver passes its c_str(), so receivers see ""
    // rather than null.
    if (text != nullptr) d.data = text;
    push(std::move(d));
}

// Not under the delivery lock: the hook's own connect may report at once,
// and that report is delivered on this thread. close() waits for it when
// it joins the workers.
void ThreadPoolSink::run_reconnect_hook() {
    // A hook queued just before close() returns here without running once the stage is closed.
    if (is_closed()) return;
    guarded(reconnect_hook);
}

void ThreadPoolSink::push(Delivery&& delivery) {
    {
        std::lock_guard lock(queue_mutex);
        // After close(), every push is dropped without a trace.
        if (closed) return;
        queue.push_back(std::move(delivery));
        // Only the first push into an idle queue schedules a drain. Later pushes join the task
        // already queued or running, which keeps a single worker delivering in order.
        if (draining) return;
        draining = true;
    }
    // enqueue_ is called outside queue_mutex. If the pool refuses the task, everything queued so
    // far is discarded and `draining` is reset, so a later push tries again.
    if (!pool.enqueue_([this] { drain(); })) {
        std::lock_guard lock(queue_mutex);
        queue.clear();
        draining = false;
    }
}

void ThreadPoolSink::drain() {
    for (;;) {
        // delivery_mutex is taken before an entry is popped and held through its delivery. Because
        // of this, close() cannot slip in between the pop and the delivery, and only one delivery
        // runs at a time.
        std::lock_guard delivering(delivery_mutex);
        Delivery d;
        {
            std::lock_guard lock(queue_mutex);
            // `draining` is cleared under the same lock that push checks. A push after this point
            // sees it false and schedules a new drain, so no entry is stranded between the check
            // and the return.
            if (closed || queue.empty()) {
                draining = false;
                return;
            }
            d = std::move(queue.front());
            queue.pop_front();
        }
        deliver(d);
    }
}

void ThreadPoolSink::deliver(const Delivery& d) {
    guarded([&] {
        if (!d.is_event) {
            // data() of an empty std::string is a valid pointer, so an empty payload arrives as a
            // non-null pointer with length 0.
            sinks.on_message(d.topic.c_str(), d.data.data(), static_cast<std::uint32_t>(d.data.size()));
            return;
        }
        sinks.on_event(d.event, d.ok, d.data.c_str());
        // In queued mode the hook runs on this worker after every receiver has seen the loss. It
        // runs inside guarded, so a throw from it is logged like a receiver's.
        if (d.event == CONNECTION_LOST && reconnect_hook) reconnect_hook();
    });
}

void ThreadPoolSink::close() {
    {
        std::lock_guard lock(queue_mutex);
        // From here on, push, drain and the reconnect hook all see the stage as closed, and
        // entries not yet delivered are dropped.
        closed = true;
        queue.clear();
    }
    // Wait for a delivery that runs now; the next one sees `closed`.
    { std::lock_guard delivering(delivery_mutex); }
    // The pool is stopped only after the wait, so a drain task that started earlier finds `closed`
    // and returns. joinAll then waits for a reconnect hook that is still running.
    pool.notifyStop();
    pool.joinAll();
}

// ---- log_sink

namespace {

// Redaction and writing walk a JSON value recursively; a printer's payload
// nested deeper than this is not parsed at all.
constexpr int kMaxLoggedDepth = 64;

// Counts bracket depth over the raw text without parsing, and ignores brackets inside strings. For
// example, 65 '[' in a row return true at the 65th. Unbalanced or non-JSON text returns false and
// goes on to the parser.
bool nested_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // A backslash escapes only the next character, so \" inside a string does not end it.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxLoggedDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

log_sink::~log_sink() {
    if (fd >= 0) ::close(fd);
}

bool log_sink::set_path(const std::string& path) {
    std::lock_guard lock(mutex);
    // Once a file is open, a later path is ignored and reported as success.
    if (fd >= 0) return true;
    // MQTT payloads may carry credentials: owner-only, also when the file
    // was already there. Only a regular file: a FIFO would block the caller
    // and a device must not have its mode changed.
    const int opened =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    // O_NOFOLLOW makes the open fail on a final symlink, and O_NONBLOCK makes opening a FIFO that
    // has no reader fail instead of wait. Both failures return false.
    if (opened < 0) return false;
    struct stat st {};
    // fchmod acts on the opened descriptor, so an existing file with wider permissions is narrowed
    // to 0600. Any failure here closes the descriptor and leaves the sink unopened.
    if (::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(opened, 0600) != 0) {
        ::close(opened);
        return false;
    }
    fd = opened;
    return true;
}

bool log_sink::is_open() const {
    std::lock_guard lock(mutex);
    return fd >= 0;
}

// Writes may be partial, so the loop resumes at `done` and retries on EINTR. Any other error, or a
// zero-byte write, ends the loop and leaves the line cut short.
void log_sink::write_all(const std::string& line) {
    std::lock_guard lock(mutex);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void log_sink::write_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    write_all(line);
}

void log_sink::on_message(const std::string& client_id, const char* topic, const void* payload,
                          std::uint32_t length) {
    // A null payload becomes an empty body, whatever `length` says.
    std::string body(static_cast<const char*>(payload), payload != nullptr ? length : 0);
    // The depth check runs before parsing, so a deeply nested payload never reaches the recursive
    // parser or the redactor. The placeholder keeps the byte count.
    if (nested_too_deep(body)) {
        body = "(payload of " + std::to_string(length) + " bytes nested too deep to log)";
    } else if (auto parsed = BrenvikDaemon::parse_peer_json(body);
               !parsed.is_discarded() && parsed.is_structured()) {
        // Only objects and arrays that parse are redacted and re-dumped compactly, with invalid
        // UTF-8 replaced rather than thrown on. Scalars and unparsable text are logged as
        // received.
        body = BrenvikDaemon::dc::security::redact_for_log(parsed).dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // The line is built as one string, so it goes out under a single write_all lock and lines from
    // different clients do not interleave within it.
    write_all(client_id + " received\t" + (topic != nullptr ? topic : "") + " : " + body + "\n");
}

void log_sink::on_event(const std::string& client_id, Event event, bool ok, const char* text) {
    write_all(client_id + " event: " + event_to_string(event) + "\t" + (ok ? "true" : "false") + "\t" +
              (text != nullptr ? text : "") + "\n");
}

}  // namespace Brenvik::MQTT
