// The v1 request builders for both transports: one golden request per row.

#include <gtest/gtest.h>

#include "device/v1_requests.hpp"

using namespace BrenvikDaemon;
using nlohmann::json;

// "daemon-3" and 99 become msgid and timestamp in every row. The rows pin the renames:
// "pausePrint" becomes print/pause with "task_id" renamed "taskid", ota/update becomes
// oneClickUpdate with data [], a "status" property read goes out as print/query with null data,
// and fan's array params become {}. A local ".gcode" start gets project_type 1 and taskid "-1".
// Params that are not an object, like "7", still get taskid "-1".
TEST(LanV1Downlink, OneGoldenEnvelopePerRow) {
    const struct {
        const char* action;
        const char* params;
        // This field is compared by address, so each row must point at the exact spec object, not
        // an equal copy.
        const LanV1Spec* spec;
        const char* body;
    } kCases[] = {
        {"service_call", R"({"device_id":"D","module":"light","identifier":"blink","params":{"n":2}})",
         &kLanV1ServiceCall, R"({"action":"blink","data":{"n":2},"msgid":"daemon-3","timestamp":99,"type":"light"})"},
        {"service_call", R"({"module":"print","identifier":"pausePrint","params":{"task_id":17}})",
         &kLanV1ServiceCall, R"({"action":"pause","data":{"taskid":17},"msgid":"daemon-3","timestamp":99,"type":"print"})"},
        {"service_call", R"({"module":"ota","identifier":"update","params":{}})", &kLanV1ServiceCall,
         R"({"action":"oneClickUpdate","data":[],"msgid":"daemon-3","timestamp":99,"type":"ota"})"},
        {"service_call", R"({"module":"file","identifier":"listLocal","params":{"page_num":1,"page_size":10}})",
         &kLanV1ServiceCall,
         R"({"action":"listLocal","data":{"page_num":1,"page_size":10},"msgid":"daemon-3","timestamp":99,"type":"file"})"},
        {"property_set", R"({"module":"info","params":{"printer_name":"Shop"}})", &kLanV1PropertySet,
         R"({"action":"setPrinterName","data":{"printerName":"Shop"},"msgid":"daemon-3","timestamp":99,"type":"info"})"},
        {"property_set", R"({"module":"fan","params":[1,2]})", &kLanV1PropertySet,
         R"({"action":"setSpeed","data":{},"msgid":"daemon-3","timestamp":99,"type":"fan"})"},
        {"property_read", R"({"module":"fan","fields":["speed"]})", &kLanV1PropertyRead,
         R"({"action":"query","data":["speed"],"msgid":"daemon-3","timestamp":99,"type":"fan"})"},
        {"property_read", R"({"module":"status"})", &kLanV1PropertyRead,
         R"({"action":"query","data":null,"msgid":"daemon-3","timestamp":99,"type":"print"})"},
        {"print_start", R"({"device_id":"D","task_id":7,"plate_index":1})", &kLanV1ServiceCall,
         R"({"action":"start","data":{"task_id":7},"msgid":"daemon-3","timestamp":99,"type":"print"})"},
        {"print_local_start", R"({"filename":"a.gcode","headers":{}})", &kLanV1ServiceCall,
         R"({"action":"start","data":{"filename":"a.gcode","project_type":1,"taskid":"-1"},"msgid":"daemon-3","timestamp":99,"type":"print"})"},
        {"print_stop", R"({"device_id":"D","task_id":9})", &kLanV1ServiceCall,
         R"({"action":"stop","data":{"taskid":9},"msgid":"daemon-3","timestamp":99,"type":"print"})"},
        {"print_stop", "7", &kLanV1ServiceCall,
         R"({"action":"stop","data":{"taskid":"-1"},"msgid":"daemon-3","timestamp":99,"type":"print"})"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.params);
        // The params are parsed fresh for each row, so no row's changes can carry into the next.
        const auto downlink = make_lan_v1_downlink(c.action, json::parse(c.params), "daemon-3", 99);
        // ASSERT ends the test at the first empty result, so spec and body are never read through
        // an empty optional.
        ASSERT_TRUE(downlink);
        EXPECT_EQ(downlink->spec, c.spec);
        EXPECT_EQ(downlink->body.dump(), c.body);
    }
}

// These pairs have no LAN v1 form: print/startPrint, a property set on light, a property read on
// info, the two video-capture actions and the LAN upload. Each gives an empty result rather than a
// partial envelope.
TEST(LanV1Downlink, WithoutV1Form) {
    const struct {
        const char* action;
        const char* params;
    } kCases[] = {
        {"service_call", R"({"module":"print","identifier":"startPrint"})"},
        {"property_set", R"({"module":"light"})"},
        {"property_read", R"({"module":"info"})"},
        {"shengwang_video_start_capture", "{}"},
        {"lan_video_start_capture", "{}"},
        {"lan_upload_file", "{}"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.action);
        // The message id and timestamp are arbitrary, since only the absence of a result is
        // checked.
        EXPECT_FALSE(make_lan_v1_downlink(c.action, json::parse(c.params), "m", 0));
    }
}

