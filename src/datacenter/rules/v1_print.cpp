/*
 * Turns first-generation printer frames into the shadow's print task and its status strings. The
 * work report goes through apply_v1_status. The print report goes through apply_v1_project, which
 * writes the task fields, maps a state word to print_status, pause and the detail key through the
 * tables below, and then calls apply_v1_print_substate_to_status to set the busy levels. Pause,
 * slice, task-settings, AI-tip, live-update and skip frames each write their own fields. Every
 * frame that carries a task id calls begin_print_task_if_new before it writes print.task_id, so
 * that call still sees the id held from earlier reports.
 */
#include "datacenter/rules/v1_print.hpp"

#include <string_view>

#include <boost/log/trivial.hpp>

#include "datacenter/json_fields.hpp"
#include "datacenter/peer_limits.hpp"
#include "datacenter/rules/json_readers.hpp"
#include "datacenter/rules/normalizers.hpp"
#include "datacenter/rules/shared_appliers.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

namespace {

// "-1" is how v1 printers say "no task".
bool usable_task_id(const std::string& id) { return !id.empty() && id != "-1"; }

// v1 and v2 number the two drying modes the other way round.
int swap_dry_mode(int mode) {
    // Example: a v1 dry_mode of 1 is stored as 2, and 2 is stored as 1; 0 or any other value
    // passes through unchanged.
    if (mode == 1) return 2;
    if (mode == 2) return 1;
    return mode;
}

// One row of a state-word table; rows match by exact, case-sensitive text.
struct NamedCode {
    std::string_view state;
    int code;
};

// Codes 7 and 8 have no v1 word here, so they can only arrive as the report's numeric
// "print_status" member.
constexpr NamedCode kV1PrintStates[] = {
    {"printing", 1},      {"finished", 2}, {"failed", 3},           {"downloading", 4},
    {"checking", 5},      {"preheating", 6}, {"auto_leveling", 9}, {"vibrating", 10},
    {"flow_calibrating", 11}, {"drying", 12}, {"fod", 13},
};

// Both stop spellings map to 4, so either gives the same pause; "stopped" has no row and yields no
// code.
constexpr NamedCode kV1PauseStates[] = {
    {"resumed", 0}, {"paused", 1}, {"pausing", 2}, {"resuming", 3},
    {"stopping", 4}, {"stoped", 4}, {"waiting", 5},
};

// The second- and third-level status strings for one state word; an empty l3 clears that level
// when it is applied.
struct BusyLevels {
    std::string_view state;
    const char* l2;
    const char* l3;
};

// Print sub-stages not listed here are ("printing_job", "").
constexpr BusyLevels kV1PrintBusyLevels[] = {
    {"paused", "printing_job", "paused"},
    {"pausing", "printing_job", "paused"},
    {"resuming", "printing_job", "paused"},
    {"printing", "printing_job", "printing"},
    {"resumed", "printing_job", "printing"},
    {"checking", "printing_job", "gcode_downloading"},
    {"downloading", "printing_job", "gcode_downloading"},
    {"waiting", "printing_job", "power_recovery_restart"},
    {"failed", "printing_job", "error_need_restart"},
    {"hotbed_hold_temp", "chamber_keeping", ""},
    {"preheating", "printing_job", ""},
    {"auto_leveling", "printing_job", ""},
    {"vibrating", "printing_job", ""},
    {"flow_calibrating", "printing_job", ""},
    {"drying", "printing_job", ""},
    {"fod", "printing_job", ""},
};

// A linear scan that returns the first row whose word equals the state; the words in both tables
// are unique, so row order does not matter. No match gives nullopt, and callers then leave their
// field alone.
template <std::size_t N>
std::optional<int> find_code(const NamedCode (&table)[N], const std::string& state) {
    for (const auto& row : table) {
        if (row.state == state) return row.code;
    }
    return std::nullopt;
}

// The work report's "action_type" of a busy printer.
void set_levels_from_action_type(DeviceRuntimeStatus& status, int action_type) {
    // Both levels start empty, so an action_type outside 1..5 clears any levels left from an
    // earlier report; 3 sets only l2 and leaves l3 empty.
    const char* l2 = "";
    const char* l3 = "";
    switch (action_type) {
    case 1: l2 = "printing_job"; l3 = "printing"; break;
    case 2: l2 = "manual_op"; l3 = "e_axis_control"; break;
    case 3: l2 = "firmware_upgrading"; break;
    case 4: l2 = "manual_op"; l3 = "unloading"; break;
    case 5: l2 = "manual_op"; l3 = "calibrating"; break;
    default: break;
    }
    status.running_state_l2 = l2;
    status.running_state_l3 = l3;
}

// Wipes the detail key and resets every detail parameter to its default-constructed value; both
// callers use it when a print stops.
void clear_detailed_status(TaskProject& print) {
    print.detailed_status_key.clear();
    print.detailed_status_params = TaskDetailedParams{};
}

// apply_v1_project and apply_v1_print_pause_resume both use this test to decide that the detailed
// status ends.
bool is_stop_state(const std::string& state) { return state == "stopping" || state == "stoped"; }

}  // namespace

