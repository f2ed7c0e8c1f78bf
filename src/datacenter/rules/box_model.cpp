/*
 * Merges a printer's reports about its multi-colour boxes and its external spool holder into a
 * DeviceShadow. apply_multicolorbox first takes the feed mode from "head_tools_model". A full
 * report then rebuilds the box list in report order, reusing the known boxes by id. A partial
 * report merges into the boxes by id and only ever adds. An empty array clears the list. In every
 * case the list is then normalized for feed mode 0, the capabilities are recounted and the sync
 * bit is cleared. apply_extfilbox updates the spool holder's present members, and a
 * "kiv_connect_type" of 0 in the same object unplugs every box with an id of 0 or more.
 */
#include "datacenter/rules/box_model.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/log/trivial.hpp>

#include "datacenter/rules/json_readers.hpp"
#include "datacenter/rules/sync_flags.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

namespace {

// A 64-bit read into a 32-bit field keeps the low 32 bits.
std::uint32_t low32(std::int64_t v) { return static_cast<std::uint32_t>(v); }

// Out-of-range colour components saturate: 300 gives 255 and -4 gives 0.
std::uint8_t channel(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// One colour from a colour list: missing green and blue read 0, a missing
// alpha 255.
ColorQuad derived_color(const std::vector<std::int32_t>& color) {
    // A two-value colour {10,20} gives the quad (10,20,0,255), and an empty colour gives
    // (0,0,0,255).
    const auto at = [&](std::size_t i, int missing) { return i < color.size() ? color[i] : missing; };
    return {channel(at(0, 0)), channel(at(1, 0)), channel(at(2, 0)), channel(at(3, 255))};
}

// Each drying member is read from the nested "drying_status" object, with 0 where a member does
// not read.
SlotDrying parse_drying(const json& j) {
    const json d = get_obj(j, "drying_status");
    return {get_int(d, "status", 0), get_int(d, "target_temp", 0), get_int(d, "duration", 0),
            get_int(d, "remain_time", 0)};
}

BoxFeed parse_feed(const json& j) {
    const json f = get_obj(j, "feed_status");
    return {get_int(f, "slot_index", 0), get_int(f, "type", 0), get_int(f, "current_status", 0),
            get_int(f, "code", 0)};
}

// A slot of a partial report: only the members it has change.
void merge_slot(Slot& slot, const json& j) {
    // An index of 4294967297 (2^32+1) keeps its low 32 bits and becomes 1.
    if (has(j, "index")) slot.index = low32(get_i64(j, "index", 0));
    if (has(j, "edit_status")) slot.edit_status = low32(get_i64(j, "edit_status", 0));
    // A present status of the wrong kind reads as -1, the same default parse_slot uses.
    if (has(j, "status")) slot.status = get_int(j, "status", -1);
    if (has(j, "icon_type")) slot.icon_type = get_int(j, "icon_type", 0);
    if (has(j, "color")) slot.color = read_int_array(j, "color");
    if (has(j, "color_group")) slot.color_group = read_color_group(j, "color_group");
    if (has(j, "sku")) slot.sku = get_str(j, "sku", "");
    if (has(j, "type")) slot.type = get_str(j, "type", "");
    if (has(j, "material_name")) slot.material_name = get_str(j, "material_name", "");
    if (has(j, "brand_name")) slot.brand_name = get_str(j, "brand_name", "");
    if (has(j, "weight")) slot.weight = get_int(j, "weight", 0);
    if (has(j, "consumables_percent")) slot.consumables_percent = get_int(j, "consumables_percent", 0);
}

// Slots are matched by index. With existing slots {0,2} and a report of {1,2}, slot 2 is merged,
// slot 1 is appended, and the sort gives {0,1,2}.
void merge_box_slots(MultiColorBox& box, const json& slots) {
    for (const auto& element : slots) {
        if (!element.is_object()) continue;
        // An element with no "index" reads as index 0, so it merges into slot 0 or creates it.
        const std::uint32_t index = low32(get_i64(element, "index", 0));
        const auto it = std::find_if(box.slots.begin(), box.slots.end(),
                                     [&](const Slot& s) { return s.index == index; });
        if (it != box.slots.end()) {
            merge_slot(*it, element);
        } else {
            box.slots.push_back(parse_slot(element));
        }
    }
    // The sort is stable, so slots that share an index keep their relative order.
    std::stable_sort(box.slots.begin(), box.slots.end(),
                     [](const Slot& a, const Slot& b) { return a.index < b.index; });
}

// The pointer goes into the vector itself, so it stays valid only until the vector next grows. The
// caller uses it before any push_back.
MultiColorBox* first_box_with_id(std::vector<MultiColorBox>& boxes, std::int32_t id) {
    const auto it = std::find_if(boxes.begin(), boxes.end(), [&](const MultiColorBox& b) { return b.id == id; });
    return it == boxes.end() ? nullptr : &*it;
}

// The ids a report names, for the sync drop line.
std::string reported_ids(const json& array) {
    std::string out = "[";
    for (const auto& element : array) {
        if (!element.is_object()) continue;
        // Once anything follows "[", each later id gets a leading comma.
        if (out.size() > 1) out += ',';
        out += std::to_string(get_int(element, "id", 0));
    }
    return out + "]";
}

// A box of another kind counts only when one of its slots names a material.
bool slot_names_material(const Slot& slot) {
    // Slots with edit_status 2 or 3 never count, whatever their type says.
    if (slot.edit_status == 2 || slot.edit_status == 3) return false;
    // The type is trimmed first, so "  ? " and "Unknown" both count as naming no material, because
    // the comparison with "unknown" ignores case.
    const std::string type = boost::algorithm::trim_copy_if(slot.type, boost::algorithm::is_any_of(" \t\n\r"));
    return !type.empty() && type != "?" && !boost::algorithm::iequals(type, "unknown");
}

// These accessors are shorthand for the log lines.
const std::string& dev(const DeviceShadow& s) { return s.identity.device_id; }
const std::string& model(const DeviceShadow& s) { return s.identity.model_name; }

}  // namespace

std::string box_ids(const std::vector<MultiColorBox>& boxes) {
    std::string out = "[";
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(boxes[i].id);
    }
    return out + "]";
}

