/*
 * Checks how a v2 property read reaches the module appliers and what each applier writes into a
 * DeviceShadow. apply_v2_read finds the module bodies by V2ReadKind (a map under params, one named
 * module in params, or state.reported) and hands each one to apply_module, which dispatches by
 * exact name. Both return whether any known module was applied. The later tests pin down the rules
 * for status, print, skip, slice, axis and boxes: values of the wrong JSON type read as defaults
 * or leave fields, list modules replace the stored list, and some keys win over their aliases.
 */
#include "datacenter/rules/v2_property_modules.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "json_text.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

// Only the device id is set, and it appears in the online-edge log lines. Every other field starts
// at its default, e.g. progress 0.
DeviceShadow base_shadow() {
    DeviceShadow s;
    s.identity.device_id = "SN1";
    return s;
}

TEST(RulesV2Read, ShapesOfARead) {
    // Each case gives a message, the kind to read it as and the module name for OneModule; changed
    // is both the expected return and whether progress 5 lands. ModuleMap counts only known names
    // with object bodies, so mystery, a number body, a filament object without a box list and an
    // array params give false. OneModule needs both a name and an object params. ShadowState reads
    // only state.reported. An unknown kind or a top-level array gives false.
    const struct {
        const char* input;
        V2ReadKind kind;
        const char* module;
        bool changed;
    } kCases[] = {
        {R"({"params":{"print":{"progress":5},"mystery":{}}})", V2ReadKind::ModuleMap, "", true},
        {R"({"params":{"mystery":{}}})", V2ReadKind::ModuleMap, "", false},
        {R"({"params":{"print":5}})", V2ReadKind::ModuleMap, "", false},
        {R"({"params":{"filament":{}}})", V2ReadKind::ModuleMap, "", false},
        {R"({"params":[{"print":{}}]})", V2ReadKind::ModuleMap, "", false},
        {R"({"params":{"progress":5}})", V2ReadKind::OneModule, "print", true},
        {R"({"params":{"progress":5}})", V2ReadKind::OneModule, "", false},
        {R"({"params":5})", V2ReadKind::OneModule, "print", false},
        {R"({"state":{"reported":{"print":{"progress":5}}}})", V2ReadKind::ShadowState, "", true},
        {R"({"state":{"desired":{"print":{}}}})", V2ReadKind::ShadowState, "", false},
        {R"({"state":{"reported":[]}})", V2ReadKind::ShadowState, "", false},
        {R"({"params":{"print":{"progress":5}}})", V2ReadKind::ShadowState, "", false},
        {R"({"params":{"print":{"progress":5}}})", static_cast<V2ReadKind>(7), "print", false},
        {R"([{"params":{"print":{}}}])", V2ReadKind::ModuleMap, "", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.input);
        DeviceShadow s = base_shadow();
        EXPECT_EQ(apply_v2_read(s, J(c.input), c.kind, c.module, true), c.changed);
        // Progress reaches 5 only when the call reports a change, so a false return here also
        // leaves progress at its default.
        EXPECT_EQ(s.print.progress, c.changed ? 5 : 0);
    }
}

TEST(RulesV2Read, EveryKnownModuleCountsEvenWhenEmpty) {
    // Every known name counts as applied with an empty object but not with an array body.
    for (const char* name :
         {"status", "tempature", "light", "peripherie", "info", "fan", "features", "aiSettings", "deviceSettings",
          "hardwareProfile", "ota", "extfilbox", "multiColorBox", "skip", "print", "slice", "axis"}) {
        SCOPED_TRACE(name);
        DeviceShadow s = base_shadow();
        EXPECT_TRUE(apply_module(s, name, json::object(), true));
        EXPECT_FALSE(apply_module(s, name, json::array(), true));
    }
    DeviceShadow s = base_shadow();
    // Names match case-sensitively, and filament with a non-array multi_color_box does not count.
    EXPECT_FALSE(apply_module(s, "Print", json::object(), true));
    EXPECT_FALSE(apply_module(s, "filament", J(R"({"multi_color_box":3})"), true));
}

