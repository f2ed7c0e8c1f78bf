/*
 * Tests the single-instance lock on a file in a temporary folder. The holder gets an owner-only
 * file, and a second process is told the lock is held until the holder's lock object goes away.
 * Paths that are not a regular file owned by the user are refused with a specific error. The lock
 * sits on exactly one close-on-exec descriptor.
 */
#include "daemon/instance_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace BrenvikDaemon;
using namespace std::chrono_literals;

namespace {

// Short timings keep the held case quick: the child retries every 5 ms and stops after 50 ms.
const LockTimings kShort{.retry_every = 5ms, .give_up_after = 50ms};

// fcntl locks are per process: a competitor has to be another process.
LockOutcome acquire_in_child(const std::filesystem::path& path) {
    pid_t pid = fork();
    if (pid == 0) {
        InstanceLock lock;
        std::string error;
        // The child reports its LockOutcome as its exit status, which the parent casts back, so
        // each outcome value must fit in 0 to 255; _exit skips the atexit handlers and stdio
        // flushes the child inherited from the test process.
        _exit(static_cast<int>(lock.acquire(path, kShort, error)));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return static_cast<LockOutcome>(WEXITSTATUS(status));
}

}  // namespace

TEST(InstanceLock, SecondProcessFindsItHeld) {
    brenvik_test::TempDir dir;
    const auto path = dir / "brenvik_daemon.lock";
    {
        InstanceLock lock;
        std::string error;
        ASSERT_EQ(lock.acquire(path, kShort, error), LockOutcome::acquired) << error;
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // The lock file is created with mode 0600, read back with the file-type bits masked off.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(acquire_in_child(path), LockOutcome::held);
    }
    // Released with its holder; the file stays.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(acquire_in_child(path), LockOutcome::acquired);
}

TEST(InstanceLock, RefusesWhatIsNotOurRegularFile) {
    brenvik_test::TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    brenvik_test::write_text(dir / "target", "");
    std::filesystem::create_symlink(dir / "target", dir / "link");
    brenvik_test::write_text(dir / "foreign", "");
    ASSERT_EQ(chown((dir / "foreign").c_str(), 12345, 12345), 0);
    mkfifo((dir / "fifo").c_str(), 0600);

    const struct {
        const char* name;
        const char* error;
    } kCases[] = {{"folder", "Is a directory"},
                  {"link", "lock file is a symbolic link"},
                  {"fifo", "lock file is not a regular file"},
                  {"foreign", "lock file is owned by another user (uid 12345)"},
                  {"missing_dir/lock", "No such file or directory"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        InstanceLock lock;
        std::string error;
        EXPECT_EQ(lock.acquire(dir / c.name, kShort, error), LockOutcome::failed);
        EXPECT_EQ(error, c.error);
    }
    // The symlink case did not write through to its target, which is still empty.
    EXPECT_EQ(brenvik_test::read_file(dir / "target"), "");
}

// The lock lives on the one descriptor that was checked, which a started
// program does not inherit.
TEST(InstanceLock, HeldOnOneCloseOnExecDescriptor) {
    brenvik_test::TempDir dir;
    const auto path = dir / "brenvik_daemon.lock";
    InstanceLock lock;
    std::string error;
    ASSERT_EQ(lock.acquire(path, kShort, error), LockOutcome::acquired) << error;
    std::vector<int> on_lock_file;
    // Each /proc/self/fd entry links to what that descriptor is open on; collecting the ones that
    // name the lock path shows no second descriptor was left open on it.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == path) {
            on_lock_file.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    EXPECT_EQ(on_lock_file, std::vector<int>{lock.fd()});
    EXPECT_NE(::fcntl(lock.fd(), F_GETFD) & FD_CLOEXEC, 0);
    // fcntl locks are not passed on by fork, so the child still finds the lock held even though it
    // inherits the descriptor.
    EXPECT_EQ(acquire_in_child(path), LockOutcome::held);
}
