/*
 * Tests the appliers that merge a parsed device report into a DeviceShadow, together with the
 * lookup helpers they share. The device() helper gives every shadow the same identity fields, and
 * these reappear verbatim in the expected log lines. Several tests arm one bit of shadow_sync_flag
 * and check when the applier clears it. A report that is not an object leaves both shadow and flag
 * as they were. Members of the wrong kind read as zero or empty, and the hardware gates for
 * chamber, aux fan and box fan refuse values while logging one line each.
 */
#include "datacenter/rules/shared_appliers.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

// Fixed identity whose device and model ids are printed by the gate and multi-color-box log lines
// below.
DeviceShadow device() {
    DeviceShadow s;
    s.identity.device_id = "D1";
    s.identity.model_id = "M1";
    s.identity.model_name = "K2";
    return s;
}

// Sub-stage codes map to names only within 16..32, so 15 and 33 give an empty optional. Name
// lookup is exact, so a changed case or a trailing space fails. The loop checks that every row of
// kPrintSubStageCodes maps back to its own name.
TEST(RulesSharedAppliers, PrintSubStages) {
    EXPECT_FALSE(print_status_sub_stage(15));
    EXPECT_FALSE(print_status_sub_stage(33));
    EXPECT_EQ(print_status_sub_stage(16), "hotbed_heating");
    EXPECT_EQ(print_status_sub_stage(22), "kiv_filament_feeding");
    EXPECT_EQ(print_status_sub_stage(32), "hotbed_hold_temp");
    EXPECT_TRUE(is_print_sub_stage("nozzle_wiping"));
    EXPECT_FALSE(is_print_sub_stage("Hotbed_heating"));
    EXPECT_FALSE(is_print_sub_stage("hotbed_heating "));
    for (const auto& row : kPrintSubStageCodes) EXPECT_EQ(print_status_sub_stage(row.code), row.name);
}

TEST(RulesSharedAppliers, Temperatures) {
    DeviceShadow s = device();
    s.shadow_sync_flag = sync_bits::kTempature;
    // A string value reads as 0. After this report the temperature bit is still set.
    apply_temperature(s, json::parse(R"({"target_nozzle_temp":210,"curr_hotbed_temp":"hot"})"));
    EXPECT_EQ(s.tempature.target_nozzle_temp, 210);
    EXPECT_EQ(s.tempature.curr_hotbed_temp, 0);
    EXPECT_EQ(s.shadow_sync_flag, sync_bits::kTempature);

    // A null reads as 0. This report clears the bit and marks the shadow synced.
    apply_temperature(s, json::parse(R"({"curr_nozzle_temp":null})"));
    EXPECT_EQ(s.tempature.curr_nozzle_temp, 0);
    EXPECT_EQ(s.shadow_sync_flag, 0u);
    EXPECT_TRUE(s.shadow_synced);

    // Without chamber support the chamber values are refused, the hold status is not.
    s.tempature.curr_chamber_temp = 20;
    brenvik_test::LogCapture log;
    // With chamber_supported false, curr_chamber_temp stays 20, yet chamber_hold_status is still
    // applied: status 1, and the non-number duration reads as 0.
    apply_temperature(s, json::parse(R"({"curr_chamber_temp":41.5,"chamber_hold_status":{"status":1,"duration":"x"}})"));
    EXPECT_EQ(s.tempature.curr_chamber_temp, 20);
    EXPECT_EQ(s.tempature.chamber_hold_status, (ChamberHoldStatus{1, 0, 0}));
    // The gate logs one line with the device, model, support flag, the refused value and
    // "<absent>" for a target that was not sent.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"data_center: [chamber-gate] blocked device=D1 model_id=M1 "
                                                     "chamber_supported=0 curr_chamber_temp=41.5 "
                                                     "target_chamber_temp=<absent>"}));
    s.tempature.chamber_supported = true;
    apply_temperature(s, json::parse(R"({"curr_chamber_temp":41.5,"target_chamber_temp":45})"));
    EXPECT_EQ(s.tempature.curr_chamber_temp, 41.5);
    EXPECT_EQ(s.tempature.target_chamber_temp, 45);

    const DeviceShadow before = s;
    s.shadow_sync_flag = sync_bits::kTempature;
    // An array report changes no temperature and keeps the sync bit.
    apply_temperature(s, json::parse(R"([{"curr_nozzle_temp":1}])"));
    EXPECT_EQ(s.shadow_sync_flag, sync_bits::kTempature);
    EXPECT_EQ(s.tempature, before.tempature);
}

