#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace BrenvikDaemon {

// Replaces the whole content of `target` so that after a crash or power loss
// it holds either all of its old content or all of the new: a fresh
// temporary file beside it is written and synced, renamed over it, and then
// the folder is synced. Files are created readable and writable by the owner
// only, since some of them hold printer credentials.
//
// True when the new content is in place and both syncs succeeded; otherwise
// false with `error` set (on success `error` is left as passed). The three
// folder failures come after the rename: the target already holds the new
// content, but the replacement may not survive a crash. Never throws for a
// failing system call; logs nothing.
bool atomic_write(const std::filesystem::path& target, std::string_view content, std::string& error);

// True for a name that atomic_write may use as a temporary file for a target
// whose file name is `target_name`: the name, ".tmp." and decimal digits.
bool is_atomic_write_temp_name(std::string_view name, std::string_view target_name);

}  // namespace BrenvikDaemon
