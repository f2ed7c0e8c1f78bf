/*
 * Routes v2 module reports into the DeviceShadow. apply_v2_read finds the module objects: one
 * module under "params", a name-to-module map under "params", or "state.reported". read_modules
 * passes each module to apply_module, which finds its applier in a name table; "fan",
 * "multiColorBox" and "filament" are handled by name outside the table. The appliers here cover
 * runtime status, the current print, skippable objects, slicing, the axis and filament boxes. A
 * true result means some module name was recognized (for "filament", that it held a box array),
 * not that a value changed.
 */
#include "datacenter/rules/v2_property_modules.hpp"

#include <boost/log/trivial.hpp>

#include "datacenter/peer_limits.hpp"
#include "datacenter/rules/box_model.hpp"
#include "datacenter/rules/json_readers.hpp"
#include "datacenter/rules/shared_appliers.hpp"
#include "datacenter/rules/v2_profile_modules.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

namespace {

// The first of two spellings the module has, or null.
const char* first_present(const json& j, const char* name, const char* other) {
    // When both spellings are present, `name` wins.
    if (has(j, name)) return name;
    if (has(j, other)) return other;
    return nullptr;
}

// Printer states while no print runs: a printing or preparing task is over.
bool print_status_ends_when_free(std::int32_t status) { return status == 1 || (status >= 4 && status <= 15); }

// An "ai_tip" with a member of the wrong kind is left out as a whole, with
// one warning: reading it would stop the report half-way.
void apply_ai_tip(DeviceShadow& shadow, const json& tip) {
    const auto task_id = tip.find("task_id");
    const auto err_code = tip.find("err_code");
    // Only task_id and err_code have their kinds checked; a missing member passes.
    const bool task_id_ok = task_id == tip.end() || task_id->is_string();
    const bool err_code_ok = err_code == tip.end() || err_code->is_number() || err_code->is_boolean();
    if (!task_id_ok || !err_code_ok) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: ignoring malformed print.ai_tip dev=" << shadow.identity.device_id
                                   << " ai_tip=" << tip.dump(-1, ' ', false, json::error_handler_t::replace);
        return;
    }
    // A valid tip replaces the previous one as a whole.
    AiTipReport report;
    from_json(tip, report);
    shadow.print.ai_tip = std::move(report);
}

}  // namespace

void apply_status_fields(DeviceShadow& shadow, const json& module) {
    DeviceRuntimeStatus& status = shadow.status;
    // A copy taken before any read, so the online edge below can be detected.
    const std::string previous_online = status.online_state;

    read_str(module, "online_state", status.online_state);
    if (has(module, "running_state")) {
        std::string running = get_str(module, "running_state", "");
        // Any value other than "free" or "busy" is ignored and the previous running state is kept.
        if (running == "free" || running == "busy") status.running_state = std::move(running);
    }
    read_str(module, "running_state_l2", status.running_state_l2);
    read_str(module, "running_state_l3", status.running_state_l3);
    if (const auto notices = module.find("running_notice"); notices != module.end() && notices->is_array()) {
        std::vector<RunningNotice> list;
        for (const auto& element : *notices) {
            if (!element.is_object()) continue;
            list.push_back(
                {get_int(element, "code", 0), get_str(element, "message", ""), get_int(element, "level", 0)});
        }
        status.running_notice = std::move(list);
    }
    // Runs after the reads, so an offline report that also carries running states still ends with
    // all three cleared. This also keeps the "free" branch below from firing.
    if (status.online_state == "offline") {
        status.running_state.clear();
        status.running_state_l2.clear();
        status.running_state_l3.clear();
    }
    // Logs only on a change into "online" from any other state, including an empty one; a repeated
    // "online" is silent.
    if (previous_online != "online" && status.online_state == "online") {
        BOOST_LOG_TRIVIAL(info) << "data_center: [hw-diag] device online edge device=" << shadow.identity.device_id
                                << " prev_online=" << (previous_online.empty() ? "<none>" : previous_online);
    }

    TaskProject& print = shadow.print;
    // Derives print state from the running states. Under "printing_job", l3 "printing" gives
    // status 1, "gcode_downloading" gives 4, and "paused" sets pause to 1 while leaving the status
    // alone. When the printer is "free", status 1 or 4 to 15 drops to 0 (status 5 becomes 0,
    // status 2 stays 2), and pause 1 to 3 drops to 0.
    if (status.running_state_l2 == "printing_job") {
        if (status.running_state_l3 == "printing") {
            print.print_status = 1;
        } else if (status.running_state_l3 == "gcode_downloading") {
            print.print_status = 4;
        } else if (status.running_state_l3 == "paused") {
            print.pause = 1;
        }
    } else if (status.running_state == "free") {
        if (print_status_ends_when_free(print.print_status)) print.print_status = 0;
        if (print.pause >= 1 && print.pause <= 3) print.pause = 0;
    }
}

