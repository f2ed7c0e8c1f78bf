/*
 * Checks the v1 print rules: state strings mapped to print_status and pause codes and to the
 * three-level running status, and the way project, pause, slice, task-settings, tip, update and
 * skip frames fill shadow.print. apply_v1_project is the central step. From the task id it decides
 * whether a new task began and resets the print section, copies the figures, then applies the
 * state to print_status, pause, detailed_status_key and the status levels through
 * apply_v1_print_substate_to_status. State strings match exactly and case-sensitively.
 */
#include "datacenter/rules/v1_print.hpp"

#include <string>

#include <gtest/gtest.h>

#include "datacenter/rules/shared_appliers.hpp"
#include "datacenter/v1_frames.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using brenvik_test::v1_shadow;
using nlohmann::json;

// No listed state is both a print state and a pause state. Both stopping and stoped give pause 4,
// while stopped, Printing, slicing and the empty string give nullopt for both, read here through
// value_or.
TEST(RulesV1Print, StateAndPauseCodes) {
    const struct {
        const char* state;
        int print_status;  // 0: not a print state
        int pause;         // -1: not a pause state
    } kStates[] = {
        {"printing", 1, -1},     {"finished", 2, -1},        {"failed", 3, -1},   {"downloading", 4, -1},
        {"checking", 5, -1},     {"preheating", 6, -1},      {"auto_leveling", 9, -1},
        {"vibrating", 10, -1},   {"flow_calibrating", 11, -1}, {"drying", 12, -1}, {"fod", 13, -1},
        {"resumed", 0, 0},       {"paused", 0, 1},           {"pausing", 0, 2},   {"resuming", 0, 3},
        {"stopping", 0, 4},      {"stoped", 0, 4},           {"waiting", 0, 5},
        {"stopped", 0, -1},      {"Printing", 0, -1},        {"", 0, -1},         {"slicing", 0, -1},
    };
    for (const auto& c : kStates) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(v1_print_state_code(c.state).value_or(0), c.print_status);
        EXPECT_EQ(v1_pause_code(c.state).value_or(-1), c.pause);
    }
}

