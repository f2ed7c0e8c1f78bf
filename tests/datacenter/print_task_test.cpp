/*
 * Tests TaskProject's JSON form and the lenient reader for print history rows. kFilledTask gives
 * every one of the forty keys a non-default value. The record_cases helpers run tables from a
 * partly filled start record, comparing the error text and a subset of the written keys. The
 * history tests feed read_print_task_records rows whose fields appear under several spellings and
 * hold strings, booleans or out-of-range numbers, and check which value each field settles on.
 */
#include "datacenter/print_task.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace {

using nlohmann::json;
using namespace BrenvikDaemon::dc;
using namespace record_cases;

// expect_round_trip compares the written JSON to this text exactly, so it must match the writer's
// output. That includes alphabetical key order and reals such as 20.4 and -0.02 coming back
// unchanged. "task_settings" and "ams_settings" hold arbitrary objects, and "slice_param" is null.
const char* const kFilledTask = R"({
  "ai_tip": {"err_code": 3, "task_id": "t-1"},
  "ams_settings": {"ams": [1, 2]},
  "compensation_layers": 4,
  "curr_layer": 120,
  "detailed_status_fallback": "Heating bed",
  "detailed_status_key": "hotbed_hold_temp",
  "detailed_status_params": {"channel_no": 2, "dry_duration": 3, "dry_mode": 4, "dry_remain_time": 5,
                             "dry_temp": 6, "target_temp": 60, "unit_no": 1},
  "download_progress": 100,
  "dual_platform_mode_enable": true,
  "estimate_seconds": 3600,
  "estimate_supplies_usage_g": 12.5,
  "file_key": "fk",
  "filename": "part.gcode",
  "localtask": "42",
  "material_unit": "g",
  "model_height": 20.4,
  "name": "Part",
  "pause": 1,
  "print_speed_mode": 2,
  "print_speed_mode_desc": "sport",
  "print_speed_pct": 124,
  "print_status": 3,
  "print_time": 1800,
  "progress": 57,
  "reason_desc": "clog",
  "reason_help_url": "https://help/x",
  "reason_id": "r9",
  "remain_time": 1700,
  "skip": {"objects_skip_parts": [{"id": 3, "name": "cube"}], "skippable_objects": [3, 5]},
  "slice_param": null,
  "supplies_usage": 3.25,
  "task_id": "t-1",
  "task_settings": {"timelapse": true},
  "tensile_value": 0.5,
  "thumbnail": "data:image/png;base64,AAAA",
  "total_layers": 300,
  "work_action_type": 1,
  "work_status": 2,
  "z_comp": -0.02,
  "z_thick": 0.2
})";

// "objects_skip_parts" defaults to null but "skippable_objects" to an empty array, and
// "model_height" is written as a real even at zero ("0.0").
TEST(PrintTask, DefaultWritesAllFortyKeys) {
    const json j = TaskProject{};
    EXPECT_EQ(j.size(), 40u);
    EXPECT_EQ(j.at("skip").dump(), R"({"objects_skip_parts":null,"skippable_objects":[]})");
    EXPECT_EQ(j.at("ai_tip").dump(), R"({"err_code":0,"task_id":""})");
    EXPECT_EQ(j.at("detailed_status_params").dump(),
              R"({"channel_no":0,"dry_duration":0,"dry_mode":0,"dry_remain_time":0,"dry_temp":0,"target_temp":0,"unit_no":0})");
    EXPECT_EQ(j.at("model_height").dump(), "0.0");
    EXPECT_EQ(j.at("dual_platform_mode_enable"), false);
    EXPECT_TRUE(j.at("slice_param").is_null());

    // Reading the default form over a filled record restores the default record.
    TaskProject filled;
    // Reading the default JSON over a filled record must restore it exactly. The reader therefore
    // takes every key, and a null in "slice_param" or "objects_skip_parts" replaces the filled
    // value rather than being skipped.
    from_json(json::parse(kFilledTask), filled);
    from_json(j, filled);
    EXPECT_TRUE(filled == TaskProject{});
}

