/*
 * Tests the in-place rewriters that bring slice parameters, task settings and v1 file replies into
 * the v2 shape, plus the v1 file-list paginator. The run helper parses each input, applies a
 * normalizer to it and requires that nothing is thrown. It then compares the serialized result
 * with the parsed expectation. Inputs that are not objects, or members of a kind a rule does not
 * handle, pass through untouched. The log capture checks the warnings raised when a value is
 * ignored.
 */
#include "datacenter/rules/normalizers.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

// One case: the JSON text given to a normalizer and the JSON text it must leave behind.
struct Rewrite {
    const char* input;
    const char* output;
};

// The normalizer takes the json by reference and rewrites it in place, so the same value is the
// one inspected afterwards.
template <typename F>
void run(F normalize, std::initializer_list<Rewrite> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        json value = json::parse(c.input);
        EXPECT_NO_THROW(normalize(value));
        // Both sides are dumped from nlohmann::json objects with sorted keys, so member order in
        // the texts does not matter.
        EXPECT_EQ(value.dump(), json::parse(c.output).dump());
    }
}

TEST(RulesNormalizers, SliceParameters) {
    run(normalize_slice_param_to_v2,
        {
            {R"({"temperature":210,"nozzle_temperature":200})", R"({"nozzle_temperature":210})"},
            {R"({"bed_temperature":60,"perimeters":3,"perimeter_speed":200,"perimeter_extrusion_width":0.42,
                 "est_filament":12.5,"support_material_auto":true,"layer_height":0.2})",
             R"({"hotbed_temperature":60,"wall_loops":3,"print_speed":200,"line_width":0.42,"supplies_usage":12.5,
                 "support_enable":true,"layer_height":0.2})"},
            {R"({"remain_time":1.5})", R"({"estimate":90})"},
            {R"({"remain_time":2})", R"({"estimate":120})"},
            {R"({"remain_time":-1.99})", R"({"estimate":-119})"},
            {R"({"remain_time":1e300})", R"({"estimate":9223372036854775807})"},
            {R"({"remain_time":"2"})", R"({"remain_time":"2"})"},
            {R"({"estimate":5,"remain_time":null})", R"({"estimate":5,"remain_time":null})"},
            {"[1,2]", "[1,2]"},
            {R"("text")", R"("text")"},
        });
    // The 64-bit product is exact where it fits.
    json p = {{"remain_time", 153722867280912930}};
    normalize_slice_param_to_v2(p);
    // 153722867280912930 × 60 = 9223372036854775800, just under INT64_MAX, and a double could not
    // hold it exactly, so this shows the product is taken in 64-bit integers.
    EXPECT_EQ(p["estimate"], 9223372036854775800);
}

// ai_settings.status becomes ai_detect as 0 or 1: 5 and true give 1, while 0.5 and a missing
// status give 0. A timelapse object is replaced by its status, with false or missing giving 0.
// dry_mode values 1 and 2 swap (2.0 counts as 2), and 3 or a string stays. A timelapse that is
// already a number or string, or an ai_settings that is an array, is kept.
TEST(RulesNormalizers, TaskSettings) {
    run(normalize_task_settings_to_v2,
        {
            {R"({"ai_settings":{"status":5},"timelapse":{"status":3},"dry_mode":1})",
             R"({"ai_detect":1,"timelapse":3,"dry_mode":2})"},
            {R"({"ai_settings":{}})", R"({"ai_detect":0})"},
            {R"({"ai_settings":{"status":true},"timelapse":{"status":false},"dry_mode":2.0})",
             R"({"ai_detect":1,"timelapse":0,"dry_mode":1})"},
            {R"({"ai_settings":{"status":0.5},"timelapse":{}})", R"({"ai_detect":0,"timelapse":0})"},
            {R"({"dry_mode":3})", R"({"dry_mode":3})"},
            {R"({"dry_mode":"1"})", R"({"dry_mode":"1"})"},
            {R"({"timelapse":1})", R"({"timelapse":1})"},
            {R"({"ai_settings":[1],"timelapse":"on"})", R"({"ai_settings":[1],"timelapse":"on"})"},
            {"null", "null"},
        });
}

// A status of another kind reads as absent, with a warning, and the other
// settings are still rewritten.
TEST(RulesNormalizers, TaskSettingsWithAStatusOfAnotherKind) {
    // Collects the log lines written while it is in scope.
    brenvik_test::LogCapture log;
    json s = json::parse(R"({"ai_settings":{"status":"on"},"timelapse":{"status":[1]},"dry_mode":1})");
    EXPECT_NO_THROW(normalize_task_settings_to_v2(s));
    EXPECT_EQ(s, json::parse(R"({"ai_detect":0,"timelapse":0,"dry_mode":2})"));
    // Exactly one warning is expected for each status that was ignored.
    EXPECT_EQ(log.count_containing("data_center: task_settings: ignored ai_settings.status"), 1u);
    EXPECT_EQ(log.count_containing("data_center: task_settings: ignored timelapse.status"), 1u);
}

