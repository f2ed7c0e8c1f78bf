// The cloud order-id table, the send-order body and the two v1 envelopes.

#include <gtest/gtest.h>

#include "device/v1_envelopes.hpp"

using namespace BrenvikDaemon;
using nlohmann::json;

// Each expected pair has its own row because the ids are not consecutive within a type: print runs
// 1 to 6 and then jumps to 1234 for getTaskSettings.
TEST(V1OrderIds, EveryPairOfTheTable) {
    const struct {
        const char* type;
        const char* action;
        std::int32_t order;
    } kPairs[] = {
        {"print", "start", 1},           {"print", "pause", 2},
        {"print", "resume", 3},          {"print", "stop", 4},
        {"print", "query", 5},           {"print", "update", 6},
        {"print", "getTaskSettings", 1234}, {"file", "listUdisk", 101},
        {"file", "deleteUdisk", 102},    {"file", "listLocal", 103},
        {"file", "deleteLocal", 104},    {"file", "fileDetails", 1239},
        {"file", "deleteBatch", 1240},   {"file", "listVideo", 1248},
        {"file", "deleteVideo", 1249},   {"file", "renameFile", 1263},
        {"axis", "move", 201},           {"axis", "moveToCoordinates", 202},
        {"axis", "turnOff", 1213},       {"axis", "query", 1214},
        {"video", "startCapture", 1001}, {"wifi", "getSignalStrength", 1101},
        {"multiColorBox", "getInfo", 1206}, {"multiColorBox", "setDry", 1207},
        {"multiColorBox", "feedFilament", 1208}, {"multiColorBox", "refresh", 1210},
        {"multiColorBox", "setInfo", 1211}, {"multiColorBox", "setAutoFeed", 1212},
        {"filament", "replace", 1215},   {"tempature", "set", 1216},
        {"tempature", "query", 1222},    {"fan", "setSpeed", 1221},
        {"fan", "query", 1241},          {"extfilbox", "setInfo", 1229},
        {"extfilbox", "getInfo", 1230},  {"peripherie", "query", 1231},
        {"light", "query", 1232},        {"light", "control", 1233},
        {"hardwareProfile", "query", 1235}, {"skip", "query_obj", 1236},
        {"skip", "start", 1238},         {"aiSettings", "query", 1242},
        {"aiSettings", "set", 1243},     {"fileTransfer", "startTransfer", 1246},
        {"fileTransfer", "stopTransfer", 1251}, {"properties", "read", 1252},
        {"properties", "write", 1253},   {"factoryReset", "set", 1257},
        {"ota", "oneClickUpdate", 1258}, {"calibration", "start", 1259},
        {"calibration", "getInfo", 1260}, {"extrudeControl", "set", 1261},
        {"extrudeControl", "getInfo", 1262}, {"extrudeControl", "switchChannel", 1264},
    };
    // Adding or removing a row without changing this count fails here, before any lookup runs.
    ASSERT_EQ(std::size(kPairs), 54u);
    for (const auto& p : kPairs) {
        // One loop covers all 54 rows, so the trace names the type/action pair that failed.
        SCOPED_TRACE(std::string(p.type) + "/" + p.action);
        EXPECT_EQ(resolve_v1_order_id(p.type, p.action), p.order);
    }
}

// Lookups match exactly and are case-sensitive. None of these resolves: "Print" and "Stop", the
// spelling "temperature" instead of the table's "tempature", "skip/query" where only
// "skip/query_obj" exists, the v2 name "getSkipObjects", or the empty pair.
TEST(V1OrderIds, NearMissesHaveNone) {
    const std::pair<const char*, const char*> kMisses[] = {
        {"Print", "stop"},   {"print", "Stop"},           {"temperature", "set"}, {"info", "setPrinterName"},
        {"skip", "query"},   {"light", "toggle"},         {"", ""},               {"print", "getSkipObjects"}};
    for (const auto& [type, action] : kMisses) {
        SCOPED_TRACE(std::string(type) + "/" + action);
        // EXPECT_FALSE relies on the result converting to false when no id exists.
        EXPECT_FALSE(resolve_v1_order_id(type, action));
    }
}

// The body always gets order_id and printer_id. "taskid" wins over "task_id" as project_id:
// {"task_id":1,"taskid":2} gives 2. "ams_settings" becomes "ams_info". "shengwang_rtc_support"
// moves to the top level. An object that has nothing left leaves "data" out, which is why {} and
// null have no "data" key. Data that is not an object is kept whole under "data", even an empty
// array.
TEST(V1SendOrderBody, LiftsAndKeepsTheRest) {
    const struct {
        const char* data;
        const char* body;
    } kCases[] = {
        {"{}", R"({"order_id":4,"printer_id":9000000000})"},
        {"null", R"({"order_id":4,"printer_id":9000000000})"},
        {R"({"task_id":1,"taskid":2,"filename":3})",
         R"({"data":{"filename":3},"order_id":4,"printer_id":9000000000,"project_id":2})"},
        {R"({"task_id":1})", R"({"order_id":4,"printer_id":9000000000,"project_id":1})"},
        {R"({"ams_settings":[1,2]})", R"({"ams_info":[1,2],"order_id":4,"printer_id":9000000000})"},
        {R"({"shengwang_rtc_support":true,"x":{"y":1}})",
         R"({"data":{"x":{"y":1}},"order_id":4,"printer_id":9000000000,"shengwang_rtc_support":true})"},
        {"[]", R"({"data":[],"order_id":4,"printer_id":9000000000})"},
        {"5", R"({"data":5,"order_id":4,"printer_id":9000000000})"},
        {R"("t")", R"({"data":"t","order_id":4,"printer_id":9000000000})"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.data);
        // 9000000000 is larger than 2^32, so this checks that the printer id comes out
        // untruncated.
        EXPECT_EQ(make_cloud_v1_send_order_body(4, 9000000000, json::parse(c.data)).dump(), c.body);
    }
}

// make_v1_envelope replaces data that is not an object with {}, while the raw variant keeps it as
// it is. In both, the keys dump in alphabetical order because nlohmann::json sorts object keys by
// default.
TEST(V1Envelope, DataKinds) {
    const struct {
        const char* data;
        const char* wrapped;
        const char* raw;
    } kCases[] = {
        {"null", "{}", "null"},
        {"[]", "{}", "[]"},
        {"5", "{}", "5"},
        {R"({"a":1})", R"({"a":1})", R"({"a":1})"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.data);
        const json data = json::parse(c.data);
        // The expected text is built around the "data" slot, so both builders share one template
        // per row.
        EXPECT_EQ(make_v1_envelope("print", "stop", data, "m-1", 17).dump(),
                  std::string(R"({"action":"stop","data":)") + c.wrapped + R"(,"msgid":"m-1","timestamp":17,"type":"print"})");
        EXPECT_EQ(make_v1_envelope_raw_data("print", "stop", data, "m-1", 17).dump(),
                  std::string(R"({"action":"stop","data":)") + c.raw + R"(,"msgid":"m-1","timestamp":17,"type":"print"})");
    }
    // Empty strings, a zero timestamp and null data still produce all five keys; no field is
    // dropped for being empty.
    EXPECT_EQ(make_v1_envelope_raw_data("", "", nullptr, "", 0).dump(),
              R"({"action":"","data":null,"msgid":"","timestamp":0,"type":""})");
}
