#pragma once

// Events of a v2 printer ("event/report": a print stage change, a finished
// print, a firmware update step, a filament feed, a calibration step, an
// unbinding), each written into the printer's shadow by the applier of its
// (module, identifier) pair. `params` is always an object. Members of the
// wrong kind read as the readers' defaults; nothing here throws.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "datacenter/device_shadow.hpp"

namespace BrenvikDaemon::dc {

// True for every known pair but ("user", "unbindStatus"), even when nothing
// was written; that one raises `out_unbound` (may be null) for the state
// "unbound" and returns false, as does every unknown pair.
bool apply_v2_event(DeviceShadow& shadow, const std::string& module, const std::string& identifier,
                    const nlohmann::json& params, bool* out_unbound);

// Print appliers. Those that carry a task key first start a new print task
// when the key names another task, so the values land in the new one.
void apply_print_stage_change(DeviceShadow& shadow, const nlohmann::json& params);
void apply_last_project_info(DeviceShadow& shadow, const nlohmann::json& params);
void apply_print_settings_updated(DeviceShadow& shadow, const nlohmann::json& params);
// True when params has "objects_skip_parts".
bool apply_skip_objects_report(DeviceShadow& shadow, const nlohmann::json& params);
void apply_print_params_report(DeviceShadow& shadow, const nlohmann::json& params);
void apply_ai_tip_report(DeviceShadow& shadow, const nlohmann::json& params);

// The update slot of one firmware component, appended when missing. The
// reference lives until the list next changes.
OtaComponentUpdate& ota_component_slot(FirmwareVersion& ota, const std::string& component_type,
                                       std::int32_t component_id);

// The first box with this id, appended (no slots, nothing loaded) when
// missing. The reference lives until the list next changes.
MultiColorBox& find_or_create_box(DeviceShadow& shadow, std::int32_t id);

}  // namespace BrenvikDaemon::dc