// Every member is read from the report with its default, so status defaults to -1 and the rest
// default to 0 or empty.
Slot parse_slot(const json& j) {
    Slot slot;
    slot.index = low32(get_i64(j, "index", 0));
    slot.edit_status = low32(get_i64(j, "edit_status", 0));
    slot.status = get_int(j, "status", -1);
    slot.icon_type = get_int(j, "icon_type", 0);
    slot.color = read_int_array(j, "color");
    slot.color_group = read_color_group(j, "color_group");
    slot.sku = get_str(j, "sku", "");
    slot.type = get_str(j, "type", "");
    slot.material_name = get_str(j, "material_name", "");
    slot.brand_name = get_str(j, "brand_name", "");
    slot.weight = get_int(j, "weight", 0);
    slot.consumables_percent = get_int(j, "consumables_percent", 0);
    // A colour of [255,0,0] with no "color_group" yields the group {(255,0,0,255)}.
    if (slot.color_group.empty() && !slot.color.empty()) slot.color_group.push_back(derived_color(slot.color));
    return slot;
}

// loaded_slot defaults to -1. Non-object slot elements are skipped, and a missing or non-array
// "slots" leaves the box with no slots.
MultiColorBox parse_box(const json& j) {
    MultiColorBox box;
    box.id = get_int(j, "id", 0);
    box.model_id = low32(get_i64(j, "model_id", 0));
    box.status = low32(get_i64(j, "status", 0));
    box.auto_feed = low32(get_i64(j, "auto_feed", 0));
    box.temp = low32(get_i64(j, "temp", 0));
    box.humidity = get_int(j, "humidity", 0);
    box.loaded_slot = get_int(j, "loaded_slot", -1);
    box.curr_nozzle_temp = get_int(j, "curr_nozzle_temp", 0);
    box.target_nozzle_temp = low32(get_i64(j, "target_nozzle_temp", 0));
    box.drying_status = parse_drying(j);
    box.feed_status = parse_feed(j);
    // has() is checked first because operator[] on a const json needs the key to exist.
    if (has(j, "slots") && j["slots"].is_array()) {
        for (const auto& element : j["slots"]) {
            if (element.is_object()) box.slots.push_back(parse_slot(element));
        }
    }
    return box;
}

