/*
 * Applies v2 event messages to the shadow. apply_v2_event matches the module and identifier pair
 * against kV2Events and calls that row's applier; the unbind event is handled apart and only
 * raises the caller's flag. Print events run begin_print_task_if_new with the reported task id
 * before they write the task names. Box and OTA events find their entry by id or append a new one,
 * so later events update it in place.
 */
#include "datacenter/rules/v2_event_appliers.hpp"

#include <boost/log/trivial.hpp>

#include "datacenter/peer_limits.hpp"
#include "datacenter/rules/json_readers.hpp"
#include "datacenter/rules/normalizers.hpp"
#include "datacenter/rules/shared_appliers.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

namespace {

// Reads both ids before any field is written, so the begin call sees the report's values next to
// the stored ones.
void begin_task_of(DeviceShadow& shadow, const json& params) {
    begin_print_task_if_new(shadow, get_str(params, "task_id", ""), get_str(params, "localtask", ""));
}

// The print events that name their task and file: a new task starts before
// the names land.
void take_task_names(DeviceShadow& shadow, const json& params) {
    // The begin call comes first, so it compares against the task id still held and not the one
    // this event carries.
    begin_task_of(shadow, params);
    read_str(params, "task_id", shadow.print.task_id);
    read_str(params, "localtask", shadow.print.localtask);
    read_str(params, "filename", shadow.print.filename);
}

// An error code of 0 (number or text) never clears a reason already shown.
void apply_error_code(DeviceShadow& shadow, const json& params) {
    // Example: 1203 or "1203" sets reason_id to "1203"; 0, "0" or "" leave it as it was. A code of
    // another kind, such as a boolean, is ignored.
    const auto it = params.find("error_code");
    if (it == params.end()) return;
    if (it->is_number()) {
        const int code = get_int(params, "error_code", 0);
        if (code != 0) shadow.print.reason_id = std::to_string(code);
    } else if (it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        if (!text.empty() && text != "0") shadow.print.reason_id = cut_text(text);
    }
}

struct StageCode {
    const char* stage;
    std::int32_t print_status;
};
// The same codes as the v1 table plus "slicing" 7; "stopped" has no code here and sets only the
// pause.
constexpr StageCode kStageCodes[] = {
    {"printing", 1},   {"finished", 2},          {"failed", 3},  {"downloading", 4},
    {"checking", 5},   {"preheating", 6},        {"slicing", 7}, {"auto_leveling", 9},
    {"vibrating", 10}, {"flow_calibrating", 11}, {"drying", 12}, {"fod", 13},
};

struct PauseCode {
    const char* state;
    std::int32_t pause;
};
// Unlike the v1 table, this one has no "stoped" row, so that spelling changes nothing here.
constexpr PauseCode kPauseCodes[] = {
    {"resumed", 0}, {"paused", 1}, {"pausing", 2}, {"resuming", 3}, {"stopping", 4}, {"waiting", 5},
};

void apply_ota_update_status(DeviceShadow& shadow, const json& params) {
    std::string type = get_str(params, "component_type", "");
    // An empty or "printer" component type means the printer itself, whose progress is also
    // mirrored into the top-level ota fields; a missing component_id becomes -1.
    const bool printer = type.empty() || type == "printer";
    if (printer) type = "printer";
    const std::int32_t id = has(params, "component_id") ? get_int(params, "component_id", 0) : -1;
    FirmwareVersion& ota = shadow.ota;
    OtaComponentUpdate& slot = ota_component_slot(ota, type, id);
    const std::string state = get_str(params, "state", "");

    // A new or cancelled update zeroes its counters before this event's values are read, so counts
    // from an earlier run cannot linger.
    if (state == "start" || state == "canceled") {
        slot.progress = slot.total_step = slot.current_step = slot.current_progress = 0;
        if (printer) ota.total_step = ota.current_step = ota.current_progress = 0;
    }
    read_str(params, "state", slot.state);
    read_int(params, "progress", slot.progress);
    read_int(params, "total_step", slot.total_step);
    read_int(params, "current_step", slot.current_step);
    read_int(params, "current_progress", slot.current_progress);
    if (!printer) return;
    if (has(params, "state")) ota.ota_state = slot.state;
    if (has(params, "total_step")) ota.total_step = slot.total_step;
    if (has(params, "current_step")) ota.current_step = slot.current_step;
    // Example: a printer event with progress 40 but no current_progress sets ota.current_progress
    // to 40.
    if (has(params, "current_progress")) {
        ota.current_progress = slot.current_progress;
    } else if (has(params, "progress")) {
        ota.current_progress = slot.progress;
    }
}

void apply_extfilbox_feed_status(DeviceShadow& shadow, const json& params) {
    ExternalShelf& shelf = shadow.extfilbox;
    read_int(params, "type", shelf.status_type);
    read_int(params, "current_status", shelf.current_status);
    read_int(params, "loaded", shelf.loaded, -1);
}

// Box events name boxes by id; a box first heard of here is created.
template <typename ApplyToBox>
void for_each_reported_box(DeviceShadow& shadow, const json& params, const ApplyToBox& apply) {
    // A missing or non-array list changes nothing; non-object elements are skipped, and an element
    // without "id" is applied to box 0.
    const auto boxes = params.find("multi_color_box");
    if (boxes == params.end() || !boxes->is_array()) return;
    for (const auto& element : *boxes) {
        if (!element.is_object()) continue;
        apply(find_or_create_box(shadow, get_int(element, "id", 0)), element);
    }
}

void apply_box_feed_status(DeviceShadow& shadow, const json& params) {
    for_each_reported_box(shadow, params, [](MultiColorBox& box, const json& element) {
        // loaded_slot is read before the feed_status check, so it is applied even when feed_status
        // is missing.
        read_int(element, "loaded_slot", box.loaded_slot, -1);
        const json feed = get_obj(element, "feed_status");
        if (feed.empty()) return;
        read_int(feed, "slot_index", box.feed_status.slot_index);
        read_int(feed, "type", box.feed_status.type);
        read_int(feed, "current_status", box.feed_status.current_status);
        read_int(feed, "code", box.feed_status.code);
    });
}

void apply_box_drying_status(DeviceShadow& shadow, const json& params) {
    for_each_reported_box(shadow, params, [](MultiColorBox& box, const json& element) {
        // Humidity is taken only from inside drying_status.
        const json drying = get_obj(element, "drying_status");
        if (drying.empty()) return;
        read_int(drying, "status", box.drying_status.status);
        read_int(drying, "target_temp", box.drying_status.target_temp);
        read_int(drying, "duration", box.drying_status.duration);
        read_int(drying, "remain_time", box.drying_status.remain_time);
        read_int(drying, "humidity", box.humidity);
    });
}

void apply_calibration_status(DeviceShadow& shadow, const json& params) {
    DeviceSettings& settings = shadow.deviceSettings;
    read_str(params, "status", settings.calibration_status);
    read_str(params, "current_item", settings.current_item);
    read_str(params, "current_stage", settings.current_stage);
    read_int(params, "remain_time_s", settings.remain_time_s);
    // A results array replaces the whole list, so an empty array clears it; a missing or non-array
    // member keeps the old list. Non-object elements are dropped, and missing fields take the
    // defaults given here.
    if (const auto results = params.find("results"); results != params.end() && results->is_array()) {
        std::vector<CalibrationResult> list;
        for (const auto& element : *results) {
            if (!element.is_object()) continue;
            list.push_back({get_str(element, "item", ""), get_str(element, "state", ""),
                            get_int(element, "error_code", 0), get_str(element, "error_msg", "")});
        }
        settings.results = std::move(list);
    }
}

void apply_extrude_status(DeviceShadow& shadow, const json& params) {
    AxisModule& axis = shadow.axis;
    read_str(params, "state", axis.extrude_state);
    read_int(params, "index", axis.index, -1);
    read_int(params, "move_type", axis.move_type);
    read_str(params, "laps", axis.laps);
    read_int(params, "operate_type", axis.operate_type);
}

void apply_finish_move(DeviceShadow& shadow, const json& params) {
    read_dbl(params, "final_distance", shadow.axis.final_distance);
    // Clears only the axis-moving levels; any other running levels are left alone.
    if (shadow.status.running_state_l3 == "axis_moving") {
        shadow.status.running_state_l2.clear();
        shadow.status.running_state_l3.clear();
    }
}

void apply_print_result(DeviceShadow& shadow, const json& params) {
    take_task_names(shadow, params);
    TaskProject& print = shadow.print;
    read_int(params, "print_time", print.print_time);
    read_int(params, "progress", print.progress);
    read_int(params, "curr_layer", print.curr_layer);
    read_dbl(params, "supplies_usage", print.supplies_usage);
    // "success" sets print_status to 2 and "failed" to 3; "stopped" sets only pause 4; any other
    // result changes neither.
    if (has(params, "result")) {
        const std::string result = get_str(params, "result", "");
        if (result == "success") {
            print.print_status = 2;
        } else if (result == "failed") {
            print.print_status = 3;
        } else if (result == "stopped") {
            print.pause = 4;
        }
    }
    apply_error_code(shadow, params);
    read_str(params, "error_message", print.reason_desc);
}

// Raises the flag only for "unbound"; any other state is logged and changes nothing.
void apply_unbind_status(const json& params, bool* out_unbound) {
    const std::string state = get_str(params, "state", "");
    if (state == "unbound") {
        BOOST_LOG_TRIVIAL(info) << "data_center: v2 user/unbindStatus event received (device will be removed)";
        if (out_unbound != nullptr) *out_unbound = true;
    } else {
        BOOST_LOG_TRIVIAL(warning) << "data_center: v2 user/unbindStatus event with unexpected state=" << state;
    }
}

using EventApplier = void (*)(DeviceShadow&, const json&);

// An applier returns nothing, so a match alone makes apply_v2_event report a change.
struct EventRow {
    const char* module;
    const char* identifier;
    EventApplier apply;
};

// ("user", "unbindStatus") is handled apart: it changes no shadow.
constexpr EventRow kV2Events[] = {
    {"ota", "updateStatus", apply_ota_update_status},
    {"extfilbox", "feedStatus", apply_extfilbox_feed_status},
    {"multiColorBox", "feedStatus", apply_box_feed_status},
    {"multiColorBox", "dryingStatus", apply_box_drying_status},
    {"deviceSettings", "calibrationStatus", apply_calibration_status},
    {"axis", "extrudeStatus", apply_extrude_status},
    {"axis", "finishMove", apply_finish_move},
    {"print", "printStageChange", apply_print_stage_change},
    {"print", "localPrintEvent", apply_print_stage_change},
    {"print", "printResult", apply_print_result},
    {"print", "lastProjectInfo", apply_last_project_info},
    {"print", "printSettingsUpdated", apply_print_settings_updated},
    {"print", "skipObjectsReport", [](DeviceShadow& s, const json& p) { (void)apply_skip_objects_report(s, p); }},
    {"print", "printParamsReport", apply_print_params_report},
    {"print", "aiTipReport", apply_ai_tip_report},
};

}  // namespace

