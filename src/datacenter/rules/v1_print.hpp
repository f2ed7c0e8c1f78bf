#pragma once

// First-generation printers' print frames into the print task of the shadow
// (`print`) and the status strings the slicer shows (`status`): the work
// report, the print query and start replies, pause/resume/stop, slice
// parameters, task settings, AI tips, live print settings and skip reports.
//
// A member counts as present whatever its kind; a present member of the
// wrong kind writes the reader's default, a missing one leaves its field
// alone. Nothing here throws on a printer's value.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "datacenter/device_shadow.hpp"

namespace BrenvikDaemon::dc {

// A task id as v1 printers send it, text or integer: a string as is, an
// integer in decimal, anything else (a real included) the empty text.
std::string v1_scalar_str(const nlohmann::json& object, const char* key);

// The object member `key`, or an empty object when it is missing or of
// another kind; a member of another kind (null aside) is logged as ignored,
// naming `where`.
nlohmann::json v1_object_member(const nlohmann::json& object, const char* key, const char* where);

// print.print_status of a v1 print state ("printing" 1 ... "fod" 13).
std::optional<int> v1_print_state_code(const std::string& state);
// print.pause of a v1 state: "resumed" 0 ... "stopping"/"stoped" 4, "waiting" 5.
// "stoped" is the printers' own spelling; "stopped" is no pause state.
std::optional<int> v1_pause_code(const std::string& state);

// "free"/"busy" from the frame's state, else from the data's "status" 0/1.
// `data` may be null (the state of an info report). True when applied.
bool apply_v1_status(DeviceShadow& shadow, const std::string& state, const nlohmann::json* data);
// The busy levels of a print state or sub-stage; other states change nothing.
void apply_v1_print_substate_to_status(DeviceShadow& shadow, const std::string& state);
// One print task report; a report naming another task starts the section afresh.
void apply_v1_project(DeviceShadow& shadow, const nlohmann::json& project, const std::string& state);
bool apply_v1_print_pause_resume(DeviceShadow& shadow, const nlohmann::json& data, const std::string& state);
void apply_v1_slice_param(DeviceShadow& shadow, const nlohmann::json& data);
bool apply_v1_task_settings(DeviceShadow& shadow, const nlohmann::json& data);
void apply_v1_ai_tip(DeviceShadow& shadow, const nlohmann::json& data);
// Live settings of a running print; true when any was reported.
bool apply_v1_print_update(DeviceShadow& shadow, const nlohmann::json& data);
// The skip-object report, kept as received; true when the data had one.
bool apply_v1_skip(DeviceShadow& shadow, const nlohmann::json& data);

}  // namespace BrenvikDaemon::dc