// A recognised state sets online and busy with level-2 and level-3 names. Pause-like states map to
// printing_job/paused, hotbed_hold_temp to chamber_keeping, and heating or calibration sub-stages
// leave level 3 empty. finished, stoped, stopping and the empty string leave the whole status as
// it was, offline included.
TEST(RulesV1Print, BusyLevelsOfPrintStates) {
    const struct {
        const char* state;
        const char* l2;  // nullptr: the state changes nothing
        const char* l3;
    } kLevels[] = {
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
        {"nozzle_heating", "printing_job", ""},
        {"z_offset_calibrating", "printing_job", ""},
        {"finished", nullptr, nullptr},
        {"stoped", nullptr, nullptr},
        {"stopping", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : kLevels) {
        SCOPED_TRACE(c.state);
        DeviceShadow shadow = v1_shadow();
        // A distinctive starting status shows which calls leave it untouched.
        shadow.status = {"offline", "free", "x", "y", {}};
        apply_v1_print_substate_to_status(shadow, c.state);
        if (c.l2 == nullptr) {
            EXPECT_EQ(shadow.status, (DeviceRuntimeStatus{"offline", "free", "x", "y", {}}));
        } else {
            EXPECT_EQ(shadow.status, (DeviceRuntimeStatus{"online", "busy", c.l2, c.l3, {}}));
        }
    }
    // Every named sub-stage is a print job.
    for (const auto& stage : kPrintSubStageCodes) {
        DeviceShadow shadow = v1_shadow();
        apply_v1_print_substate_to_status(shadow, stage.name);
        EXPECT_EQ(shadow.status.running_state, "busy") << stage.name;
    }
}

// Whenever apply_v1_status applies, it marks the shadow online. A free state clears levels 2 and
// 3, and busy keeps them. With data, status 0 or 1 decides, and for status 1 action_type picks the
// levels: 1 printing, 2 and 5 manual operations, 3 firmware upgrade, 4 unloading only when
// printer_type is 0. An unknown type clears both levels. A non-empty state beats data status 0.
// Any other status, a string status, or no state and no data is rejected with nothing changed.
TEST(RulesV1Print, WorkReport) {
    const struct {
        const char* state;
        const char* data;  // nullptr: no data object (an info report's state)
        bool applied;
        const char* running;
        const char* l2;
        const char* l3;
    } kCases[] = {
        {"free", "{}", true, "free", "", ""},
        {"busy", "{}", true, "busy", "old2", "old3"},
        {"", R"({"status": 1, "action_type": 4, "printer_type": 0})", true, "busy", "manual_op", "unloading"},
        {"", R"({"status": 1, "action_type": 4, "printer_type": 1})", true, "busy", "old2", "old3"},
        {"", R"({"status": 1, "action_type": 1})", true, "busy", "printing_job", "printing"},
        {"", R"({"status": 1, "action_type": 2})", true, "busy", "manual_op", "e_axis_control"},
        {"", R"({"status": 1, "action_type": 3})", true, "busy", "firmware_upgrading", ""},
        {"", R"({"status": 1, "action_type": 5})", true, "busy", "manual_op", "calibrating"},
        {"", R"({"status": 1, "action_type": 9})", true, "busy", "", ""},
        {"", R"({"status": 0, "action_type": 1})", true, "free", "", ""},
        {"busy", R"({"status": 0})", true, "busy", "old2", "old3"},
        {"", R"({"status": 2})", false, "old", "old2", "old3"},
        {"", R"({"status": "1"})", false, "old", "old2", "old3"},
        {"busy", nullptr, true, "busy", "old2", "old3"},
        {"", nullptr, false, "old", "old2", "old3"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.state) + " " + (c.data ? c.data : "none"));
        DeviceShadow shadow = v1_shadow();
        shadow.status = {"offline", "old", "old2", "old3", {}};
        const json data = c.data ? json::parse(c.data) : json();
        EXPECT_EQ(apply_v1_status(shadow, c.state, c.data ? &data : nullptr), c.applied);
        EXPECT_EQ(shadow.status.online_state, c.applied ? "online" : "offline");
        EXPECT_EQ(shadow.status.running_state, c.running);
        EXPECT_EQ(shadow.status.running_state_l2, c.l2);
        EXPECT_EQ(shadow.status.running_state_l3, c.l3);
    }
}

// v1_scalar_str turns a string or any integer, up to the largest unsigned 64-bit value, into text.
// Floats, booleans, null, arrays, a missing key and a non-object all give an empty string.
TEST(RulesV1Print, ScalarTaskIds) {
    const struct {
        const char* object;
        const char* text;
    } kCases[] = {
        {R"({"k": "T-1"})", "T-1"}, {R"({"k": 123})", "123"},  {R"({"k": -4})", "-4"},
        {R"({"k": 18446744073709551615})", "18446744073709551615"}, {R"({"k": 1.5})", ""},
        {R"({"k": true})", ""},     {R"({"k": null})", ""},    {R"({"k": [1]})", ""},
        {R"({})", ""},              {R"([1])", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.object);
        EXPECT_EQ(v1_scalar_str(json::parse(c.object), "k"), c.text);
    }
}

// task_id is used when it is a string or an integer, else taskid (1.5 falls back to T9). A task_id
// of "-1" stores an empty id and leaves the local file name to identify the task. From these rows,
// a new id or a new local file after an earlier one resets the print section, a repeated id or a
// first local file with no task before keeps it, and an empty project keeps everything.
TEST(RulesV1Print, ProjectTaskIdentity) {
    const struct {
        const char* project;
        const char* task_before;
        const char* local_before;
        const char* task_after;
        bool reset;  // the print section started afresh
    } kCases[] = {
        {R"({"task_id": 123, "taskid": "T9"})", "", "", "123", true},
        {R"({"task_id": 1.5, "taskid": "T9"})", "", "", "T9", true},
        {R"({"taskid": 77})", "77", "", "77", false},
        {R"({"task_id": "-1", "localtask": "a.gcode"})", "", "a.gcode", "", false},
        {R"({"task_id": "-1", "localtask": "b.gcode"})", "T1", "a.gcode", "", true},
        {R"({"task_id": "T2"})", "T1", "", "T2", true},
        {R"({})", "T1", "", "T1", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.project);
        DeviceShadow shadow = v1_shadow();
        shadow.print.task_id = c.task_before;
        shadow.print.localtask = c.local_before;
        // A non-zero progress shows whether the section was reset.
        shadow.print.progress = 55;
        apply_v1_project(shadow, json::parse(c.project), "");
        EXPECT_EQ(shadow.print.task_id, c.task_after);
        EXPECT_EQ(shadow.print.progress, c.reset ? 0 : 55);
    }
}

