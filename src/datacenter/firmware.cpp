/*
 * Binds the four ota records to their JSON keys through field tables that the shared readers and
 * writers walk in row order. No row takes read_low_bits, so each 32-bit integer follows the
 * default rule: a real is cut toward zero and held at the type's limits, a boolean reads as 0 or
 * 1, and an integer out of range wraps. FirmwareVersion holds lists of the other three records.
 * Each element of those lists is read by that record's own from_json, so a bad element throws and
 * leaves its list as it was.
 */
#include "datacenter/firmware.hpp"

#include "datacenter/json_fields.hpp"

namespace BrenvikDaemon::dc {

using fields::field;
using fields::read_fields;
using fields::write_fields;
using nlohmann::json;

namespace {

// For example "progress": 12.9 stores 12, 1e12 stores 2147483647, and "need_update": 1 throws,
// because flags accept only booleans.
constexpr auto kBoxFirmwareFields = std::tuple{
    field("box_id", &BoxFirmware::box_id),
    field("need_update", &BoxFirmware::need_update),
    field("update_status", &BoxFirmware::update_status),
    field("progress", &BoxFirmware::progress),
    field("target_version", &BoxFirmware::target_version),
    field("firmware_version", &BoxFirmware::firmware_version),
    field("remain_time", &BoxFirmware::remain_time),
    field("estimate_remain_sec", &BoxFirmware::estimate_remain_sec)};

// Every member here except component_id is a text, so a number in any of those keys throws type
// error 302.
constexpr auto kOtaComponentVersionFields = std::tuple{
    field("component_type", &OtaComponentVersion::component_type),
    field("component_id", &OtaComponentVersion::component_id),
    field("device_unionid", &OtaComponentVersion::device_unionid),
    field("model_id", &OtaComponentVersion::model_id),
    field("machine_version", &OtaComponentVersion::machine_version),
    field("firmware_version", &OtaComponentVersion::firmware_version),
    field("peripheral_version", &OtaComponentVersion::peripheral_version)};

// An element without "component_id" keeps the -1 from its value-initialized start, because
// read_array builds each element from the type's defaults.
constexpr auto kOtaComponentUpdateFields = std::tuple{
    field("component_type", &OtaComponentUpdate::component_type),
    field("component_id", &OtaComponentUpdate::component_id),
    field("state", &OtaComponentUpdate::state),
    field("progress", &OtaComponentUpdate::progress),
    field("total_step", &OtaComponentUpdate::total_step),
    field("current_step", &OtaComponentUpdate::current_step),
    field("current_progress", &OtaComponentUpdate::current_progress)};

// Keys are read in this order. If "version_info" is not an array, every key through "boxes" is
// already updated, while version_info, ota_state and component_updates stay as they were and the
// read throws.
constexpr auto kFirmwareVersionFields = std::tuple{
    field("firmware", &FirmwareVersion::firmware),
    field("peripheral_version", &FirmwareVersion::peripheral_version),
    field("need_update", &FirmwareVersion::need_update),
    field("update_status", &FirmwareVersion::update_status),
    field("target_version", &FirmwareVersion::target_version),
    field("update_desc", &FirmwareVersion::update_desc),
    field("force_update", &FirmwareVersion::force_update),
    field("total_step", &FirmwareVersion::total_step),
    field("current_step", &FirmwareVersion::current_step),
    field("current_progress", &FirmwareVersion::current_progress),
    field("boxes", &FirmwareVersion::boxes),
    field("version_info", &FirmwareVersion::version_info),
    field("ota_state", &FirmwareVersion::ota_state),
    field("component_updates", &FirmwareVersion::component_updates)};

}  // namespace

void to_json(json& j, const BoxFirmware& r) { write_fields(j, r, kBoxFirmwareFields); }
void from_json(const json& j, BoxFirmware& r) { read_fields(j, r, kBoxFirmwareFields); }
void to_json(json& j, const OtaComponentVersion& r) { write_fields(j, r, kOtaComponentVersionFields); }
void from_json(const json& j, OtaComponentVersion& r) { read_fields(j, r, kOtaComponentVersionFields); }
void to_json(json& j, const OtaComponentUpdate& r) { write_fields(j, r, kOtaComponentUpdateFields); }
void from_json(const json& j, OtaComponentUpdate& r) { read_fields(j, r, kOtaComponentUpdateFields); }
// Writing emits every key. The three lists become JSON arrays whose elements come from the element
// records' to_json.
void to_json(json& j, const FirmwareVersion& r) { write_fields(j, r, kFirmwareVersionFields); }
void from_json(const json& j, FirmwareVersion& r) { read_fields(j, r, kFirmwareVersionFields); }

}  // namespace BrenvikDaemon::dc