// A linear search by type and id; a missing slot is appended with default values. The returned
// reference stays valid only until another slot is appended.
OtaComponentUpdate& ota_component_slot(FirmwareVersion& ota, const std::string& component_type,
                                       std::int32_t component_id) {
    for (auto& slot : ota.component_updates) {
        if (slot.component_type == component_type && slot.component_id == component_id) return slot;
    }
    OtaComponentUpdate slot;
    slot.component_type = component_type;
    slot.component_id = component_id;
    return ota.component_updates.emplace_back(std::move(slot));
}

// A linear search by id; a missing box is appended. The returned reference stays valid only until
// another box is appended.
MultiColorBox& find_or_create_box(DeviceShadow& shadow, std::int32_t id) {
    auto& boxes = shadow.multiColorBox.multi_color_box;
    for (auto& box : boxes) {
        if (box.id == id) return box;
    }
    MultiColorBox box;
    box.id = id;
    return boxes.emplace_back(std::move(box));
}

void apply_print_stage_change(DeviceShadow& shadow, const json& params) {
    take_task_names(shadow, params);
    TaskProject& print = shadow.print;
    read_int(params, "progress", print.progress);
    read_int(params, "print_time", print.print_time);
    read_int(params, "remain_time", print.remain_time);
    read_int(params, "total_layers", print.total_layers);
    read_int(params, "curr_layer", print.curr_layer);
    read_dbl(params, "supplies_usage", print.supplies_usage);

    if (has(params, "stage")) {
        const std::string stage = get_str(params, "stage", "");
        // Every matching row is applied, but the words are unique, so at most one sets
        // print_status.
        for (const StageCode& row : kStageCodes) {
            if (stage == row.stage) print.print_status = row.print_status;
        }
        if (stage == "printing") {
            // Printing again ends a pause; a stop or a wait outlasts it.
            if (print.pause >= 1 && print.pause <= 3) print.pause = 0;
        } else if (stage == "stopped") {
            print.pause = 4;
        } else if (stage == "waiting") {
            print.pause = 5;
        }
    }
    // An empty sub_stage also resets the detail parameters, before the values below are read into
    // them.
    if (has(params, "sub_stage")) {
        print.detailed_status_key = get_str(params, "sub_stage", "");
        if (print.detailed_status_key.empty()) print.detailed_status_params = TaskDetailedParams{};
    }
    // After the stage: an explicit pause state decides.
    if (has(params, "pause_state")) {
        const std::string state = get_str(params, "pause_state", "");
        // Example: stage "printing" with pause_state "paused" first drops pause from 1 to 0, then
        // sets it back to 1.
        for (const PauseCode& row : kPauseCodes) {
            if (state == row.state) print.pause = row.pause;
        }
    }
    apply_error_code(shadow, params);

    // dry_mode is not read here; printSettingsUpdated carries it.
    TaskDetailedParams& detail = print.detailed_status_params;
    read_int(params, "target_temp", detail.target_temp);
    read_int(params, "unit_no", detail.unit_no);
    read_int(params, "channel_no", detail.channel_no);
    read_int(params, "dry_remain_time", detail.dry_remain_time);
    read_int(params, "dry_temp", detail.dry_temp);
    read_int(params, "dry_duration", detail.dry_duration);
}

