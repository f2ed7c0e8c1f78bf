/*
 * Checks the v1 module appliers that copy frame data into a DeviceShadow: AI settings,
 * calibration, extruder axis, property options and hardware, hardware profile, spool holder and
 * multi-colour boxes. Each applier returns whether it changed anything, and several clear their
 * bit in shadow_sync_flag when they handle a frame. unsynced() sets those bits so the tests can
 * see which calls clear them. Members of the wrong JSON type, and stray elements inside arrays,
 * are skipped without failing the whole frame.
 */
#include "datacenter/rules/v1_modules.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datacenter/v1_frames.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using brenvik_test::v1_shadow;
using nlohmann::json;

// Starts with four sync bits set; a bit going to zero shows that the matching applier took the
// frame.
DeviceShadow unsynced() {
    DeviceShadow s = v1_shadow();
    s.shadow_sync_flag = sync_bits::kAiSettings | sync_bits::kV1ExtrudeControl | sync_bits::kV1Properties |
                         sync_bits::kHardwareProfile;
    return s;
}

// An empty or non-object ai_settings is no change and leaves the sync bit set. sensitivity_level
// and notice_type each fill two fields from their array's integers in order, skipping anything
// else: [3] gives 3 and 0, [4,5,6] gives 4 and 5, and [7,"x",8] gives 7 and 8.
TEST(RulesV1Modules, AiSettings) {
    DeviceShadow shadow = unsynced();
    EXPECT_FALSE(apply_v1_ai_settings(shadow, json::parse(R"({"ai_settings": {}})")));
    EXPECT_FALSE(apply_v1_ai_settings(shadow, json::parse(R"({"ai_settings": [1]})")));
    EXPECT_FALSE(shadow.features.spaghetti_support);
    EXPECT_NE(shadow.shadow_sync_flag & sync_bits::kAiSettings, 0u);

    EXPECT_TRUE(apply_v1_ai_settings(shadow, json::parse(R"({"ai_settings": {"sensitivity_level": [3]}})")));
    EXPECT_EQ(shadow.aiSettings, (AiSettings{0, 0, 0, 3, 0, 0, 0}));
    // Accepting any ai_settings also turns spaghetti support on.
    EXPECT_TRUE(shadow.features.spaghetti_support);
    EXPECT_EQ(shadow.shadow_sync_flag & sync_bits::kAiSettings, 0u);

    EXPECT_TRUE(apply_v1_ai_settings(shadow, json::parse(R"({"ai_settings": {"status": 1, "type": 2, "count": 3,
        "sensitivity_level": [4, 5, 6], "notice_type": [7, "x", 8]}})")));
    EXPECT_EQ(shadow.aiSettings, (AiSettings{1, 2, 3, 4, 5, 7, 8}));
}

