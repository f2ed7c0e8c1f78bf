/*
 * A test client speaking length-prefixed JSON frames over a Unix stream socket. Sending builds
 * frames and writes them whole; receiving gathers bytes in buffer through fill, bounded by a
 * deadline, and read_frame cuts one frame off the front. The wait methods loop over read_frame
 * under one overall deadline and store frames they do not want in events or others, which later
 * event waits search first. fill sets eof on end of stream, which every later read then sees.
 */
#include "support/ipc_client.hpp"

#include "ipc/ipc_message.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace brenvik_test {

namespace {

using Clock = std::chrono::steady_clock;

// Negative time is clamped to 0 so an expired deadline makes poll return at once instead of
// waiting forever, as -1 would.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

IpcClient::~IpcClient() { close(); }

// At least one attempt is made even with a zero timeout, retrying every 5 ms. A new connection
// resets eof and buffer, but events and others are kept.
bool IpcClient::connect(const std::string& socket_path, std::chrono::milliseconds timeout) {
    close();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof addr.sun_path) return false;
    // The copy includes the terminating NUL, which the size check above leaves room for.
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return false;
        if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            fd = s;
            eof = false;
            buffer.clear();
            return true;
        }
        ::close(s);
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void IpcClient::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Partial sends are continued from where they stopped; MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE. A send of zero bytes counts as failure.
bool IpcClient::send_raw(const std::string& bytes) {
    if (fd < 0) return false;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool IpcClient::send_frame(const std::string& body) { return send_frames({body}); }

// A 300-byte body gets the prefix 0x2C 0x01 0x00 0x00, low byte first. All frames are built into
// one string and go out through a single send_raw.
bool IpcClient::send_frames(const std::vector<std::string>& bodies) {
    std::string frames;
    for (const std::string& body : bodies) {
        const auto n = static_cast<std::uint32_t>(body.size());
        frames += {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                   static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
        frames += body;
    }
    return send_raw(frames);
}

std::string IpcClient::send_request(const std::string& action, const nlohmann::json& payload, std::string request_id) {
    if (request_id.empty()) request_id = Brenvik::IPC::generate_request_id();
    const nlohmann::json body = {{"version", 1},
                                 {"type", "request"},
                                 {"action", action},
                                 {"request_id", request_id},
                                 {"payload", payload}};
    // An empty id signals a failed send; call relies on this.
    return send_frame(body.dump()) ? request_id : std::string();
}

// Each pass polls for the remaining time and appends whatever recv returns, so bytes beyond n stay
// in buffer for the next frame. Zero or an error from recv sets eof, making later calls fail
// without polling.
bool IpcClient::fill(std::size_t n, Clock::time_point deadline) {
    char chunk[65536];
    while (buffer.size() < n) {
        if (fd < 0 || eof) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            eof = true;
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

std::optional<nlohmann::json> IpcClient::read_frame(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!fill(4, deadline)) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer.data());
    // Little-endian: bytes 05 00 00 00 give length 5, so the next fill needs 9 bytes. p[3] is
    // widened before its shift so the top byte is shifted as size_t, not int.
    const std::size_t length = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::size_t>(p[3]) << 24;
    if (!fill(4 + length, deadline)) return std::nullopt;
    // The frame leaves the buffer even when it is not JSON, so the next read starts at the
    // following frame, and raw_body still shows it.
    last_body = buffer.substr(4, length);
    buffer.erase(0, 4 + length);
    auto parsed = nlohmann::json::parse(last_body, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

std::optional<nlohmann::json> IpcClient::wait_response(const std::string& request_id,
                                                       std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto frame = read_frame(std::chrono::milliseconds(remaining_ms(deadline)));
        if (!frame) return std::nullopt;
        // Responses to other ids go to others; frames already stored there are not searched.
        if (frame->value("type", "") == "response" && frame->value("request_id", "") == request_id) return frame;
        (frame->value("type", "") == "event" ? events : others).push_back(std::move(*frame));
    }
}

std::optional<nlohmann::json> IpcClient::wait_event(const std::string& event, std::chrono::milliseconds timeout) {
    return wait_event_where(event, [](const nlohmann::json&) { return true; }, timeout);
}

std::optional<nlohmann::json> IpcClient::wait_event_where(const std::string& event,
                                                          const std::function<bool(const nlohmann::json&)>& match,
                                                          std::chrono::milliseconds timeout) {
    // Stored events are searched first in arrival order, and only the first match is removed.
    for (auto it = events.begin(); it != events.end(); ++it) {
        if (it->value("action", "") == event && match(*it)) {
            auto found = std::move(*it);
            events.erase(it);
            return found;
        }
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto frame = read_frame(std::chrono::milliseconds(remaining_ms(deadline)));
        if (!frame) return std::nullopt;
        const bool is_event = frame->value("type", "") == "event";
        if (is_event && frame->value("action", "") == event && match(*frame)) return frame;
        (is_event ? events : others).push_back(std::move(*frame));
    }
}

// done is checked before any read, so a condition already true returns true even with a zero
// timeout. Between checks reads last at most 20 ms.
bool IpcClient::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    constexpr std::chrono::milliseconds kPoll{20};
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        const auto left = std::min(kPoll, std::chrono::milliseconds(remaining_ms(deadline)));
        if (auto frame = read_frame(left)) {
            (frame->value("type", "") == "event" ? events : others).push_back(std::move(*frame));
        } else if (fd < 0 || eof) {
            // With the connection closed read_frame fails at once, so sleeping keeps the loop from
            // spinning.
            std::this_thread::sleep_for(left);  // nothing more to read: just wait
        }
    }
    return true;
}

std::optional<nlohmann::json> IpcClient::call(const std::string& action, const nlohmann::json& payload,
                                              std::chrono::milliseconds timeout) {
    const std::string id = send_request(action, payload);
    if (id.empty()) return std::nullopt;
    return wait_response(id, timeout);
}

std::optional<nlohmann::json> IpcClient::hello(const std::string& build_version, const std::string& language,
                                               int protocol_version, std::chrono::milliseconds timeout) {
    return call("hello",
                {{"protocol_version", protocol_version},
                 {"pid", static_cast<int>(::getpid())},
                 {"build_version", build_version},
                 {"language", language}},
                timeout);
}

// Returns true at once if eof is already set. A read that fails without setting eof, whether a
// time-out or a body that is not JSON, ends the wait with false.
bool IpcClient::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!eof) {
        auto frame = read_frame(std::chrono::milliseconds(remaining_ms(deadline)));
        if (frame) {
            (frame->value("type", "") == "event" ? events : others).push_back(std::move(*frame));
            continue;
        }
        if (!eof) return false;
    }
    return true;
}

}  // namespace brenvik_test
