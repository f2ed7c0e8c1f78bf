#include "platform/thread_name.hpp"

#include <pthread.h>

namespace BrenvikDaemon::platform {

void set_current_thread_name(const std::string& name) {
    // The kernel keeps at most 15 bytes and refuses longer names outright.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace BrenvikDaemon::platform
