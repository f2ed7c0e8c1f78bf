#pragma once

// Firmware versions and update progress of a first-generation printer and of
// its multi-colour boxes, from ("ota", "reportVersion") and ("ota", "update" /
// "cancel") frames, into the shadow's `ota` section.
//
// Components are keyed by (type, id): the printer is ("printer", -1), a box
// ("multiColorBox", box id). A box version reported before its box id is
// known waits as ("multiColorBox", -1) with its model id until the box list
// names it (apply_v1_multicolorbox). Nothing here throws on a printer's value.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "datacenter/device_shadow.hpp"

namespace BrenvikDaemon::dc {

// The box id after "/ota/multiColorBox/" in a topic, read like std::stoi
// ("3abc" gives 3). True only for an id of 0 or more; a negative id is stored
// in `id` all the same.
bool v1_box_id_from_topic(const std::string& topic, std::int32_t& id);

// Whether a version report is a box's: a box id in the topic, a "box_id", a
// box model id ("40001", "40002"), or the model id of a known box.
bool v1_is_box_ota_report(const DeviceShadow& shadow, const std::string& topic, const nlohmann::json& data);

// The box an update frame is about: the topic's box id, else an integer
// "box_id", else "id", each only when -1 or 0..3. None for the printer.
std::optional<std::int32_t> v1_ota_update_component(const std::string& topic, const nlohmann::json& data);

// Replaces the first version entry of (type, id) as a whole, or appends one.
void v1_upsert_version_info(DeviceShadow& shadow, const std::string& type, std::int32_t id,
                            const std::string& model_id, const nlohmann::json& data);

// False only for empty data.
bool apply_v1_ota_version(DeviceShadow& shadow, const std::string& topic, const nlohmann::json& data,
                          bool is_box);

// `component`: none or negative for the printer, else the box id. A frame
// without a component on a shadow that speaks v2 is not ours and changes
// nothing. True when the state or a figure was reported.
bool apply_v1_ota_upgrade(DeviceShadow& shadow, const std::string& state, const nlohmann::json& data,
                          std::optional<std::int32_t> component);

}  // namespace BrenvikDaemon::dc
