// The v2 to v1 translations: service-call and property remaps, the data
// reshaping rules, dry_mode and the print-start normalisation.

#include <gtest/gtest.h>

#include "device/v1_translation.hpp"

using namespace BrenvikDaemon;
using nlohmann::json;

namespace {

// Renders an identifier as "type/action", or "none" when the optional is empty. Table rows can
// then compare plain strings, and a failure prints readable text.
std::string show(const std::optional<V1Identifier>& id) { return id ? id->type + "/" + id->action : "none"; }

}  // namespace

// axis, video, fileTransfer, tempature, fan and aiSettings pass an arbitrary identifier "x" or
// "anything" straight through. The exceptions are the three axis extruder calls, which move to
// type extrudeControl. Unlisted identifiers of deviceSettings, print, ota, multiColorBox and
// extfilbox give none, and so do an unknown module, an empty module and "Axis" with a capital
// letter. print/getPrintParams maps to print/getSliceParam, which has no row in the order-id
// table.
TEST(V1ServiceCallRemap, Table) {
    const struct {
        const char* module;
        const char* identifier;
        const char* v1;
    } kRows[] = {
        {"axis", "extrudeControl", "extrudeControl/set"},
        {"axis", "switchChannel", "extrudeControl/switchChannel"},
        {"axis", "getExtrudeInfo", "extrudeControl/getInfo"},
        {"axis", "move", "axis/move"},
        {"axis", "anything", "axis/anything"},
        {"deviceSettings", "factoryReset", "factoryReset/set"},
        {"deviceSettings", "getCalibrationInfo", "calibration/getInfo"},
        {"deviceSettings", "startCalibration", "calibration/start"},
        {"deviceSettings", "reboot", "none"},
        {"print", "stopPrint", "print/stop"},
        {"print", "pausePrint", "print/pause"},
        {"print", "resumePrint", "print/resume"},
        {"print", "updatePrint", "print/update"},
        {"print", "getTaskSettings", "print/getTaskSettings"},
        {"print", "getPrintParams", "print/getSliceParam"},
        {"print", "getSkipObjects", "skip/query_obj"},
        {"print", "skipObjects", "skip/start"},
        {"print", "startPrint", "none"},
        {"ota", "update", "ota/oneClickUpdate"},
        {"ota", "check", "none"},
        {"multiColorBox", "feedFilament", "multiColorBox/feedFilament"},
        {"multiColorBox", "setDry", "multiColorBox/setDry"},
        {"multiColorBox", "setAutoFeed", "multiColorBox/setAutoFeed"},
        {"multiColorBox", "setFilament", "multiColorBox/setInfo"},
        {"multiColorBox", "getInfo", "none"},
        {"extfilbox", "feedFilament", "filament/replace"},
        {"extfilbox", "setInfo", "none"},
        {"light", "blink", "light/blink"},
        {"video", "x", "video/x"},
        {"fileTransfer", "x", "fileTransfer/x"},
        {"file", "listLocal", "file/listLocal"},
        {"tempature", "x", "tempature/x"},
        {"fan", "x", "fan/x"},
        {"aiSettings", "x", "aiSettings/x"},
        {"user", "x", "none"},
        {"", "x", "none"},
        {"Axis", "move", "none"},
    };
    for (const auto& r : kRows) {
        SCOPED_TRACE(std::string(r.module) + "/" + r.identifier);
        // Comparing through show makes "none" stand for an empty optional.
        EXPECT_EQ(show(remap_v1_service_call(r.module, r.identifier)), r.v1);
    }
}

