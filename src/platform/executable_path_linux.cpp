/*
 * Resolves the /proc/self/exe link to the running binary; a read error gives an empty path.
 */
#include "platform/executable_path.hpp"

#include <system_error>

namespace BrenvikDaemon::platform {

std::filesystem::path executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

}  // namespace BrenvikDaemon::platform
