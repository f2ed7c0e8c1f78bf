#pragma once

// A slicer-side IPC client for tests: blocking, one connection, every wait
// bounded by a deadline. It frames and parses on its own (not through the
// daemon's codec), so tests see the bytes a real slicer would.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenvik_test {

class IpcClient {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

    IpcClient() = default;
    ~IpcClient();
    IpcClient(const IpcClient&) = delete;
    IpcClient& operator=(const IpcClient&) = delete;

    // Retries until something listens on the path or the time is up.
    bool connect(const std::string& socket_path, std::chrono::milliseconds timeout = kDefaultTimeout);
    void close();
    bool is_connected() const { return fd >= 0; }
    int native_handle() const { return fd; }

    // Bytes exactly as given.
    bool send_raw(const std::string& bytes);
    // A 4-byte little-endian length followed by the body.
    bool send_frame(const std::string& body);
    // The frames of these bodies with one write, as a slicer pipelines
    // them: written one by one, small frames fill the socket's buffer long
    // before their bytes do.
    bool send_frames(const std::vector<std::string>& bodies);
    // A request frame; returns the request id used (a fresh one when empty is
    // given), or "" when it could not be sent.
    std::string send_request(const std::string& action, const nlohmann::json& payload = nlohmann::json::object(),
                             std::string request_id = {});

    // The next frame of any type, parsed; none on time-out, end of stream or
    // a body that is not JSON. raw_body() then holds the last body read.
    std::optional<nlohmann::json> read_frame(std::chrono::milliseconds timeout = kDefaultTimeout);
    // Reads until the response with this id; events met on the way go to
    // `events`, other frames to `others`.
    std::optional<nlohmann::json> wait_response(const std::string& request_id,
                                                std::chrono::milliseconds timeout = kDefaultTimeout);
    // Takes the first collected event of that name, else reads until it comes.
    std::optional<nlohmann::json> wait_event(const std::string& event,
                                             std::chrono::milliseconds timeout = kDefaultTimeout);
    // The same for the first event of that name whose frame `match` accepts;
    // the others stay collected in `events`.
    std::optional<nlohmann::json> wait_event_where(const std::string& event,
                                                   const std::function<bool(const nlohmann::json&)>& match,
                                                   std::chrono::milliseconds timeout = kDefaultTimeout);
    // Reads frames into `events` / `others` until `done` holds (a condition
    // some other peer makes true while the daemon may be talking to this
    // session); false when the time is up first. Nothing read is lost.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kDefaultTimeout);
    // send_request + wait_response.
    std::optional<nlohmann::json> call(const std::string& action,
                                       const nlohmann::json& payload = nlohmann::json::object(),
                                       std::chrono::milliseconds timeout = kDefaultTimeout);
    // The handshake; the reply as it came (success or error response).
    std::optional<nlohmann::json> hello(const std::string& build_version = "test-build",
                                        const std::string& language = "en", int protocol_version = 1,
                                        std::chrono::milliseconds timeout = kDefaultTimeout);
    // True once the daemon has closed the connection (end of stream or reset)
    // within the time; frames read meanwhile go to `events` / `others`.
    bool wait_closed(std::chrono::milliseconds timeout = kDefaultTimeout);

    const std::string& raw_body() const { return last_body; }

    std::vector<nlohmann::json> events;
    std::vector<nlohmann::json> others;

private:
    // Fills `buffer` until it holds n bytes; false on time-out or end.
    bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline);

    int fd = -1;
    bool eof = false;
    std::string buffer;
    std::string last_body;
};

}  // namespace brenvik_test
