/*
 * Checks apply_v2_event, which applies one v2 event, named by module and identifier, to a
 * DeviceShadow and returns whether it was handled. It also checks the helpers
 * apply_skip_objects_report, find_or_create_box and ota_component_slot. Every case builds its
 * shadow with k2_shadow and sends params as JSON text through event, passing them via J along with
 * an optional unbound flag. The tests pin how each event maps its fields and how values of the
 * wrong type are read. They also pin which resets run before a message's own values apply, and the
 * exact log lines.
 */
#include "datacenter/rules/v2_event_appliers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "json_text.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

// device_id and model_id are the values the fan-gate log lines quote.
DeviceShadow k2_shadow() {
    DeviceShadow s;
    s.identity.device_id = "SN1";
    s.identity.model_id = "K2-TEST";
    return s;
}

// unbound defaults to null, which apply_v2_event accepts.
bool event(DeviceShadow& s, const char* module, const char* identifier, const char* params, bool* unbound = nullptr) {
    return apply_v2_event(s, module, identifier, J(params), unbound);
}

// Each of these fifteen pairs returns true even with empty params, so a known event counts as
// handled without any field moving.
TEST(RulesV2Events, EveryKnownPairCountsEvenWhenEmpty) {
    for (const auto& [module, identifier] : {std::pair{"ota", "updateStatus"},
                                             {"extfilbox", "feedStatus"},
                                             {"multiColorBox", "feedStatus"},
                                             {"multiColorBox", "dryingStatus"},
                                             {"deviceSettings", "calibrationStatus"},
                                             {"axis", "extrudeStatus"},
                                             {"axis", "finishMove"},
                                             {"print", "printStageChange"},
                                             {"print", "localPrintEvent"},
                                             {"print", "printResult"},
                                             {"print", "lastProjectInfo"},
                                             {"print", "printSettingsUpdated"},
                                             {"print", "skipObjectsReport"},
                                             {"print", "printParamsReport"},
                                             {"print", "aiTipReport"}}) {
        SCOPED_TRACE(std::string(module) + "/" + identifier);
        DeviceShadow s = k2_shadow();
        EXPECT_TRUE(event(s, module, identifier, "{}"));
    }
    DeviceShadow s = k2_shadow();
    const DeviceShadow before = s;
    // An unknown identifier, a module with different case, and empty names all return false and
    // leave the shadow equal.
    EXPECT_FALSE(event(s, "print", "printStatus", "{}"));
    EXPECT_FALSE(event(s, "Print", "printResult", "{}"));
    EXPECT_FALSE(event(s, "", "", "{}"));
    EXPECT_EQ(s, before);
}

// Unbind never counts as a change. Only state "unbound" sets the flag and logs the removal line,
// any other state is logged as unexpected, and a missing flag pointer is tolerated.
TEST(RulesV2Events, Unbind) {
    brenvik_test::LogCapture log;
    DeviceShadow s = k2_shadow();
    const DeviceShadow before = s;
    bool unbound = false;
    EXPECT_FALSE(event(s, "user", "unbindStatus", R"({"state":"unbound"})", &unbound));
    EXPECT_TRUE(unbound);
    EXPECT_EQ(log.count("data_center: v2 user/unbindStatus event received (device will be removed)"), 1u);
    unbound = false;
    EXPECT_FALSE(event(s, "user", "unbindStatus", R"({"state":"bound"})", &unbound));
    EXPECT_FALSE(unbound);
    EXPECT_EQ(log.count("data_center: v2 user/unbindStatus event with unexpected state=bound"), 1u);
    EXPECT_FALSE(event(s, "user", "unbindStatus", R"({"state":"unbound"})"));  // no flag given
    EXPECT_EQ(s, before);
}