// A "lights" array replaces the whole list, so an empty one empties it and clears the light bit.
// Non-object entries are dropped, a missing brightness is 0, and the array form sets
// camera_light_support.
TEST(RulesSharedAppliers, Lights) {
    DeviceShadow s = device();
    s.light.lights = {{1, 1, 50}, {2, 1, 60}};
    s.shadow_sync_flag = sync_bits::kLight;
    apply_light(s, json::parse(R"({"lights":[]})"));
    EXPECT_TRUE(s.light.lights.empty());
    EXPECT_EQ(s.shadow_sync_flag, 0u);

    apply_light(s, json::parse(R"({"lights":[{"type":3,"status":1},5]})"));
    EXPECT_EQ(s.light.lights, (std::vector<Light>{{3, 1, 0}}));
    EXPECT_TRUE(s.video.camera_light_support);

    s.light.lights = {{2, 1, 60}};
    s.video.camera_light_support = false;
    // The single-light form updates the entry of the same type in place, with a missing status
    // becoming 0 ({2,1,60} gives {2,0,80}). An unknown type is appended, and camera_light_support
    // is left alone.
    apply_light(s, json::parse(R"({"type":2,"brightness":80})"));
    EXPECT_EQ(s.light.lights, (std::vector<Light>{{2, 0, 80}}));
    apply_light(s, json::parse(R"({"type":4,"status":1})"));
    EXPECT_EQ(s.light.lights, (std::vector<Light>{{2, 0, 80}, {4, 1, 0}}));
    EXPECT_FALSE(s.video.camera_light_support);
    s.video.camera_light_support = true;
    apply_light(s, json::parse(R"({"lights":[{"type":1}]})"));
    EXPECT_TRUE(s.video.camera_light_support);  // never set back
}

TEST(RulesSharedAppliers, Peripherals) {
    // Three boxes with ids -1, 0 and 1 and head_tools_model 1 give the unplug path something to
    // remove.
    const auto with_boxes = [] {
        DeviceShadow s = device();
        for (const int id : {-1, 0, 1}) {
            MultiColorBox box;
            box.id = id;
            s.multiColorBox.multi_color_box.push_back(box);
        }
        s.multiColorBox.head_tools_model = 1;
        s.shadow_sync_flag = sync_bits::kPeripherie;
        return s;
    };
    DeviceShadow s = with_boxes();
    const Peripherie before = s.peripherie;
    // An empty object keeps every peripheral value but still clears the sync bit.
    apply_peripherie(s, json::object());
    EXPECT_EQ(s.peripherie, before);
    EXPECT_EQ(s.shadow_sync_flag, 0u);

    brenvik_test::LogCapture log;
    // multiColorBox 0 means unplugged: two of the three boxes are removed and both steps are
    // logged. A non-string mount_path reads as "".
    apply_peripherie(s, json::parse(R"({"multiColorBox":0,"udisk":1,"mount_path":7,"usb_path":"/dev/sdb"})"));
    EXPECT_EQ(s.multiColorBox.multi_color_box.size(), 1u);
    EXPECT_EQ(s.peripherie.udisk, 1);
    EXPECT_EQ(s.peripherie.mount_path, "");
    EXPECT_EQ(s.peripherie.usb_path, "/dev/sdb");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "data_center: [multiColorBox] peripherie dev=D1 model=K2 presence=0 boxes_before=3",
                  "data_center: [multiColorBox] unplug(peripherie=0) dev=D1 model=K2 removed=2 remaining=1 "
                  "has_multi_color_box=1"}));

    s = with_boxes();
    // When both multi_color_box and multiColorBox are sent, multi_color_box wins (1), so no box is
    // removed. A non-number chamber reads as 0.
    apply_peripherie(s, json::parse(R"({"multi_color_box":1,"multiColorBox":0,"camera":1,"chamber":"x"})"));
    EXPECT_EQ(s.peripherie.multiColorBox, 1);
    EXPECT_EQ(s.peripherie.camera, 1);
    EXPECT_EQ(s.peripherie.chamber, 0);
    EXPECT_EQ(s.multiColorBox.multi_color_box.size(), 3u);
}