// A frame with none of the known keys, or with a non-array results, is no change. Non-object
// elements of results are skipped. An array with no objects clears the stored results and still
// counts as a change.
TEST(RulesV1Modules, Calibration) {
    DeviceShadow shadow = v1_shadow();
    EXPECT_FALSE(apply_v1_calibration_status(shadow, json::object()));
    EXPECT_FALSE(apply_v1_calibration_status(shadow, json::parse(R"({"results": "none", "other": 1})")));
    EXPECT_TRUE(apply_v1_calibration_status(shadow, json::parse(R"({"status": "running", "current_item": "bed",
        "current_stage": "probe", "remain_time_s": 90,
        "results": [{"item": "bed", "state": "ok", "error_code": 0, "error_msg": ""}, 5,
                    {"item": "xy", "state": "failed", "error_code": 12, "error_msg": "belt"}]})")));
    const DeviceSettings& d = shadow.deviceSettings;
    EXPECT_EQ(d.calibration_status, "running");
    EXPECT_EQ(d.current_item, "bed");
    EXPECT_EQ(d.current_stage, "probe");
    EXPECT_EQ(d.remain_time_s, 90);
    EXPECT_EQ(d.results, (std::vector<CalibrationResult>{{"bed", "ok", 0, ""}, {"xy", "failed", 12, "belt"}}));
    EXPECT_TRUE(apply_v1_calibration_status(shadow, json::parse(R"({"results": [1]})")));
    EXPECT_TRUE(shadow.deviceSettings.results.empty());
}

// An empty frame is no change and keeps the sync bit. A colour given as [r, g, b] is stored with a
// fourth value of 0.
TEST(RulesV1Modules, ExtruderAxis) {
    DeviceShadow shadow = unsynced();
    EXPECT_FALSE(apply_v1_extrude_info(shadow, json::object()));
    EXPECT_NE(shadow.shadow_sync_flag & sync_bits::kV1ExtrudeControl, 0u);
    EXPECT_TRUE(apply_v1_extrude_info(shadow, json::parse(R"({"index": 1, "current_status": 2, "move_type": 3,
        "has_filaments": 1, "laps": "2.5", "filament_color": [[255, 0, 0]]})")));
    EXPECT_EQ(shadow.axis.index, 1);
    EXPECT_EQ(shadow.axis.current_status, 2);
    EXPECT_EQ(shadow.axis.move_type, 3);
    EXPECT_EQ(shadow.axis.has_filaments, 1);
    EXPECT_EQ(shadow.axis.laps, "2.5");
    EXPECT_EQ(shadow.axis.filament_color, (std::vector<FilamentColor>{{255, 0, 0, 0}}));
    EXPECT_EQ(shadow.shadow_sync_flag & sync_bits::kV1ExtrudeControl, 0u);
    // index must be an integer: the string "2" stores -1, yet the frame still counts as a change.
    EXPECT_TRUE(apply_v1_extrude_info(shadow, json::parse(R"({"index": "2"})")));
    EXPECT_EQ(shadow.axis.index, -1);

    // A switch frame sets the index and marks extrude_state switch_success.
    apply_v1_extrude_switch(shadow, json::parse(R"({"index": 2})"));
    EXPECT_EQ(shadow.axis.index, 2);
    EXPECT_EQ(shadow.axis.extrude_state, "switch_success");

    // With an empty state only known keys count. operate_type alone is a change and leaves
    // extrude_state alone, while a non-empty state replaces it along with the figures.
    EXPECT_FALSE(apply_v1_extrude_status(shadow, "", json::parse(R"({"other": 1})")));
    EXPECT_TRUE(apply_v1_extrude_status(shadow, "", json::parse(R"({"operate_type": 4})")));
    EXPECT_EQ(shadow.axis.operate_type, 4);
    EXPECT_EQ(shadow.axis.extrude_state, "switch_success");
    EXPECT_TRUE(apply_v1_extrude_status(shadow, "extruding",
                                        json::parse(R"({"index": 0, "move_type": 1, "laps": "3"})")));
    EXPECT_EQ(shadow.axis.extrude_state, "extruding");
    EXPECT_EQ(shadow.axis.index, 0);
    EXPECT_EQ(shadow.axis.move_type, 1);
    EXPECT_EQ(shadow.axis.laps, "3");
}

// screen_off_time, sleep_time and the six assistant switches.
using Options = std::array<std::int32_t, 8>;
// Packs the eight fields in Options order so a case compares them all at once.
Options options_of(const DeviceSettings& d) {
    return {d.screen_off_time,      d.sleep_time, d.belt_detection, d.step_loss_detection, d.auto_feed,
            d.filament_break_alert, d.clog_alert, d.remaining_detection};
}

// option_settings maps option 0 to screen_off_time and option 1 to sleep_time. An entry without an
// option counts as 0, and a value of -1 is stored as 0. assistant_settings options 0 to 5 set the
// six switches in Options order; option 6 and non-object entries are skipped. Each accepted switch
// turns print_assist_supported on and is listed in supported_assist_options in ascending order (5
// then 2 gives {2, 5}). Non-array sections are ignored.
TEST(RulesV1Modules, PropertyOptions) {
    const struct {
        const char* data;
        bool changed;
        Options settings;  // the switches start at -1, the times at 10
        bool assist;
        std::vector<std::int32_t> options;
    } kCases[] = {
        {R"({"option_settings": [{"option": 1, "value": -1}]})", true, {10, 0, -1, -1, -1, -1, -1, -1}, false, {}},
        {R"({"option_settings": [{"value": 30}, {"option": 0, "value": 60}]})", true,
         {30, 10, -1, -1, -1, -1, -1, -1}, false, {}},
        {R"({"option_settings": [{"option": 0, "value": -1}, {"option": 1, "value": 5}]})", true,
         {0, 5, -1, -1, -1, -1, -1, -1}, false, {}},
        {R"({"assistant_settings": [{"option": 5, "value": 1}, {"option": 2, "value": 0}]})", true,
         {10, 10, -1, -1, 0, -1, -1, 1}, true, {2, 5}},
        {R"({"assistant_settings": [{"option": 0, "value": 1}, {"option": 1, "value": 1}, {"option": 3, "value": 0},
                                    {"option": 4, "value": 1}, {"option": 6, "value": 1}, 7]})",
         true, {10, 10, 1, 1, -1, 0, 1, -1}, true, {0, 1, 3, 4}},
        {R"({"assistant_settings": {"option": 1, "value": 1}, "option_settings": "x"})", false,
         {10, 10, -1, -1, -1, -1, -1, -1}, false, {}},
        {R"({"unknown": 1})", false, {10, 10, -1, -1, -1, -1, -1, -1}, false, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.data);
        DeviceShadow shadow = unsynced();
        // Setting both times to 10 makes a written 0 or 30 distinguishable from an untouched
        // value.
        shadow.deviceSettings.screen_off_time = 10;
        shadow.deviceSettings.sleep_time = 10;
        EXPECT_EQ(apply_v1_properties(shadow, json::parse(c.data)), c.changed);
        EXPECT_EQ(options_of(shadow.deviceSettings), c.settings);
        EXPECT_EQ(shadow.features.print_assist_supported, c.assist);
        EXPECT_EQ(shadow.features.supported_assist_options, c.options);
        // The bit clears on every row, including those that report no change; only the empty
        // object below keeps it.
        EXPECT_EQ(shadow.shadow_sync_flag & sync_bits::kV1Properties, 0u);
    }
    DeviceShadow empty = unsynced();
    EXPECT_FALSE(apply_v1_properties(empty, json::object()));
    EXPECT_NE(empty.shadow_sync_flag & sync_bits::kV1Properties, 0u);
}