TEST(RulesV2Read, ModuleRowsReachTheirAppliers) {
    using Check = bool (*)(const DeviceShadow&);
    const struct {
        const char* name;
        const char* module;
        std::uint32_t cleared;  // sync bits the module ends
        Check check;
    } kRows[] = {
        {"status", R"({"running_state":"busy"})", 0,
         [](const DeviceShadow& s) { return s.status.running_state == "busy"; }},
        {"tempature", R"({"curr_nozzle_temp":201})", sync_bits::kTempature,
         [](const DeviceShadow& s) { return s.tempature.curr_nozzle_temp == 201.0; }},
        {"light", R"({"lights":[{"type":3,"status":1}]})", sync_bits::kLight,
         [](const DeviceShadow& s) { return s.light.lights.size() == 1 && s.video.camera_light_support; }},
        {"peripherie", R"({"udisk":1})", sync_bits::kPeripherie,
         [](const DeviceShadow& s) { return s.peripherie.udisk == 1; }},
        {"info", R"({"ip":"10.0.0.9"})", sync_bits::kInfo | sync_bits::kPrintStatistics,
         [](const DeviceShadow& s) { return s.info.ip == "10.0.0.9"; }},
        {"fan", R"({"fan_speed_pct":70})", sync_bits::kFan,
         [](const DeviceShadow& s) { return s.fan.fan_speed_pct == 70; }},
        {"features", R"({"fod_support":true})", 0,
         [](const DeviceShadow& s) { return s.features.fod_support && s.features.spaghetti_support; }},
        {"aiSettings", R"({"status":1})", sync_bits::kAiSettings,
         [](const DeviceShadow& s) { return s.aiSettings.status == 1; }},
        {"deviceSettings", R"({"auto_feed":1})", sync_bits::kDeviceSettings,
         [](const DeviceShadow& s) { return s.deviceSettings.auto_feed == 1; }},
        {"hardwareProfile", R"({"head_channel_count":2})", sync_bits::kHardwareProfile,
         [](const DeviceShadow& s) { return s.hardwareProfile.head_channel_count == 2; }},
        {"ota", R"({"version_info":[{"component_type":"printer"}]})", 0,
         [](const DeviceShadow& s) { return s.ota.version_info.size() == 1; }},
        {"extfilbox", R"({"type":"PETG"})", sync_bits::kExtfilbox,
         [](const DeviceShadow& s) { return s.extfilbox.type == "PETG"; }},
        {"multiColorBox", R"({"multi_color_box":[{"id":0}]})", sync_bits::kMultiColorBox,
         [](const DeviceShadow& s) {
             return s.multiColorBox.multi_color_box.size() == 1 && s.features.max_box_num == 1;
         }},
        {"skip", R"({"skippable_objects":[4]})", 0,
         [](const DeviceShadow& s) { return s.print.skip.skippable_objects.size() == 1; }},
        {"print", R"({"progress":9})", 0, [](const DeviceShadow& s) { return s.print.progress == 9; }},
        {"slice", R"({"progress":9})", 0, [](const DeviceShadow& s) { return s.slice.progress == 9; }},
        {"axis", R"({"move_type":9})", 0, [](const DeviceShadow& s) { return s.axis.move_type == 9; }},
        {"filament", R"({"multi_color_box":[{"id":2}]})", 0,
         [](const DeviceShadow& s) { return s.multiColorBox.multi_color_box.size() == 1; }},
    };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        DeviceShadow s = base_shadow();
        s.shadow_sync_flag = 0xFFFF;
        // Builds {"params":{name: module}} so every row takes the same ModuleMap path as in the
        // first test.
        EXPECT_TRUE(apply_v2_read(s, json{{"params", {{row.name, J(row.module)}}}}, V2ReadKind::ModuleMap, "", true));
        EXPECT_TRUE(row.check(s));
        // Rows with 0 in the table clear no bit, so the flag stays 0xFFFF for them.
        EXPECT_EQ(s.shadow_sync_flag, 0xFFFFu & ~row.cleared);
    }
}

