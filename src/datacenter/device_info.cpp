/*
 * Converts the printer's description and its peripheral flags to and from JSON. Each section has a
 * constant table that pairs a JSON key with a member pointer, and each of the four conversion
 * functions is a single call that hands its table to the shared field writer or reader. A member
 * missing from its table is neither written nor read back, so a new member needs a table entry as
 * well as a struct member.
 */
#include "datacenter/device_info.hpp"

#include "datacenter/json_fields.hpp"

namespace BrenvikDaemon::dc {

using fields::field;
using fields::read_fields;
using fields::write_fields;
using nlohmann::json;

namespace {

// No entry here uses read_low_bits, so these integers go through the plain field rules, unlike the
// shadow's sync flag or the LAN port.
constexpr auto kDeviceInfoFields = std::tuple{
    field("ip", &DeviceInfo::ip),
    field("firmware_version", &DeviceInfo::firmware_version),
    field("file_upload_url", &DeviceInfo::file_upload_url),
    field("nozzle_diameter", &DeviceInfo::nozzle_diameter),
    field("nozzle_material", &DeviceInfo::nozzle_material),
    field("hotbed_material", &DeviceInfo::hotbed_material),
    field("ssid", &DeviceInfo::ssid),
    field("bssid", &DeviceInfo::bssid),
    field("net_type", &DeviceInfo::net_type),
    field("wifi_signal_strength", &DeviceInfo::wifi_signal_strength),
    field("print_total_minutes", &DeviceInfo::print_total_minutes),
    field("print_count", &DeviceInfo::print_count),
    field("material_used_value", &DeviceInfo::material_used_value),
    field("material_unit", &DeviceInfo::material_unit),
    field("last_taskid", &DeviceInfo::last_taskid)};

// Printers also say "multi_color_box"; choosing between the two spellings is
// the update rules' business, the section itself knows only "multiColorBox".
constexpr auto kPeripherieFields = std::tuple{
    field("camera", &Peripherie::camera),
    field("chamber", &Peripherie::chamber),
    field("multiColorBox", &Peripherie::multiColorBox),
    field("udisk", &Peripherie::udisk),
    field("ret_code", &Peripherie::ret_code),
    field("mount_path", &Peripherie::mount_path),
    field("usb_path", &Peripherie::usb_path)};

}  // namespace

void to_json(json& j, const DeviceInfo& r) { write_fields(j, r, kDeviceInfoFields); }
void from_json(const json& j, DeviceInfo& r) { read_fields(j, r, kDeviceInfoFields); }
void to_json(json& j, const Peripherie& r) { write_fields(j, r, kPeripherieFields); }
void from_json(const json& j, Peripherie& r) { read_fields(j, r, kPeripherieFields); }

}  // namespace BrenvikDaemon::dc