// The spec is the same in every row; only the order id and the body vary. A pausePrint without
// params gets project_id "-1". Array params on axis/move are dropped, while fan's [1,2] stays
// under data, unlike the {} of the LAN form. A print property read wraps a whole v1 envelope in
// data. print_start swaps dry_mode 1 to 2 and drops device_id. print_stop carries order 44, not
// the table's 4, and leaves msg_id out.
TEST(CloudV1Request, OneGoldenBodyPerRow) {
    const struct {
        const char* action;
        const char* params;
        std::int32_t order;
        const char* body;
    } kCases[] = {
        {"service_call", R"({"module":"print","identifier":"pausePrint","params":{"task_id":17}})", 2,
         R"({"order_id":2,"printer_id":55,"project_id":17})"},
        {"service_call", R"({"module":"print","identifier":"pausePrint"})", 2,
         R"({"order_id":2,"printer_id":55,"project_id":"-1"})"},
        {"service_call", R"({"module":"ota","identifier":"update","params":{}})", 1258,
         R"({"data":[],"order_id":1258,"printer_id":55})"},
        {"service_call", R"({"module":"axis","identifier":"move","params":[1]})", 201,
         R"({"order_id":201,"printer_id":55})"},
        {"property_set", R"({"module":"fan","params":[1,2]})", 1221, R"({"data":[1,2],"order_id":1221,"printer_id":55})"},
        {"property_read", R"({"module":"print"})", 5,
         R"({"data":{"action":"query","data":null,"msgid":"daemon-3","timestamp":99,"type":"print"},"order_id":5,"printer_id":55})"},
        {"print_start", R"({"device_id":"D","task_id":7,"plate_index":1,"task_settings":{"dry_mode":1}})", 1,
         R"({"data":{"plate_index":1,"task_settings":{"dry_mode":2}},"order_id":1,"printer_id":55,"project_id":7})"},
        {"print_stop", R"({"task_id":9,"msg_id":"x"})", 44, R"({"order_id":44,"printer_id":55,"project_id":9})"},
        {"shengwang_file_transfer_start", R"({"device_id":"D","shengwang_rtc_support":1,"channel":"c"})", 1246,
         R"({"data":{"channel":"c"},"order_id":1246,"printer_id":55,"shengwang_rtc_support":1})"},
        {"shengwang_video_start_capture", R"({"device_id":"D"})", 1001, R"({"order_id":1001,"printer_id":55})"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.params);
        // 55 is the printer id, and it appears as printer_id in every expected body.
        const auto request = make_cloud_v1_request(c.action, json::parse(c.params), 55, "daemon-3", 99);
        ASSERT_TRUE(request);
        // Compared by pointer: every cloud request goes through the one send-order spec.
        EXPECT_EQ(request->spec, &kCloudV1SendOrder);
        EXPECT_EQ(request->order_id, c.order);
        EXPECT_EQ(request->body.dump(), c.body);
    }
}

// light/blink has a LAN form in the earlier test but no pair in the order-id table, and it has no
// cloud form either. The info property set, the two status reports and the LAN upload have no
// cloud form as well.
TEST(CloudV1Request, WithoutCloudForm) {
    const struct {
        const char* action;
        const char* params;
    } kCases[] = {
        {"service_call", R"({"module":"light","identifier":"blink"})"},
        {"property_set", R"({"module":"info","params":{"printer_name":"x"}})"},
        {"shengwang_video_report_capture_status", "{}"},
        {"shengwang_file_transfer_report_status", "{}"},
        {"lan_upload_file", "{}"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.action);
        EXPECT_FALSE(make_cloud_v1_request(c.action, json::parse(c.params), 1, "m", 0));
    }
    // This fixes the HTTP path that every cloud v1 request uses.
    EXPECT_STREQ(kCloudV1SendOrder.path, "/work/operation/sendOrder");
}

// An empty module still leaves the trailing slash. A null pattern gives an empty string instead of
// failing.
TEST(LanV1Topic, Expansion) {
    // "M" then "D" follow the fixed prefix in argument order, with the module appended last.
    EXPECT_EQ(expand_lan_v1_topic(kLanV1ServiceCall.down_topic, "M", "D", "print"),
              "brenvik/brenvikCloud/v1/pcf/printer/M/D/print");
    EXPECT_EQ(expand_lan_v1_topic(kLanV1ServiceCall.down_topic, "M", "D", ""), "brenvik/brenvikCloud/v1/pcf/printer/M/D/");
    EXPECT_EQ(expand_lan_v1_topic(nullptr, "M", "D", "x"), "");
}
