#pragma once

// Shadow sections for a printer's heaters, fans, lights and camera.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace BrenvikDaemon::dc {

struct ChamberHoldStatus {
    std::int32_t status = 0;
    std::int32_t duration = 0;
    std::int32_t remain_time = 0;

    bool operator==(const ChamberHoldStatus&) const = default;
};

struct TempLimit {
    std::int32_t nozzle_max = 0;
    std::int32_t bed_max = 0;
    std::int32_t chamber_max = 0;

    bool operator==(const TempLimit&) const = default;
};

struct Temperatures {
    double curr_nozzle_temp = 0.0;
    double target_nozzle_temp = 0.0;
    double curr_hotbed_temp = 0.0;
    double target_hotbed_temp = 0.0;
    double curr_chamber_temp = 0.0;
    double target_chamber_temp = 0.0;
    // From the model's printer definition; while false the update rules hold
    // both chamber temperatures at 0.
    bool chamber_supported = false;
    ChamberHoldStatus chamber_hold_status;
    TempLimit temp_limit;
    TempLimit free_temp_limit;

    bool operator==(const Temperatures&) const = default;
};

struct Fans {
    std::int32_t fan_status = 1;
    std::int32_t fan_speed_pct = -1;  // -1 while nothing was reported
    std::int32_t aux_fan_speed_pct = -1;
    std::int32_t box_fan_speed_pct = -1;
    // Model capabilities and report state, kept in memory only: no JSON
    // form reads or shows them.
    bool aux_supported = true;
    bool box_supported = true;
    bool fan_reported = false;

    bool operator==(const Fans&) const = default;
};

struct Light {
    std::int32_t type = 0;  // kind 3 is the camera light
    std::int32_t status = 0;
    std::int32_t brightness = 0;

    bool operator==(const Light&) const = default;
};

struct LightModule {
    std::vector<Light> lights;

    bool operator==(const LightModule&) const = default;
};

struct Camera {
    std::string view_url;
    bool camera_light_support = false;

    bool operator==(const Camera&) const = default;
};

// Readers leave the record as it was for a value that is not an object and
// throw the library's type error 302 for a present key of another type.
void to_json(nlohmann::json& j, const ChamberHoldStatus& r);
void from_json(const nlohmann::json& j, ChamberHoldStatus& r);
void to_json(nlohmann::json& j, const TempLimit& r);
void from_json(const nlohmann::json& j, TempLimit& r);
void to_json(nlohmann::json& j, const Temperatures& r);
void from_json(const nlohmann::json& j, Temperatures& r);
void to_json(nlohmann::json& j, const Fans& r);
void from_json(const nlohmann::json& j, Fans& r);
void to_json(nlohmann::json& j, const Light& r);
void from_json(const nlohmann::json& j, Light& r);
void to_json(nlohmann::json& j, const LightModule& r);
void from_json(const nlohmann::json& j, LightModule& r);
void to_json(nlohmann::json& j, const Camera& r);
void from_json(const nlohmann::json& j, Camera& r);

}  // namespace BrenvikDaemon::dc
