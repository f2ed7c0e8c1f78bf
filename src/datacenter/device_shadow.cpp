/*
 * Converts a whole device shadow to JSON and back through one table of its stored sections, with
 * each section handled by its own conversion functions, and writes device list rows. Writing adds
 * "status"."status_key", computed from the display status at a given second, and reading skips
 * that key. The clock enters only through unix_now_seconds, which to_json uses, so write_snapshot
 * lets a caller pin the second.
 */
#include "datacenter/device_shadow.hpp"

#include <chrono>
#include <tuple>

#include "datacenter/display_status.hpp"
#include "datacenter/json_fields.hpp"

namespace BrenvikDaemon::dc {

namespace {

using fields::field;
using nlohmann::json;

// In the order the reader tries them. The latch and the last report have no
// key on purpose: they only live in memory.
constexpr auto kDeviceShadowFields = std::tuple{
    // Any number is cut to its low 32 bits, a real after dropping its fraction.
    field("shadow_sync_flag", &DeviceShadow::shadow_sync_flag, fields::read_low_bits),
    field("identity", &DeviceShadow::identity),
    field("source", &DeviceShadow::source),
    field("status", &DeviceShadow::status),
    field("lan", &DeviceShadow::lan),
    field("cloud", &DeviceShadow::cloud),
    field("protocol", &DeviceShadow::protocol),
    field("biz_seq", &DeviceShadow::biz_seq),
    field("last_update_epoch", &DeviceShadow::last_update_epoch),
    field("shadow_synced", &DeviceShadow::shadow_synced),
    field("print", &DeviceShadow::print),
    field("tempature", &DeviceShadow::tempature),
    field("fan", &DeviceShadow::fan),
    field("light", &DeviceShadow::light),
    field("video", &DeviceShadow::video),
    field("info", &DeviceShadow::info),
    field("features", &DeviceShadow::features),
    field("peripherie", &DeviceShadow::peripherie),
    field("ota", &DeviceShadow::ota),
    field("multiColorBox", &DeviceShadow::multiColorBox),
    field("extfilbox", &DeviceShadow::extfilbox),
    field("file", &DeviceShadow::file),
    field("fileTransfer", &DeviceShadow::fileTransfer),
    field("aiSettings", &DeviceShadow::aiSettings),
    field("deviceSettings", &DeviceShadow::deviceSettings),
    field("hardwareProfile", &DeviceShadow::hardwareProfile),
    field("slice", &DeviceShadow::slice),
    field("axis", &DeviceShadow::axis),
};

// Write-only: list rows have a to_json and no reader.
constexpr auto kDeviceListEntryFields = std::tuple{
    field("identity", &DeviceListEntry::identity),
    field("printer_id", &DeviceListEntry::printer_id),
    field("device_status", &DeviceListEntry::device_status),
    field("is_printing", &DeviceListEntry::is_printing),
    field("img_url", &DeviceListEntry::img_url),
};

}  // namespace

// A clock set before the epoch gives a negative count, which becomes 0 instead of wrapping to a
// huge unsigned value (-5 would otherwise become 2^64-5).
std::uint64_t unix_now_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

void write_snapshot(json& j, const DeviceShadow& shadow, std::uint64_t now_s) {
    // This must come before the next line, which adds status_key into the "status" object this
    // call writes.
    fields::write_fields(j, shadow, kDeviceShadowFields);
    j["status"]["status_key"] = derive_display_status(shadow, now_s).status_key;
}

// The key depends on the clock through the latch window, so two conversions of equal shadows can
// differ in status_key once the window has passed.
void to_json(json& j, const DeviceShadow& shadow) { write_snapshot(j, shadow, unix_now_seconds()); }

void from_json(const json& j, DeviceShadow& shadow) { fields::read_fields(j, shadow, kDeviceShadowFields); }

void to_json(json& j, const DeviceListEntry& entry) { fields::write_fields(j, entry, kDeviceListEntryFields); }

}  // namespace BrenvikDaemon::dc
