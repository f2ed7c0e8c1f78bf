#pragma once

// The v2 modules that describe the printer rather than the job in hand: its
// identity and network ("info"), AI detection ("aiSettings"), device
// settings ("deviceSettings"), fitted nozzles and bed ("hardwareProfile")
// and component firmware ("ota"). All but "ota" end the initial sync of
// their module (shadow_sync_flag). Same reading rule as the other modules.

#include <nlohmann/json.hpp>

#include "datacenter/device_shadow.hpp"

namespace BrenvikDaemon::dc {

void apply_info_fields(DeviceShadow& shadow, const nlohmann::json& module);
void apply_ai_settings(DeviceShadow& shadow, const nlohmann::json& module);
void apply_device_settings_fields(DeviceShadow& shadow, const nlohmann::json& module);
void apply_hardware_profile_fields(DeviceShadow& shadow, const nlohmann::json& module);
void apply_ota_fields(DeviceShadow& shadow, const nlohmann::json& module);

}  // namespace BrenvikDaemon::dc