// The rules go past what the inline comments say. A missing "firmwares" or one that is an object
// gives []. An empty slot colour is filled from the first "color_group" entry, cut to three:
// [[1,2,3,4],...] gives [1,2,3]. "slots" that is already an array is wrapped as is. A
// "multi_color_box" that is not an object is left untouched.
TEST(V1ServiceData, Reshaping) {
    const struct {
        V1Identifier id;
        const char* data;
        const char* out;
    } kCases[] = {
        // Over-the-air update: kept keys only, "component_id" as "id", non-objects dropped.
        {{"ota", "oneClickUpdate"},
         R"({"firmwares":[{"component_id":7,"firmware_url":"u","extra":1},5]})",
         R"([{"firmware_url":"u","id":7}])"},
        {{"ota", "oneClickUpdate"}, "{}", "[]"},
        {{"ota", "oneClickUpdate"}, R"({"firmwares":{}})", "[]"},
        // Box slots: the colour cut to three, the box and slot wrapped in arrays.
        {{"multiColorBox", "setInfo"},
         R"({"multi_color_box":{"id":1,"slots":{"color":[255,0,0,255],"idx":2}}})",
         R"({"multi_color_box":[{"id":1,"slots":[{"color":[255,0,0],"idx":2}]}]})"},
        {{"multiColorBox", "setInfo"},
         R"({"multi_color_box":{"slots":{"color":[],"color_group":[[1,2,3,4],[5,6,7]]}}})",
         R"({"multi_color_box":[{"slots":[{"color":[1,2,3],"color_group":[[1,2,3,4],[5,6,7]]}]}]})"},
        {{"multiColorBox", "setInfo"}, R"({"multi_color_box":{"slots":[1]}})",
         R"({"multi_color_box":[{"slots":[1]}]})"},
        {{"multiColorBox", "setInfo"}, R"({"multi_color_box":3})", R"({"multi_color_box":3})"},
        // Task ids: "task_id" moves to "taskid"; none gives "-1".
        {{"print", "pause"}, R"({"task_id":42})", R"({"taskid":42})"},
        {{"print", "pause"}, "{}", R"({"taskid":"-1"})"},
        {{"print", "resume"}, "[1]", R"({"taskid":"-1"})"},
        {{"print", "stop"}, R"({"task_id":"A","taskid":"B"})", R"({"taskid":"A"})"},
        {{"print", "update"}, R"({"settings":{"dry_mode":1},"task_settings":{"dry_mode":2},"taskid":"T"})",
         R"({"settings":{"dry_mode":2},"task_settings":{"dry_mode":1},"taskid":"T"})"},
        // Anything else passes unchanged, whatever its kind.
        {{"light", "control"}, "[1,2]", "[1,2]"},
        {{"axis", "move"}, R"({"x":1})", R"({"x":1})"},
    };
    // With both "task_id" and "taskid" present, "task_id" wins: "A" over "B". Data that is not an
    // object, like [1], is replaced whole by {"taskid":"-1"}. For print/update, dry_mode is
    // swapped inside both "settings" and "task_settings", and an existing "taskid" is kept.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.id.type + "/" + c.id.action + " " + c.data);
        EXPECT_EQ(transform_v1_service_data(c.id, json::parse(c.data)).dump(), c.out);
    }
}