// An empty diameter with material 0 is no change and keeps the 0.4 nozzle. Material 2 without a
// diameter replaces the nozzle list with one entry that has an empty diameter. head_channel_count
// is copied into both the profile and features.
TEST(RulesV1Modules, PropertyHardware) {
    DeviceShadow shadow = v1_shadow();
    shadow.hardwareProfile.nozzle = {{"0.4", 1}};
    EXPECT_FALSE(apply_v1_properties(shadow, json::parse(R"({"hardware_settings": {"diameter": "", "material": 0}})")));
    EXPECT_EQ(shadow.hardwareProfile.nozzle, (std::vector<NozzleProfile>{{"0.4", 1}}));

    EXPECT_TRUE(apply_v1_properties(shadow, json::parse(R"({"hardware_settings": {"material": 2},
        "hotbed_settings": {"material": 3}, "head_channel_count": 4, "peripherie": {"udisk": 1}})")));
    EXPECT_EQ(shadow.hardwareProfile.nozzle, (std::vector<NozzleProfile>{{"", 2}}));
    EXPECT_EQ(shadow.hardwareProfile.hotbed.material, 3);
    EXPECT_EQ(shadow.hardwareProfile.head_channel_count, 4);
    EXPECT_EQ(shadow.features.head_channel_count, 4);
    EXPECT_EQ(shadow.peripherie.udisk, 1);
}

// A hotbed material alone on an empty profile is no change, but the sync bit still clears.
// hotbed_material 0 is ignored (5 survives), and any other value is taken once a nozzle exists.
// Nozzle diameters become text with at most six significant digits and no trailing zeros, matching
// %g output.
TEST(RulesV1Modules, HardwareProfile) {
    DeviceShadow shadow = unsynced();
    shadow.hardwareProfile.hotbed.material = 5;

    // Only a hotbed material on an empty profile: nothing to show yet.
    EXPECT_FALSE(apply_v1_hardware_profile(shadow, json::parse(R"({"hotbed_material": 2})")));
    EXPECT_EQ(shadow.shadow_sync_flag & sync_bits::kHardwareProfile, 0u);
    EXPECT_EQ(shadow.hardwareProfile.hotbed.material, 5);

    EXPECT_TRUE(apply_v1_hardware_profile(shadow, json::parse(R"({"nozzle_diameter": 0.6})")));
    EXPECT_EQ(shadow.hardwareProfile.nozzle, (std::vector<NozzleProfile>{{"0.6", 0}}));
    EXPECT_TRUE(apply_v1_hardware_profile(shadow, json::parse(R"({"material": 2, "hotbed_material": 0})")));
    EXPECT_EQ(shadow.hardwareProfile.nozzle, (std::vector<NozzleProfile>{{"0.6", 2}}));
    EXPECT_EQ(shadow.hardwareProfile.hotbed.material, 5);
    // An integer diameter 1 is stored as "1", and the nozzle's material 2 is kept.
    EXPECT_TRUE(apply_v1_hardware_profile(shadow, json::parse(R"({"nozzle_diameter": 1, "hotbed_material": 1})")));
    EXPECT_EQ(shadow.hardwareProfile.nozzle, (std::vector<NozzleProfile>{{"1", 2}}));
    EXPECT_EQ(shadow.hardwareProfile.hotbed.material, 1);

    const struct {
        double d;
        const char* text;
    } kDiameters[] = {{0.4, "0.4"}, {0.25, "0.25"}, {1.0, "1"}, {0.1234567, "0.123457"}};
    for (const auto& c : kDiameters) {
        DeviceShadow s = v1_shadow();
        apply_v1_hardware_profile(s, json{{"nozzle_diameter", c.d}});
        EXPECT_EQ(s.hardwareProfile.nozzle.at(0).diameter, c.text);
    }
}

// An extfilbox colour [r, g, b] gets 255 appended as a fourth value. The bool argument of
// apply_v1_multicolorbox marks a complete list. A frame without multi_color_box returns false even
// though it updates head_tools_model.
TEST(RulesV1Modules, SpoolHolderAndBoxes) {
    DeviceShadow shadow = v1_shadow();
    EXPECT_FALSE(apply_v1_extfilbox(shadow, json::object()));
    EXPECT_TRUE(apply_v1_extfilbox(shadow, json::parse(R"({"color": [10, 20, 30]})")));
    EXPECT_EQ(shadow.extfilbox.color, (std::vector<std::int32_t>{10, 20, 30, 255}));

    shadow.multiColorBox.head_tools_model = 1;
    EXPECT_TRUE(apply_v1_multicolorbox(shadow, json::parse(R"({"multi_color_box": [{"id": 0}, {"id": 1}]})"), true));
    // A refresh without the box list may touch other box fields but is no box report.
    EXPECT_FALSE(apply_v1_multicolorbox(shadow, json::parse(R"({"head_tools_model": 2})"), false));
    EXPECT_EQ(shadow.multiColorBox.head_tools_model, 2);
    // A partial report adds, a complete one drops what it leaves out.
    EXPECT_TRUE(apply_v1_multicolorbox(shadow, json::parse(R"({"multi_color_box": [{"id": 3}]})"), false));
    // Boxes 0 and 1 from the first call, plus box 3.
    EXPECT_EQ(shadow.multiColorBox.multi_color_box.size(), 3u);
    EXPECT_TRUE(apply_v1_multicolorbox(shadow, json::parse(R"({"multi_color_box": [{"id": 3}]})"), true));
    EXPECT_EQ(shadow.multiColorBox.multi_color_box.size(), 1u);
}

}  // namespace