TEST(RulesV2Events, StagesAndPauses) {
    const struct {
        const char* params;
        int status_before;
        int pause_before;
        int status_after;
        int pause_after;
    } kCases[] = {
        {R"({"stage":"printing","pause_state":"paused"})", 0, 0, 1, 1},
        {R"({"stage":"printing"})", 6, 2, 1, 0},
        {R"({"stage":"printing"})", 6, 4, 1, 4},
        {R"({"stage":"printing"})", 6, 5, 1, 5},
        {R"({"stage":"stopped"})", 1, 0, 1, 4},
        {R"({"stage":"waiting"})", 1, 0, 1, 5},
        {R"({"stage":"cooling"})", 1, 2, 1, 2},
        {R"({"stage":"finished"})", 1, 0, 2, 0},
        {R"({"stage":"failed"})", 1, 0, 3, 0},
        {R"({"stage":"downloading"})", 0, 0, 4, 0},
        {R"({"stage":"checking"})", 0, 0, 5, 0},
        {R"({"stage":"preheating"})", 0, 0, 6, 0},
        {R"({"stage":"slicing"})", 0, 0, 7, 0},
        {R"({"stage":"auto_leveling"})", 0, 0, 9, 0},
        {R"({"stage":"vibrating"})", 0, 0, 10, 0},
        {R"({"stage":"flow_calibrating"})", 0, 0, 11, 0},
        {R"({"stage":"drying"})", 0, 0, 12, 0},
        {R"({"stage":"fod"})", 0, 0, 13, 0},
        {R"({"stage":5})", 1, 1, 1, 1},
        {R"({"pause_state":"resumed"})", 1, 1, 1, 0},
        {R"({"pause_state":"pausing"})", 1, 0, 1, 2},
        {R"({"pause_state":"resuming"})", 1, 1, 1, 3},
        {R"({"pause_state":"stopping"})", 1, 0, 1, 4},
        {R"({"pause_state":"waiting"})", 1, 0, 1, 5},
        {R"({"pause_state":"odd"})", 1, 2, 1, 2},
        {R"({"stage":"stopped","pause_state":"resumed"})", 1, 1, 1, 0},
    };
    // Both identifiers share one mapping. Stage "printing" sets print_status 1 and clears pause 2
    // to 0 but keeps pauses 4 and 5. "stopped" and "waiting" set pause 4 and 5 and keep the
    // status, while "cooling" keeps both. A numeric stage is ignored. pause_state is applied after
    // stage, so "stopped" with "resumed" ends at pause 0.
    for (const char* identifier : {"printStageChange", "localPrintEvent"}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(identifier) + " " + c.params);
            DeviceShadow s = k2_shadow();
            s.print.print_status = c.status_before;
            s.print.pause = c.pause_before;
            ASSERT_TRUE(event(s, "print", identifier, c.params));
            EXPECT_EQ(s.print.print_status, c.status_after);
            EXPECT_EQ(s.print.pause, c.pause_after);
        }
    }
}

TEST(RulesV2Events, StageChangeFieldsAndNewTasks) {
    DeviceShadow s = k2_shadow();
    // Old task T1 with a thumbnail and reason, so the arrival of task T2 can be seen clearing
    // them.
    s.print.task_id = "T1";
    s.print.progress = 40;
    s.print.thumbnail = "t.png";
    s.print.reason_id = "E1";
    event(s, "print", "printStageChange",
          R"({"task_id":"T2","filename":"b.gcode","progress":5,"print_time":6,"remain_time":7,"total_layers":8,
              "curr_layer":"9","supplies_usage":1.5,"sub_stage":"nozzle_heating","target_temp":210,"unit_no":1,
              "channel_no":2,"dry_remain_time":3,"dry_temp":4,"dry_duration":5,"dry_mode":6})");
    // A new task starts from a clean section.
    EXPECT_EQ(s.print.task_id, "T2");
    EXPECT_EQ(s.print.thumbnail, "");
    EXPECT_EQ(s.print.reason_id, "");
    EXPECT_EQ(s.print.filename, "b.gcode");
    EXPECT_EQ(s.print.progress, 5);
    EXPECT_EQ(s.print.print_time, 6);
    EXPECT_EQ(s.print.remain_time, 7);
    EXPECT_EQ(s.print.total_layers, 8);
    // curr_layer was sent as the text "9" and ends at 0.
    EXPECT_EQ(s.print.curr_layer, 0);
    EXPECT_EQ(s.print.supplies_usage, 1.5);
    // sub_stage becomes detailed_status_key. target_temp, unit_no, channel_no, dry_remain_time,
    // dry_temp and dry_duration fill the parameters in that order, 210 through 5.
    EXPECT_EQ(s.print.detailed_status_key, "nozzle_heating");
    EXPECT_EQ(s.print.detailed_status_params, (TaskDetailedParams{210, 1, 2, 3, 4, 5, 0}));  // no dry_mode here

    // An empty sub-stage zeroes the parameters, then the message's own apply.
    s.print.detailed_status_params.dry_mode = 2;
    // dry_mode is set to 2 first to show that the reset reaches it; target_temp 180 then applies.
    // There is no task_id, so T2 stays.
    event(s, "print", "printStageChange", R"({"sub_stage":"","target_temp":180})");
    EXPECT_EQ(s.print.detailed_status_key, "");
    EXPECT_EQ(s.print.detailed_status_params, (TaskDetailedParams{180, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s.print.task_id, "T2");
}

// Zero as number or text, empty text, null, true and an array all keep "E-old". Other numbers
// become their decimal text, with 12.9 truncated to "12", and other text is taken as given.
TEST(RulesV2Events, ErrorCodes) {
    const struct {
        const char* code;
        const char* reason_after;
    } kCases[] = {
        {"0", "E-old"}, {R"("0")", "E-old"},   {R"("")", "E-old"}, {"10501", "10501"}, {"-3", "-3"},
        {"12.9", "12"}, {R"("E204")", "E204"}, {"null", "E-old"},  {"true", "E-old"},  {"[1]", "E-old"},
    };
    for (const char* identifier : {"printStageChange", "printResult"}) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(std::string(identifier) + " " + c.code);
            DeviceShadow s = k2_shadow();
            s.print.reason_id = "E-old";
            event(s, "print", identifier, (std::string(R"({"error_code":)") + c.code + "}").c_str());
            EXPECT_EQ(s.print.reason_id, c.reason_after);
        }
    }
}

