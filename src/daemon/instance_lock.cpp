#include "daemon/instance_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace BrenvikDaemon {

// Closing the descriptor releases the lock.
InstanceLock::~InstanceLock() {
    if (descriptor >= 0) ::close(descriptor);
}

LockOutcome InstanceLock::acquire(const std::filesystem::path& path, const LockTimings& timings,
                                  std::string& error) {
    error.clear();
    descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        int code = errno;
        error = code == ELOOP ? std::string("lock file is a symbolic link")
                              : std::error_code(code, std::generic_category()).message();
        return LockOutcome::failed;
    }
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
        error = std::error_code(errno, std::generic_category()).message();
        return LockOutcome::failed;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "lock file is not a regular file";
        return LockOutcome::failed;
    }
    if (info.st_uid != ::geteuid()) {
        error = "lock file is owned by another user (uid " + std::to_string(info.st_uid) + ")";
        return LockOutcome::failed;
    }

    // Lock the very descriptor checked above: its file cannot be swapped for
    // another between the check and the lock, and no second descriptor is
    // opened that a child process could inherit.
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 0;  // the whole file
    const auto started = std::chrono::steady_clock::now();
    while (::fcntl(descriptor, F_SETLK, &request) != 0) {
        const int code = errno;
        if (code == EINTR) continue;
        if (code != EACCES && code != EAGAIN) {
            error = std::error_code(code, std::generic_category()).message();
            return LockOutcome::failed;
        }
        if (std::chrono::steady_clock::now() - started >= timings.give_up_after) return LockOutcome::held;
        std::this_thread::sleep_for(timings.retry_every);
    }
    return LockOutcome::acquired;
}

}  // namespace BrenvikDaemon
