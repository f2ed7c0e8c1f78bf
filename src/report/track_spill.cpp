/*
 * Reads, parses, appends to and replaces JSON Lines spill files of tracking records. Reading
 * streams the file in 64 KiB chunks and hands each non-empty line to a callback. Lines longer than
 * kMaxSpillLineBytes are dropped without being buffered, and parsing refuses records nested past
 * kMaxSpillNesting. Appending opens without following links and first adds a missing trailing
 * newline. If a write fails part way, the file is truncated back to its old size, so readers see
 * only whole lines. Replacing the whole file goes through atomic_write, and make_private_folder
 * makes the folder owner-only.
 */
#include "report/track_spill.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/atomic_write.hpp"
#include "platform/file_ops.hpp"

namespace BrenvikDaemon::report {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::file_ops;

namespace {

// Owner read and write only. It is applied when an append creates the file and set again by fchmod
// on every append.
constexpr mode_t kFileMode = 0600;

// Turns an errno value into its text for the error messages.
std::string reason(int err) { return std::generic_category().message(err); }

// write may take fewer bytes than asked, so this loops from the offset reached so far. For
// example, with 10 bytes, a first write of 6 leads to a second call for 4 bytes at offset 6. EINTR
// retries, and any other error stores errno in err. A zero-byte write counts as EIO, because
// otherwise the loop would never end.
bool write_all(int fd, std::string_view text, int& err) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = file_ops().write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        if (n == 0) {
            err = EIO;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Passing error codes keeps both calls from throwing. The replace option sets exactly 0700 even
// when the folder already existed with wider bits.
void make_private_folder(const fs::path& folder) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ignored);
}

bool for_each_spill_line(const fs::path& path, const std::function<void(std::string_view)>& line) {
    // The folder is the user's own; a link or FIFO in it was planted.
    const int fd = platform::open_regular_file(path.c_str(), O_RDONLY, 0, /*follow_links=*/false);
    // A failed open returns before any callback.
    if (fd < 0) return false;
    std::string current;
    // Once set, the rest of that line up to its newline is discarded rather than appended.
    bool overlong = false;
    // Delivers the gathered line unless it was overlong or empty, then resets for the next one, so
    // "\n\n" yields no empty call.
    auto finish_line = [&] {
        if (!overlong && !current.empty()) line(current);
        current.clear();
        overlong = false;
    };
    // A line can span chunks, so current carries the part read so far across reads.
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a read error ends the file where it stands
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const auto end = chunk.find('\n');
            // With no newline in the chunk, end is npos and the piece is the whole remaining
            // chunk.
            const std::string_view piece = chunk.substr(0, end);
            if (!overlong) {
                // For example, current at 1,000,000 bytes plus a 50,000-byte piece gives
                // 1,050,000, which is over 1,048,576. The line is marked overlong and its memory
                // is released.
                if (current.size() + piece.size() > kMaxSpillLineBytes) {
                    overlong = true;
                    current.clear();
                    current.shrink_to_fit();
                } else {
                    current.append(piece);
                }
            }
            // No newline yet: the line continues in the next read.
            if (end == std::string_view::npos) break;
            finish_line();
            chunk.remove_prefix(end + 1);
        }
    }
    // Delivers a final line that has no trailing newline. A read error also lands here, and true
    // is still returned.
    finish_line();
    ::close(fd);
    return true;
}

std::optional<json> parse_spill_record(std::string_view line) {
    bool too_deep = false;
    // Refuses any object or array that opens at depth kMaxSpillNesting or deeper. Because too_deep
    // stays set, every later event is refused as well.
    const json::parser_callback_t limit_depth = [&too_deep](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxSpillNesting) {
            too_deep = true;
        }
        return !too_deep;
    };
    // With exceptions off, malformed input gives a discarded value instead of throwing.
    json record = json::parse(line, limit_depth, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    // A refused nested value can be dropped from its parent without discarding the whole result,
    // so too_deep is checked on its own.
    if (too_deep || record.is_discarded()) return std::nullopt;
    return record;
}

bool replace_spill_file(const fs::path& path, std::string_view content, std::string& error) {
    return atomic_write(path, content, error);
}

AppendResult append_spill_text(const fs::path& path, std::string_view text, std::string& error) {
    const int fd = platform::open_regular_file(path.c_str(), O_RDWR | O_APPEND | O_CREAT, kFileMode,
                                               /*follow_links=*/false);
    if (fd < 0) {
        error = "cannot open " + path.string() + ": " + reason(errno);
        return AppendResult::cannot_open;
    }
    // A file left by an older build may be wider open; it holds login ids.
    ::fchmod(fd, kFileMode);
    int err = 0;
    bool ok = true;
    // The end offset before appending is both the place to read the last byte and the point to
    // truncate back to. On failure it is -1, which skips both.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    char last = '\n';
    // last starts as '\n', so an empty file or a failed pread adds nothing. For example, a file
    // holding "a\nb" (size 3) ends in 'b', so "\n" is written first.
    if (size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n') ok = write_all(fd, "\n", err);
    if (ok) ok = write_all(fd, text, err);
    // A write that stopped part way (a full disk) leaves no half line behind:
    // the file then holds just the lines its writer counted.
    if (!ok && size >= 0) {
        // Should this fail too, readers skip the half line as no record.
        [[maybe_unused]] const int cut = ::ftruncate(fd, size);
    }
    // A close error counts only when the writes succeeded, and EINTR from close is not treated as
    // a failure.
    if (file_ops().close(fd) != 0 && ok && errno != EINTR) {
        ok = false;
        err = errno;
    }
    if (ok) return AppendResult::ok;
    // err holds the errno from write_all or from close.
    error = "cannot write " + path.string() + ": " + reason(err);
    return AppendResult::cannot_write;
}

}  // namespace BrenvikDaemon::report
