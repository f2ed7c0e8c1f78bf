#pragma once

// Where a printer message reached the daemon from.

#include <cstdint>

namespace BrenvikDaemon::dc {

enum class BizSource : std::int32_t {
    Lan = 0,
    Cloud = 1,
};

}  // namespace BrenvikDaemon::dc