TEST(RulesV1Print, ProjectFiguresAndStates) {
    DeviceShadow shadow = v1_shadow();
    shadow.tempature.target_nozzle_temp = 219.7;
    shadow.tempature.target_hotbed_temp = 65.2;
    apply_v1_project(shadow, json::parse(R"({"task_id": "T1", "localtask": "cube.gcode", "filename": "cube.gcode",
        "name": "cube", "progress": 42.9, "curr_layer": 10, "total_layers": 100, "print_time": 600,
        "remain_time": 900, "supplies_usage": 3.5, "z_thick": 0.2, "model_height": 20.5, "model_hight": 99})"),
                     "nozzle_heating");
    const TaskProject& p = shadow.print;
    EXPECT_EQ(p.localtask, "cube.gcode");
    EXPECT_EQ(p.filename, "cube.gcode");
    EXPECT_EQ(p.name, "cube");
    EXPECT_EQ(p.progress, 42);
    EXPECT_EQ(p.curr_layer, 10);
    EXPECT_EQ(p.total_layers, 100);
    EXPECT_EQ(p.print_time, 600);
    EXPECT_EQ(p.remain_time, 900);
    EXPECT_EQ(p.supplies_usage, 3.5);
    EXPECT_EQ(p.z_thick, 0.2);
    EXPECT_EQ(p.model_height, 20.5);
    EXPECT_EQ(p.detailed_status_key, "nozzle_heating");
    EXPECT_EQ(p.detailed_status_params.target_temp, 219);
    EXPECT_EQ(shadow.status.running_state_l2, "printing_job");

    // model_hight alone is used (30), and an explicit target_temp 200 beats the shadow's value.
    apply_v1_project(shadow, json::parse(R"({"model_hight": 30, "target_temp": 200})"), "nozzle_heating");
    EXPECT_EQ(p.model_height, 30);
    EXPECT_EQ(p.detailed_status_params.target_temp, 200);
    // hotbed_heating takes the hotbed target 65.2, truncated to 65.
    apply_v1_project(shadow, json::object(), "hotbed_heating");
    EXPECT_EQ(p.detailed_status_params.target_temp, 65);

    // A print state sets the code and the key; "finished" leaves the status strings.
    shadow.status = {"online", "free", "", "", {}};
    // finished sets print_status 2 and the key, but no status levels (see
    // BusyLevelsOfPrintStates).
    apply_v1_project(shadow, json::object(), "finished");
    EXPECT_EQ(p.print_status, 2);
    EXPECT_EQ(p.detailed_status_key, "finished");
    EXPECT_EQ(shadow.status.running_state, "free");

    // "stoped" clears the sub-stage; "stopped" is nothing.
    shadow.print.detailed_status_params = {1, 2, 3, 4, 5, 6, 7};
    apply_v1_project(shadow, json::object(), "stopped");
    EXPECT_EQ(p.detailed_status_key, "finished");
    EXPECT_EQ(p.detailed_status_params.dry_mode, 7);
    apply_v1_project(shadow, json::object(), "stoped");
    EXPECT_EQ(p.detailed_status_key, "");
    EXPECT_EQ(p.detailed_status_params, TaskDetailedParams{});
    // stoped is only a pause code, so print_status keeps 2.
    EXPECT_EQ(p.print_status, 2);

    // "printing" ends a pause; "waiting" is one.
    shadow.print.pause = 2;
    apply_v1_project(shadow, json::object(), "printing");
    EXPECT_EQ(p.pause, 0);
    EXPECT_EQ(p.print_status, 1);
    apply_v1_project(shadow, json::object(), "waiting");
    // waiting also sets level 3 to power_recovery_restart.
    EXPECT_EQ(p.pause, 5);
    EXPECT_EQ(shadow.status.running_state_l3, "power_recovery_restart");
}

