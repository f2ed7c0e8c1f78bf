/*
 * Asks dyld for the executable's path, then resolves links and dot segments with canonical.
 */
#include "platform/executable_path.hpp"

#include <mach-o/dyld.h>

#include <cstdint>
#include <system_error>
#include <vector>

namespace BrenvikDaemon::platform {

std::filesystem::path executable_path() {
    std::uint32_t size = 0;
    // This call fails but stores the needed length; the extra byte holds the terminator.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
    std::error_code ec;
    auto path = std::filesystem::canonical(buffer.data(), ec);
    return ec ? std::filesystem::path() : path;
}

}  // namespace BrenvikDaemon::platform
