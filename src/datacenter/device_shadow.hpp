#pragma once

// The daemon's status model of one printer: who it is, where it is reached,
// what it is doing, and one section per printer module.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "datacenter/device_info.hpp"
#include "datacenter/device_sections.hpp"
#include "datacenter/features.hpp"
#include "datacenter/file_lists.hpp"
#include "datacenter/firmware.hpp"
#include "datacenter/multi_color_box.hpp"
#include "datacenter/print_task.hpp"
#include "datacenter/settings_sections.hpp"
#include "datacenter/thermal_sections.hpp"

namespace BrenvikDaemon::dc {

// The last device report applied to a shadow; kept in memory only.
struct LastReport {
    std::string msgId;
    std::string module;
    std::string identifier;
    std::int64_t timestamp = 0;

    bool operator==(const LastReport&) const = default;
};

// Bits of DeviceShadow::shadow_sync_flag: a set bit means that part of the
// initial state has not arrived yet.
namespace sync_bits {
inline constexpr std::uint32_t kCloudHome = 0x1;
inline constexpr std::uint32_t kCloudShadowRead = 0x2;
inline constexpr std::uint32_t kHardwareProfile = 0x4;
inline constexpr std::uint32_t kDeviceSettings = 0x8;
inline constexpr std::uint32_t kTempature = 0x10;
inline constexpr std::uint32_t kFan = 0x20;
inline constexpr std::uint32_t kLight = 0x40;
inline constexpr std::uint32_t kPeripherie = 0x80;
inline constexpr std::uint32_t kAiSettings = 0x100;
inline constexpr std::uint32_t kV1ExtrudeControl = 0x200;
inline constexpr std::uint32_t kMultiColorBox = 0x400;
inline constexpr std::uint32_t kExtfilbox = 0x800;
inline constexpr std::uint32_t kV1Properties = 0x1000;
inline constexpr std::uint32_t kV1PrintQuery = 0x2000;
inline constexpr std::uint32_t kInfo = 0x4000;
inline constexpr std::uint32_t kPrintStatistics = 0x8000;
}  // namespace sync_bits

// Copy and move are member-wise over every member, the three that have no
// JSON key included: the change tracker and the loaders rely on that.
struct DeviceShadow {
    std::uint32_t shadow_sync_flag = 0;
    DeviceIdentity identity;
    std::string source;  // "lan" or "cloud"
    DeviceRuntimeStatus status;
    // The "is_printing" of the last cloud printer list naming this printer
    // (1 free, 2 busy; 0 none) and when it was taken, in Unix seconds. Not in
    // JSON; the display status lets a fresh latch stand in for an empty
    // running state.
    std::int32_t status_latch_kind = 0;
    std::uint64_t status_latch_epoch = 0;
    LanTransport lan;
    CloudMeta cloud;
    std::string protocol;  // "v1", "v2", or empty while unknown
    std::uint64_t biz_seq = 0;
    std::uint64_t last_update_epoch = 0;
    LastReport last_report;  // not in JSON
    bool shadow_synced = false;
    TaskProject print;
    Temperatures tempature;
    Fans fan;
    LightModule light;
    Camera video;
    DeviceInfo info;
    Features features;
    Peripherie peripherie;
    FirmwareVersion ota;
    MultiColorBoxModule multiColorBox;
    ExternalShelf extfilbox;
    DeviceFileList file;
    DeviceVideoList fileTransfer;
    AiSettings aiSettings;
    DeviceSettings deviceSettings;
    HardwareProfile hardwareProfile;
    SliceJob slice;
    AxisModule axis;

    bool operator==(const DeviceShadow&) const = default;
};

// The system clock in whole seconds since the Unix epoch.
std::uint64_t unix_now_seconds();

// The snapshot form sent to slicer sessions, with "status"."status_key" from
// the display status at `now_s`. The "lan" credentials are written in clear:
// the snapshot only goes to local sessions of the same user.
void write_snapshot(nlohmann::json& j, const DeviceShadow& shadow, std::uint64_t now_s);

// write_snapshot at the current second.
void to_json(nlohmann::json& j, const DeviceShadow& shadow);

// Reads into an existing shadow; a value that is not an object is ignored, a
// present key of another type throws the library's type error 302 with the
// keys before it already read. The latch and the last report are never
// touched, and "shadow_synced" is taken as it stands.
void from_json(const nlohmann::json& j, DeviceShadow& shadow);

// The answer of a device look-up. `shadow` is not owned: it stays valid while
// the shadow stays in its map.
struct LocatedDevice {
    bool found = false;
    std::string source;   // "lan" or "cloud"
    std::string user_id;  // owner of a cloud hit; empty for a LAN hit
    std::string model_id;
    std::int64_t printer_id = 0;  // 0 for a LAN hit
    std::string protocol;
    const DeviceShadow* shadow = nullptr;

    bool operator==(const LocatedDevice&) const = default;
};

// One row of the device list.
struct DeviceListEntry {
    DeviceIdentity identity;
    std::int64_t printer_id = 0;
    std::int32_t device_status = 0;  // 0 unknown, 1 online, 2 offline
    std::int32_t is_printing = 0;    // 0 undecided, 1 free, 2 busy
    std::string img_url;

    bool operator==(const DeviceListEntry&) const = default;
};

void to_json(nlohmann::json& j, const DeviceListEntry& entry);

}  // namespace BrenvikDaemon::dc
