#pragma once

// Shadow sections that mirror printer modules of the same names: AI
// detection settings, device settings with calibration, hardware profile,
// on-printer slicing job and extrusion axis.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace BrenvikDaemon::dc {

struct AiSettings {
    std::int32_t status = 0;
    std::int32_t type = 0;
    std::int32_t count = 0;
    std::int32_t fod_sensitivity = 0;
    std::int32_t spaghetti_sensitivity = 0;
    std::int32_t fod_notice_type = 0;
    std::int32_t spaghetti_notice_type = 0;

    bool operator==(const AiSettings&) const = default;
};

struct CalibrationResult {
    std::string item;
    std::string state;
    std::int32_t error_code = 0;
    std::string error_msg;

    bool operator==(const CalibrationResult&) const = default;
};

// The switches hold -1 until the printer reports them.
struct DeviceSettings {
    std::int32_t screen_off_time = 0;
    std::int32_t sleep_time = 0;
    std::int32_t belt_detection = -1;
    std::int32_t step_loss_detection = -1;
    std::int32_t auto_feed = -1;
    std::int32_t filament_break_alert = -1;
    std::int32_t clog_alert = -1;
    std::int32_t remaining_detection = -1;
    std::int32_t print_result_capture = -1;
    std::string calibration_status;  // "running" while a calibration runs
    std::string current_item;
    std::string current_stage;
    std::int32_t remain_time_s = 0;
    std::vector<CalibrationResult> results;

    bool operator==(const DeviceSettings&) const = default;
};

struct NozzleProfile {
    std::string diameter;
    std::int32_t material = 0;

    bool operator==(const NozzleProfile&) const = default;
};

struct HotbedProfile {
    std::int32_t material = -1;  // -1: not reported

    bool operator==(const HotbedProfile&) const = default;
};

struct HardwareProfile {
    std::vector<NozzleProfile> nozzle;
    HotbedProfile hotbed;
    std::int32_t head_channel_count = 0;

    bool operator==(const HardwareProfile&) const = default;
};

struct SliceJob {
    std::string task_id;
    std::string slice_stage;
    std::string event_type;
    std::string result;
    std::int32_t progress = 0;
    std::int32_t slice_code = 0;

    bool operator==(const SliceJob&) const = default;
};

// Four bytes of a loaded filament's colour, in the order received.
using FilamentColor = std::array<std::uint8_t, 4>;

struct AxisModule {
    std::string extrude_state;  // "switching", "preheating", "extruding", ...
    std::int32_t index = -1;    // -1 until reported
    std::int32_t move_type = 0;
    std::string laps;
    std::int32_t operate_type = 0;
    std::int32_t current_status = 0;
    std::int32_t has_filaments = 0;
    std::vector<FilamentColor> filament_color;
    double final_distance = 0;

    bool operator==(const AxisModule&) const = default;
};

// Readers leave the record as it was for a value that is not an object and
// throw the library's type error 302 for a present key of another type; a
// filament colour of fewer than four values throws out_of_range 401.
// HotbedProfile has no writer of its own: HardwareProfile writes it.
void to_json(nlohmann::json& j, const AiSettings& r);
void from_json(const nlohmann::json& j, AiSettings& r);
void to_json(nlohmann::json& j, const CalibrationResult& r);
void from_json(const nlohmann::json& j, CalibrationResult& r);
void to_json(nlohmann::json& j, const DeviceSettings& r);
void from_json(const nlohmann::json& j, DeviceSettings& r);
void to_json(nlohmann::json& j, const NozzleProfile& r);
void from_json(const nlohmann::json& j, NozzleProfile& r);
void from_json(const nlohmann::json& j, HotbedProfile& r);
void to_json(nlohmann::json& j, const HardwareProfile& r);
void from_json(const nlohmann::json& j, HardwareProfile& r);
void to_json(nlohmann::json& j, const SliceJob& r);
void from_json(const nlohmann::json& j, SliceJob& r);
void to_json(nlohmann::json& j, const AxisModule& r);
void from_json(const nlohmann::json& j, AxisModule& r);

}  // namespace BrenvikDaemon::dc
