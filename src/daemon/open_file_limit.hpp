#pragma once

// Every printer link, cloud session and slicer session holds descriptors;
// the default soft limit of some systems (256) is too tight.

#include <sys/resource.h>

#include <optional>

namespace BrenvikDaemon {

inline constexpr rlim_t kOpenFileTarget = 10240;

// The soft limit to set, or none when `soft` is already high enough.
std::optional<rlim_t> raised_open_file_limit(rlim_t soft, rlim_t hard);

// Reads the limits, raises the soft one when it is low, logs what it did.
// Failures are logged and tolerated.
void raise_open_file_limit();

}  // namespace BrenvikDaemon
