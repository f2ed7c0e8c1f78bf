/*
 * Checks the JSON conversions of Features with the record_cases helpers. The defaults write all 32
 * keys, and every flag set true survives a write and read. The run table reads each input into a
 * copy of a start record and compares the reported error and resulting record with its row. The
 * rows show table-order reading, how numbers and lists are coerced, and what a refused key leaves
 * behind.
 */
#include "datacenter/features.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace {

using nlohmann::json;
using namespace BrenvikDaemon::dc;
using namespace record_cases;

TEST(Features, DefaultsWriteEveryKey) {
    const json j = Features{};
    // 32 keys, every boolean false; head_channel_count alone defaults to 1 rather than 0.
    ASSERT_EQ(j.size(), 32u);
    for (const auto& [key, value] : j.items()) {
        SCOPED_TRACE(key);
        if (value.is_boolean()) {
            EXPECT_FALSE(value.get<bool>());
        }
    }
    EXPECT_EQ(j.at("supported_assist_options"), json::array());
    EXPECT_EQ(j.at("head_channel_count"), 1);
    EXPECT_EQ(j.at("has_multi_color_box"), 0);
    EXPECT_EQ(j.at("max_box_num"), 0);
    EXPECT_TRUE(j.contains("extfilbox_multicolor_model_suport"));
    EXPECT_TRUE(j.contains("propertiesLoaded"));
}

TEST(Features, RoundTripOfEveryFlag) {
    json filled = Features{};
    for (auto& [key, value] : filled.items()) {
        // Turn every boolean on so each flag is carried as true through the trip.
        if (value.is_boolean()) value = true;
    }
    filled["supported_assist_options"] = {1, -2, 3};
    filled["head_channel_count"] = 4;
    filled["has_multi_color_box"] = 1;
    filled["max_box_num"] = 3;
    expect_round_trip<Features>(filled);
}

TEST(Features, Conversions) {
    Features start;
    // A non-empty start list, so rows show when a failed read keeps it.
    start.supported_assist_options = {7};
    // Numbers take true as 1 and drop fractions (2.7 to 2), and 4294967298.5 wraps to 2. A key
    // spelled differently from the table is ignored. List elements are coerced one by one (2.9 to
    // 2, false to 0), but a refused element or a non-array keeps the start list [7].
    run(start, {
                   {"[]", "", "{}"},
                   {"{}", "", R"({"head_channel_count":1})"},
                   // Flags are read in table order: the ones before the refused key are in.
                   {R"({"auto_leveling_support":true,"delete_batch_support":true,"fod_support":1,"spaghetti_support":true})",
                    kBooleanNumber,
                    R"({"auto_leveling_support":true,"delete_batch_support":true,"fod_support":false,"spaghetti_support":false})"},
                   {R"({"propertiesLoaded":null})", "[json.exception.type_error.302] type must be boolean, but is null", "{}"},
                   {R"({"head_channel_count":true})", "", R"({"head_channel_count":1})"},
                   {R"({"max_box_num":2.7})", "", R"({"max_box_num":2})"},
                   {R"({"max_box_num":4294967298.5})", "", R"({"max_box_num":2})"},
                   {R"({"has_multi_color_box":"1"})", kNumberString, R"({"has_multi_color_box":0})"},
                   {R"({"extfilbox_multicolor_model_support":true})", "",
                    R"({"extfilbox_multicolor_model_suport":false})"},
                   {R"({"extfilbox_multicolor_model_suport":true})", "",
                    R"({"extfilbox_multicolor_model_suport":true})"},
                   {R"({"supported_assist_options":[1,2.9,false]})", "", R"({"supported_assist_options":[1,2,0]})"},
                   {R"({"supported_assist_options":[1,"x"]})", kNumberString, R"({"supported_assist_options":[7]})"},
                   {R"({"supported_assist_options":{}})", kArrayObject, R"({"supported_assist_options":[7]})"},
               });
}

}  // namespace
