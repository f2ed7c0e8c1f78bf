#include "daemon/instance_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <boost/interprocess/exceptions.hpp>

namespace BrenvikDaemon {

InstanceLock::~InstanceLock() {
    lock.reset();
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

    try {
        // Lock the very file checked above: the descriptor's own path cannot
        // be swapped for another file between the check and the lock.
#if defined(__linux__)
        const std::string own_path = "/proc/self/fd/" + std::to_string(descriptor);
#else
        const std::string own_path = "/dev/fd/" + std::to_string(descriptor);
#endif
        lock.emplace(own_path.c_str());
        const auto started = std::chrono::steady_clock::now();
        while (!lock->try_lock()) {
            if (std::chrono::steady_clock::now() - started >= timings.give_up_after) {
                return LockOutcome::held;
            }
            std::this_thread::sleep_for(timings.retry_every);
        }
        return LockOutcome::acquired;
    } catch (const boost::interprocess::interprocess_exception& e) {
        error = e.what();
        return LockOutcome::failed;
    }
}

}  // namespace BrenvikDaemon