// result "success" sets print_status 2, and "failed" sets 3. "stopped" keeps status 1 and sets
// pause 4. Any other or missing result leaves status 1 and pause 0.
TEST(RulesV2Events, PrintResult) {
    const struct {
        const char* params;
        int status_after;
        int pause_after;
    } kCases[] = {
        {R"({"result":"success"})", 2, 0},
        {R"({"result":"failed"})", 3, 0},
        {R"({"result":"stopped"})", 1, 4},
        {R"({"result":"other"})", 1, 0},
        {R"({})", 1, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.params);
        DeviceShadow s = k2_shadow();
        s.print.print_status = 1;
        event(s, "print", "printResult", c.params);
        EXPECT_EQ(s.print.print_status, c.status_after);
        EXPECT_EQ(s.print.pause, c.pause_after);
    }
    DeviceShadow s = k2_shadow();
    s.print.task_id = "T1";
    // The task_id matches T1, so the result's fields apply to the running task, with error_message
    // landing in reason_desc.
    event(s, "print", "printResult",
          R"({"task_id":"T1","localtask":"l","filename":"f","print_time":9,"progress":100,"curr_layer":50,
              "supplies_usage":7.5,"error_message":"Nozzle clogged","remain_time":4})");
    EXPECT_EQ(s.print.localtask, "l");
    EXPECT_EQ(s.print.filename, "f");
    EXPECT_EQ(s.print.print_time, 9);
    EXPECT_EQ(s.print.progress, 100);
    EXPECT_EQ(s.print.curr_layer, 50);
    EXPECT_EQ(s.print.supplies_usage, 7.5);
    EXPECT_EQ(s.print.reason_desc, "Nozzle clogged");
    EXPECT_EQ(s.print.remain_time, 0);  // not part of a result
}

