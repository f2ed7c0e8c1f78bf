/*
 * Supplies the real system calls behind the replaceable FileOps table, and opens paths only when
 * they name regular files.
 */
#include "platform/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/full_sync.hpp"

namespace BrenvikDaemon::platform {

FileOps real_file_ops() {
    return FileOps{
        // open is variadic; the table needs a plain signature.
        [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
        [](int fd, const void* data, size_t size) { return ::write(fd, data, size); },
        [](int fd) { return full_sync(fd); },
        [](int fd) { return ::fsync(fd); },
        [](int fd) { return ::close(fd); },
        [](const char* from, const char* to) { return std::rename(from, to); },
        [](const char* path) { return ::unlink(path); },
    };
}

// A function-local static is built once, on first use, even when threads race to it.
FileOps& file_ops() {
    static FileOps ops = real_file_ops();
    return ops;
}

int open_regular_file(const char* path, int flags, mode_t mode, bool follow_links) {
    // O_NONBLOCK keeps the open of a FIFO that has no writer from waiting.
    flags |= O_CLOEXEC | O_NONBLOCK;
    if (!follow_links) flags |= O_NOFOLLOW;
    const int fd = file_ops().open(path, flags, mode);
    if (fd < 0) return -1;
    struct stat info {};
    // fstat's own error wins; a directory, FIFO or device gives EINVAL.
    const int err = ::fstat(fd, &info) != 0 ? errno : !S_ISREG(info.st_mode) ? EINVAL : 0;
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    // Regular files ignore O_NONBLOCK; clear it for readers that pass the
    // descriptor on.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace BrenvikDaemon::platform