TEST(RulesV2Read, FilamentReplacesTheBoxes) {
    // With head_tools_model 1, a filament list replaces the three stored boxes. The non-object 7
    // is dropped and the box with id -1 stays, giving two boxes. The OTA component entry for
    // multiColorBox id 2 is removed once the list no longer holds box 2.
    DeviceShadow s = base_shadow();
    s.multiColorBox.head_tools_model = 1;
    s.multiColorBox.multi_color_box.resize(3);
    OtaComponentVersion orphan;
    orphan.component_type = "multiColorBox";
    orphan.component_id = 2;
    s.ota.version_info = {orphan};
    ASSERT_TRUE(apply_module(s, "filament", J(R"({"multi_color_box":[{"id":1,"humidity":20},7,{"id":-1}]})"), true));
    ASSERT_EQ(s.multiColorBox.multi_color_box.size(), 2u);
    EXPECT_EQ(s.multiColorBox.multi_color_box[0].humidity, 20);
    EXPECT_TRUE(s.ota.version_info.empty());  // box 2 is gone

    // The traditional feed mode keeps one external box.
    s.multiColorBox.head_tools_model = 0;
    // In this mode the -1 entry is dropped and only the first remaining box, id 4, is kept.
    ASSERT_TRUE(apply_module(s, "filament", J(R"({"multi_color_box":[{"id":-1},{"id":4},{"id":5}]})"), true));
    ASSERT_EQ(s.multiColorBox.multi_color_box.size(), 1u);
    EXPECT_EQ(s.multiColorBox.multi_color_box[0].id, 4);

    // An empty list clears the boxes.
    ASSERT_TRUE(apply_module(s, "filament", J(R"({"multi_color_box":[]})"), true));
    EXPECT_TRUE(s.multiColorBox.multi_color_box.empty());
}

TEST(RulesV2Read, MultiColorBoxIsAlwaysACompleteList) {
    // The stored second box has id 1; after the set reply it is the only box, at index 0.
    DeviceShadow s = base_shadow();
    s.multiColorBox.head_tools_model = 1;
    s.multiColorBox.multi_color_box.resize(2);
    s.multiColorBox.multi_color_box[1].id = 1;
    // Even a set reply (not `full`) drops the boxes the list leaves out.
    ASSERT_TRUE(apply_module(s, "multiColorBox", J(R"({"multi_color_box":[{"id":1}]})"), false));
    ASSERT_EQ(s.multiColorBox.multi_color_box.size(), 1u);
    EXPECT_EQ(s.multiColorBox.multi_color_box[0].id, 1);
}

TEST(RulesV2Status, RunningStatesAndTheirPrintState) {
    // Each case sets print_status and pause before a status module and gives the running fields
    // and print state expected after it. Only "busy" and "free" replace running_state; other
    // strings or a number leave "free". Under printing_job, running_state_l3 maps
    // gcode_downloading to status 4 and printing or paused to 1, with paused also setting pause 1,
    // while homing leaves 6 and 2. A free state resets status 4 or 15 to 0 with pause 0, and keeps
    // 2, 3 and 20.
    const struct {
        const char* module;
        int status_before;
        int pause_before;
        const char* running;
        const char* l2;
        const char* l3;
        int status_after;
        int pause_after;
    } kCases[] = {
        {R"({"running_state":"busy"})", 0, 0, "busy", "", "", 0, 0},
        {R"({"running_state":"paused"})", 0, 0, "free", "", "", 0, 0},  // not a running state
        {R"({"running_state":""})", 0, 0, "free", "", "", 0, 0},
        {R"({"running_state":7})", 0, 0, "free", "", "", 0, 0},
        {R"({"running_state_l2":"printing_job","running_state_l3":"gcode_downloading"})", 0, 0, "free", "printing_job",
         "gcode_downloading", 4, 0},
        {R"({"running_state_l2":"printing_job","running_state_l3":"printing"})", 4, 0, "free", "printing_job",
         "printing", 1, 0},
        {R"({"running_state_l2":"printing_job","running_state_l3":"paused"})", 1, 0, "free", "printing_job", "paused",
         1, 1},
        {R"({"running_state_l2":"printing_job","running_state_l3":"homing"})", 6, 2, "free", "printing_job", "homing",
         6, 2},
        // Free: an active task is over; finished and failed stay.
        {R"({"running_state":"free","running_state_l2":"idle"})", 4, 3, "free", "idle", "", 0, 0},
        {R"({"running_state":"free"})", 15, 1, "free", "", "", 0, 0},
        {R"({"running_state":"free"})", 2, 4, "free", "", "", 2, 4},
        {R"({"running_state":"free"})", 3, 5, "free", "", "", 3, 5},
        {R"({"running_state":"free"})", 20, 0, "free", "", "", 20, 0},
        {R"({"running_state":"busy"})", 4, 1, "busy", "", "", 4, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.module);
        DeviceShadow s = base_shadow();
        s.status.running_state = "free";
        s.print.print_status = c.status_before;
        s.print.pause = c.pause_before;
        ASSERT_TRUE(apply_module(s, "status", J(c.module), true));
        EXPECT_EQ(s.status.running_state, c.running);
        EXPECT_EQ(s.status.running_state_l2, c.l2);
        EXPECT_EQ(s.status.running_state_l3, c.l3);
        EXPECT_EQ(s.print.print_status, c.status_after);
        EXPECT_EQ(s.print.pause, c.pause_after);
    }
}

