#pragma once

// The one simple state the slicer shows per printer, and what keeps a busy
// printer busy, derived from its detailed states. Pure functions: the only
// time input is `now_s`, against which a cloud list's latch is checked.

#include <cstdint>
#include <string>

#include "datacenter/firmware.hpp"

namespace BrenvikDaemon::dc {

struct DeviceShadow;

struct DisplayStatus {
    bool is_online = false;
    std::int32_t device_status = 0;  // 1 online, 2 offline, 0 neither
    std::int32_t is_printing = 0;    // 2 busy, 1 free, 0 no decision
    std::string status_key = "unknown";  // "busy", "free", "offline" or "unknown"
    bool is_strict_printing = false;

    bool operator==(const DisplayStatus&) const = default;
};

// Points to fixed texts; `category` is null when nothing keeps the printer busy.
struct BusySubstate {
    const char* category = nullptr;
    const char* sub_state = "";
};

// A cloud list's "busy"/"free" stands in for an empty running state this long.
inline constexpr std::uint64_t kStatusLatchWindowS = 60;
// A target temperature this far above the current one means heating up.
inline constexpr double kPreheatMarginC = 2.0;

// 1 when the current job counts as active, else 0.
std::int32_t derive_work_status(const DeviceShadow& shadow);
bool is_ota_upgrading(const FirmwareVersion& ota);
bool is_display_busy(const DeviceShadow& shadow, std::uint64_t now_s);
BusySubstate derive_busy_substate(const DeviceShadow& shadow);
DisplayStatus derive_display_status(const DeviceShadow& shadow, std::uint64_t now_s);

}  // namespace BrenvikDaemon::dc