void apply_last_project_info(DeviceShadow& shadow, const json& params) {
    const std::string state = get_str(params, "state", "");
    // Other state words leave running_state alone; the levels are never touched here.
    if (state == "busy" || state == "free") {
        shadow.status.running_state = state;
        shadow.status.online_state = "online";
    }
    // A non-empty project object wins, and the history is not read.
    if (const json project = get_obj(params, "project"); !project.empty()) {
        apply_print_stage_change(shadow, project);
        return;
    }
    const auto history = params.find("project_history");
    if (history == params.end() || !history->is_array()) return;
    // The latest project that has not ended is the one still going on.
    const json* current = nullptr;
    // Later elements overwrite earlier ones. Example: [A finished, B printing, C stopped] applies
    // B; when every element has ended, nothing is applied.
    for (const auto& element : *history) {
        if (!element.is_object()) continue;
        const std::string stage = get_str(element, "stage", "");
        if (stage != "failed" && stage != "stopped" && stage != "finished") current = &element;
    }
    if (current != nullptr) apply_print_stage_change(shadow, *current);
}

void apply_print_settings_updated(DeviceShadow& shadow, const json& params) {
    take_task_names(shadow, params);
    TaskProject& print = shadow.print;
    read_int(params, "progress", print.progress);
    read_int(params, "total_layers", print.total_layers);
    read_int(params, "curr_layer", print.curr_layer);
    read_dbl(params, "supplies_usage", print.supplies_usage);
    read_dbl(params, "curr_nozzle_temp", shadow.tempature.curr_nozzle_temp);
    read_dbl(params, "curr_hotbed_temp", shadow.tempature.curr_hotbed_temp);

    const json settings = get_obj(params, "settings");
    // Without settings, only the task and temperature fields above are written.
    if (settings.empty()) return;
    Fans& fan = shadow.fan;
    read_int(settings, "fan_speed_pct", fan.fan_speed_pct, -1);
    if (has(settings, "aux_fan_speed_pct")) {
        // The aux and box fans are written only when the model supports them; a blocked value is
        // logged and the stored one kept. The -999 default appears only in the log.
        if (fan.aux_supported) {
            fan.aux_fan_speed_pct = get_int(settings, "aux_fan_speed_pct", -1);
        } else {
            BOOST_LOG_TRIVIAL(warning) << "data_center: [fan-gate] aux fan blocked(settings) device="
                                       << shadow.identity.device_id << " model_id=" << shadow.identity.model_id
                                       << " aux_supported=0 aux_fan_speed_pct="
                                       << get_int(settings, "aux_fan_speed_pct", -999)
                                       << " keep=" << fan.aux_fan_speed_pct;
        }
    }
    if (has(settings, "box_fan_speed_pct")) {
        if (fan.box_supported) {
            fan.box_fan_speed_pct = get_int(settings, "box_fan_speed_pct", -1);
        } else {
            BOOST_LOG_TRIVIAL(warning) << "data_center: [fan-gate] box fan blocked(settings) device="
                                       << shadow.identity.device_id << " model_id=" << shadow.identity.model_id
                                       << " box_supported=0 box_fan_speed_pct="
                                       << get_int(settings, "box_fan_speed_pct", -999)
                                       << " keep=" << fan.box_fan_speed_pct;
        }
    }
    read_int(settings, "print_speed_mode", print.print_speed_mode);
    read_int(settings, "print_speed_pct", print.print_speed_pct);
    read_dbl(settings, "target_hotbed_temp", shadow.tempature.target_hotbed_temp);
    read_dbl(settings, "target_nozzle_temp", shadow.tempature.target_nozzle_temp);
    read_dbl(settings, "z_comp", print.z_comp);
    // Stored as the printer sends it, with no swap; the v1 appliers convert into this numbering.
    read_int(settings, "dry_mode", print.detailed_status_params.dry_mode);
}