TEST(PrintTask, RoundTrip) {
    // The record is read from the text, written, and read again. The written form must equal the
    // text and the second record must equal the first.
    expect_round_trip<TaskProject>(json::parse(kFilledTask));
}

// The start record carries values in "filename", "skip", "ai_tip" and "slice_param", so each case
// shows whether they survive. A non-object input changes nothing, 57.9 truncates to 57, and -1e300
// clamps to the int32 minimum. The integer 12 is stored as the real 12.0. "task_settings" and
// "ams_settings" take any JSON value as given. A non-object "skip" or "ai_tip" is ignored, but a
// null "skippable_objects" throws and keeps [9].
TEST(PrintTask, Conversions) {
    TaskProject start;
    start.filename = "keep.gcode";
    start.skip.skippable_objects = {9};
    start.ai_tip.task_id = "tip";
    start.slice_param = json{{"a", 1}};
    run(start, {
                   {R"("print")", "", "{}"},
                   {"17", "", "{}"},
                   {"[1]", "", "{}"},
                   {"null", "", "{}"},
                   {R"({"progress":57.9,"pause":true})", "", R"({"progress":57,"pause":1})"},
                   {R"({"progress":-1e300})", "", R"({"progress":-2147483648})"},
                   {R"({"model_height":12})", "", R"({"model_height":12.0})"},
                   {R"({"model_height":true})", kNumberBoolean, "{}"},
                   {R"({"task_id":17})", kStringNumber, R"({"task_id":""})"},
                   {R"({"dual_platform_mode_enable":1})", kBooleanNumber, "{}"},
                   {R"({"slice_param":null})", "", R"({"slice_param":null})"},
                   {R"({"task_settings":[1,"x"],"ams_settings":7})", "", R"({"task_settings":[1,"x"],"ams_settings":7})"},
                   {R"({"skip":{"skippable_objects":[3,5.7,true]}})", "", R"({"skip":{"objects_skip_parts":null,"skippable_objects":[3,5,1]}})"},
                   {R"({"skip":{"skippable_objects":null}})", kArrayNull, R"({"skip":{"objects_skip_parts":null,"skippable_objects":[9]}})"},
                   {R"({"skip":"x","ai_tip":[]})", "", R"({"skip":{"skippable_objects":[9]},"ai_tip":{"err_code":0,"task_id":"tip"}})"},
                   {R"({"detailed_status_params":{"target_temp":"60"}})", kNumberString, "{}"},
                   {R"({"task_id":"new"})", "",
                    R"({"task_id":"new","filename":"keep.gcode","slice_param":{"a":1},"ai_tip":{"err_code":0,"task_id":"tip"}})"},
                   // Read in table order: the fields before the refused one are in, the later ones are not.
                   {R"({"task_id":"n","name":"x","pause":"1","thumbnail":"t"})", kNumberString,
                    R"({"task_id":"n","name":"x","pause":0,"thumbnail":""})"},
               });
}

