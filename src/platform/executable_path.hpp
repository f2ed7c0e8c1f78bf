#pragma once

#include <filesystem>

namespace BrenvikDaemon::platform {

// The running program's own file, links resolved; empty when the system
// does not tell.
std::filesystem::path executable_path();

}  // namespace BrenvikDaemon::platform
