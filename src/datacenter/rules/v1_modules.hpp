#pragma once

// First-generation frames of the printer's other modules into the shadow:
// AI detection settings, calibration, the extruder axis, the property frame
// (hardware, option and assistant settings, peripherals), the hardware
// profile, the external spool holder and the multi-colour boxes. Where the
// v2 rules hold the logic, the data goes through the shared appliers.
//
// All take the frame's data object; "empty" data is an object without
// members. Nothing here throws on a printer's value.

#include <nlohmann/json.hpp>

#include "datacenter/device_shadow.hpp"

namespace BrenvikDaemon::dc {

// True when "ai_settings" had members; sets spaghetti support.
bool apply_v1_ai_settings(DeviceShadow& shadow, const nlohmann::json& data);
// True when any calibration member was reported.
bool apply_v1_calibration_status(DeviceShadow& shadow, const nlohmann::json& data);
// False only for empty data.
bool apply_v1_extrude_info(DeviceShadow& shadow, const nlohmann::json& data);
void apply_v1_extrude_switch(DeviceShadow& shadow, const nlohmann::json& data);
// True when the state or any axis member was applied.
bool apply_v1_extrude_status(DeviceShadow& shadow, const std::string& state, const nlohmann::json& data);
// True when anything was written.
bool apply_v1_properties(DeviceShadow& shadow, const nlohmann::json& data);
// True when the nozzle list was written.
bool apply_v1_hardware_profile(DeviceShadow& shadow, const nlohmann::json& data);
// False only for empty data.
bool apply_v1_extfilbox(DeviceShadow& shadow, const nlohmann::json& data);
// `full`: a "getInfo" reply naming every box. Ties waiting box version
// entries to their boxes. True when the data has "multi_color_box".
bool apply_v1_multicolorbox(DeviceShadow& shadow, const nlohmann::json& data, bool full);

}  // namespace BrenvikDaemon::dc