void apply_print_fields(DeviceShadow& shadow, const json& module) {
    const char* task_key = first_present(module, "task_id", "taskid");
    const std::string task_id = task_key != nullptr ? get_str(module, task_key, "") : std::string();
    // Called before any print field is written, with the task id (empty when neither spelling is
    // present) and localtask.
    begin_print_task_if_new(shadow, task_id, get_str(module, "localtask", ""));

    TaskProject& print = shadow.print;
    // An empty id or "-1" never overwrites the stored task id.
    if (task_key != nullptr && !task_id.empty() && task_id != "-1") print.task_id = task_id;
    read_str(module, "localtask", print.localtask);
    if (const char* key = first_present(module, "filename", "name")) print.filename = get_str(module, key, "");

    if (has(module, "print_status")) {
        const int code = get_int(module, "print_status", 0);
        // Codes 0 to 15 are stored directly. Other codes count only when print_status_sub_stage
        // maps them: the mapped key is stored, and the raw code becomes print_status only when the
        // status was 0. Unmapped codes are ignored.
        if (code >= 0 && code <= 15) {
            print.print_status = code;
        } else if (const auto stage = print_status_sub_stage(code)) {
            print.detailed_status_key = std::string(*stage);
            if (print.print_status == 0) print.print_status = code;
            // These values can be overwritten by the same members at the module's top level below.
            if (const auto params = module.find("status_params"); params != module.end() && params->is_object()) {
                read_int(*params, "target_temp", print.detailed_status_params.target_temp);
                read_int(*params, "unit_no", print.detailed_status_params.unit_no);
                read_int(*params, "channel_no", print.detailed_status_params.channel_no);
            }
        }
    }

    read_int(module, "pause", print.pause);
    read_int(module, "progress", print.progress);
    read_int(module, "download_progress", print.download_progress);
    read_int(module, "curr_layer", print.curr_layer);
    read_int(module, "total_layers", print.total_layers);
    read_int(module, "print_time", print.print_time);
    read_int(module, "remain_time", print.remain_time);

    read_dbl(module, "supplies_usage", print.supplies_usage);
    read_dbl(module, "z_thick", print.z_thick);
    // "model_hight" is how some firmware spells it.
    if (const char* key = first_present(module, "model_height", "model_hight")) {
        print.model_height = get_dbl(module, key, 0.0);
    }
    read_int(module, "print_speed_mode", print.print_speed_mode);
    // Read after "print_status", so an explicit sub stage replaces the key derived from the code.
    if (const char* key = first_present(module, "sub_stage", "detailed_status_key")) {
        print.detailed_status_key = get_str(module, key, "");
    }

    // After "status_params": a value at the module's own level wins.
    TaskDetailedParams& params = print.detailed_status_params;
    read_int(module, "target_temp", params.target_temp);
    read_int(module, "unit_no", params.unit_no);
    read_int(module, "channel_no", params.channel_no);
    read_int(module, "dry_remain_time", params.dry_remain_time);
    read_int(module, "dry_temp", params.dry_temp);
    read_int(module, "dry_duration", params.dry_duration);
    read_int(module, "dry_mode", params.dry_mode);

    read_dbl(module, "z_comp", print.z_comp);

    for (const auto& [key, target] :
         {std::pair{"slice_param", &print.slice_param}, std::pair{"task_settings", &print.task_settings},
          std::pair{"ams_settings", &print.ams_settings}}) {
        // The JSON is copied as it stands, whatever its kind. A null is skipped, so it does not
        // wipe the earlier value.
        if (const auto it = module.find(key); it != module.end() && !it->is_null()) *target = *it;
    }

    if (const auto tip = module.find("ai_tip"); tip != module.end() && tip->is_object()) apply_ai_tip(shadow, *tip);

    // An empty value would wipe what an earlier report gave.
    if (std::string v = get_str(module, "file_key", ""); !v.empty()) print.file_key = std::move(v);
    if (std::string v = get_str(module, "thumbnail", ""); !v.empty()) print.thumbnail = std::move(v);
}

void apply_skip_fields(DeviceShadow& shadow, const json& module) {
    SkipParts& skip = shadow.print.skip;
    // A non-array value leaves the skippable list untouched.
    if (const auto it = module.find("skippable_objects"); it != module.end() && it->is_array()) {
        skip.skippable_objects = read_int_array(module, "skippable_objects");
    }
    if (const char* key = first_present(module, "objects_skip_parts", "objects_skip_parts_map")) {
        // The value is kept raw, of any kind; at() cannot throw here because the key was just
        // found.
        skip.objects_skip_parts = module.at(key);
    }
}

void apply_slice_fields(DeviceShadow& shadow, const json& module) {
    SliceJob& slice = shadow.slice;
    // Unlike the print module, any id is stored here, including an empty one or "-1".
    if (const char* key = first_present(module, "task_id", "taskid")) slice.task_id = get_str(module, key, "");
    read_str(module, "slice_stage", slice.slice_stage);
    read_str(module, "event_type", slice.event_type);
    read_str(module, "result", slice.result);
    read_int(module, "progress", slice.progress);
    read_int(module, "slice_code", slice.slice_code);
}