TEST(RulesV2Status, OnlineStateAndNotices) {
    brenvik_test::LogCapture log;
    DeviceShadow s = base_shadow();
    // The initializer fills the online, running, l2 and l3 states and then the notice list, here
    // one stale notice.
    s.status = {"", "busy", "printing_job", "printing", {{1, "old", 1}}};
    apply_module(s, "status", J(R"({"online_state":"online","running_notice":[{"code":7,"message":"Door open",
                                  "level":"high"},3,{}]})"),
                 true);
    EXPECT_EQ(s.status.running_notice, (std::vector<RunningNotice>{{7, "Door open", 0}, {0, "", 0}}));
    EXPECT_EQ(log.count("data_center: [hw-diag] device online edge device=SN1 prev_online=<none>"), 1u);

    // A non-array running_notice keeps the list, and a repeated online state logs no second edge.
    apply_module(s, "status", J(R"({"online_state":"online","running_notice":{}})"), true);
    EXPECT_EQ(s.status.running_notice.size(), 2u);
    EXPECT_EQ(log.count_containing("online edge"), 1u);  // only on the edge

    // Offline clears the running states but keeps the notices.
    apply_module(s, "status", J(R"({"online_state":"offline"})"), true);
    EXPECT_EQ(s.status, (DeviceRuntimeStatus{"offline", "", "", "", {{7, "Door open", 0}, {0, "", 0}}}));
    // Going back online from offline logs the edge with the previous state, and an empty array
    // clears the notices.
    apply_module(s, "status", J(R"({"online_state":"online","running_notice":[]})"), true);
    EXPECT_EQ(log.count("data_center: [hw-diag] device online edge device=SN1 prev_online=offline"), 1u);
    EXPECT_TRUE(s.status.running_notice.empty());
}

TEST(RulesV2Read, PrintLandsBeforeStatusInOneReport) {
    // The printer went idle in the same report that ended the download.
    DeviceShadow s = base_shadow();
    // The free status resets print_status 4 only because print is applied before status within one
    // report. In the other order, print would set 4 after the reset and leave it behind.
    ASSERT_TRUE(apply_v2_read(s, J(R"({"params":{"status":{"running_state":"free"},"print":{"print_status":4}}})"),
                              V2ReadKind::ModuleMap, "", true));
    EXPECT_EQ(s.print.print_status, 0);
}