// Gives empty text for a non-object container, a missing key or a value of any other kind, and
// usable_task_id then rejects it. Strings go through cut_text. Unsigned integers are tested before
// signed ones, so values above the signed range print without going negative.
std::string v1_scalar_str(const json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    if (it == object.end()) return {};
    if (it->is_string()) return cut_text(it->get_ref<const std::string&>());
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    return {};
}

// Returns a copy. A null member is treated as absent and is not logged; a string, number, array or
// boolean is logged with its type name and also gives an empty object.
json v1_object_member(const json& object, const char* key, const char* where) {
    if (!object.is_object()) return json::object();
    const auto it = object.find(key);
    if (it == object.end()) return json::object();
    if (it->is_object()) return *it;
    if (!it->is_null()) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: v1 " << where << " \"" << key << "\" is "
                                   << it->type_name() << ", not an object; ignored";
    }
    return json::object();
}

std::optional<int> v1_print_state_code(const std::string& state) { return find_code(kV1PrintStates, state); }

std::optional<int> v1_pause_code(const std::string& state) { return find_code(kV1PauseStates, state); }

// Example: state "report" with data {"status":1} becomes "busy". A status other than 0 or 1 makes
// s empty, and the call returns false without touching the shadow. A state that is already "free"
// or "busy" is used as is, and the data's status is not read.
bool apply_v1_status(DeviceShadow& shadow, const std::string& state, const json* data) {
    std::string s = state;
    if (s != "free" && s != "busy" && data != nullptr) {
        const int status = get_int(*data, "status", -1);
        s = status == 0 ? "free" : status == 1 ? "busy" : "";
    }
    if (s != "free" && s != "busy") return false;

    auto& status = shadow.status;
    status.running_state = s;
    status.online_state = "online";
    if (s == "free") {
        status.running_state_l2.clear();
        status.running_state_l3.clear();
    } else if (data != nullptr && has(*data, "action_type") && get_int(*data, "printer_type", 0) == 0) {
        set_levels_from_action_type(status, get_int(*data, "action_type", 0));
    }
    return true;
}

// Explicit table rows win over the generic sub-stage row, so a listed state gets its own l3.
// Example: "paused" gives ("printing_job", "paused") and marks the printer busy and online.
void apply_v1_print_substate_to_status(DeviceShadow& shadow, const std::string& state) {
    const BusyLevels* levels = nullptr;
    for (const auto& row : kV1PrintBusyLevels) {
        if (row.state == state) {
            levels = &row;
            break;
        }
    }
    static constexpr BusyLevels kSubStage{"", "printing_job", ""};
    // A state not in the table is applied only when is_print_sub_stage accepts it, and then as
    // ("printing_job", "").
    if (levels == nullptr && is_print_sub_stage(state)) levels = &kSubStage;
    if (levels == nullptr) return;

    auto& status = shadow.status;
    status.running_state_l2 = levels->l2;
    status.running_state_l3 = levels->l3;
    status.running_state = "busy";
    status.online_state = "online";
}

