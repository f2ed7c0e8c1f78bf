#pragma once

// Where a printer message came from. Passed along with every message; the
// update rules keep the same behaviour for both.

#include <cstdint>

namespace BrenvikDaemon::dc {

enum class BizSource : std::int32_t { LAN = 0, cloud = 1 };

}  // namespace BrenvikDaemon::dc
