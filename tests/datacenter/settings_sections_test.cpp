/*
 * Tests the JSON conversions of the settings sections: hardware profile, device settings, AI
 * settings, slice job and axis module. Defaults are pinned as exact dumps, full inputs must
 * survive a read and write unchanged, and the record_cases run helper feeds each section bad and
 * partial inputs. Those cases show how numbers are truncated, where defaults fill in, which type
 * mismatches raise a library error, and that a failed read leaves a preset value in place.
 */
#include "datacenter/settings_sections.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace {

using nlohmann::json;
using namespace BrenvikDaemon::dc;
using namespace record_cases;

TEST(SettingsSections, Defaults) {
    // Object keys come out in alphabetical order in the dump, so the strings pin key names, order
    // and defaults alike: -1 for unset flags and materials, 0, empty strings and empty arrays.
    EXPECT_EQ(json(HardwareProfile{}).dump(), R"({"head_channel_count":0,"hotbed":{"material":-1},"nozzle":[]})");
    EXPECT_EQ(json(DeviceSettings{}).dump(),
              R"({"auto_feed":-1,"belt_detection":-1,"calibration_status":"","clog_alert":-1,"current_item":"",)"
              R"("current_stage":"","filament_break_alert":-1,"print_result_capture":-1,"remain_time_s":0,)"
              R"("remaining_detection":-1,"results":[],"screen_off_time":0,"sleep_time":0,"step_loss_detection":-1})");
    // Only the number of AiSettings members is pinned, not their defaults.
    EXPECT_EQ(json(AiSettings{}).size(), 7u);
    EXPECT_EQ(json(SliceJob{}).dump(),
              R"({"event_type":"","progress":0,"result":"","slice_code":0,"slice_stage":"","task_id":""})");
    EXPECT_EQ(json(AxisModule{}).dump(),
              R"({"current_status":0,"extrude_state":"","filament_color":[],"final_distance":0.0,"has_filaments":0,)"
              R"("index":-1,"laps":"","move_type":0,"operate_type":0})");
}

TEST(SettingsSections, RoundTrip) {
    // Each input gives every member a value, matching the key sets of the default dumps, so a
    // member lost in either direction of conversion breaks the comparison.
    expect_round_trip<AiSettings>(json::parse(
        R"({"count":3,"fod_notice_type":1,"fod_sensitivity":2,"spaghetti_notice_type":0,"spaghetti_sensitivity":1,"status":1,"type":2})"));
    expect_round_trip<DeviceSettings>(json::parse(
        R"({"auto_feed":1,"belt_detection":0,"calibration_status":"running","clog_alert":1,"current_item":"flow",)"
        R"("current_stage":"heat","filament_break_alert":0,"print_result_capture":1,"remain_time_s":120,)"
        R"("remaining_detection":1,"results":[{"error_code":7,"error_msg":"bad","item":"vib","state":"failed"}],)"
        R"("screen_off_time":300,"sleep_time":600,"step_loss_detection":0})"));
    expect_round_trip<HardwareProfile>(json::parse(
        R"({"head_channel_count":2,"hotbed":{"material":3},"nozzle":[{"diameter":"0.4","material":1},{"diameter":"0.6","material":2}]})"));
    expect_round_trip<SliceJob>(json::parse(
        R"({"event_type":"done","progress":100,"result":"ok","slice_code":0,"slice_stage":"finish","task_id":"s1"})"));
    expect_round_trip<AxisModule>(json::parse(
        R"({"current_status":1,"extrude_state":"extruding","filament_color":[[255,0,0,255],[16,32,48,64]],)"
        R"("final_distance":12.5,"has_filaments":1,"index":2,"laps":"3","move_type":1,"operate_type":2})"));
}

