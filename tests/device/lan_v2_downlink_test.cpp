// The v2 downlink table: one golden body per action, topic expansion and the
// transport members that never reach a printer.

#include <gtest/gtest.h>

#include "device/command_helpers.hpp"
#include "device/lan_v2_downlink.hpp"

using namespace BrenvikDaemon;
using nlohmann::json;

// Each case pins the spec entry and the exact serialized body for one action. The cases show these
// rules: a params value that is not an object becomes {}. property_set nests params under the
// module name. A fields value that is not an array becomes []. The print actions use the fixed
// module "print" with startPrint or stopPrint, and carry the remaining payload members as params
// once the transport members are dropped. An array payload gives empty params.
TEST(LanV2Downlink, OneGoldenBodyPerAction) {
    const struct {
        const char* action;
        const char* payload;
        const LanV2Spec* spec;
        const char* body;
    } kCases[] = {
        {"service_call", R"({"device_id":"D","module":"light","identifier":"control","params":{"on":1}})",
         &kLanV2ServiceCall,
         R"({"identifier":"control","module":"light","msgId":"daemon-7","params":{"on":1},"timestamp":1700})"},
        {"service_call", R"({"module":"light","identifier":"control"})", &kLanV2ServiceCall,
         R"({"identifier":"control","module":"light","msgId":"daemon-7","params":{},"timestamp":1700})"},
        {"service_call", R"({"module":"light","identifier":"control","params":[1]})", &kLanV2ServiceCall,
         R"({"identifier":"control","module":"light","msgId":"daemon-7","params":{},"timestamp":1700})"},
        {"property_set", R"({"module":"fan","params":{"speed":40}})", &kLanV2PropertySet,
         R"({"msgId":"daemon-7","params":{"fan":{"speed":40}},"timestamp":1700})"},
        {"property_set", R"({"module":"fan","params":5})", &kLanV2PropertySet,
         R"({"msgId":"daemon-7","params":{"fan":{}},"timestamp":1700})"},
        {"property_read", R"({"module":"fan","fields":["speed"]})", &kLanV2PropertyRead,
         R"({"msgId":"daemon-7","params":{"fan":["speed"]},"timestamp":1700})"},
        {"property_read", R"({"module":"fan"})", &kLanV2PropertyRead,
         R"({"msgId":"daemon-7","params":{"fan":[]},"timestamp":1700})"},
        {"property_read", R"({"module":"fan","fields":"speed"})", &kLanV2PropertyRead,
         R"({"msgId":"daemon-7","params":{"fan":[]},"timestamp":1700})"},
        {"print_start",
         R"({"device_id":"D","msg_id":"x","base_url":"u","headers":{},"write_back":true,"filename":"a.3mf"})",
         &kLanV2ServiceCall,
         R"({"identifier":"startPrint","module":"print","msgId":"daemon-7","params":{"filename":"a.3mf"},"timestamp":1700})"},
        {"print_local_start", R"({"module":"m","identifier":"i"})", &kLanV2ServiceCall,
         R"({"identifier":"startPrint","module":"print","msgId":"daemon-7","params":{"identifier":"i","module":"m"},"timestamp":1700})"},
        {"print_slice_start", "[]", &kLanV2ServiceCall,
         R"({"identifier":"startPrint","module":"print","msgId":"daemon-7","params":{},"timestamp":1700})"},
        {"print_stop", R"({"device_id":"D","task_id":"T1"})", &kLanV2ServiceCall,
         R"({"identifier":"stopPrint","module":"print","msgId":"daemon-7","params":{"task_id":"T1"},"timestamp":1700})"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.payload);
        // The message id "daemon-7" and timestamp 1700 are passed in rather than generated, so
        // every golden body can be matched byte for byte.
        const auto downlink = make_lan_v2_downlink(c.action, json::parse(c.payload), "daemon-7", 1700);
        ASSERT_TRUE(downlink);
        // The spec is compared by address, so each action must resolve to the shared table entry
        // itself, not an equal copy.
        EXPECT_EQ(downlink->spec, c.spec);
        // Comparing dumped text checks key order as well as values; nlohmann's default object
        // keeps keys sorted, which is why each golden string lists its members alphabetically.
        EXPECT_EQ(downlink->body.dump(), c.body);
    }
}

// The lookup is exact and case-sensitive: "Service_call" and the empty string get no downlink,
// just like the transfer and video actions.
TEST(LanV2Downlink, ActionsWithoutV2Form) {
    for (const char* action : {"shengwang_file_transfer_start", "shengwang_video_start_capture",
                               "shengwang_video_report_capture_status", "shengwang_file_transfer_report_status",
                               "lan_video_start_capture", "lan_upload_file", "Service_call", ""}) {
        SCOPED_TRACE(action);
        EXPECT_FALSE(make_lan_v2_downlink(action, json::object(), "daemon-1", 0));
    }
}

TEST(LanV2Downlink, TopicExpansion) {
    // The set topic gets the model id and device id in place of their placeholders.
    EXPECT_EQ(expand_lan_v2_topic(kLanV2PropertySet.down_topic, "M1", "DEV"), "v2/down/M1/DEV/property/set");
    // The device placeholder is replaced after the model one, so a model id
    // that carries it gets the device id too.
    EXPECT_EQ(expand_lan_v2_topic("{model}/{device}", "A{device}", "D"), "AD/D");
    // A device id carrying a placeholder is not expanded again.
    EXPECT_EQ(expand_lan_v2_topic("{device}/{device}", "M", "{device}"), "{device}/{device}");
    // A null topic template expands to an empty string rather than failing.
    EXPECT_EQ(expand_lan_v2_topic(nullptr, "M", "D"), "");

    // An empty needle leaves the text as it was.
    std::string text = "aXa";
    detail::replace_all(text, "", "zz");
    EXPECT_EQ(text, "aXa");
    // The replacement is not scanned again, so "aXa" with a→aa gives "aaXaa" once instead of
    // growing on every pass.
    detail::replace_all(text, "a", "aa");
    EXPECT_EQ(text, "aaXaa");
}

// Exactly the five transport members are removed; other members survive, even one whose value is
// null.
TEST(LanV2Downlink, StripKeepsEverythingButTheTransportMembers) {
    EXPECT_EQ(strip_ipc_transport_fields(json::parse(
                  R"({"device_id":1,"msg_id":2,"base_url":3,"headers":4,"write_back":5,"module":"m","x":null})")),
              json::parse(R"({"module":"m","x":null})"));
    // Input that is not an object yields an empty object.
    EXPECT_EQ(strip_ipc_transport_fields("text"), json::object());
}