void apply_v1_project(DeviceShadow& shadow, const json& project, const std::string& state) {
    // One reply spelling uses "task_id" and another uses "taskid"; the first non-empty one wins.
    std::string tid = v1_scalar_str(project, "task_id");
    if (tid.empty()) tid = v1_scalar_str(project, "taskid");
    begin_print_task_if_new(shadow, tid, get_str(project, "localtask", ""));

    auto& print = shadow.print;
    // An empty id or "-1" still reaches begin_print_task_if_new but never replaces the stored task
    // id.
    if (usable_task_id(tid)) print.task_id = tid;

    // Each member is written only when present, so a partial report keeps the earlier values of
    // the fields it omits.
    if (has(project, "localtask")) print.localtask = get_str(project, "localtask", "");
    if (has(project, "filename")) print.filename = get_str(project, "filename", "");
    if (has(project, "name")) print.name = get_str(project, "name", "");
    if (has(project, "progress")) print.progress = get_int(project, "progress", 0);
    if (has(project, "curr_layer")) print.curr_layer = get_int(project, "curr_layer", 0);
    if (has(project, "total_layers")) print.total_layers = get_int(project, "total_layers", 0);
    if (has(project, "print_time")) print.print_time = get_int(project, "print_time", 0);
    if (has(project, "remain_time")) print.remain_time = get_int(project, "remain_time", 0);
    if (has(project, "supplies_usage")) print.supplies_usage = get_dbl(project, "supplies_usage", 0.0);
    if (has(project, "z_thick")) print.z_thick = get_dbl(project, "z_thick", 0.0);
    // Older firmware spells it "model_hight".
    if (has(project, "model_height")) {
        print.model_height = get_dbl(project, "model_height", 0.0);
    } else if (has(project, "model_hight")) {
        print.model_height = get_dbl(project, "model_hight", 0.0);
    }

    // An empty state, which pause/resume frames pass, skips all state handling and the busy
    // levels.
    if (!state.empty()) {
        if (is_print_sub_stage(state)) {
            print.detailed_status_key = state;
            if (!has(project, "target_temp")) {
                // The printer names the heater but not its target: show the one we know.
                const std::string_view prefix = std::string_view(state).substr(0, 7);
                const double target = prefix == "nozzle_"   ? shadow.tempature.target_nozzle_temp
                                      : prefix == "hotbed_" ? shadow.tempature.target_hotbed_temp
                                                            : 0.0;
                // A target of 0 or below counts as unknown and leaves target_temp as it was.
                if (target > 0) {
                    print.detailed_status_params.target_temp = fields::real_to_integer<std::int32_t>(target);
                }
            }
        } else {
            // A state without a code, such as "stopping" or "waiting", keeps print_status and the
            // detail key from before.
            if (const auto code = v1_print_state_code(state)) {
                print.print_status = *code;
                print.detailed_status_key = state;
            }
            if (is_stop_state(state)) {
                clear_detailed_status(print);
            } else if (state == "printing" && print.pause >= 1 && print.pause <= 3) {
                print.pause = 0;
            } else if (state == "waiting") {
                print.pause = 5;
            }
        }
        apply_v1_print_substate_to_status(shadow, state);
    }

    // This is read after the state word, so a numeric print_status overrides the code the state
    // gave.
    if (has(project, "print_status")) {
        const int v = get_int(project, "print_status", 0);
        // Values 1..15 are taken directly. Any other value is looked up as a sub-stage; when
        // found, it sets the detail key and becomes print_status only while none is set (0).
        // Unknown values change nothing.
        if (v >= 1 && v <= 15) {
            print.print_status = v;
        } else if (const auto name = print_status_sub_stage(v)) {
            print.detailed_status_key = std::string(*name);
            if (print.print_status == 0) print.print_status = v;
        }
    }

    // These are read last, so a reported target_temp replaces the one derived above from the
    // current heater target.
    auto& params = print.detailed_status_params;
    if (has(project, "target_temp")) params.target_temp = get_int(project, "target_temp", 0);
    if (has(project, "unit_no")) params.unit_no = get_int(project, "unit_no", 0);
    if (has(project, "channel_no")) params.channel_no = get_int(project, "channel_no", 0);
    if (has(project, "dry_remain_time")) params.dry_remain_time = get_int(project, "dry_remain_time", 0);
    if (has(project, "dry_temp")) params.dry_temp = get_int(project, "dry_temp", 0);
    if (has(project, "dry_duration")) params.dry_duration = get_int(project, "dry_duration", 0);
    // The stored mode uses v2 numbering.
    if (has(project, "dry_mode")) params.dry_mode = swap_dry_mode(get_int(project, "dry_mode", 0));
}

bool apply_v1_print_pause_resume(DeviceShadow& shadow, const json& data, const std::string& state) {
    // The empty state stops apply_v1_project from mapping the pause word; the pause table below
    // handles it instead.
    apply_v1_project(shadow, data, "");
    const auto pause = v1_pause_code(state);
    if (pause) {
        shadow.print.pause = *pause;
        if (is_stop_state(state)) clear_detailed_status(shadow.print);
    }
    apply_v1_print_substate_to_status(shadow, state);
    // True for a known pause word even with empty data, and true for any data with members even
    // when the word is unknown.
    return pause.has_value() || has_members(data);
}