TEST(RulesSharedAppliers, FeatureLists) {
    // Name/value pairs fold into one object, with a later duplicate winning ("a" ends false).
    // Empty, non-string or missing names, non-boolean values and non-object entries are dropped.
    EXPECT_EQ(features_to_object(json::parse(
                  R"([{"name":"a","value":true},{"name":"a","value":false},{"name":"","value":true},
                      {"name":"b","value":null},{"name":3,"value":1},{"value":1},7])")),
              json::parse(R"({"a":false})"));
    // A bare object instead of a list gives an empty result.
    EXPECT_EQ(features_to_object(json::parse(R"({"name":"a","value":true})")), json::object());
}

// Each row's expected flags are merged over a default Features, so any flag a row does not list
// must still hold its default.
TEST(RulesSharedAppliers, FeatureFlags) {
    const struct {
        const char* flags;
        // fod_support forces spaghetti_support on. chamber_keeping_support fills chamber_support
        // only when chamber_support is not sent.
        const char* expected;  // flags of the written record afterwards
        const char* skipped;   // keys of the warning; "" for none
    } kCases[] = {
        {R"({"fod_support":true,"spaghetti_support":false})", R"({"fod_support":true,"spaghetti_support":true})", ""},
        {R"({"chamber_support":false,"chamber_keeping_support":true})", R"({"chamber_support":false})", ""},
        {R"({"chamber_keeping_support":true})", R"({"chamber_support":true})", ""},
        {R"({"extfilbox_multicolor_model_suport":true,"keep_print_head_temp_support":true})",
         R"({"extfilbox_multicolor_model_suport":true,"keep_print_head_temp_support":true})", ""},
        // Numbers 0 and 1 from older firmware read as flags; anything else is skipped.
        {R"({"auto_leveling_support":1,"camera_timelapse_support":0.0,"file_rename_support":1})",
         R"({"auto_leveling_support":true,"camera_timelapse_support":false,"file_rename_support":true})", ""},
        {R"({"auto_leveling_support":"true","gcode_3mf_support":2,"calibration_support":null,
             "chamber_keeping_support":[],"preheating_support":true})",
         R"({"auto_leveling_support":false,"gcode_3mf_support":false,"calibration_support":false,
             "chamber_support":false,"preheating_support":true})",
         "data_center: features: skipped flags that are not boolean dev=D1 "
         "keys=auto_leveling_support,chamber_keeping_support,gcode_3mf_support,calibration_support"},
        {"[1]", "{}", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.flags);
        DeviceShadow s = device();
        brenvik_test::LogCapture log;
        EXPECT_NO_THROW(apply_features(s, json::parse(c.flags)));
        json written;
        to_json(written, s.features);
        json expected;
        to_json(expected, Features{});
        expected.merge_patch(json::parse(c.expected));
        EXPECT_EQ(written, expected);
        EXPECT_EQ(log.lines(), std::string(c.skipped).empty() ? std::vector<std::string>{}
                                                              : std::vector<std::string>{c.skipped});
    }
    // A skipped flag keeps its value, and foreign-object detection implies spaghetti detection.
    DeviceShadow s = device();
    s.features.auto_leveling_support = true;
    s.features.fod_support = true;
    apply_features(s, json::parse(R"({"auto_leveling_support":"no"})"));
    EXPECT_TRUE(s.features.auto_leveling_support);
    EXPECT_TRUE(s.features.spaghetti_support);
}

