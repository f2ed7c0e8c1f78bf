// BrenvikDaemon: takes no arguments; everything comes from the environment
// and the slicer's configuration.

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/daemon_app.hpp"

int main() {
#ifdef __GLIBC__
    // Blocks of 128 KiB and more (the buffers of a multi-megabyte frame) are
    // mapped and go back to the system when freed. Left alone, glibc raises
    // this threshold to the largest block freed so far, and such buffers then
    // stay in the heap for the rest of the process.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
    return BrenvikDaemon::app::run_daemon(BrenvikDaemon::app::settings_from_environment());
}