void merge_box_into(MultiColorBox& box, const json& j, bool replace_slots) {
    if (!j.is_object()) return;
    // The report is parsed once, and then only the members it contains are copied, so absent keys
    // leave the box as it was.
    MultiColorBox parsed = parse_box(j);
    if (j.contains("id")) box.id = parsed.id;
    if (j.contains("model_id")) box.model_id = parsed.model_id;
    if (j.contains("status")) box.status = parsed.status;
    if (j.contains("auto_feed")) box.auto_feed = parsed.auto_feed;
    if (j.contains("temp")) box.temp = parsed.temp;
    if (j.contains("humidity")) box.humidity = parsed.humidity;
    if (j.contains("loaded_slot")) box.loaded_slot = parsed.loaded_slot;
    if (j.contains("curr_nozzle_temp")) box.curr_nozzle_temp = parsed.curr_nozzle_temp;
    if (j.contains("target_nozzle_temp")) box.target_nozzle_temp = parsed.target_nozzle_temp;
    if (j.contains("drying_status")) box.drying_status = parsed.drying_status;
    if (j.contains("feed_status")) box.feed_status = parsed.feed_status;
    // If "slots" is absent or not an array, the slots stay untouched. An empty array with
    // replace_slots set empties them.
    const auto slots = j.find("slots");
    if (slots == j.end() || !slots->is_array()) return;
    if (replace_slots) {
        // The replacement slots come from parse_box, so non-object elements are already dropped
        // and missing colour groups are already derived.
        box.slots = std::move(parsed.slots);
    } else {
        merge_box_slots(box, *slots);
    }
}

