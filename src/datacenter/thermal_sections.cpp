/*
 * Gives the heater, fan, light and camera sections their JSON readers and writers. Per-struct rows
 * pair each key with a member, and the shared fields helpers walk them in both directions.
 * Temperatures nests the chamber hold status and two temperature limits, and LightModule holds a
 * list of lights, so each read or write descends through the conversions of those types defined
 * here.
 */
#include "datacenter/thermal_sections.hpp"

#include <tuple>

#include <nlohmann/json.hpp>

#include "datacenter/json_fields.hpp"

namespace BrenvikDaemon::dc {

namespace {

using nlohmann::json;
using fields::field;
using fields::read_fields;
using fields::write_fields;

constexpr auto kChamberHoldFields = std::tuple{
    field("status", &ChamberHoldStatus::status),
    field("duration", &ChamberHoldStatus::duration),
    field("remain_time", &ChamberHoldStatus::remain_time),
};

// One row serves both temp_limit and free_temp_limit of Temperatures, since both are TempLimit.
constexpr auto kTempLimitFields = std::tuple{
    field("nozzle_max", &TempLimit::nozzle_max),
    field("bed_max", &TempLimit::bed_max),
    field("chamber_max", &TempLimit::chamber_max),
};

// The six temperatures are doubles; chamber_supported is written and read here like any other
// member.
constexpr auto kTemperatureFields = std::tuple{
    field("curr_nozzle_temp", &Temperatures::curr_nozzle_temp),
    field("target_nozzle_temp", &Temperatures::target_nozzle_temp),
    field("curr_hotbed_temp", &Temperatures::curr_hotbed_temp),
    field("target_hotbed_temp", &Temperatures::target_hotbed_temp),
    field("curr_chamber_temp", &Temperatures::curr_chamber_temp),
    field("target_chamber_temp", &Temperatures::target_chamber_temp),
    field("chamber_supported", &Temperatures::chamber_supported),
    field("chamber_hold_status", &Temperatures::chamber_hold_status),
    field("temp_limit", &Temperatures::temp_limit),
    field("free_temp_limit", &Temperatures::free_temp_limit),
};

// aux_supported, box_supported and fan_reported are left out on purpose:
// they follow the printer definition and the reports, never the JSON form.
constexpr auto kFanFields = std::tuple{
    field("fan_status", &Fans::fan_status),
    field("fan_speed_pct", &Fans::fan_speed_pct),
    field("aux_fan_speed_pct", &Fans::aux_fan_speed_pct),
    field("box_fan_speed_pct", &Fans::box_fan_speed_pct),
};

constexpr auto kLightFields = std::tuple{
    field("type", &Light::type),
    field("status", &Light::status),
    field("brightness", &Light::brightness),
};

// lights is read and written as a whole list, each element through the Light row above.
constexpr auto kLightModuleFields = std::tuple{
    field("lights", &LightModule::lights),
};

constexpr auto kCameraFields = std::tuple{
    field("view_url", &Camera::view_url),
    field("camera_light_support", &Camera::camera_light_support),
};

}  // namespace

// Each type uses the same two-line pattern, so its row alone decides which keys exist on either
// side.
void to_json(json& j, const ChamberHoldStatus& r) { write_fields(j, r, kChamberHoldFields); }
void from_json(const json& j, ChamberHoldStatus& r) { read_fields(j, r, kChamberHoldFields); }
void to_json(json& j, const TempLimit& r) { write_fields(j, r, kTempLimitFields); }
void from_json(const json& j, TempLimit& r) { read_fields(j, r, kTempLimitFields); }
void to_json(json& j, const Temperatures& r) { write_fields(j, r, kTemperatureFields); }
void from_json(const json& j, Temperatures& r) { read_fields(j, r, kTemperatureFields); }
void to_json(json& j, const Fans& r) { write_fields(j, r, kFanFields); }
// Reading a Fans object keeps the target's aux_supported, box_supported and fan_reported as they
// were, because no row names them.
void from_json(const json& j, Fans& r) { read_fields(j, r, kFanFields); }
void to_json(json& j, const Light& r) { write_fields(j, r, kLightFields); }
void from_json(const json& j, Light& r) { read_fields(j, r, kLightFields); }
void to_json(json& j, const LightModule& r) { write_fields(j, r, kLightModuleFields); }
void from_json(const json& j, LightModule& r) { read_fields(j, r, kLightModuleFields); }
void to_json(json& j, const Camera& r) { write_fields(j, r, kCameraFields); }
void from_json(const json& j, Camera& r) { read_fields(j, r, kCameraFields); }

}  // namespace BrenvikDaemon::dc
