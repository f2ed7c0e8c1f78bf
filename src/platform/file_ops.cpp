#include "platform/file_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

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

FileOps& file_ops() {
    static FileOps ops = real_file_ops();
    return ops;
}

}  // namespace BrenvikDaemon::platform
