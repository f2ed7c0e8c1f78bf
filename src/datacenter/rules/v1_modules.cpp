/*
 * Applies v1 settings and module frames to their sections of the shadow: AI detection settings,
 * calibration status, extruder state, device properties, hardware profile and the filament and
 * colour boxes. Each function reads only the members present and leaves the rest of its section
 * alone. Each returns whether the frame carried something to apply. The AI settings, extruder
 * info, properties and hardware profile functions also clear their section's sync flag. After the
 * box list is applied, box version entries stored with id -1 by the firmware rules are given the
 * id of their box, so version reports that came before the box list end up under the right box.
 */
#include "datacenter/rules/v1_modules.hpp"

#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <boost/log/trivial.hpp>

#include "datacenter/rules/box_model.hpp"
#include "datacenter/rules/json_readers.hpp"
#include "datacenter/rules/shared_appliers.hpp"
#include "datacenter/rules/sync_flags.hpp"
#include "datacenter/rules/v1_print.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

namespace {

// An array member of option entries {"option": n, "value": v}; another kind
// holds no option.
const json* option_list(const json& data, const char* key) {
    if (!has(data, key)) return nullptr;
    const json& list = data.at(key);
    if (list.is_array()) return &list;
    // A null member is treated as absent without a log line; other kinds are logged.
    if (!list.is_null()) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: v1 properties \"" << key << "\" is " << list.type_name()
                                   << ", not an array; ignored";
    }
    // The returned pointer points into data and is valid only while data lives.
    return nullptr;
}

// The value of the first entry for `option`; an entry without "option" is option 0.
std::optional<int> option_value(const json* list, int option) {
    if (list == nullptr) return std::nullopt;
    for (const auto& entry : *list) {
        // Non-object entries are skipped and a missing value reads as 0:
        // [{"option":1,"value":5},{"value":9}] gives 9 for option 0 and 5 for option 1.
        if (entry.is_object() && get_int(entry, "option", 0) == option) return get_int(entry, "value", 0);
    }
    return std::nullopt;
}

// A nozzle diameter as the printer's profile writes it: 0.4, 0.25, 1.
std::string diameter_text(double d) {
    char buf[32];
    // %g drops trailing zeros and keeps six significant digits: 0.40 prints "0.4", 1.0 prints "1".
    std::snprintf(buf, sizeof buf, "%g", d);
    return buf;
}

// Box version entries written before their box id was known wait as
// ("multiColorBox", -1) with the box's model id. Each box takes the first
// waiting entry of its model; later ones, or all when the box already has an
// entry, are dropped.
void resolve_waiting_box_versions(DeviceShadow& shadow) {
    auto& versions = shadow.ota.version_info;
    // Entries are only marked here and removed in one pass at the end, so indices stay valid while
    // boxes are matched.
    std::vector<bool> drop(versions.size(), false);
    for (const auto& box : shadow.multiColorBox.multi_color_box) {
        // A box without a valid id cannot claim an entry.
        if (box.id < 0) continue;
        const std::string mid = std::to_string(box.model_id);
        bool known = false;
        // known means this box already has an entry of its own from an earlier report.
        for (const auto& v : versions) {
            if (v.component_type == "multiColorBox" && v.component_id == box.id) known = true;
        }
        for (std::size_t i = 0; i < versions.size(); ++i) {
            auto& v = versions[i];
            // An entry dropped for an earlier box is not handed to a later one, and an entry given
            // an id no longer has -1. With two waiting entries of model M and box 2 of model M
            // without an entry, the first becomes id 2 and the second is dropped.
            if (drop[i] || v.component_type != "multiColorBox" || v.component_id != -1 || v.model_id != mid) continue;
            if (known) {
                drop[i] = true;
            } else {
                v.component_id = box.id;
                known = true;
            }
        }
    }
    // Stable in-place compaction: kept entries keep their order, and resize removes the tail.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < versions.size(); ++i) {
        if (!drop[i]) {
            if (kept != i) versions[kept] = std::move(versions[i]);
            ++kept;
        }
    }
    versions.resize(kept);
}

}  // namespace

