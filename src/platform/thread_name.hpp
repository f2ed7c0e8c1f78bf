#pragma once

#include <string>

namespace BrenvikDaemon::platform {

// Names the calling thread for debuggers and process listings; the system may
// cut the name short (15 bytes on Linux). Failures are ignored.
void set_current_thread_name(const std::string& name);

}  // namespace BrenvikDaemon::platform