// state "busy" and "free" set running_state and mark the printer online, while "idle" sets
// neither. A project with stage "printing" sets print_status 1 and its filename even when the
// state is not taken.
TEST(RulesV2Events, LastProjectInfo) {
    const struct {
        const char* params;
        const char* running;
        const char* online;
        int status_after;
        const char* filename;
    } kCases[] = {
        {R"({"state":"busy","project":{"stage":"printing","filename":"a"}})", "busy", "online", 1, "a"},
        {R"({"state":"idle","project":{"stage":"printing"}})", "", "", 1, ""},
        // An empty project falls back to the history: the last one still going.
        {R"({"state":"free","project":{},"project_history":[{"stage":"printing","filename":"a"},
            {"filename":"b"},{"stage":"finished","filename":"c"},4]})",
         "free", "online", 0, "b"},
        {R"({"project_history":[{"stage":"failed"},{"stage":"stopped"}]})", "", "", 0, ""},
        {R"({"project_history":{"stage":"printing"}})", "", "", 0, ""},
    };
    // With an empty project, the history yields the last entry that is an object and not finished.
    // In the third case that is "b", which has no stage, so print_status stays 0. A history of
    // only failed and stopped entries, or one that is an object, changes none of these fields.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.params);
        DeviceShadow s = k2_shadow();
        ASSERT_TRUE(event(s, "print", "lastProjectInfo", c.params));
        EXPECT_EQ(s.status.running_state, c.running);
        EXPECT_EQ(s.status.online_state, c.online);
        EXPECT_EQ(s.print.print_status, c.status_after);
        EXPECT_EQ(s.print.filename, c.filename);
    }
}

// fan_speed_pct "x" becomes -1, and the aux and box fans take 50 and 40 while supported. The
// top-level progress and current temperatures apply alongside the settings targets, and nothing is
// logged.
TEST(RulesV2Events, PrintSettingsAndTheFanGates) {
    brenvik_test::LogCapture log;
    DeviceShadow s = k2_shadow();
    s.fan.aux_fan_speed_pct = 20;
    s.fan.box_fan_speed_pct = 30;
    event(s, "print", "printSettingsUpdated",
          R"({"progress":12,"curr_nozzle_temp":205.5,"curr_hotbed_temp":60,"settings":{"fan_speed_pct":"x",
              "aux_fan_speed_pct":50,"box_fan_speed_pct":40,"print_speed_mode":3,"print_speed_pct":120,
              "target_hotbed_temp":65,"target_nozzle_temp":210,"z_comp":0.1,"dry_mode":2}})");
    EXPECT_EQ(s.print.progress, 12);
    EXPECT_EQ(s.tempature.curr_nozzle_temp, 205.5);
    EXPECT_EQ(s.tempature.curr_hotbed_temp, 60.0);
    EXPECT_EQ(s.fan.fan_speed_pct, -1);
    EXPECT_EQ(s.fan.aux_fan_speed_pct, 50);
    EXPECT_EQ(s.fan.box_fan_speed_pct, 40);
    EXPECT_EQ(s.print.print_speed_mode, 3);
    EXPECT_EQ(s.print.print_speed_pct, 120);
    EXPECT_EQ(s.tempature.target_hotbed_temp, 65.0);
    EXPECT_EQ(s.tempature.target_nozzle_temp, 210.0);
    EXPECT_EQ(s.print.z_comp, 0.1);
    EXPECT_EQ(s.print.detailed_status_params.dry_mode, 2);
    EXPECT_TRUE(log.lines().empty());

    // A fan the model lacks keeps its value and says so.
    s.fan.aux_supported = false;
    s.fan.box_supported = false;
    // With support cleared, both fans keep their values and a fan-gate line logs each refusal,
    // with the non-numeric "hi" logged as -999.
    event(s, "print", "printSettingsUpdated", R"({"settings":{"aux_fan_speed_pct":70,"box_fan_speed_pct":"hi"}})");
    EXPECT_EQ(s.fan.aux_fan_speed_pct, 50);
    EXPECT_EQ(s.fan.box_fan_speed_pct, 40);
    EXPECT_EQ(log.count("data_center: [fan-gate] aux fan blocked(settings) device=SN1 model_id=K2-TEST "
                        "aux_supported=0 aux_fan_speed_pct=70 keep=50"),
              1u);
    EXPECT_EQ(log.count("data_center: [fan-gate] box fan blocked(settings) device=SN1 model_id=K2-TEST "
                        "box_supported=0 box_fan_speed_pct=-999 keep=40"),
              1u);

    // Without settings only the task and temperature values apply.
    event(s, "print", "printSettingsUpdated", R"({"settings":{},"progress":13})");
    // An empty settings object still lets the top-level progress apply.
    EXPECT_EQ(s.print.progress, 13);
}

