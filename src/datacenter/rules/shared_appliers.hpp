#pragma once

// Appliers of the printer modules that report in one shape whichever way
// their message came (v2 property report, v1 business frame, cloud reply),
// so every path writes the same fields by the same rules, and the small
// rules several appliers share.
//
// A member counts as present whatever its kind; a present member of the
// wrong kind writes the reader's default and a missing one leaves its field
// alone. An argument that is not an object reads as one without members.
// None of them throws on a peer's value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "datacenter/device_shadow.hpp"
#include "datacenter/material_catalog.hpp"

namespace BrenvikDaemon::dc {

// Print sub-stage codes 16..32 of print.print_status and their names.
struct PrintSubStage {
    int code;
    const char* name;
};
extern const PrintSubStage kPrintSubStageCodes[17];

std::optional<std::string_view> print_status_sub_stage(int code);
bool is_print_sub_stage(std::string_view text);

// Chamber temperatures are refused (with a warning) until the model's
// definition says it has a chamber.
void apply_temperature(DeviceShadow& shadow, const nlohmann::json& j);
// {"lights": [...]} replaces the list; a single light updates its type's entry.
void apply_light(DeviceShadow& shadow, const nlohmann::json& j);
// A box presence of 0 unplugs the external multi-colour boxes.
void apply_peripherie(DeviceShadow& shadow, const nlohmann::json& j);
// The cloud's [{"name", "value"}, ...] as the object apply_features reads.
nlohmann::json features_to_object(const nlohmann::json& j);
// Flags are booleans; the numbers 0 and 1 read as false and true, and any
// other value is skipped with one warning per call.
void apply_features(DeviceShadow& shadow, const nlohmann::json& j);
// `full`: the message is a complete fan report, so a fan it lacks is gone.
void apply_fan(DeviceShadow& shadow, const nlohmann::json& j, bool full);
void apply_statistics(DeviceShadow& shadow, const nlohmann::json& j);

// Resets the print section when the reported task (the task id, or the
// local task name when the id is empty or "-1") differs from the current
// one; true when it did. Writes neither task field itself.
bool begin_print_task_if_new(DeviceShadow& shadow, const std::string& task_id, const std::string& local_task);

// The leading decimal digits of a reason id ("10501_2" gives 10501); 0 when
// there are none or they overflow an int.
int reason_id_main_code(const std::string& reason_id);

// The description in the language (first two letters, any case: zh, de, ru,
// else English, falling back to any non-empty one) and the help URL ("0"
// reads as none) of the first reason with that code. True when either is
// non-empty.
bool resolve_reason_info(const std::vector<ReasonDef>& reasons, int code, const std::string& language,
                         std::string& description, std::string& help_url);

}  // namespace BrenvikDaemon::dc