void apply_multicolorbox(DeviceShadow& shadow, const json& j, bool full) {
    auto& module = shadow.multiColorBox;
    auto& boxes = module.multi_color_box;

    // The mode is stored before the boxes are handled, because normalize and recompute both read
    // it.
    if (has(j, "head_tools_model")) {
        const int mode = get_int(j, "head_tools_model", 0);
        if (mode != module.head_tools_model) {
            BOOST_LOG_TRIVIAL(info) << "data_center: [multiColorBox] head_tools_model dev=" << dev(shadow)
                                    << " model=" << model(shadow) << " " << module.head_tools_model << " -> "
                                    << mode;
        }
        module.head_tools_model = mode;
    }

    // If the key is absent or not an array, no box is touched. Only the mode update, the
    // normalize, the recount and the sync-bit clear run.
    const json* reported = has(j, "multi_color_box") && j["multi_color_box"].is_array() ? &j["multi_color_box"]
                                                                                          : nullptr;
    if (reported != nullptr && !reported->empty() && full) {
        const std::string before = box_ids(boxes);
        // The known boxes by id; of two with one id the first is kept.
        std::map<std::int32_t, MultiColorBox> known;
        // try_emplace leaves a box with a repeated id unmoved, so it is dropped by the clear along
        // with every box the report omits.
        for (auto& box : boxes) known.try_emplace(box.id, std::move(box));
        boxes.clear();
        int added = 0;
        for (const auto& element : *reported) {
            if (!element.is_object()) continue;
            // Known {0,1} with a report of [1,3] gives [1 (merged, slots replaced), 3 (new)]. Box
            // 0 is dropped and added=1. Erasing the match makes a second report element with the
            // same id parse as a new box.
            const auto it = known.find(get_int(element, "id", 0));
            if (it != known.end()) {
                merge_box_into(it->second, element, true);
                boxes.push_back(std::move(it->second));
                known.erase(it);
            } else {
                boxes.push_back(parse_box(element));
                ++added;
            }
        }
        const std::string after = box_ids(boxes);
        // Any change in the id list is logged, including a pure reordering.
        if (after != before) {
            BOOST_LOG_TRIVIAL(info) << "data_center: [multiColorBox] sync drop dev=" << dev(shadow)
                                    << " model=" << model(shadow) << " reported=" << reported_ids(*reported)
                                    << " before=" << before << " after=" << after;
        }
        if (added > 0) {
            BOOST_LOG_TRIVIAL(info) << "data_center: [multiColorBox] connect dev=" << dev(shadow)
                                    << " model=" << model(shadow) << " added=" << added << " boxes=" << after;
        }
        // Firmware entries for boxes that this sync dropped are removed.
        prune_orphan_box_version_entries(shadow);
    } else if (reported != nullptr && !reported->empty()) {
        int added = 0;
        for (const auto& element : *reported) {
            if (!element.is_object()) continue;
            if (MultiColorBox* box = first_box_with_id(boxes, get_int(element, "id", 0))) {
                merge_box_into(*box, element, false);
            } else {
                boxes.push_back(parse_box(element));
                ++added;
            }
        }
        if (added > 0) {
            BOOST_LOG_TRIVIAL(info) << "data_center: [multiColorBox] connect dev=" << dev(shadow)
                                    << " model=" << model(shadow) << " added=" << added
                                    << " boxes=" << box_ids(boxes);
        }
    } else if (reported != nullptr) {
        // This clears every box, including those with negative ids, and logs on each empty report.
        const std::string cleared = box_ids(boxes);
        boxes.clear();
        BOOST_LOG_TRIVIAL(info) << "data_center: [multiColorBox] disconnect(empty array) dev=" << dev(shadow)
                                << " model=" << model(shadow) << " cleared=" << cleared;
        prune_orphan_box_version_entries(shadow);
    }

    // The order matters here. Normalizing may remove boxes, so the count runs after it. The sync
    // bit is cleared even when no array was reported.
    normalize_feed_mode_boxes(shadow);
    recompute_multicolorbox_capabilities(shadow);
    clear_sync_bit(shadow, sync_bits::kMultiColorBox);
}

void normalize_feed_mode_boxes(DeviceShadow& shadow) {
    auto& boxes = shadow.multiColorBox.multi_color_box;
    // Only feed mode 0 is normalized, and an empty list is left alone.
    if (shadow.multiColorBox.head_tools_model != 0 || boxes.empty()) return;
    const std::string before = box_ids(boxes);
    // All negative-id entries go first, then only the first remaining box is kept. For example,
    // [-1,2,0] becomes [2].
    std::erase_if(boxes, [](const MultiColorBox& b) { return b.id < 0; });
    if (boxes.size() > 1) boxes.resize(1);
    const std::string after = box_ids(boxes);
    if (after != before) {
        BOOST_LOG_TRIVIAL(info) << "data_center: [multiColorBox] tradition normalize dev=" << dev(shadow)
                                << " model=" << model(shadow) << " before=" << before << " after=" << after;
    }
}

// In mode 1 every box counts. In any other mode a box counts only if its id is 0 or more or one of
// its slots names a material. In mode 2, boxes [-1 with type "PLA", -2 with type "unknown", 0]
// give 2 and has_multi_color_box = 1.
void recompute_multicolorbox_capabilities(DeviceShadow& shadow) {
    const auto& boxes = shadow.multiColorBox.multi_color_box;
    std::int32_t count = 0;
    if (shadow.multiColorBox.head_tools_model == 1) {
        count = static_cast<std::int32_t>(boxes.size());
    } else {
        count = static_cast<std::int32_t>(std::count_if(boxes.begin(), boxes.end(), [](const MultiColorBox& b) {
            return b.id >= 0 || std::any_of(b.slots.begin(), b.slots.end(), slot_names_material);
        }));
    }
    shadow.features.max_box_num = count;
    shadow.features.has_multi_color_box = count > 0 ? 1 : 0;
}