// print_status 7 and 15 are stored as given. 19 sets the nozzle_heating key but replaces only a
// previous 0, and 0 and 33 are ignored. dry_mode swaps 1 and 2, keeps 3, and ignores non-integers.
TEST(RulesV1Print, ProjectPrintStatusAndDryMode) {
    const struct {
        int status_before;
        const char* project;
        int status_after;
        const char* key_after;
        int dry_mode_after;
    } kCases[] = {
        {0, R"({"print_status": 7})", 7, "", 0},
        {3, R"({"print_status": 15})", 15, "", 0},
        {3, R"({"print_status": 19})", 3, "nozzle_heating", 0},
        {0, R"({"print_status": 19})", 19, "nozzle_heating", 0},
        {3, R"({"print_status": 0})", 3, "", 0},
        {3, R"({"print_status": 33})", 3, "", 0},
        {0, R"({"dry_mode": 1})", 0, "", 2},
        {0, R"({"dry_mode": 2})", 0, "", 1},
        {0, R"({"dry_mode": 3})", 0, "", 3},
        {0, R"({"dry_mode": "1"})", 0, "", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.project);
        DeviceShadow shadow = v1_shadow();
        shadow.print.print_status = c.status_before;
        apply_v1_project(shadow, json::parse(c.project), "");
        EXPECT_EQ(shadow.print.print_status, c.status_after);
        EXPECT_EQ(shadow.print.detailed_status_key, c.key_after);
        EXPECT_EQ(shadow.print.detailed_status_params.dry_mode, c.dry_mode_after);
    }
    DeviceShadow shadow = v1_shadow();
    apply_v1_project(shadow, json::parse(R"({"target_temp": 1, "unit_no": 2, "channel_no": 3,
        "dry_remain_time": 4, "dry_temp": 5, "dry_duration": 6})"), "");
    // The six detail figures fill the params in order; dry_mode stays 0 without its key.
    EXPECT_EQ(shadow.print.detailed_status_params, (TaskDetailedParams{1, 2, 3, 4, 5, 6, 0}));
}

// pausing gives pause 2 and level 3 paused without touching the sub-stage key. stopping gives 4
// and clears the key. A progress is copied in either case. An unknown state is no change on its
// own, but with a progress it still counts, and pause stays as it was.
TEST(RulesV1Print, PauseResumeStop) {
    DeviceShadow shadow = v1_shadow();
    shadow.print.detailed_status_key = "nozzle_heating";
    EXPECT_TRUE(apply_v1_print_pause_resume(shadow, json::object(), "pausing"));
    EXPECT_EQ(shadow.print.pause, 2);
    EXPECT_EQ(shadow.status.running_state_l3, "paused");
    EXPECT_EQ(shadow.print.detailed_status_key, "nozzle_heating");

    EXPECT_TRUE(apply_v1_print_pause_resume(shadow, json::parse(R"({"progress": 80})"), "stopping"));
    EXPECT_EQ(shadow.print.pause, 4);
    EXPECT_EQ(shadow.print.progress, 80);
    EXPECT_EQ(shadow.print.detailed_status_key, "");

    EXPECT_TRUE(apply_v1_print_pause_resume(shadow, json::parse(R"({"progress": 81})"), "unknown"));
    EXPECT_EQ(shadow.print.pause, 4);
    EXPECT_FALSE(apply_v1_print_pause_resume(shadow, json::object(), "unknown"));
}