// Rows that are not objects are skipped, so three rows give two records. An empty string is not
// usable ("id" gives way to "taskId"), and neither is text without a leading number. Leading
// spaces, a sign and trailing text are allowed: " -3 frames" gives -3 and "  +12.5mm" gives 12.5.
// A number or boolean that lands in a text field is written out as text, with 1.5 becoming
// "1.500000". Values out of range clamp to the largest finite double or float, or to zero.
TEST(PrintTask, HistoryRowsTakeTheFirstUsableKey) {
    const json rows = json::parse(R"([
      {"id": "", "taskId": "T1", "layerCount": "120", "estimate": "abc", "estimate_seconds": 90.9,
       "name": 12, "img": true, "create_time": 1.5, "status": " -3 frames",
       "dim_length": "  +12.5mm", "width": null, "model_width": "7e400", "height": "1e-400",
       "paint_infos": "no", "paintInfos": [
         {"paint_color": [], "color": [255, 0, 0], "paintIndex": "2", "filamentUsed": 1e300, "type": "PLA"},
         7,
         {"paint_color": [1, "x", 2.9], "index": 4, "filament_used": "3.5g", "materialType": "PETG"}]},
      "not a row",
      {"task_id": 5, "reason_help_url": {}, "help_url": "h", "printTime": false, "print_time": "x", "printStatus": "inf"}
    ])");
    // In the second paint entry, "x" is dropped from [1, "x", 2.9] and 2.9 truncates, giving [1,
    // 2]. The bare 7 among the entries is skipped.
    const auto records = read_print_task_records(rows);
    ASSERT_EQ(records.size(), 2u);

    const PrintTaskRecord& a = records[0];
    EXPECT_EQ(a.task_id, "T1");
    EXPECT_EQ(a.layer_count, 120);
    EXPECT_EQ(a.estimate_seconds, 90);
    EXPECT_EQ(a.file_name, "12");
    EXPECT_EQ(a.thumbnail, "true");
    EXPECT_EQ(a.start_time, "1.500000");
    EXPECT_EQ(a.print_status, -3);
    EXPECT_EQ(a.model_length, 12.5);
    EXPECT_EQ(a.model_width, std::numeric_limits<double>::max());
    EXPECT_EQ(a.model_height, 0.0);
    EXPECT_EQ(a.start_time_ms, 0);
    ASSERT_EQ(a.paint_infos.size(), 2u);
    EXPECT_EQ(a.paint_infos[0].color, (std::vector<std::int32_t>{255, 0, 0}));
    EXPECT_EQ(a.paint_infos[0].index, 2);
    EXPECT_EQ(a.paint_infos[0].filament_used, std::numeric_limits<float>::max());
    EXPECT_EQ(a.paint_infos[0].type, "PLA");
    EXPECT_EQ(a.paint_infos[1].color, (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(a.paint_infos[1].index, 4);
    EXPECT_EQ(a.paint_infos[1].filament_used, 3.5f);
    EXPECT_EQ(a.paint_infos[1].type, "PETG");

    const PrintTaskRecord& b = records[1];
    EXPECT_EQ(b.task_id, "5");
    // The object under "reason_help_url" is not usable, so the next spelling, "help_url", supplies
    // the value.
    EXPECT_EQ(b.reason_help_url, "h");
    EXPECT_EQ(b.print_time, 0);    // a boolean and a text without a number are passed over
    EXPECT_EQ(b.print_status, 0);  // "inf" is no number here
    EXPECT_TRUE(b.paint_infos.empty());

    // A single row that is not an object reads as a default record, and a list that is not an
    // array gives no records.
    EXPECT_TRUE(read_print_task_record(json::array()) == PrintTaskRecord{});
    EXPECT_TRUE(read_print_task_records(json::object()).empty());
}

// A text beyond double's range reads as its nearest sound value: tiny ones as
// zero, huge ones as the largest finite double, with or without an exponent.
TEST(PrintTask, HistoryTextsBeyondDoubleRange) {
    // With 400 zeros, "0.000…1" is 10^-401 and reads as 0, while "1000…0 mm" is 10^400 and reads
    // as the largest double despite its unit. "0.001e400" is 10^397 and also saturates.
    const std::string zeros(400, '0');
    const json row = {{"length", "0." + zeros + "1"},
                      {"width", "1" + zeros + " mm"},
                      {"height", "-1e-400"},
                      {"total_filament_used", "0.001e400"}};
    const PrintTaskRecord r = read_print_task_record(row);
    EXPECT_EQ(r.model_length, 0.0);
    EXPECT_EQ(r.model_width, std::numeric_limits<double>::max());
    EXPECT_EQ(r.model_height, 0.0);
    EXPECT_EQ(r.total_filament_used, std::numeric_limits<double>::max());
}

}  // namespace