TEST(SettingsSections, DeviceSettingsAndHardware) {
    // The run cases below give input text, the expected error text (empty when the read succeeds)
    // and the fields expected afterwards.
    DeviceSettings settings;
    // A preset result entry marked "keep" shows whether a failed read replaced the list.
    settings.results = {{"keep", "", 0, ""}};
    // A non-object input changes nothing and clog_alert stays -1; a non-object list element
    // becomes a default result, and 2.5 truncates to 2; a number where a string belongs raises
    // kStringNumber and leaves the "keep" entry; a boolean is read as a number (sleep_time true
    // gives 1), while calibration_status 1 fails and stays empty.
    run(settings, {
                      {"[]", "", "{}"},
                      {"7", "", R"({"clog_alert":-1})"},
                      {R"({"clog_alert":1})", "",
                       R"({"clog_alert":1,"auto_feed":-1,"belt_detection":-1,"filament_break_alert":-1,)"
                       R"("print_result_capture":-1,"remaining_detection":-1,"step_loss_detection":-1})"},
                      {R"({"results":[3,{"item":"flow","error_code":2.5}]})", "",
                       R"({"results":[{"error_code":0,"error_msg":"","item":"","state":""},{"error_code":2,"error_msg":"","item":"flow","state":""}]})"},
                      {R"({"results":[{"item":1}]})", kStringNumber, R"({"results":[{"item":"keep"}]})"},
                      {R"({"sleep_time":true,"calibration_status":1})", kStringNumber, R"({"sleep_time":1,"calibration_status":""})"},
                  });

    HardwareProfile hardware;
    // Two preset nozzles, which the null case below must leave in place.
    hardware.nozzle = {{"0.4", 1}, {"0.6", 2}};
    // Nozzle entries default material to 0 while the hotbed defaults to -1; null for the list
    // raises kArrayNull and keeps the preset; a non-object element or hotbed becomes its default;
    // 2.9 truncates to 2; a quoted count raises kNumberString and the count stays 0.
    run(hardware, {
                      {R"({"nozzle":[{"diameter":"0.2"}]})", "", R"({"nozzle":[{"diameter":"0.2","material":0}]})"},
                      {R"({"nozzle":[]})", "", R"({"nozzle":[]})"},
                      {R"({"nozzle":null})", kArrayNull, R"({"nozzle":[{"diameter":"0.4"},{"diameter":"0.6"}]})"},
                      {R"({"nozzle":["x"]})", "", R"({"nozzle":[{"diameter":"","material":0}]})"},
                      {R"({"hotbed":{}})", "", R"({"hotbed":{"material":-1}})"},
                      {R"({"hotbed":5})", "", R"({"hotbed":{"material":-1}})"},
                      {R"({"hotbed":{"material":2.9}})", "", R"({"hotbed":{"material":2}})"},
                      {R"({"head_channel_count":"2"})", kNumberString, R"({"head_channel_count":0})"},
                  });
}

TEST(SettingsSections, AxisAndFilamentColours) {
    AxisModule axis;
    // One preset colour of four 9s; each failing colour case below must leave it in place.
    axis.filament_color = {{{9, 9, 9, 9}}};
    // Colours keep only their first four components, so a fifth is dropped and three raise the
    // library out_of_range error from reading index 3; a boolean is rejected for the double
    // final_distance, though integers convert (3 to 3.0); the low-8-bit rule maps 300 to
    // 300-256=44 and -1 to 255.
    run(axis, {
                  {R"({"index":2.9})", "", R"({"index":2})"},
                  {R"({"final_distance":true})", kNumberBoolean, R"({"final_distance":0.0})"},
                  {R"({"final_distance":3})", "", R"({"final_distance":3.0})"},
                  {R"({"filament_color":[[255,0,0,255],[16,32,48,64,99]]})", "",
                   R"({"filament_color":[[255,0,0,255],[16,32,48,64]]})"},
                  {R"({"filament_color":[[1,2,3]]})", "[json.exception.out_of_range.401] array index 3 is out of range",
                   R"({"filament_color":[[9,9,9,9]]})"},
                  {R"({"filament_color":[[1,2,3,4],5]})", kArrayNumber, R"({"filament_color":[[9,9,9,9]]})"},
                  {R"({"filament_color":[[1,2,"3",4]]})", kNumberString, R"({"filament_color":[[9,9,9,9]]})"},
                  {R"({"filament_color":{}})", kArrayObject, R"({"filament_color":[[9,9,9,9]]})"},
                  // Each value read as a 32-bit integer, kept as its low 8 bits.
                  {R"({"filament_color":[[300,-1,true,2.9]]})", "", R"({"filament_color":[[44,255,1,2]]})"},
                  {R"({"filament_color":[]})", "", R"({"filament_color":[]})"},
                  {R"({"laps":3})", kStringNumber, "{}"},
              });
    AxisModule coloured;
    from_json(json::parse(R"({"filament_color":[[1,2,3,4]]})"), coloured);
    // Colour components are written back as unsigned JSON numbers.
    EXPECT_TRUE(json(coloured).at("filament_color").at(0).at(0).is_number_unsigned());
}

}  // namespace