TEST(RulesV2Events, SkipParamsAndAiTipReports) {
    DeviceShadow s = k2_shadow();
    s.print.task_id = "T1";
    s.print.thumbnail = "t.png";
    // A skip report without objects_skip_parts returns false. With it, the report stores the map
    // as given and leaves the thumbnail alone.
    EXPECT_FALSE(apply_skip_objects_report(s, J(R"({"task_id":"T1"})")));
    EXPECT_TRUE(apply_skip_objects_report(s, J(R"({"task_id":"T1","objects_skip_parts":{"3":[1,2]}})")));
    EXPECT_EQ(s.print.skip.objects_skip_parts, J(R"({"3":[1,2]})"));
    EXPECT_EQ(s.print.thumbnail, "t.png");

    brenvik_test::LogCapture log;
    event(s, "print", "printParamsReport",
          R"({"task_id":"T1","file_key":"","thumbnail":"new.png","slice_param":{"temperature":210,
              "remain_time":2},"task_settings":{"timelapse":1},"ams_settings":null})");
    // printParamsReport replaces the thumbnail and renames slice_param members. temperature 210
    // becomes nozzle_temperature 210, and remain_time 2 becomes estimate 120, i.e. 2 × 60. A null
    // ams_settings is stored as null. The log's thumbnail_len=7 is the length of "new.png".
    EXPECT_EQ(s.print.thumbnail, "new.png");
    EXPECT_EQ(s.print.slice_param, J(R"({"nozzle_temperature":210,"estimate":120})"));
    EXPECT_EQ(s.print.task_settings, J(R"({"timelapse":1})"));
    EXPECT_TRUE(s.print.ams_settings.is_null());
    EXPECT_EQ(log.count("data_center: printParamsReport(v2) dev=SN1 task_id=T1 file_key= thumbnail_len=7 "
                        "has_slice_param=1"),
              1u);
    // A slice_param that is not an object is stored as it is, and file_key "k" replaces the empty
    // one.
    event(s, "print", "printParamsReport", R"({"slice_param":[1],"file_key":"k"})");
    EXPECT_EQ(s.print.slice_param, J("[1]"));
    EXPECT_EQ(s.print.file_key, "k");
    event(s, "print", "printParamsReport", R"({"slice_param":null})");
    // A null slice_param keeps the previous value.
    EXPECT_EQ(s.print.slice_param, J("[1]"));

    // A tip never starts a task.
    event(s, "print", "aiTipReport", R"({"task_id":"T9","err_code":3})");
    EXPECT_EQ(s.print.ai_tip, (AiTipReport{"T9", 3}));
    EXPECT_EQ(s.print.task_id, "T1");
    // A text err_code reads as 0 here while the tip's task_id T9 stays, unlike the malformed
    // ai_tip inside a property report, which is dropped whole.
    event(s, "print", "aiTipReport", R"({"err_code":"x"})");
    EXPECT_EQ(s.print.ai_tip, (AiTipReport{"T9", 0}));
}