// Only the integer values 1 and 2 swap. The integer 3, the float 1.0, a boolean, a missing key and
// a non-object value are all left exactly as they were.
TEST(V1DryMode, SwapsOneAndTwoOnly) {
    const struct {
        const char* in;
        const char* out;
    } kCases[] = {
        {R"({"dry_mode":1})", R"({"dry_mode":2})"}, {R"({"dry_mode":2})", R"({"dry_mode":1})"},
        {R"({"dry_mode":3})", R"({"dry_mode":3})"}, {R"({"dry_mode":1.0})", R"({"dry_mode":1.0})"},
        {R"({"dry_mode":true})", R"({"dry_mode":true})"}, {R"({"x":1})", R"({"x":1})"},
        {"[1]", "[1]"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        json value = json::parse(c.in);
        // The value is changed in place, so the dump afterwards shows the result.
        normalize_dry_mode_to_v1(value);
        EXPECT_EQ(value.dump(), c.out);
    }
}

// project_type comes from the extension regardless of case: ".3MF" gives 3 and ".gcode" gives 1. A
// project_type already present is kept, as 9 is for "cube.stl". plate_index is always removed.
// taskid "-1" is added only when neither "task_id" nor "taskid" exists. Data that is not an
// object, like [3], is untouched.
TEST(V1PrintStart, Normalisation) {
    const struct {
        const char* in;
        // ai_detect and timelapse expand into {count, mode, status, type} objects, with status 1
        // for true or 1 and status 0 when the flag is missing or is the string "yes". Objects that
        // are already present are kept. A missing drying_settings is created with four zeros. The
        // given {target_temp:60} gains remain_time 0 and status 1 but no duration.
        const char* out;
    } kCases[] = {
        {R"({"filename":"CUBE.GCODE.3MF","plate_index":1})", R"({"filename":"CUBE.GCODE.3MF","project_type":3,"taskid":"-1"})"},
        {R"({"filename":"cube.gcode","task_id":7})", R"({"filename":"cube.gcode","project_type":1,"task_id":7})"},
        {R"({"filename":"cube.stl","project_type":9,"taskid":"T"})", R"({"filename":"cube.stl","project_type":9,"taskid":"T"})"},
        {R"({"task_id":7,"plate_index":1})", R"({"task_id":7})"},
        {R"({"task_settings":{"dry_mode":2,"ai_detect":true,"timelapse":1}})",
         R"({"task_settings":{"ai_settings":{"count":0,"mode":0,"status":1,"type":0},"dry_mode":1,"drying_settings":{"duration":0,"remain_time":0,"status":0,"target_temp":0},"timelapse":{"count":0,"mode":0,"status":1,"type":0}},"taskid":"-1"})"},
        {R"({"task_settings":{"ai_settings":{"status":5},"timelapse":{"status":2},"dry_mode":1,"drying_settings":{"target_temp":60}}})",
         R"({"task_settings":{"ai_settings":{"status":5},"dry_mode":2,"drying_settings":{"remain_time":0,"status":1,"target_temp":60},"timelapse":{"status":2}},"taskid":"-1"})"},
        {R"({"task_settings":{"timelapse":"yes"}})",
         R"({"task_settings":{"ai_settings":{"count":0,"mode":0,"status":0,"type":0},"drying_settings":{"duration":0,"remain_time":0,"status":0,"target_temp":0},"timelapse":{"count":0,"mode":0,"status":0,"type":0}},"taskid":"-1"})"},
        {"[3]", "[3]"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in);
        json value = json::parse(c.in);
        normalize_v1_print_start(value);
        // The function returns nothing; only the mutated value is checked.
        EXPECT_EQ(value.dump(), c.out);
    }
}

// Values of the wrong JSON kind are not coerced. A numeric filename, a string ai_detect, or a
// string dry_mode alongside drying_settings makes the call throw nlohmann::json::type_error.
TEST(V1PrintStart, WrongKindsThrowTheTypeError) {
    for (const char* in : {R"({"filename":5})", R"({"task_settings":{"ai_detect":"on"}})",
                           R"({"task_settings":{"dry_mode":"x","drying_settings":{}}})"}) {
        SCOPED_TRACE(in);
        json value = json::parse(in);
        EXPECT_THROW(normalize_v1_print_start(value), json::type_error);
    }
}

// deviceSettings both writes and reads through "properties". hardwareProfile writes through
// properties/write but reads its own query. info can be set but not read. "status" reads as
// print/query, the same as print. Matching is case-sensitive, so "Fan" gets nothing.
TEST(V1PropertyRemap, BothDirections) {
    const struct {
        const char* module;
        const char* set;
        const char* read;
        // Whether a property read of this module sends null data regardless of the fields asked
        // for.
        bool null_read;
    } kRows[] = {
        {"fan", "fan/setSpeed", "fan/query", false},
        {"tempature", "tempature/set", "tempature/query", false},
        {"aiSettings", "aiSettings/set", "aiSettings/query", false},
        {"deviceSettings", "properties/write", "properties/read", true},
        {"hardwareProfile", "properties/write", "hardwareProfile/query", true},
        {"info", "info/setPrinterName", "none", false},
        {"extfilbox", "extfilbox/setInfo", "extfilbox/getInfo", true},
        {"multiColorBox", "none", "multiColorBox/getInfo", true},
        {"peripherie", "none", "peripherie/query", true},
        {"light", "none", "light/query", true},
        {"wifi", "none", "wifi/getSignalStrength", true},
        {"print", "none", "print/query", true},
        {"status", "none", "print/query", true},
        {"Fan", "none", "none", false},
        {"user", "none", "none", false},
    };
    for (const auto& r : kRows) {
        SCOPED_TRACE(r.module);
        EXPECT_EQ(show(remap_v1_property_set(r.module)), r.set);
        EXPECT_EQ(show(remap_v1_property_read(r.module)), r.read);
        // The flag is false for info, Fan and user, which have no read at all, so false alone does
        // not mean a read exists.
        EXPECT_EQ(v1_property_read_uses_null_data(r.module), r.null_read);
    }
}

// The "fields" list is sent only when it is a non-empty array and the module does not read with
// null data. An empty list, a missing key, a string, or a null-data module such as light all give
// null.
TEST(V1PropertyRead, DataRule) {
    EXPECT_EQ(v1_property_read_data("fan", json::parse(R"({"fields":["speed"]})")), json::parse(R"(["speed"])"));
    EXPECT_TRUE(v1_property_read_data("fan", json::parse(R"({"fields":[]})")).is_null());
    EXPECT_TRUE(v1_property_read_data("fan", json::object()).is_null());
    EXPECT_TRUE(v1_property_read_data("fan", json::parse(R"({"fields":"speed"})")).is_null());
    EXPECT_TRUE(v1_property_read_data("light", json::parse(R"({"fields":["on"]})")).is_null());
}

// deviceSettings produces {option, value} entries sorted by option. screen_off_time is option 0
// and sleep_time is option 1, with 0 written as -1 in both. belt_detection through
// filament_break_alert are options 0 to 5. remaining_detection and step_loss_detection invert 0
// and 1, while auto_feed 2.7 truncates to 2. Unknown keys are dropped, so {"other":1} gives {}.
TEST(V1PropertySetData, Reshaping) {
    const V1Identifier write{"properties", "write"};
    const struct {
        V1Identifier id;
        const char* module;
        const char* in;
        // hardwareProfile keeps only the first nozzle's diameter and the hotbed's material; an
        // empty nozzle list or an empty hotbed adds nothing. tempature sets "type" to 0 for nozzle
        // only, 1 for hotbed only and 2 for both, overriding a given 9.
        const char* out;
    } kCases[] = {
        {write, "deviceSettings", R"({"screen_off_time":0,"belt_detection":true})",
         R"({"assistant_settings":[{"option":0,"value":1}],"option_settings":[{"option":0,"value":-1}]})"},
        {write, "deviceSettings", R"({"sleep_time":300,"clog_alert":0})",
         R"({"assistant_settings":[{"option":4,"value":0}],"option_settings":[{"option":1,"value":300}]})"},
        {write, "deviceSettings",
         R"({"remaining_detection":1,"auto_feed":2.7,"step_loss_detection":0,"filament_break_alert":1,"sleep_time":0,"screen_off_time":5})",
         R"({"assistant_settings":[{"option":1,"value":0},{"option":2,"value":2},{"option":3,"value":1},{"option":5,"value":1}],"option_settings":[{"option":0,"value":5},{"option":1,"value":-1}]})"},
        {write, "deviceSettings", R"({"other":1})", "{}"},
        {write, "hardwareProfile", R"({"nozzle":[{"diameter":0.4}],"hotbed":{}})",
         R"({"hardware_settings":{"diameter":0.4}})"},
        {write, "hardwareProfile", R"({"nozzle":[],"hotbed":{"material":"PEI","x":1}})",
         R"({"hotbed_settings":{"material":"PEI"}})"},
        {write, "other", "[1]", "[1]"},
        {{"tempature", "set"}, "tempature", R"({"target_nozzle_temp":210})", R"({"target_nozzle_temp":210,"type":0})"},
        {{"tempature", "set"}, "tempature", R"({"target_hotbed_temp":60,"type":9})", R"({"target_hotbed_temp":60,"type":1})"},
        {{"tempature", "set"}, "tempature", R"({"target_nozzle_temp":1,"target_hotbed_temp":2})",
         R"({"target_hotbed_temp":2,"target_nozzle_temp":1,"type":2})"},
        {{"tempature", "set"}, "tempature", R"({"x":1})", R"({"x":1})"},
        {{"info", "setPrinterName"}, "info", R"({"printer_name":"Shop"})", R"({"printerName":"Shop"})"},
        {{"info", "setPrinterName"}, "info", R"({"printer_name":5})", "{}"},
        {{"fan", "setSpeed"}, "fan", R"({"box_fan_speed_pct":50})", R"({"box_fan_level":50,"box_fan_speed_pct":50})"},
        {{"fan", "setSpeed"}, "fan", R"({"box_fan_speed_pct":"50"})", R"({"box_fan_speed_pct":"50"})"},
        {{"fan", "setSpeed"}, "fan", "[1,2]", "[1,2]"},
        {{"aiSettings", "set"}, "aiSettings", "{}",
         R"({"ai_settings":{"count":0,"notice_type":[0,0],"sensitivity_level":[0,0],"status":0,"type":0}})"},
        {{"aiSettings", "set"}, "aiSettings",
         R"({"status":true,"type":2,"count":3.9,"fod_sensitivity":1,"spaghetti_sensitivity":2,"fod_notice_type":3,"spaghetti_notice_type":4,"x":1})",
         R"({"ai_settings":{"count":3,"notice_type":[3,4],"sensitivity_level":[1,2],"status":1,"type":2}})"},
        {{"extfilbox", "setInfo"}, "extfilbox", R"({"color":[1,2,3,4,5]})", R"({"color":[1,2,3]})"},
    };
    // fan copies an integer box_fan_speed_pct into box_fan_level but leaves a string alone.
    // aiSettings fills zero defaults, turns true into 1 and truncates count 3.9 to 3. It pairs the
    // fod and spaghetti values into two arrays and drops unknown keys.
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.module) + " " + c.in);
        EXPECT_EQ(transform_v1_property_set_data(c.id, c.module, json::parse(c.in)).dump(), c.out);
    }
}

// The set transform does not coerce kinds either: a string sleep_time, a null status, or an array
// sensitivity each throw json::type_error.
TEST(V1PropertySetData, WrongKindsThrowTheTypeError) {
    EXPECT_THROW(transform_v1_property_set_data({"properties", "write"}, "deviceSettings",
                                                json::parse(R"({"sleep_time":"300"})")),
                 json::type_error);
    EXPECT_THROW(transform_v1_property_set_data({"aiSettings", "set"}, "aiSettings", json::parse(R"({"status":null})")),
                 json::type_error);
    EXPECT_THROW(transform_v1_property_set_data({"aiSettings", "set"}, "aiSettings",
                                                json::parse(R"({"fod_sensitivity":[1]})")),
                 json::type_error);
}
