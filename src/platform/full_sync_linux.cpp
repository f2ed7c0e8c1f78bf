#include "platform/full_sync.hpp"

#include <unistd.h>

namespace BrenvikDaemon::platform {

// Linux has no separate cache-flushing control: fsync already asks the
// drive to flush its cache on file systems mounted with barriers.
int full_sync(int fd) { return ::fsync(fd); }

}  // namespace BrenvikDaemon::platform
