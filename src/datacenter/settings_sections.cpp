/*
 * Gives the shadow's AI, device-settings, hardware, slicing and axis sections their JSON readers
 * and writers. For each struct a row pairs each JSON key with a member, and the shared fields
 * helpers walk that row in both directions. Nested members such as calibration results, nozzles
 * and the hot bed go through the conversions of their own types defined here, so one read descends
 * through the whole tree. Filament colours are the one member with a custom reader.
 */
#include "datacenter/settings_sections.hpp"

#include <cstddef>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "datacenter/json_fields.hpp"

namespace BrenvikDaemon::dc {

// Only HardwareProfile writes the hot bed; declared here so its field row
// finds it, without offering a writer of its own to the rest of the daemon.
void to_json(nlohmann::json& j, const HotbedProfile& r);

namespace {

using nlohmann::json;
using fields::field;
using fields::read_fields;
using fields::write_fields;

// Each colour is an array of at least four values; the first four are read
// as 32-bit integers and kept as their low 8 bits, extra values ignored. A
// shorter colour throws the library's out_of_range 401 (from at()) before the
// member is touched.
struct ReadFilamentColors {
    void operator()(const json& j, std::vector<FilamentColor>& out) const {
        if (!j.is_array()) fields::type_error("array", j);
        // Filled in a local and moved in only at the end, so a colour that throws partway leaves
        // the stored list unchanged.
        std::vector<FilamentColor> fresh;
        fresh.reserve(j.size());
        for (const auto& colour : j) {
            // Each inner colour must itself be an array; any other kind goes through the same
            // type_error call as the outer value.
            if (!colour.is_array()) fields::type_error("array", colour);
            FilamentColor bytes{};
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                std::int32_t value = 0;
                fields::read_value(colour.at(i), value);
                // Only the low 8 bits survive: 300 becomes 44 and -1 becomes 255.
                bytes[i] = static_cast<std::uint8_t>(value);
            }
            fresh.push_back(bytes);
        }
        out = std::move(fresh);
    }
};

// Every one of the seven AiSettings members has a row, so a write emits all seven keys and a read
// may update any of them.
constexpr auto kAiSettingsFields = std::tuple{
    field("status", &AiSettings::status),
    field("type", &AiSettings::type),
    field("count", &AiSettings::count),
    field("fod_sensitivity", &AiSettings::fod_sensitivity),
    field("spaghetti_sensitivity", &AiSettings::spaghetti_sensitivity),
    field("fod_notice_type", &AiSettings::fod_notice_type),
    field("spaghetti_notice_type", &AiSettings::spaghetti_notice_type),
};

constexpr auto kCalibrationResultFields = std::tuple{
    field("item", &CalibrationResult::item),
    field("state", &CalibrationResult::state),
    field("error_code", &CalibrationResult::error_code),
    field("error_msg", &CalibrationResult::error_msg),
};

// results is a list of CalibrationResult, written and read element by element through that type's
// row above.
constexpr auto kDeviceSettingsFields = std::tuple{
    field("screen_off_time", &DeviceSettings::screen_off_time),
    field("sleep_time", &DeviceSettings::sleep_time),
    field("belt_detection", &DeviceSettings::belt_detection),
    field("step_loss_detection", &DeviceSettings::step_loss_detection),
    field("auto_feed", &DeviceSettings::auto_feed),
    field("filament_break_alert", &DeviceSettings::filament_break_alert),
    field("clog_alert", &DeviceSettings::clog_alert),
    field("remaining_detection", &DeviceSettings::remaining_detection),
    field("print_result_capture", &DeviceSettings::print_result_capture),
    field("calibration_status", &DeviceSettings::calibration_status),
    field("current_item", &DeviceSettings::current_item),
    field("current_stage", &DeviceSettings::current_stage),
    field("remain_time_s", &DeviceSettings::remain_time_s),
    field("results", &DeviceSettings::results),
};

constexpr auto kNozzleFields = std::tuple{
    field("diameter", &NozzleProfile::diameter),
    field("material", &NozzleProfile::material),
};

// Its writer is the to_json declared at the top of this file, reached only through the hotbed row
// below.
constexpr auto kHotbedFields = std::tuple{
    field("material", &HotbedProfile::material),
};

constexpr auto kHardwareProfileFields = std::tuple{
    field("nozzle", &HardwareProfile::nozzle),
    field("hotbed", &HardwareProfile::hotbed),
    field("head_channel_count", &HardwareProfile::head_channel_count),
};

// task_id through result are strings and progress and slice_code are 32-bit integers, so a numeric
// task_id in a reply throws the type error instead of converting.
constexpr auto kSliceJobFields = std::tuple{
    field("task_id", &SliceJob::task_id),
    field("slice_stage", &SliceJob::slice_stage),
    field("event_type", &SliceJob::event_type),
    field("result", &SliceJob::result),
    field("progress", &SliceJob::progress),
    field("slice_code", &SliceJob::slice_code),
};

// filament_color is the one row with a third argument: the ReadFilamentColors reader above
// replaces the default read of that list.
constexpr auto kAxisFields = std::tuple{
    field("extrude_state", &AxisModule::extrude_state),
    field("index", &AxisModule::index),
    field("move_type", &AxisModule::move_type),
    field("laps", &AxisModule::laps),
    field("operate_type", &AxisModule::operate_type),
    field("current_status", &AxisModule::current_status),
    field("has_filaments", &AxisModule::has_filaments),
    field("filament_color", &AxisModule::filament_color, ReadFilamentColors{}),
    field("final_distance", &AxisModule::final_distance),
};

}  // namespace

// Each pair only hands its struct and row to the shared helpers, so the rows above are the one
// place where adding, renaming or dropping a key changes both directions.
void to_json(json& j, const AiSettings& r) { write_fields(j, r, kAiSettingsFields); }
void from_json(const json& j, AiSettings& r) { read_fields(j, r, kAiSettingsFields); }
void to_json(json& j, const CalibrationResult& r) { write_fields(j, r, kCalibrationResultFields); }
void from_json(const json& j, CalibrationResult& r) { read_fields(j, r, kCalibrationResultFields); }
void to_json(json& j, const DeviceSettings& r) { write_fields(j, r, kDeviceSettingsFields); }
void from_json(const json& j, DeviceSettings& r) { read_fields(j, r, kDeviceSettingsFields); }
void to_json(json& j, const NozzleProfile& r) { write_fields(j, r, kNozzleFields); }
void from_json(const json& j, NozzleProfile& r) { read_fields(j, r, kNozzleFields); }
// Defined with external linkage to match the declaration at the top, though the header offers only
// the reader.
void to_json(json& j, const HotbedProfile& r) { write_fields(j, r, kHotbedFields); }
void from_json(const json& j, HotbedProfile& r) { read_fields(j, r, kHotbedFields); }
void to_json(json& j, const HardwareProfile& r) { write_fields(j, r, kHardwareProfileFields); }
void from_json(const json& j, HardwareProfile& r) { read_fields(j, r, kHardwareProfileFields); }
void to_json(json& j, const SliceJob& r) { write_fields(j, r, kSliceJobFields); }
void from_json(const json& j, SliceJob& r) { read_fields(j, r, kSliceJobFields); }
void to_json(json& j, const AxisModule& r) { write_fields(j, r, kAxisFields); }
void from_json(const json& j, AxisModule& r) { read_fields(j, r, kAxisFields); }

}  // namespace BrenvikDaemon::dc