void apply_axis_fields(DeviceShadow& shadow, const json& module) {
    AxisModule& axis = shadow.axis;
    read_int(module, "index", axis.index, -1);
    read_int(module, "current_status", axis.current_status);
    read_int(module, "move_type", axis.move_type);
    read_int(module, "has_filaments", axis.has_filaments);
    read_str(module, "laps", axis.laps);
    if (has(module, "filament_color")) axis.filament_color = read_color_group(module, "filament_color");
    read_str(module, "extrude_state", axis.extrude_state);
    read_int(module, "operate_type", axis.operate_type);
}

bool apply_filament_fields(DeviceShadow& shadow, const json& module) {
    const auto boxes = module.find("multi_color_box");
    // Returns false without touching the boxes when there is no array. An empty array clears every
    // box and still returns true.
    if (boxes == module.end() || !boxes->is_array()) return false;
    std::vector<MultiColorBox> list;
    for (const auto& element : *boxes) {
        if (element.is_object()) list.push_back(parse_box(element));
    }
    shadow.multiColorBox.multi_color_box = std::move(list);
    // Feed-mode normalization runs on the new list first, then version entries are pruned against
    // it.
    normalize_feed_mode_boxes(shadow);
    prune_orphan_box_version_entries(shadow);
    return true;
}

bool apply_module(DeviceShadow& shadow, const std::string& name, const json& module, bool full) {
    // A non-object is rejected before any name lookup, so a known name with a bad value reports
    // false.
    if (!module.is_object()) return false;
    using Applier = void (*)(DeviceShadow&, const json&);
    struct Row {
        const char* name;
        Applier apply;
    };
    // "fan" and "multiColorBox" take `full`; "filament" reports its own outcome.
    static constexpr Row kModules[] = {
        {"status", apply_status_fields},
        {"tempature", apply_temperature},
        {"light", apply_light},
        {"peripherie", apply_peripherie},
        {"info", apply_info_fields},
        {"features", apply_features},
        {"aiSettings", apply_ai_settings},
        {"deviceSettings", apply_device_settings_fields},
        {"hardwareProfile", apply_hardware_profile_fields},
        {"ota", apply_ota_fields},
        {"extfilbox", apply_extfilbox},
        {"skip", apply_skip_fields},
        {"print", apply_print_fields},
        {"slice", apply_slice_fields},
        {"axis", apply_axis_fields},
    };
    // Linear scan; the first row whose name equals `name` wins.
    for (const Row& row : kModules) {
        if (name == row.name) {
            row.apply(shadow, module);
            return true;
        }
    }
    if (name == "fan") {
        apply_fan(shadow, module, full);
        return true;
    }
    if (name == "multiColorBox") {
        // The printer always lists every box it has in this module.
        apply_multicolorbox(shadow, module, true);
        return true;
    }
    // Returns the applier's own result, unlike the other names, which report true whenever they
    // match.
    if (name == "filament") return apply_filament_fields(shadow, module);
    return false;
}

namespace {

bool read_modules(DeviceShadow& shadow, const json& input, V2ReadKind kind, const std::string& module, bool full) {
    if (!input.is_object()) return false;
    const json* modules = nullptr;
    switch (kind) {
    case V2ReadKind::OneModule: {
        const auto params = input.find("params");
        // A single module needs an object "params" and a non-empty module name; anything else
        // reports false.
        if (params == input.end() || !params->is_object() || module.empty()) return false;
        return apply_module(shadow, module, *params, full);
    }
    case V2ReadKind::ModuleMap:
        // Any kind is taken here; the object check after the switch rejects the rest.
        if (const auto params = input.find("params"); params != input.end()) modules = &*params;
        break;
    case V2ReadKind::ShadowState:
        if (const auto state = input.find("state"); state != input.end() && state->is_object()) {
            if (const auto reported = state->find("reported"); reported != state->end()) modules = &*reported;
        }
        break;
    default:
        return false;
    }
    if (modules == nullptr || !modules->is_object()) return false;
    // Key order: "print" comes before "status", whose print-state rule then
    // sees the print fields of the same report.
    bool changed = false;
    for (const auto& [name, value] : modules->items()) {
        // Unknown names are skipped, and the result is true as soon as any one module is applied.
        if (apply_module(shadow, name, value, full)) changed = true;
    }
    return changed;
}

}  // namespace

bool apply_v2_read(DeviceShadow& shadow, const json& input, V2ReadKind kind, const std::string& module, bool full) {
    const bool changed = read_modules(shadow, input, kind, module, full);
    // Runs on every call, even when the input was rejected or no module matched.
    bound_shadow(shadow);
    return changed;
}

}  // namespace BrenvikDaemon::dc
