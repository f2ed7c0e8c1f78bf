#pragma once

// One daemon per user: an advisory lock on a file in the user's runtime
// folder, held until the process ends.

#include <chrono>
#include <filesystem>
#include <string>

namespace BrenvikDaemon {

struct LockTimings {
    std::chrono::milliseconds retry_every{100};
    std::chrono::milliseconds give_up_after{15000};
};

enum class LockOutcome {
    acquired,
    held,    // another process kept it for the whole wait
    failed,  // the file could not be opened, was refused, or locking failed
};

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Opens (creating it, mode 0600) and locks `path`, retrying while another
    // process holds the lock. A symbolic link, anything but a regular file, or
    // a file of another user is refused: the path lies in a shared folder
    // when there is no runtime folder. On failed, `error` says why.
    LockOutcome acquire(const std::filesystem::path& path, const LockTimings& timings,
                        std::string& error);

    int fd() const { return descriptor; }

private:
    int descriptor = -1;
};

}  // namespace BrenvikDaemon