TEST(RulesV2Events, FirmwareUpdateSlots) {
    DeviceShadow s = k2_shadow();
    // Without component_type, the update goes to a "printer" slot with id -1. That slot's values
    // are mirrored into ota_state, total_step, current_step and current_progress.
    event(s, "ota", "updateStatus", R"({"state":"downloading","progress":30,"total_step":3,"current_step":1})");
    ASSERT_EQ(s.ota.component_updates.size(), 1u);
    EXPECT_EQ(s.ota.component_updates[0], (OtaComponentUpdate{"printer", -1, "downloading", 30, 3, 1, 0}));
    EXPECT_EQ(s.ota.ota_state, "downloading");
    EXPECT_EQ(s.ota.total_step, 3);
    EXPECT_EQ(s.ota.current_step, 1);
    EXPECT_EQ(s.ota.current_progress, 30);  // from "progress" when no "current_progress"

    // The same printer slot is reused with no new entry, and current_progress 45 takes precedence
    // over progress 50.
    event(s, "ota", "updateStatus", R"({"component_type":"printer","current_progress":45,"progress":50})");
    EXPECT_EQ(s.ota.component_updates.size(), 1u);
    EXPECT_EQ(s.ota.current_progress, 45);

    // A box's update has its own slot and leaves the printer's values.
    event(s, "ota", "updateStatus", R"({"component_type":"multiColorBox","component_id":2,"state":"installing",
                                        "progress":10})");
    ASSERT_EQ(s.ota.component_updates.size(), 2u);
    EXPECT_EQ(s.ota.component_updates[1], (OtaComponentUpdate{"multiColorBox", 2, "installing", 10, 0, 0, 0}));
    EXPECT_EQ(s.ota.ota_state, "downloading");

    // "start" zeroes the counters before the message's own values.
    event(s, "ota", "updateStatus", R"({"state":"start","total_step":4})");
    EXPECT_EQ(s.ota.component_updates[0], (OtaComponentUpdate{"printer", -1, "start", 0, 4, 0, 0}));
    EXPECT_EQ(s.ota.total_step, 4);
    EXPECT_EQ(s.ota.current_step, 0);
    EXPECT_EQ(s.ota.current_progress, 0);
    // "canceled" also zeroes the box slot's progress, from 10 to 0, and leaves the printer's
    // total_step at 4.
    event(s, "ota", "updateStatus", R"({"state":"canceled","component_type":"multiColorBox","component_id":2})");
    EXPECT_EQ(s.ota.component_updates[1], (OtaComponentUpdate{"multiColorBox", 2, "canceled", 0, 0, 0, 0}));
    EXPECT_EQ(s.ota.total_step, 4);

    // The same type with another id is another slot; "component_id" as text reads 0.
    event(s, "ota", "updateStatus", R"({"component_type":"multiColorBox","component_id":"2"})");
    EXPECT_EQ(s.ota.component_updates.size(), 3u);
    EXPECT_EQ(s.ota.component_updates[2].component_id, 0);
}

TEST(RulesV2Events, FeedAndDryingOfBoxes) {
    DeviceShadow s = k2_shadow();
    // type becomes status_type, current_status is taken as sent, and a text "loaded" reads as -1.
    event(s, "extfilbox", "feedStatus", R"({"type":2,"current_status":3,"loaded":"x"})");
    EXPECT_EQ(s.extfilbox.status_type, 2);
    EXPECT_EQ(s.extfilbox.current_status, 3);
    EXPECT_EQ(s.extfilbox.loaded, -1);

    // The entry that is not an object (5) is skipped. Box 3 is created with loaded_slot -1 and no
    // slots, and its feed status {1, 2, 0, 0} comes from slot_index and type. Box 1 gets
    // loaded_slot 2.
    event(s, "multiColorBox", "feedStatus",
          R"({"multi_color_box":[{"id":3,"feed_status":{"slot_index":1,"type":2}},5,
                                 {"id":1,"loaded_slot":2,"feed_status":{}}]})");
    ASSERT_EQ(s.multiColorBox.multi_color_box.size(), 2u);
    const MultiColorBox& box3 = s.multiColorBox.multi_color_box[0];
    EXPECT_EQ(box3.id, 3);
    EXPECT_EQ(box3.loaded_slot, -1);
    EXPECT_EQ(box3.feed_status, (BoxFeed{1, 2, 0, 0}));
    EXPECT_TRUE(box3.slots.empty());
    EXPECT_EQ(s.multiColorBox.multi_color_box[1].loaded_slot, 2);

    // dryingStatus ignores loaded_slot, copies the drying values into box 1 and moves humidity 18
    // onto the box. It also creates box 0 for the entry without an id.
    event(s, "multiColorBox", "dryingStatus",
          R"({"multi_color_box":[{"id":1,"loaded_slot":0,"drying_status":{"status":1,"target_temp":55,
              "duration":240,"remain_time":200,"humidity":18}},{"drying_status":{"status":2}}]})");
    ASSERT_EQ(s.multiColorBox.multi_color_box.size(), 3u);
    const MultiColorBox& box1 = s.multiColorBox.multi_color_box[1];
    EXPECT_EQ(box1.loaded_slot, 2);  // not a drying member
    EXPECT_EQ(box1.drying_status, (SlotDrying{1, 55, 240, 200}));
    EXPECT_EQ(box1.humidity, 18);
    EXPECT_EQ(s.multiColorBox.multi_color_box[2].id, 0);
    EXPECT_EQ(s.multiColorBox.multi_color_box[2].drying_status.status, 2);

    const DeviceShadow before = s;
    // multi_color_box given as an object changes nothing at all.
    event(s, "multiColorBox", "feedStatus", R"({"multi_color_box":{"id":9}})");
    EXPECT_EQ(s, before);
}