bool apply_skip_objects_report(DeviceShadow& shadow, const json& params) {
    // The task fields are written even when the report has no objects_skip_parts, though the
    // result is then false.
    begin_task_of(shadow, params);
    read_str(params, "task_id", shadow.print.task_id);
    read_str(params, "localtask", shadow.print.localtask);
    const auto parts = params.find("objects_skip_parts");
    if (parts == params.end()) return false;
    // Kept as received, of any kind including null.
    shadow.print.skip.objects_skip_parts = *parts;
    return true;
}

void apply_print_params_report(DeviceShadow& shadow, const json& params) {
    // Only the key task_id is read; localtask is passed empty.
    begin_print_task_if_new(shadow, get_str(params, "task_id", ""), "");
    TaskProject& print = shadow.print;
    read_str(params, "task_id", print.task_id);
    // An empty value would wipe what an earlier report gave.
    if (std::string v = get_str(params, "file_key", ""); !v.empty()) print.file_key = std::move(v);
    if (std::string v = get_str(params, "thumbnail", ""); !v.empty()) print.thumbnail = std::move(v);

    // Any non-null slice_param replaces the stored one; only an object is normalized to v2 keys.
    if (const auto slice = params.find("slice_param"); slice != params.end() && !slice->is_null()) {
        json value = *slice;
        if (value.is_object()) normalize_slice_param_to_v2(value);
        print.slice_param = std::move(value);
    }
    // task_settings and ams_settings are copied as received, of any non-null kind, with no
    // normalization.
    for (const auto& [key, target] :
         {std::pair{"task_settings", &print.task_settings}, std::pair{"ams_settings", &print.ams_settings}}) {
        if (const auto it = params.find(key); it != params.end() && !it->is_null()) *target = *it;
    }
    BOOST_LOG_TRIVIAL(info) << "data_center: printParamsReport(v2) dev=" << shadow.identity.device_id
                            << " task_id=" << print.task_id << " file_key=" << print.file_key
                            << " thumbnail_len=" << print.thumbnail.size()
                            << " has_slice_param=" << (print.slice_param.is_null() ? 0 : 1);
}

void apply_ai_tip_report(DeviceShadow& shadow, const json& params) {
    read_str(params, "task_id", shadow.print.ai_tip.task_id);
    read_int(params, "err_code", shadow.print.ai_tip.err_code);
}

bool apply_v2_event(DeviceShadow& shadow, const std::string& module, const std::string& identifier, const json& params,
                    bool* out_unbound) {
    // Unbind returns false even when it raises the flag, since the shadow is not changed.
    if (module == "user" && identifier == "unbindStatus") {
        apply_unbind_status(params, out_unbound);
        return false;
    }
    // The first match wins, and localPrintEvent shares the printStageChange applier. A match
    // returns true whether or not params held anything.
    for (const EventRow& row : kV2Events) {
        if (module == row.module && identifier == row.identifier) {
            row.apply(shadow, params);
            return true;
        }
    }
    return false;
}

}  // namespace BrenvikDaemon::dc
