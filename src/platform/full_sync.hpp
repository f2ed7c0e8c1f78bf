#pragma once

namespace BrenvikDaemon::platform {

// Forces a file's data to stable storage, the drive's own write cache
// included where the system offers that. Returns 0, or -1 with errno set;
// ENOTTY, EINVAL or ENOTSUP mean the file system has no such control and the
// caller should fall back to a plain fsync.
int full_sync(int fd);

}  // namespace BrenvikDaemon::platform
