/*
 * Checks FirmwareVersion and its box, version and component-update records against JSON. filled
 * sets every member away from its default, so comparing against it catches any member lost on the
 * way. The tests fix the default output, round-trip a filled record and run a table of inputs
 * through expect_read_patch. They also show that non-objects change nothing, that lists are
 * replaced whole or kept, and that a failure keeps only the fields read before it.
 */
#include "datacenter/firmware.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "record_cases.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;
using record_cases::expect_read_patch;
using record_cases::read;
using record_cases::kString;
using record_cases::kNumber;
using record_cases::kBoolean;
using record_cases::kArray;


FirmwareVersion filled() {
    FirmwareVersion f;
    f.firmware = "1.0.8";
    f.peripheral_version = "p2";
    f.need_update = true;
    f.update_status = 3;
    f.target_version = "1.1.0";
    f.update_desc = "Fixes";
    f.force_update = true;
    f.total_step = 4;
    f.current_step = 2;
    f.current_progress = 55;
    // Eight values per box, seven per version entry and seven per component update, matching the
    // key counts checked in the round trip.
    f.boxes = {{1, true, 2, 40, "b2", "b1", 90, 120}, {2, false, 0, 0, "", "b1", 0, 0}};
    f.version_info = {{"printer", 0, "U1", "M1", "hw1", "1.0.8", "p2"}, {"box", 1, "U1", "M2", "hw2", "b1", ""}};
    f.ota_state = "upgrading";
    f.component_updates = {{"printer", 0, "downloading", 10, 3, 1, 20}};
    return f;
}

TEST(Firmware, DefaultsWriteEveryKey) {
    EXPECT_EQ(json(FirmwareVersion{}).dump(),
              R"({"boxes":[],"component_updates":[],"current_progress":0,"current_step":0,"firmware":"",)"
              R"("force_update":false,"need_update":false,"ota_state":"","peripheral_version":"",)"
              R"("target_version":"","total_step":0,"update_desc":"","update_status":0,"version_info":[]})");
    // The two component records default their id differently: -1 for an update, 0 for a version
    // entry.
    EXPECT_EQ(OtaComponentUpdate{}.component_id, -1);
    EXPECT_EQ(OtaComponentVersion{}.component_id, 0);
}

TEST(Firmware, RoundTripOfEveryRecord) {
    const FirmwareVersion f = filled();
    FirmwareVersion back;
    // Read into a default record, so equality proves every member came from the JSON.
    from_json(json(f), back);
    EXPECT_EQ(back, f);
    EXPECT_EQ(json(f)["boxes"][0].size(), 8u);
    EXPECT_EQ(json(f)["version_info"][0].size(), 7u);
    EXPECT_EQ(json(f)["component_updates"][0].size(), 7u);
}

TEST(Firmware, ConversionTable) {
    const struct {
        const char* input;
        std::string error;
        const char* patch;  // expected record: defaults with this merged in
    } kCases[] = {
        {"null", "", "{}"},
        {"7", "", "{}"},
        {"{}", "", "{}"},
        {R"({"update_status":2.9})", "", R"({"update_status":2})"},
        {R"({"update_status":true})", "", R"({"update_status":1})"},
        {R"({"update_status":4294967297})", "", R"({"update_status":1})"},
        {R"({"update_status":-1})", "", R"({"update_status":-1})"},
        {R"({"update_status":"2"})", kNumber + "string", "{}"},
        {R"({"need_update":1})", kBoolean + "number", "{}"},
        {R"({"firmware":null})", kString + "null", "{}"},
        {R"({"boxes":{}})", kArray + "object", "{}"},
        {R"({"component_updates":[{}]})", "",
         R"({"component_updates":[{"component_type":"","component_id":-1,"state":"","progress":0,)"
         R"("total_step":0,"current_step":0,"current_progress":0}]})"},
        {R"({"version_info":[{}]})", "",
         R"({"version_info":[{"component_type":"","component_id":0,"device_unionid":"","model_id":"",)"
         R"("machine_version":"","firmware_version":"","peripheral_version":""}]})"},
        {R"({"boxes":[7]})", "",
         R"({"boxes":[{"box_id":0,"need_update":false,"update_status":0,"progress":0,"target_version":"",)"
         R"("firmware_version":"","remain_time":0,"estimate_remain_sec":0}]})"},
    };
    // update_status drops fractions (2.9 to 2) and takes true as 1. 4294967297 wraps to 1 and -1
    // stays -1, so the member is signed. The error texts are a kind prefix plus the kind received.
    // An empty object or a bare 7 in a list becomes a default element.
    for (const auto& c : kCases) expect_read_patch<FirmwareVersion>(c.input, c.error, c.patch);
}

TEST(Firmware, NonObjectsAndEmptyObjectsChangeNothing) {
    FirmwareVersion f = filled();
    // Each of these leaves the filled record exactly as it was.
    for (const char* input : {"null", "7", "[]", "{}"}) {
        SCOPED_TRACE(input);
        EXPECT_EQ(read(input, f), "");
        EXPECT_EQ(f, filled());
    }
}

TEST(Firmware, VectorsAreReplacedWholeOrKept) {
    FirmwareVersion f = filled();
    EXPECT_EQ(read(R"({"firmware":"2.0"})", f), "");
    EXPECT_EQ(f.boxes, filled().boxes);  // no "boxes": kept
    // An empty array is not absent: it clears the list.
    EXPECT_EQ(read(R"({"boxes":[]})", f), "");
    EXPECT_TRUE(f.boxes.empty());

    // A failing element leaves the whole list as it was.
    f = filled();
    // The second element fails on a number for model_id, and the first element's change is not
    // applied either, so a list is taken only when every element reads.
    EXPECT_EQ(read(R"({"version_info":[{"model_id":"new"},{"model_id":5}]})", f), kString + "number");
    EXPECT_EQ(f.version_info, filled().version_info);

    // New elements start at their defaults, not from the old ones.
    f = filled();
    // The single new element keeps defaults for what it does not give (component_id -1, progress
    // 0) instead of inheriting from the old first element.
    EXPECT_EQ(read(R"({"component_updates":[{"state":"done"}]})", f), "");
    ASSERT_EQ(f.component_updates.size(), 1u);
    EXPECT_EQ(f.component_updates[0].component_id, -1);
    EXPECT_EQ(f.component_updates[0].progress, 0);
}

TEST(Firmware, FailureKeepsEarlierFieldsOnly) {
    FirmwareVersion f = filled();
    // target_version fails on a number; firmware, need_update and update_status come before it in
    // the reader's order and are applied, while update_desc and ota_state, after it, are not.
    EXPECT_EQ(read(R"({"firmware":"9","need_update":false,"update_status":7,"target_version":3,"update_desc":"x",)"
                   R"("ota_state":"idle"})",
                   f),
              kString + "number");
    FirmwareVersion expected = filled();
    expected.firmware = std::string(1, '9');  // not "9": g++ 12 -O2 warns falsely on that assignment (-Wrestrict)
    expected.need_update = false;
    expected.update_status = 7;
    EXPECT_EQ(f, expected);
}

}  // namespace
