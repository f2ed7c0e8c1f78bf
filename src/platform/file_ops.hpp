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

}  // namespace BrenvikDaemon::platform