bool apply_v1_ai_settings(DeviceShadow& shadow, const json& data) {
    const json ai = v1_object_member(data, "ai_settings", "aiSettings");
    // Nothing to apply; the AI settings sync flag stays set.
    if (ai.empty()) return false;

    auto& settings = shadow.aiSettings;
    if (has(ai, "status")) settings.status = get_int(ai, "status", 0);
    if (has(ai, "type")) settings.type = get_int(ai, "type", 0);
    if (has(ai, "count")) settings.count = get_int(ai, "count", 0);
    // Arrays are positional: element 0 goes to the fod field and element 1 to the spaghetti field,
    // so [3] sets only fod_sensitivity.
    const auto levels = read_int_array(ai, "sensitivity_level");
    if (levels.size() > 0) settings.fod_sensitivity = levels[0];
    if (levels.size() > 1) settings.spaghetti_sensitivity = levels[1];
    const auto notices = read_int_array(ai, "notice_type");
    if (notices.size() > 0) settings.fod_notice_type = notices[0];
    if (notices.size() > 1) settings.spaghetti_notice_type = notices[1];

    // Only printers that detect spaghetti answer this frame.
    shadow.features.spaghetti_support = true;
    BOOST_LOG_TRIVIAL(info) << "data_center: [aiDetection] v1 derive spaghetti_support=true dev="
                            << shadow.identity.device_id << " model=" << shadow.identity.model_name;
    clear_sync_bit(shadow, sync_bits::kAiSettings);
    return true;
}

bool apply_v1_calibration_status(DeviceShadow& shadow, const json& data) {
    if (!has_members(data)) return false;
    auto& settings = shadow.deviceSettings;
    bool applied = false;
    // Each key is applied on its own, so a frame with only remain_time_s leaves the status and
    // stage as they were.
    if (has(data, "status")) {
        settings.calibration_status = get_str(data, "status", "");
        applied = true;
    }
    if (has(data, "current_item")) {
        settings.current_item = get_str(data, "current_item", "");
        applied = true;
    }
    if (has(data, "current_stage")) {
        settings.current_stage = get_str(data, "current_stage", "");
        applied = true;
    }
    if (has(data, "remain_time_s")) {
        settings.remain_time_s = get_int(data, "remain_time_s", 0);
        applied = true;
    }
    if (has(data, "results")) {
        const json& results = data.at("results");
        if (results.is_array()) {
            // The list is replaced as a whole: an empty array clears it and still counts as
            // applied, and non-object entries are skipped.
            std::vector<CalibrationResult> list;
            for (const auto& r : results) {
                if (!r.is_object()) continue;
                list.push_back({get_str(r, "item", ""), get_str(r, "state", ""), get_int(r, "error_code", 0),
                                get_str(r, "error_msg", "")});
            }
            settings.results = std::move(list);
            applied = true;
        } else if (!results.is_null()) {
            BOOST_LOG_TRIVIAL(warning) << "data_center: v1 calibration \"results\" is " << results.type_name()
                                       << ", not an array; ignored";
        }
    }
    return applied;
}

bool apply_v1_extrude_info(DeviceShadow& shadow, const json& data) {
    if (!has_members(data)) return false;
    auto& axis = shadow.axis;
    if (has(data, "index")) axis.index = get_int(data, "index", -1);
    if (has(data, "current_status")) axis.current_status = get_int(data, "current_status", 0);
    if (has(data, "move_type")) axis.move_type = get_int(data, "move_type", 0);
    if (has(data, "has_filaments")) axis.has_filaments = get_int(data, "has_filaments", 0);
    if (has(data, "laps")) axis.laps = get_str(data, "laps", "");
    if (has(data, "filament_color")) axis.filament_color = read_color_group(data, "filament_color");
    // True, and the flag is cleared, for any data with members, even when none of these keys is
    // present.
    clear_sync_bit(shadow, sync_bits::kV1ExtrudeControl);
    return true;
}

void apply_v1_extrude_switch(DeviceShadow& shadow, const json& data) {
    if (has(data, "index")) shadow.axis.index = get_int(data, "index", -1);
    // Set on every call, whatever the frame holds.
    shadow.axis.extrude_state = "switch_success";
}

bool apply_v1_extrude_status(DeviceShadow& shadow, const std::string& state, const json& data) {
    auto& axis = shadow.axis;
    bool applied = false;
    // An empty state keeps the previous extrude_state.
    if (!state.empty()) {
        axis.extrude_state = state;
        applied = true;
    }
    if (has(data, "index")) {
        axis.index = get_int(data, "index", -1);
        applied = true;
    }
    if (has(data, "move_type")) {
        axis.move_type = get_int(data, "move_type", 0);
        applied = true;
    }
    if (has(data, "laps")) {
        axis.laps = get_str(data, "laps", "");
        applied = true;
    }
    if (has(data, "operate_type")) {
        axis.operate_type = get_int(data, "operate_type", 0);
        applied = true;
    }
    return applied;
}

