#pragma once

#include <sys/types.h>

namespace BrenvikDaemon::platform {

// The system calls of crash-safe file replacement, reached through one
// table so that tests can make any one of them fail, or stop the process
// between two of them. Production code never changes the table.
struct FileOps {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*write)(int fd, const void* data, size_t size);
    int (*full_sync)(int fd);
    int (*fsync)(int fd);
    int (*close)(int fd);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
};

// The real calls.
FileOps real_file_ops();

// The table in use; starts as real_file_ops().
FileOps& file_ops();

// Opens a path only when it is a regular file, without blocking on whatever
// stands in its place: a FIFO or a device is opened non-blocking, seen by
// fstat and closed unread. With follow_links false a symbolic link as the
// last component is refused too (a link planted in a private folder). The
// descriptor is close-on-exec; -1 with errno set on failure, EINVAL for a
// path that is not a regular file.
int open_regular_file(const char* path, int flags, mode_t mode, bool follow_links);

}  // namespace BrenvikDaemon::platform
