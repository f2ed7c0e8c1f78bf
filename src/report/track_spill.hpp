#pragma once

// The tracking spill files on disk: JSON Lines, one record per line, in a
// folder only the user can enter, since records carry the user's login id.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace BrenvikDaemon::report {

// Records are capped far below this when they are made (64 KiB); a longer
// line is damage, or a giant from a build without that cap, and is skipped
// without being held in memory.
inline constexpr std::size_t kMaxSpillLineBytes = 1024u * 1024u;

// As deep as the IPC server lets an event's properties be; copying and
// writing JSON recurse per level, so a deeper line is taken as damage.
inline constexpr int kMaxSpillNesting = 512;

// Creates the folder and its parents and makes it owner-only (0700). Errors
// are ignored: the file operations that follow fail and say so.
void make_private_folder(const std::filesystem::path& folder);

// Calls `line` with each non-empty line of a regular file, in order, without
// its "\n"; a last line without "\n" counts too; overlong lines are skipped.
// False, without calls, when the path is not a regular file (a symbolic link
// or a FIFO included, which never blocks the caller) or cannot be opened.
bool for_each_spill_line(const std::filesystem::path& path, const std::function<void(std::string_view)>& line);

// The record on a line, or none when the line is not valid JSON (any JSON
// value counts as a record) or is nested too deep.
std::optional<nlohmann::json> parse_spill_record(std::string_view line);

// Replaces the file's whole content crash-safely (owner-only, synced, renamed
// into place). On failure the old content stays and `error` says why.
bool replace_spill_file(const std::filesystem::path& path, std::string_view content, std::string& error);

// Appends text to the file, creating it owner-only; a link or anything else
// but a regular file in its place cannot be opened. A file whose last line was
// cut off (a crash mid-append) gets its "\n" first, so the cut line cannot
// swallow the first appended record. A write that fails part way is cut back
// off, so the file ends where it did.
enum class AppendResult { ok, cannot_open, cannot_write };
AppendResult append_spill_text(const std::filesystem::path& path, std::string_view text, std::string& error);

}  // namespace BrenvikDaemon::report