bool apply_v1_properties(DeviceShadow& shadow, const json& data) {
    if (!has_members(data)) return false;
    bool changed = false;

    const json hw = v1_object_member(data, "hardware_settings", "properties");
    if (!hw.empty()) {
        std::string diameter = get_str(hw, "diameter", "");
        const int material = get_int(hw, "material", 0);
        // Only a non-empty diameter or a non-zero material replaces the nozzle list, and then with
        // this single entry.
        if (!diameter.empty() || material != 0) {
            shadow.hardwareProfile.nozzle = {NozzleProfile{std::move(diameter), material}};
            changed = true;
        }
    }

    const json hb = v1_object_member(data, "hotbed_settings", "properties");
    if (has(hb, "material")) {
        shadow.hardwareProfile.hotbed.material = get_int(hb, "material", 0);
        changed = true;
    }

    // The count goes both to the hardware profile and to the feature flags.
    if (has(data, "head_channel_count")) {
        const int count = get_int(data, "head_channel_count", 0);
        shadow.hardwareProfile.head_channel_count = count;
        shadow.features.head_channel_count = count;
        changed = true;
    }

    auto& settings = shadow.deviceSettings;
    const json* options = option_list(data, "option_settings");
    // The printer writes -1 for "never"; the slicer shows that as 0.
    if (const auto v = option_value(options, 0)) {
        // -1 stores 0; 300 stores 300.
        settings.screen_off_time = *v == -1 ? 0 : *v;
        changed = true;
    }
    // Option 1 is the sleep time, with the same -1 mapping.
    if (const auto v = option_value(options, 1)) {
        settings.sleep_time = *v == -1 ? 0 : *v;
        changed = true;
    }

    // Option n of assistant_settings sets the n-th member here, from option 0 (belt_detection) to
    // option 5 (remaining_detection).
    std::int32_t DeviceSettings::*const kAssistants[] = {
        &DeviceSettings::belt_detection,       &DeviceSettings::step_loss_detection,
        &DeviceSettings::auto_feed,            &DeviceSettings::filament_break_alert,
        &DeviceSettings::clog_alert,           &DeviceSettings::remaining_detection,
    };
    const json* assistants = option_list(data, "assistant_settings");
    std::vector<std::int32_t> found;
    for (int option = 0; option < static_cast<int>(std::size(kAssistants)); ++option) {
        if (const auto v = option_value(assistants, option)) {
            settings.*kAssistants[option] = *v;
            found.push_back(option);
            changed = true;
        }
    }
    // Only a frame with an assistant option replaces the supported list, so other frames keep the
    // old one; options 0 and 3 give [0, 3].
    if (!found.empty()) {
        shadow.features.print_assist_supported = true;
        shadow.features.supported_assist_options = std::move(found);
    }

    const json per = v1_object_member(data, "peripherie", "properties");
    if (!per.empty()) {
        apply_peripherie(shadow, per);
        changed = true;
    }

    // Cleared for every frame with members, even when nothing changed.
    clear_sync_bit(shadow, sync_bits::kV1Properties);
    return changed;
}

bool apply_v1_hardware_profile(DeviceShadow& shadow, const json& data) {
    if (!has_members(data)) return false;
    // Cleared before the checks below, so a frame that ends up changing nothing still clears it.
    clear_sync_bit(shadow, sync_bits::kHardwareProfile);

    auto& nozzles = shadow.hardwareProfile.nozzle;
    const double d = get_dbl(data, "nozzle_diameter", 0.0);
    // !(d > 0) also rejects a negative or NaN diameter; with no nozzle to keep, the frame changes
    // nothing.
    if (nozzles.empty() && !(d > 0)) return false;

    // A missing diameter keeps the first nozzle's, and material 0 keeps its material. [{"0.4",2}]
    // with nozzle_diameter 0.6 becomes [{"0.6",2}], and the list shrinks to this one entry.
    std::string diameter = d > 0 ? diameter_text(d) : nozzles.front().diameter;
    int material = get_int(data, "material", 0);
    if (material == 0 && !nozzles.empty()) material = nozzles.front().material;
    nozzles = {NozzleProfile{std::move(diameter), material}};

    const int hotbed = get_int(data, "hotbed_material", 0);
    // 0 keeps the current hotbed material.
    if (hotbed != 0) shadow.hardwareProfile.hotbed.material = hotbed;
    return true;
}

bool apply_v1_extfilbox(DeviceShadow& shadow, const json& data) {
    if (!has_members(data)) return false;
    apply_extfilbox(shadow, data);
    return true;
}

bool apply_v1_multicolorbox(DeviceShadow& shadow, const json& data, bool full) {
    // The box list goes first because resolving waiting versions reads the box ids it sets.
    apply_multicolorbox(shadow, data, full);
    resolve_waiting_box_versions(shadow);
    // True whenever the frame has a multi_color_box member, whatever apply_multicolorbox made of
    // it.
    return has(data, "multi_color_box");
}

}  // namespace BrenvikDaemon::dc