TEST(RulesV2Events, CalibrationAndAxis) {
    DeviceShadow s = k2_shadow();
    // A non-object result entry is dropped, and an object with a text error_code gives an entry
    // with code 0 and empty strings. A later message without results keeps them, while an empty
    // array clears them.
    event(s, "deviceSettings", "calibrationStatus",
          R"({"status":"running","current_item":"bed","current_stage":"probe","remain_time_s":90,
              "results":[{"item":"bed","state":"ok","error_code":0,"error_msg":""},"x",{"error_code":"7"}]})");
    EXPECT_EQ(s.deviceSettings.calibration_status, "running");
    EXPECT_EQ(s.deviceSettings.current_item, "bed");
    EXPECT_EQ(s.deviceSettings.current_stage, "probe");
    EXPECT_EQ(s.deviceSettings.remain_time_s, 90);
    EXPECT_EQ(s.deviceSettings.results, (std::vector<CalibrationResult>{{"bed", "ok", 0, ""}, {"", "", 0, ""}}));
    event(s, "deviceSettings", "calibrationStatus", R"({"status":"done"})");
    EXPECT_EQ(s.deviceSettings.results.size(), 2u);
    event(s, "deviceSettings", "calibrationStatus", R"({"results":[]})");
    EXPECT_TRUE(s.deviceSettings.results.empty());

    // The text index "1" reads as -1, while laps is kept as the text "3".
    event(s, "axis", "extrudeStatus", R"({"state":"extruding","index":"1","move_type":2,"laps":"3","operate_type":1})");
    EXPECT_EQ(s.axis.extrude_state, "extruding");
    EXPECT_EQ(s.axis.index, -1);
    EXPECT_EQ(s.axis.move_type, 2);
    EXPECT_EQ(s.axis.laps, "3");
    EXPECT_EQ(s.axis.operate_type, 1);

    const struct {
        const char* l3;
        const char* l2_after;
        const char* l3_after;
    } kMoves[] = {{"axis_moving", "", ""}, {"axis_moving_x", "busy_l2", "axis_moving_x"}, {"", "busy_l2", ""}};
    // finishMove records final_distance every time. Only an l3 of exactly "axis_moving" clears
    // both l2 and l3; "axis_moving_x" and an empty l3 leave them as they are.
    for (const auto& c : kMoves) {
        SCOPED_TRACE(c.l3);
        s.status.running_state_l2 = "busy_l2";
        s.status.running_state_l3 = c.l3;
        event(s, "axis", "finishMove", R"({"final_distance":12.5})");
        EXPECT_EQ(s.axis.final_distance, 12.5);
        EXPECT_EQ(s.status.running_state_l2, c.l2_after);
        EXPECT_EQ(s.status.running_state_l3, c.l3_after);
    }
}

// find_or_create_box returns a reference to the box with that id, here the second one with
// humidity 9. Otherwise it appends a new box with loaded_slot -1, even for a negative id.
// ota_component_slot works the same way keyed on type and id, so "printer" -1 and "printer" 0 are
// two slots.
TEST(RulesV2Events, FindOrCreate) {
    DeviceShadow s = k2_shadow();
    s.multiColorBox.multi_color_box.resize(2);
    s.multiColorBox.multi_color_box[1].id = 4;
    s.multiColorBox.multi_color_box[1].humidity = 9;
    EXPECT_EQ(find_or_create_box(s, 4).humidity, 9);
    MultiColorBox& fresh = find_or_create_box(s, -2);
    EXPECT_EQ(fresh.id, -2);
    EXPECT_EQ(fresh.loaded_slot, -1);
    EXPECT_EQ(s.multiColorBox.multi_color_box.size(), 3u);

    FirmwareVersion ota;
    ota_component_slot(ota, "printer", -1).progress = 5;
    EXPECT_EQ(ota_component_slot(ota, "printer", -1).progress, 5);
    EXPECT_EQ(ota_component_slot(ota, "printer", 0).progress, 0);
    EXPECT_EQ(ota.component_updates.size(), 2u);
}

}  // namespace
