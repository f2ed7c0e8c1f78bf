#pragma once

// The multi-colour boxes of a printer ("multiColorBox") and its external
// spool holder ("extfilbox"): box and slot reports merged into the boxes
// already known, boxes added, dropped and unplugged, the list reduced for
// the traditional feed mode, the box capabilities in `features` recounted
// and the firmware entries of vanished boxes pruned.
//
// A box with an id of 0 or more is an external box unit; a negative id is an
// entry of another kind that the printer lists with its boxes. Where two
// boxes share an id, the first one is acted on. Nothing here throws: members
// of the wrong kind read as the readers' defaults.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "datacenter/device_shadow.hpp"

namespace BrenvikDaemon::dc {

// `full`: the report names every box the printer has, so boxes it leaves
// out are gone; otherwise boxes are merged in or added, never removed.
void apply_multicolorbox(DeviceShadow& shadow, const nlohmann::json& module, bool full);

// Members `j` has overwrite the box's; slots are replaced (`replace_slots`)
// or merged by index and then sorted by index.
void merge_box_into(MultiColorBox& box, const nlohmann::json& j, bool replace_slots);
MultiColorBox parse_box(const nlohmann::json& j);
Slot parse_slot(const nlohmann::json& j);

// In feed mode 0 only the first box with an id of 0 or more is kept.
void normalize_feed_mode_boxes(DeviceShadow& shadow);
// features.max_box_num and features.has_multi_color_box from the usable boxes.
void recompute_multicolorbox_capabilities(DeviceShadow& shadow);
// Drops the box firmware entries (ota.version_info, ota.boxes) with an id of
// 0 or more that names no box in the list.
void prune_orphan_box_version_entries(DeviceShadow& shadow);
// Removes every box with an id of 0 or more and recounts.
void clear_external_multicolor_boxes(DeviceShadow& shadow, const std::string& reason);

void apply_extfilbox(DeviceShadow& shadow, const nlohmann::json& module);
// A "kiv_connect_type" of 0 unplugs the external boxes.
void apply_extfilbox_kiv_connect(DeviceShadow& shadow, const nlohmann::json& module);

// "[0,1,5]": the ids of the boxes in list order, for log lines.
std::string box_ids(const std::vector<MultiColorBox>& boxes);

}  // namespace BrenvikDaemon::dc