TEST(RulesV2Print, Fields) {
    DeviceShadow s = base_shadow();
    s.print.task_id = "T1";
    s.print.thumbnail = "thumb.png";
    s.print.file_key = "key-1";
    s.print.slice_param = {{"layer_height", 0.2}};
    // name fills filename, model_hight fills model_height, the string progress reads as 0 and
    // curr_layer 3.9 is cut to 3. The top-level target_temp and dry_mode land in
    // detailed_status_params. A null slice_param, an empty thumbnail and a non-string file_key
    // leave the stored values, while the empty task_settings array replaces its field.
    apply_print_fields(s, J(R"({"task_id":"T1","localtask":"","name":"cube.gcode","pause":1,"progress":"50",
        "download_progress":100,"curr_layer":3.9,"total_layers":10,"print_time":60,"remain_time":120,
        "supplies_usage":2.5,"z_thick":0.2,"model_hight":12.5,"print_speed_mode":2,"detailed_status_key":"heat",
        "target_temp":200,"dry_mode":1,"z_comp":-0.05,"slice_param":null,"task_settings":[],
        "ams_settings":{"a":1},"ai_tip":{"task_id":"T1"},"thumbnail":"","file_key":5})"));
    const TaskProject& p = s.print;
    EXPECT_EQ(p.task_id, "T1");
    EXPECT_EQ(p.localtask, "");
    EXPECT_EQ(p.filename, "cube.gcode");
    EXPECT_EQ(p.pause, 1);
    EXPECT_EQ(p.progress, 0);  // a string reads as the default
    EXPECT_EQ(p.download_progress, 100);
    EXPECT_EQ(p.curr_layer, 3);
    EXPECT_EQ(p.total_layers, 10);
    EXPECT_EQ(p.print_time, 60);
    EXPECT_EQ(p.remain_time, 120);
    EXPECT_EQ(p.supplies_usage, 2.5);
    EXPECT_EQ(p.z_thick, 0.2);
    EXPECT_EQ(p.model_height, 12.5);
    EXPECT_EQ(p.print_speed_mode, 2);
    EXPECT_EQ(p.detailed_status_key, "heat");
    EXPECT_EQ(p.detailed_status_params, (TaskDetailedParams{200, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(p.z_comp, -0.05);
    EXPECT_EQ(p.slice_param, J(R"({"layer_height":0.2})"));  // null keeps it
    EXPECT_EQ(p.task_settings, json::array());
    EXPECT_EQ(p.ams_settings, J(R"({"a":1})"));
    EXPECT_EQ(p.ai_tip, (AiTipReport{"T1", 0}));
    EXPECT_EQ(p.thumbnail, "thumb.png");  // empty and non-strings keep
    EXPECT_EQ(p.file_key, "key-1");

    // When both spellings are present, model_height wins over model_hight, filename over name, and
    // sub_stage over detailed_status_key.
    apply_print_fields(s, J(R"({"model_height":3,"model_hight":9,"filename":"a","name":"b","sub_stage":"s",
                               "detailed_status_key":"d"})"));
    EXPECT_EQ(s.print.model_height, 3.0);
    EXPECT_EQ(s.print.filename, "a");
    EXPECT_EQ(s.print.detailed_status_key, "s");
}

TEST(RulesV2Print, TaskKeys) {
    // Each case starts from task T1, local task a.gcode and progress 40. A task_id of "-1" or "",
    // or the same id, keeps the task and progress. taskid stands in when task_id is absent, and a
    // new id resets progress to 0. A localtask key clears task_id and resets progress, even when
    // it names the stored file.
    const struct {
        const char* module;
        const char* task_id;
        int progress;  // 40 survives, 0 after a reset
    } kCases[] = {
        {R"({"task_id":"-1"})", "T1", 40},
        {R"({"task_id":""})", "T1", 40},
        {R"({"task_id":"T1","taskid":"T9"})", "T1", 40},
        {R"({"taskid":"T9"})", "T9", 0},
        {R"({"task_id":"T2"})", "T2", 0},
        {R"({"task_id":"-1","localtask":"b.gcode"})", "", 0},
        // The task id names the current task while there is one.
        {R"({"localtask":"a.gcode"})", "", 0},
        {R"({})", "T1", 40},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.module);
        DeviceShadow s = base_shadow();
        s.print.task_id = "T1";
        s.print.localtask = "a.gcode";
        s.print.progress = 40;
        apply_print_fields(s, J(c.module));
        EXPECT_EQ(s.print.task_id, c.task_id);
        EXPECT_EQ(s.print.progress, c.progress);
    }
}

TEST(RulesV2Print, StatusCodesAndSubStages) {
    // print_status takes 0 and 5 directly. 20 sets the key nozzle_cooling but changes the status
    // only from 0. 40 and -3 are ignored, and the string "2" reads as 0. Codes 16 and 22 fill
    // detailed parameters, where the non-numeric unit_no reads as 0, while code 3 sets no key and
    // ignores status_params.
    const struct {
        const char* module;
        int status_before;
        int status_after;
        const char* key_after;
        TaskDetailedParams params_after;
    } kCases[] = {
        {R"({"print_status":5})", 1, 5, "", {}},
        {R"({"print_status":0})", 1, 0, "", {}},
        {R"({"print_status":20})", 0, 20, "nozzle_cooling", {}},
        {R"({"print_status":20})", 1, 1, "nozzle_cooling", {}},
        {R"({"print_status":40})", 1, 1, "", {}},
        {R"({"print_status":-3})", 1, 1, "", {}},
        {R"({"print_status":"2"})", 1, 0, "", {}},
        {R"({"print_status":16,"status_params":{"target_temp":60,"unit_no":"x","channel_no":2}})",
         0,
         16,
         "hotbed_heating",
         {60, 0, 2, 0, 0, 0, 0}},
        // A value at the module's own level wins over "status_params".
        {R"({"print_status":22,"status_params":{"unit_no":1},"unit_no":3})",
         0,
         22,
         "kiv_filament_feeding",
         {0, 3, 0, 0, 0, 0, 0}},
        {R"({"print_status":3,"status_params":{"unit_no":1}})", 0, 3, "", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.module);
        DeviceShadow s = base_shadow();
        s.print.print_status = c.status_before;
        apply_print_fields(s, J(c.module));
        EXPECT_EQ(s.print.print_status, c.status_after);
        EXPECT_EQ(s.print.detailed_status_key, c.key_after);
        EXPECT_EQ(s.print.detailed_status_params, c.params_after);
    }
}

TEST(RulesV2Modules, SkipSliceAxis) {
    DeviceShadow s = base_shadow();
    // The string "2" and null are dropped and 3.7 is cut to 3; objects_skip_parts_map fills
    // objects_skip_parts.
    apply_skip_fields(s, J(R"({"skippable_objects":[1,"2",3.7,null],"objects_skip_parts_map":{"1":"a"}})"));
    EXPECT_EQ(s.print.skip.skippable_objects, (std::vector<std::int32_t>{1, 3}));
    EXPECT_EQ(s.print.skip.objects_skip_parts, J(R"({"1":"a"})"));
    // A non-array skippable_objects keeps the list, and the explicit null objects_skip_parts
    // clears the parts even though the map key is present.
    apply_skip_fields(s, J(R"({"skippable_objects":{},"objects_skip_parts":null,"objects_skip_parts_map":[1]})"));
    EXPECT_EQ(s.print.skip.skippable_objects, (std::vector<std::int32_t>{1, 3}));
    EXPECT_TRUE(s.print.skip.objects_skip_parts.is_null());

    // taskid fills task_id and the string slice_code reads as 0; in the next call task_id wins
    // over taskid.
    apply_slice_fields(s, J(R"({"taskid":"S1","slice_stage":"gcode","event_type":"e","result":"ok","progress":80,
                               "slice_code":"x"})"));
    EXPECT_EQ(s.slice, (SliceJob{"S1", "gcode", "e", "ok", 80, 0}));
    apply_slice_fields(s, J(R"({"task_id":"S2","taskid":"S3"})"));
    EXPECT_EQ(s.slice.task_id, "S2");

    s.axis.final_distance = 4.5;
    // The string index reads as -1 while the string laps is kept as text. filament_color keeps
    // only its array entries, and final_distance is not taken from this module.
    apply_axis_fields(s, J(R"({"index":"2","current_status":1,"move_type":2,"has_filaments":1,"laps":"3",
                              "filament_color":[[1,2,3,4],5],"extrude_state":"extruding","operate_type":1,
                              "final_distance":9})"));
    EXPECT_EQ(s.axis.index, -1);
    EXPECT_EQ(s.axis.current_status, 1);
    EXPECT_EQ(s.axis.move_type, 2);
    EXPECT_EQ(s.axis.has_filaments, 1);
    EXPECT_EQ(s.axis.laps, "3");
    EXPECT_EQ(s.axis.filament_color, (std::vector<FilamentColor>{{1, 2, 3, 4}}));
    EXPECT_EQ(s.axis.extrude_state, "extruding");
    EXPECT_EQ(s.axis.operate_type, 1);
    EXPECT_EQ(s.axis.final_distance, 4.5);  // events only
    // A null filament_color clears the colour list.
    apply_axis_fields(s, J(R"({"filament_color":null})"));
    EXPECT_TRUE(s.axis.filament_color.empty());
}

}  // namespace