void prune_orphan_box_version_entries(DeviceShadow& shadow) {
    std::set<std::int32_t> ids;
    for (const auto& box : shadow.multiColorBox.multi_color_box) ids.insert(box.id);
    // Entries with negative ids are never pruned, and version entries of other component types are
    // kept.
    const auto orphan = [&](std::int32_t id) { return id >= 0 && !ids.contains(id); };
    std::erase_if(shadow.ota.version_info, [&](const OtaComponentVersion& v) {
        return v.component_type == "multiColorBox" && orphan(v.component_id);
    });
    std::erase_if(shadow.ota.boxes, [&](const BoxFirmware& b) { return orphan(b.box_id); });
}

void clear_external_multicolor_boxes(DeviceShadow& shadow, const std::string& reason) {
    auto& boxes = shadow.multiColorBox.multi_color_box;
    // Negative-id entries survive the unplug, and firmware entries are not pruned here.
    const auto removed = std::erase_if(boxes, [](const MultiColorBox& b) { return b.id >= 0; });
    recompute_multicolorbox_capabilities(shadow);
    BOOST_LOG_TRIVIAL(info) << "data_center: [multiColorBox] unplug(" << reason << ") dev=" << dev(shadow)
                            << " model=" << model(shadow) << " removed=" << removed
                            << " remaining=" << boxes.size()
                            << " has_multi_color_box=" << shadow.features.has_multi_color_box;
}

// An absent key leaves the connect type and the boxes untouched.
void apply_extfilbox_kiv_connect(DeviceShadow& shadow, const json& j) {
    if (!has(j, "kiv_connect_type")) return;
    const std::int32_t previous = shadow.extfilbox.kiv_connect_type;
    // A present value of the wrong kind reads as -1, not 0, so it does not unplug anything.
    shadow.extfilbox.kiv_connect_type = get_int(j, "kiv_connect_type", -1);
    if (shadow.extfilbox.kiv_connect_type != 0) return;
    // The log line is written only on the change into 0, but the unplug runs on every report of 0.
    if (previous != 0) {
        BOOST_LOG_TRIVIAL(info) << "data_center: [multiColorBox] kiv_connect_type=0 dev=" << dev(shadow)
                                << " model=" << model(shadow)
                                << " boxes_before=" << shadow.multiColorBox.multi_color_box.size();
    }
    clear_external_multicolor_boxes(shadow, "kiv_connect_type=0");
}

void apply_extfilbox(DeviceShadow& shadow, const json& j) {
    auto& shelf = shadow.extfilbox;
    // For a non-object value the members are left as they are, while the colour derivation,
    // connect check and sync-bit clear still run.
    if (j.is_object()) {
        if (j.contains("status_type")) shelf.status_type = get_int(j, "status_type", 0);
        if (j.contains("current_status")) shelf.current_status = get_int(j, "current_status", 0);
        if (j.contains("loaded")) shelf.loaded = get_int(j, "loaded", -1);
        if (j.contains("type")) shelf.type = get_str(j, "type", "");
        if (j.contains("brand_name")) shelf.brand_name = get_str(j, "brand_name", "");
        if (j.contains("material_name")) shelf.material_name = get_str(j, "material_name", "");
        if (j.contains("icon_type")) shelf.icon_type = get_int(j, "icon_type", 0);
        if (j.contains("color")) {
            shelf.color = read_int_array(j, "color");
            // An RGB colour of [10,20,30] is stored as [10,20,30,255].
            if (shelf.color.size() == 3) shelf.color.push_back(255);  // opaque unless told otherwise
        }
        if (j.contains("color_group")) shelf.color_group = read_color_group(j, "color_group");
    }
    // Only an empty group is filled from color. A group already present is kept even when the
    // colour changes.
    if (shelf.color_group.empty() && !shelf.color.empty()) shelf.color_group.push_back(derived_color(shelf.color));
    apply_extfilbox_kiv_connect(shadow, j);
    clear_sync_bit(shadow, sync_bits::kExtfilbox);
}

}  // namespace BrenvikDaemon::dc