TEST(RulesSharedAppliers, Fans) {
    const struct {
        const char* name;
        const char* report;
        bool full;
        bool aux_supported;
        bool box_supported;
        bool reported_before;
        // The positions are fan_status, model, aux and box speed, then the aux and box support
        // flags and whether a fan key was ever reported. Every case starts from {1,60,30,20}.
        Fans expected;  // speeds and fan_status; the support flags as given
        std::vector<std::string> lines;
    } kCases[] = {
        {"aux alone is blocked; a full report clears what it lacks", R"({"aux_fan_speed_pct":50})", true, true, true,
         false, {1, -1, -1, -1},
         {"data_center: [fan-gate] aux fan blocked device=D1 model_id=M1 aux_supported=1 aux_fan_speed_pct=50 "
          "keep=30",
          "data_center: [fan-snapshot] device=D1 model_id=M1 has_model=0 has_aux=1 has_box=0 fan.model=-1 "
          "fan.aux=-1 fan.box=-1"}},
        {"aux with a box fan value", R"({"aux_fan_speed_pct":50,"box_fan_level":2})", false, true, true, false,
         {1, 60, 50, 2}, {}},
        {"aux with a box value on a model without aux fan", R"({"aux_fan_speed_pct":50,"box_fan_speed_pct":3})",
         false, false, true, false, {1, 60, 30, 3},
         {"data_center: [fan-gate] aux fan blocked device=D1 model_id=M1 aux_supported=0 aux_fan_speed_pct=50 "
          "keep=30"}},
        {"empty full report, never reported", "{}", true, true, true, false, {1, 60, -1, -1},
         {"data_center: [fan-snapshot] device=D1 model_id=M1 has_model=0 has_aux=0 has_box=0 fan.model=60 "
          "fan.aux=-1 fan.box=-1"}},
        {"empty full report after a fan key", "{}", true, true, false, true, {1, -1, -1, 20},
         {"data_center: [fan-snapshot] device=D1 model_id=M1 has_model=0 has_aux=0 has_box=0 fan.model=-1 "
          "fan.aux=-1 fan.box=20"}},
        {"box fan on a model without one", R"({"box_fan_speed_pct":40})", true, true, false, false,
         {1, -1, -1, 20},
         {"data_center: [fan-gate] box fan blocked device=D1 model_id=M1 box_supported=0 box_fan_speed_pct=40 "
          "box_fan_level=-999 keep=20",
          "data_center: [fan-snapshot] device=D1 model_id=M1 has_model=0 has_aux=0 has_box=1 fan.model=-1 "
          "fan.aux=-1 fan.box=20"}},
        {"model fan and status", R"({"fan_status":0,"fan_speed_pct":"x"})", false, true, true, false,
         {0, -1, 30, 20}, {}},
        {"partial report keeps what it lacks", R"({"fan_speed_pct":100})", false, true, true, true,
         {1, 100, 30, 20}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        DeviceShadow s = device();
        s.fan = {1, 60, 30, 20, c.aux_supported, c.box_supported, c.reported_before};
        s.shadow_sync_flag = sync_bits::kFan;
        brenvik_test::LogCapture log;
        apply_fan(s, json::parse(c.report), c.full);
        EXPECT_EQ(s.fan.fan_status, c.expected.fan_status);
        EXPECT_EQ(s.fan.fan_speed_pct, c.expected.fan_speed_pct);
        EXPECT_EQ(s.fan.aux_fan_speed_pct, c.expected.aux_fan_speed_pct);
        EXPECT_EQ(s.fan.box_fan_speed_pct, c.expected.box_fan_speed_pct);
        // Any report that is not empty marks the fans as reported, and an earlier mark is never
        // cleared.
        EXPECT_EQ(s.fan.fan_reported, c.reported_before || json::parse(c.report) != json::object());
        EXPECT_EQ(log.lines(), c.lines);
        // Every row clears the fan bit, whether values were taken or blocked.
        EXPECT_EQ(s.shadow_sync_flag, 0u);
    }
}

TEST(RulesSharedAppliers, Statistics) {
    DeviceShadow s = device();
    s.info.material_unit = "mm";
    s.shadow_sync_flag = sync_bits::kPrintStatistics;
    // print_count 4294967297 is 2^32+1 and keeps only its low 32 bits, giving 1. A number for
    // last_taskid reads as "", and a unit not named in the report stays "mm".
    apply_statistics(s, json::parse(R"({"material_used_value":3,"print_count":4294967297,"last_taskid":5})"));
    EXPECT_EQ(s.info.material_used_value, 3);
    EXPECT_EQ(s.info.material_unit, "mm");
    EXPECT_EQ(s.info.print_count, 1);
    EXPECT_EQ(s.info.last_taskid, "");
    EXPECT_EQ(s.shadow_sync_flag, 0u);
    // A gram value takes precedence over material_used_value and switches the unit to "g". 1e30
    // minutes saturates to INT64_MAX.
    apply_statistics(s, json::parse(R"({"material_used_gram_value":12.5,"material_used_value":3,
                                        "print_total_minutes":1e30})"));
    EXPECT_EQ(s.info.material_used_value, 12.5);
    EXPECT_EQ(s.info.material_unit, "g");
    EXPECT_EQ(s.info.print_total_minutes, INT64_MAX);
}

// In these rows the print task is reset to a default TaskProject when a real id differs from the
// current one (T2 vs T1), or when neither has an id and the local file differs. An id of "-1" acts
// like no id, and the same id with a different file keeps progress.
TEST(RulesSharedAppliers, NewPrintTasks) {
    const struct {
        const char* task_id;
        const char* local;
        const char* current_id;
        const char* current_local;
        bool reset;
    } kCases[] = {
        {"-1", "a.gcode", "", "a.gcode", false},
        {"", "a.gcode", "", "a.gcode", false},
        {"T2", "", "T1", "", true},
        {"T1", "other", "T1", "", false},
        {"-1", "", "T1", "", false},
        {"", "b.gcode", "", "a.gcode", true},
        {"T1", "", "", "T1", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.task_id) + "|" + c.local);
        DeviceShadow s = device();
        s.print.task_id = c.current_id;
        s.print.localtask = c.current_local;
        s.print.progress = 50;
        s.print.slice_param = {{"k", 1}};
        EXPECT_EQ(begin_print_task_if_new(s, c.task_id, c.local), c.reset);
        if (c.reset) {
            EXPECT_EQ(s.print, TaskProject{});
        } else {
            EXPECT_EQ(s.print.progress, 50);
        }
    }
}