void apply_v1_slice_param(DeviceShadow& shadow, const json& data) {
    // This frame names the task only as "taskid".
    const std::string tid = v1_scalar_str(data, "taskid");
    begin_print_task_if_new(shadow, tid, "");
    auto& print = shadow.print;
    if (usable_task_id(tid)) print.task_id = tid;

    // An empty file_key or thumbnail never wipes the value from an earlier report.
    std::string file_key = get_str(data, "file_key", "");
    if (!file_key.empty()) print.file_key = std::move(file_key);

    // An empty object is still a report; only another kind is ignored.
    json slice_param = v1_object_member(data, "slice_param", "print/getSliceParam");
    // Only an object, even an empty one, replaces slice_param and is normalized to v2 keys; a
    // member of another kind keeps the stored value and is only logged by v1_object_member above.
    if (has(data, "slice_param") && data.at("slice_param").is_object()) {
        normalize_slice_param_to_v2(slice_param);
        print.slice_param = std::move(slice_param);
    }
    // ams_settings is kept as received, of any kind except null.
    if (has(data, "ams_settings") && !data.at("ams_settings").is_null()) print.ams_settings = data.at("ams_settings");

    std::string thumbnail = get_str(data, "thumbnail", "");
    if (!thumbnail.empty()) print.thumbnail = std::move(thumbnail);

    BOOST_LOG_TRIVIAL(info) << "data_center: printParamsReport(v1) dev=" << shadow.identity.device_id
                            << " taskid=" << print.task_id << " file_key=" << print.file_key
                            << " thumbnail_len=" << print.thumbnail.size();
}

bool apply_v1_task_settings(DeviceShadow& shadow, const json& data) {
    // A missing or non-object task_settings returns false before begin_print_task_if_new is
    // called, so such a frame cannot start a new task.
    if (!has(data, "task_settings") || !data.at("task_settings").is_object()) {
        (void)v1_object_member(data, "task_settings", "print/getTaskSettings");  // warns on a wrong kind
        return false;
    }
    const std::string tid = v1_scalar_str(data, "taskid");
    begin_print_task_if_new(shadow, tid, "");
    json settings = data.at("task_settings");
    // The settings are normalized to v2 keys before they replace the stored settings as a whole.
    normalize_task_settings_to_v2(settings);
    shadow.print.task_settings = std::move(settings);
    if (usable_task_id(tid)) shadow.print.task_id = tid;
    return true;
}

void apply_v1_ai_tip(DeviceShadow& shadow, const json& data) {
    // Task ids come as text or as numbers, here as everywhere in v1.
    if (has(data, "taskid")) shadow.print.ai_tip.task_id = v1_scalar_str(data, "taskid");
    if (has(data, "err_code")) shadow.print.ai_tip.err_code = get_int(data, "err_code", 0);
}

bool apply_v1_print_update(DeviceShadow& shadow, const json& data) {
    const json settings = v1_object_member(data, "settings", "print/update");
    // A missing or non-object settings member reads as an empty object, so the call returns false
    // without any change.
    if (settings.empty()) return false;
    auto& print = shadow.print;
    bool applied = false;
    if (has(settings, "z_comp")) {
        print.z_comp = get_dbl(settings, "z_comp", 0.0);
        applied = true;
    }
    if (has(settings, "print_speed_pct")) {
        print.print_speed_pct = get_int(settings, "print_speed_pct", 0);
        applied = true;
    }
    if (has(settings, "print_speed_mode")) {
        print.print_speed_mode = get_int(settings, "print_speed_mode", 0);
        applied = true;
    }
    if (has(settings, "dry_mode")) {
        print.detailed_status_params.dry_mode = swap_dry_mode(get_int(settings, "dry_mode", 0));
        applied = true;
    }
    return applied;
}

bool apply_v1_skip(DeviceShadow& shadow, const json& data) {
    // The member is stored as received, of any kind including null; being present is enough to
    // return true.
    if (!has(data, "objects_skip_parts")) return false;
    shadow.print.skip.objects_skip_parts = data.at("objects_skip_parts");
    return true;
}

}  // namespace BrenvikDaemon::dc
