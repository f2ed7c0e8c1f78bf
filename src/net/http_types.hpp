#pragma once

// The request and response records of every HTTP(S) exchange, and the
// case-insensitive header map they share.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace BrenvikDaemon {

// ASCII letters fold to lower case; every other byte compares as itself.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// Keeps the letter case under which a name was first inserted.
using HttpHeaders = std::map<std::string, std::string, CaseInsensitiveLess>;

// A file sent between a prefix and a suffix (a multipart upload), read from
// disk in chunks while the request is written.
struct FileBodySpec {
    std::string prefix;
    std::string path;
    std::uint64_t size = 0;  // the file must keep this size throughout
    std::string suffix;
    // The last-write time when the request was built; when set, a file
    // rewritten meanwhile aborts the upload.
    std::optional<std::filesystem::file_time_type> mtime;
    // Runs a task on a worker thread. Set, the file is checked, opened and
    // read there, never on the event loop (a slow or hung file system holds
    // up only this upload); empty, the reads run on the loop.
    std::function<void(std::function<void()> task)> offload;
    // With `offload`: how long the request waits for each piece of the file
    // before it fails. No socket operation runs meanwhile, so the phase
    // deadline cannot catch a read that never returns.
    std::int32_t read_timeout_ms = 30000;

    std::uint64_t payload_size() const { return prefix.size() + size + suffix.size(); }
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // "https://..." or "http://..."
    HttpHeaders headers;
    std::string body;  // not sent when file_body is set
    std::optional<FileBodySpec> file_body;
    // Deadline of each phase of one attempt (connect, handshake, the whole
    // request write, the whole response read).
    std::int32_t timeout_ms = 15000;
    // Bytes of body written so far, payload size. When set, the body is
    // written in steps of at most upload_chunk_bytes with a report after each.
    std::function<void(std::uint64_t sent, std::uint64_t total)> progress;
    std::uint64_t upload_chunk_bytes = 65536;  // 0: read 64 KiB, no write-step limit
    std::uint64_t max_response_bytes = 16777216;  // 0: no limit
    std::int32_t max_retries = -1;  // negative: 2 for GET and HEAD, else 0
    std::int32_t retry_base_ms = 300;
    std::int32_t retry_max_ms = 5000;
    std::int32_t retry_jitter_ms = 0;
};

struct HttpResponse {
    std::int32_t status = 0;  // 0: no HTTP answer came; see error
    HttpHeaders headers;
    std::string body;
    std::string error;
    bool source_changed = false;  // a streamed upload stopped because its file changed
};

}  // namespace BrenvikDaemon