TEST(RulesV1Print, SliceParamsAndTaskSettings) {
    DeviceShadow shadow = v1_shadow();
    shadow.print.task_id = "T1";
    shadow.print.progress = 10;
    // Taskid 42 differs from T1, so the print section is reset before the fields are stored.
    // slice_param keys are renamed: temperature becomes nozzle_temperature, and remain_time 2
    // becomes estimate 120, i.e. multiplied by 60.
    apply_v1_slice_param(shadow, json::parse(R"({"taskid": 42, "file_key": "fk-1", "thumbnail": "http://t/1.png",
        "slice_param": {"temperature": 210, "remain_time": 2}, "ams_settings": [1, 2]})"));
    EXPECT_EQ(shadow.print.task_id, "42");
    EXPECT_EQ(shadow.print.progress, 0);  // another task: started afresh
    EXPECT_EQ(shadow.print.file_key, "fk-1");
    EXPECT_EQ(shadow.print.thumbnail, "http://t/1.png");
    EXPECT_EQ(shadow.print.slice_param, json::parse(R"({"nozzle_temperature": 210, "estimate": 120})"));
    EXPECT_EQ(shadow.print.ams_settings, json::parse("[1, 2]"));

    // Empty texts, a null ams and a slice_param of another kind keep what is there.
    apply_v1_slice_param(shadow, json::parse(R"({"taskid": "42", "file_key": "", "thumbnail": 7,
        "slice_param": "x", "ams_settings": null})"));
    EXPECT_EQ(shadow.print.file_key, "fk-1");
    EXPECT_EQ(shadow.print.thumbnail, "http://t/1.png");
    EXPECT_EQ(shadow.print.slice_param.at("estimate"), 120);
    EXPECT_EQ(shadow.print.ams_settings, json::parse("[1, 2]"));

    // Task settings apply only to the current task: taskid 43 against 42 is refused and changes
    // nothing.
    EXPECT_FALSE(apply_v1_task_settings(shadow, json::parse(R"({"taskid": "43"})")));
    EXPECT_EQ(shadow.print.task_id, "42");
    EXPECT_TRUE(apply_v1_task_settings(shadow, json::parse(
        R"({"taskid": "42",
            "task_settings": {"ai_settings": {"status": 5}, "timelapse": {"status": 3}, "dry_mode": 1}})")));
    // ai_settings status 5 reduces to ai_detect 1, timelapse status 3 is kept as 3, and dry_mode 1
    // becomes 2 by the same swap as in project frames.
    EXPECT_EQ(shadow.print.task_settings, json::parse(R"({"ai_detect": 1, "timelapse": 3, "dry_mode": 2})"));
    EXPECT_EQ(shadow.print.file_key, "fk-1");  // same task
}

TEST(RulesV1Print, TipUpdateAndSkip) {
    DeviceShadow shadow = v1_shadow();
    // A numeric taskid is stored as text.
    apply_v1_ai_tip(shadow, json::parse(R"({"taskid": 99, "err_code": 4})"));
    EXPECT_EQ(shadow.print.ai_tip, (AiTipReport{"99", 4}));
    // Without taskid the last one is kept, and a non-integer err_code stores 0.
    apply_v1_ai_tip(shadow, json::parse(R"({"err_code": "bad"})"));
    EXPECT_EQ(shadow.print.ai_tip, (AiTipReport{"99", 0}));

    // settings must be a non-empty object; its dry_mode 2 is stored as 1 by the same swap.
    EXPECT_FALSE(apply_v1_print_update(shadow, json::parse(R"({"settings": {}})")));
    EXPECT_FALSE(apply_v1_print_update(shadow, json::parse(R"({"settings": [1]})")));
    EXPECT_TRUE(apply_v1_print_update(shadow, json::parse(
        R"({"settings": {"z_comp": 0.05, "print_speed_pct": 120, "print_speed_mode": 3, "dry_mode": 2}})")));
    EXPECT_EQ(shadow.print.z_comp, 0.05);
    EXPECT_EQ(shadow.print.print_speed_pct, 120);
    EXPECT_EQ(shadow.print.print_speed_mode, 3);
    EXPECT_EQ(shadow.print.detailed_status_params.dry_mode, 1);

    // objects_skip_parts is copied as given, and a frame without it is no change.
    EXPECT_TRUE(apply_v1_skip(shadow, json::parse(R"({"objects_skip_parts": "any kind"})")));
    EXPECT_EQ(shadow.print.skip.objects_skip_parts, "any kind");
    EXPECT_FALSE(apply_v1_skip(shadow, json::parse(R"({"skip": 1})")));
}

}  // namespace
