#pragma once

// The printer's own description and what is plugged into it: two sections of
// a device shadow, filled from printer and cloud messages.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace BrenvikDaemon::dc {

struct DeviceInfo {
    std::string ip;
    std::string firmware_version;
    // The LAN upload command refuses a printer while this is empty.
    std::string file_upload_url;
    double nozzle_diameter = 0.0;
    std::string nozzle_material;
    std::string hotbed_material;
    std::string ssid;
    std::string bssid;
    std::int32_t net_type = 0;
    std::int32_t wifi_signal_strength = 0;
    std::int64_t print_total_minutes = 0;
    std::int32_t print_count = 0;
    double material_used_value = 0.0;
    std::string material_unit;  // "g" when the printer reports grams
    std::string last_taskid;

    bool operator==(const DeviceInfo&) const = default;
};

struct Peripherie {
    // Presence flags: non-zero when the part is there.
    std::int32_t camera = 0;
    std::int32_t chamber = 0;
    std::int32_t multiColorBox = 0;
    std::int32_t udisk = 0;
    std::int32_t ret_code = 0;
    std::string mount_path;
    std::string usb_path;

    bool operator==(const Peripherie&) const = default;
};

void to_json(nlohmann::json& j, const DeviceInfo& r);
void from_json(const nlohmann::json& j, DeviceInfo& r);
void to_json(nlohmann::json& j, const Peripherie& r);
void from_json(const nlohmann::json& j, Peripherie& r);

}  // namespace BrenvikDaemon::dc
