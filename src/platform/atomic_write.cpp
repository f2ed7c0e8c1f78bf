#include "platform/atomic_write.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/file_ops.hpp"

namespace BrenvikDaemon {

namespace {

using platform::file_ops;

// Shared by every call in the process, so two calls never pick one name.
std::atomic<std::uint64_t> temp_counter{0};

// A crash can leave a temporary file behind; a later process starts its
// counter at 0 again and would meet it. Rather than failing that save on every
// run, skip to the next number a bounded number of times.
constexpr int kCreateAttempts = 64;

// Owner only: "lan_devices.json" carries printer credentials that are only
// scrambled, not encrypted.
constexpr mode_t kFileMode = 0600;

std::string reason(int err) { return std::generic_category().message(err); }

bool needs_plain_fsync(int err) { return err == ENOTTY || err == EINVAL || err == ENOTSUP; }

// The full-sync control, or fsync where the file system has none. Returns 0 or
// the error number.
int sync_fd(int fd) {
    if (file_ops().full_sync(fd) == 0) return 0;
    const int err = errno;
    if (!needs_plain_fsync(err)) return err;
    while (file_ops().fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

bool valid_target(const std::filesystem::path& target) {
    if (target.empty() || !target.has_filename()) return false;
    const auto name = target.filename();
    return name != "." && name != "..";
}

}  // namespace

bool is_atomic_write_temp_name(std::string_view name, std::string_view target_name) {
    constexpr std::string_view kMark = ".tmp.";
    if (name.size() <= target_name.size() + kMark.size()) return false;
    if (name.substr(0, target_name.size()) != target_name) return false;
    if (name.substr(target_name.size(), kMark.size()) != kMark) return false;
    for (char c : name.substr(target_name.size() + kMark.size())) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool atomic_write(const std::filesystem::path& target, std::string_view content, std::string& error) {
    if (!valid_target(target)) {
        error = "invalid target path: " + target.string();
        return false;
    }

    std::string temp_name;
    int fd = -1;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        temp_name = target.string() + ".tmp." + std::to_string(temp_counter.fetch_add(1));
        fd = file_ops().open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        error = "cannot create temp file (" + temp_name + "): " + reason(errno);
        return false;
    }

    auto clean_up = [&](std::string text) {
        file_ops().close(fd);
        file_ops().unlink(temp_name.c_str());
        error = std::move(text);
        return false;
    };

    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = file_ops().write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return clean_up("write temp file failed (" + temp_name + "): " + reason(errno));
        }
        if (n == 0) return clean_up("write temp file made no progress: " + temp_name);
        written += static_cast<std::size_t>(n);
    }

    if (const int err = sync_fd(fd); err != 0) {
        return clean_up("fsync temp file failed (" + temp_name + "): " + reason(err));
    }

    // After an interrupted close the descriptor is gone on this system, so
    // EINTR counts as closed.
    if (file_ops().close(fd) != 0 && errno != EINTR) {
        error = "close temp file failed (" + temp_name + "): " + reason(errno);
        file_ops().unlink(temp_name.c_str());
        return false;
    }

    if (file_ops().rename(temp_name.c_str(), target.c_str()) != 0) {
        error = "atomic rename failed (" + target.string() + "): " + reason(errno);
        file_ops().unlink(temp_name.c_str());
        return false;
    }

    // The rename lives in the folder's entry; without syncing it the old
    // content could come back after a power loss.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    const int dir = file_ops().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir < 0) {
        error = "open parent dir failed (" + folder.string() + "): " + reason(errno);
        return false;
    }
    if (const int err = sync_fd(dir); err != 0) {
        file_ops().close(dir);
        error = "fsync parent dir failed (" + folder.string() + "): " + reason(err);
        return false;
    }
    if (file_ops().close(dir) != 0 && errno != EINTR) {
        error = "close parent dir failed (" + folder.string() + "): " + reason(errno);
        return false;
    }
    return true;
}

}  // namespace BrenvikDaemon