TEST(RulesSharedAppliers, ErrorReasons) {
    // The main code is the leading decimal number before an optional "_" suffix. A non-digit
    // start, empty text or a value past int range gives 0.
    EXPECT_EQ(reason_id_main_code("10501"), 10501);
    EXPECT_EQ(reason_id_main_code("10501_2"), 10501);
    EXPECT_EQ(reason_id_main_code("E10501"), 0);
    EXPECT_EQ(reason_id_main_code(""), 0);
    EXPECT_EQ(reason_id_main_code("2147483647"), 2147483647);
    EXPECT_EQ(reason_id_main_code("2147483648"), 0);

    std::vector<ReasonDef> reasons(3);
    // Lookup matches the reason field, so row 0 with id 10501 never matches code 10501.
    reasons[0].id = 10501;  // the id is not what is matched
    reasons[0].reason = 1;
    reasons[1].reason = 10501;
    reasons[1].desc_en = "Nozzle clog";
    reasons[1].desc_de = "Düse verstopft";
    reasons[1].desc_cn = "喷嘴堵塞";
    reasons[1].help_url = "https://help.invalid/10501";
    reasons[2].reason = 7;
    reasons[2].help_url = "0";

    const struct {
        int code;
        const char* language;
        bool found;
        const char* description;
        const char* url;
    } kCases[] = {
        {10501, "DE-de", true, "Düse verstopft", "https://help.invalid/10501"},
        {10501, "zh_CN", true, "喷嘴堵塞", "https://help.invalid/10501"},
        {10501, "ru", true, "Nozzle clog", "https://help.invalid/10501"},
        {10501, "e", true, "Nozzle clog", "https://help.invalid/10501"},
        {7, "en", false, "", ""},
        {0, "en", false, "", ""},
        {42, "en", false, "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.language);
        std::string description = "stale";
        std::string url = "stale";
        // Language is chosen by prefix: "DE-de" gives German and "zh_CN" gives Chinese, while "ru"
        // and "e" fall back to English. When nothing is found both outputs are cleared from
        // "stale" to "".
        EXPECT_EQ(resolve_reason_info(reasons, c.code, c.language, description, url), c.found);
        EXPECT_EQ(description, c.description);
        EXPECT_EQ(url, c.url);
    }
    // With the English text empty, an English request falls back to the Chinese description.
    reasons[1].desc_en.clear();
    std::string description;
    std::string url;
    EXPECT_TRUE(resolve_reason_info(reasons, 10501, "en", description, url));
    EXPECT_EQ(description, "喷嘴堵塞");
}

}  // namespace