TEST(RulesNormalizers, FileDetails) {
    run(normalize_v1_file_details,
        {
            {R"({"data":{"file_details":{"nozzle_diameter":0.4,"nozzle_type":2,"bed_type":1}}})",
             R"({"data":{"file_details":{"nozzle_diameter":0.4,"nozzle_type":"0.4mm 硬化钢","bed_type":"PEI 纹理板"}}})"},
            {R"({"data":{"file_details":{"nozzle_type":1,"bed_type":2}}})",
             R"({"data":{"file_details":{"nozzle_type":"黄铜","bed_type":"光面打印板"}}})"},
            {R"({"data":{"file_details":{"nozzle_diameter":0,"nozzle_type":2.9,"bed_type":3}}})",
             R"({"data":{"file_details":{"nozzle_diameter":0,"nozzle_type":"硬化钢","bed_type":"低温打印板"}}})"},
            {R"({"data":{"file_details":{"nozzle_diameter":1e300,"nozzle_type":1}}})",
             R"({"data":{"file_details":{"nozzle_diameter":1e300,"nozzle_type":"1e+300mm 黄铜"}}})"},
            {R"({"data":{"file_details":{"nozzle_diameter":"0.4","nozzle_type":3,"bed_type":"PEI"}}})",
             R"({"data":{"file_details":{"nozzle_diameter":"0.4","nozzle_type":3,"bed_type":"PEI"}}})"},
            {R"({"data":{"file_details":[1]}})", R"({"data":{"file_details":[1]}})"},
            {R"({"data":[]})", R"({"data":[]})"},
            {"[]", "[]"},
        });
}

// Any list_mode that is present (1 or "x") is set to 0, and an absent one is not added. Object
// records get missing fileKey and display_name filled with "", while other records such as 7 are
// kept. Records held in an object are not touched.
TEST(RulesNormalizers, FileLists) {
    run(normalize_v1_file_list,
        {
            {R"({"data":{"list_mode":1,"records":[{"filename":"F"},7,{"fileKey":"k","display_name":"d"}]}})",
             R"({"data":{"list_mode":0,"records":[{"filename":"F","fileKey":"","display_name":""},7,
                 {"fileKey":"k","display_name":"d"}]}})"},
            {R"({"data":{"list_mode":"x","records":{}}})", R"({"data":{"list_mode":0,"records":{}}})"},
            {R"({"data":{"records":[]}})", R"({"data":{"records":[]}})"},
            {R"({"data":"x"})", R"({"data":"x"})"},
        });
}

TEST(RulesNormalizers, FileListPages) {
    // Builds a v1 file frame with n numbered records and a stale string total that pagination must
    // overwrite.
    const auto records = [](int n) {
        json list = json::array();
        for (int i = 1; i <= n; ++i) list.push_back(i);
        return json{{"type", "file"}, {"data", {{"records", list}, {"total", "old"}}}};
    };
    const struct {
        int count;
        int page;
        int size;
        // Size 0 or negative leaves the whole frame unchanged.
        const char* data;  // nullptr: unchanged
    } kCases[] = {
        {25, 3, 10, R"({"records":[21,22,23,24,25],"total":25,"current":3,"pages":3,"size":10})"},
        {25, 1, 10, R"({"records":[1,2,3,4,5,6,7,8,9,10],"total":25,"current":1,"pages":3,"size":10})"},
        {25, 0, 10, R"({"records":[1,2,3,4,5,6,7,8,9,10],"total":25,"current":1,"pages":3,"size":10})"},
        {25, -4, 30, R"({"records":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25],
                         "total":25,"current":1,"pages":1,"size":30})"},
        {25, 4, 10, R"({"records":[],"total":25,"current":4,"pages":3,"size":10})"},
        {25, 2147483647, 2147483647, R"({"records":[],"total":25,"current":2147483647,"pages":1,"size":2147483647})"},
        {0, 1, 10, R"({"records":[],"total":0,"current":1,"pages":0,"size":10})"},
        {25, 1, 0, nullptr},
        {25, 1, -1, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.count) + " records, page " + std::to_string(c.page) + " of " +
                     std::to_string(c.size));
        // pages is total divided by size, rounded up: 25/10 gives 3 and 0 records give 0. A page
        // below 1 is served as page 1. A page past the end gives empty records with the asked page
        // kept as current. With page and size both 2147483647 the slice start stays past the end
        // instead of overflowing.
        json frame = records(c.count);
        const json before = frame;
        paginate_v1_file_list(frame, c.page, c.size);
        if (c.data == nullptr) {
            EXPECT_EQ(frame, before);
        } else {
            EXPECT_EQ(frame["data"], json::parse(c.data));
            // total must be stored as an unsigned number and current as an integer, not just carry
            // equal values.
            EXPECT_TRUE(frame["data"]["total"].is_number_unsigned());
            EXPECT_TRUE(frame["data"]["current"].is_number_integer());
        }
    }
    // Records held in an object have nothing to slice, so the frame stays exactly as given.
    json no_records = {{"data", {{"records", {{"a", 1}}}}}};
    paginate_v1_file_list(no_records, 1, 10);
    EXPECT_EQ(no_records, (json{{"data", {{"records", {{"a", 1}}}}}}));
}

}  // namespace
