// The cloud v2 form of each device command: endpoint, body and the reduction
// of the cloud's reply, as pure functions.

#include <gtest/gtest.h>

#include "device/cloud_v2_requests.hpp"

using namespace BrenvikDaemon;
using nlohmann::json;

namespace {

// Runs every action with a cloud form through make_cloud_v2_request with printer id 42 and checks
// the chosen spec, the expanded path and the exact body built from the slicer's params.
TEST(CloudV2Requests, EachActionsRow) {
    // Mixes fields that must not reach the body (device_id, msg_id, base_url, headers, write_back)
    // with a printer_id of 7 that the argument must override, plus task_id and a nested settings
    // object.
    const json dedicated_in = {{"device_id", "D-1"}, {"msg_id", "m"},         {"base_url", "https://x"},
                               {"headers", {{"a", "b"}}}, {"write_back", true}, {"printer_id", 7},
                               {"task_id", "T-9"},      {"settings", {{"bed", 60}, {"list", {1, 2}}}}};
    // From dedicated_in only task_id and settings survive, unchanged and still nested; printer_id
    // becomes 42 from the third argument, not the 7 from the params.
    const json dedicated_out = {{"printer_id", 42}, {"task_id", "T-9"}, {"settings", {{"bed", 60}, {"list", {1, 2}}}}};
    // One row per case: the action and params go in; the spec address, path and body are what must
    // come out.
    const struct {
        const char* action;
        json params;
        // Compared by address, so each action must map to the one shared spec constant and not to
        // a copy.
        const CloudV2Spec* spec;
        const char* path;
        json body;
    } kCases[] = {
        {"service_call",
         {{"device_id", "D-1"}, {"module", "light"}, {"identifier", "control"}, {"params", {{"on", 1}}}, {"x", 1}},
         &kCloudV2ServiceCall, "/v5/devices/light/call",
         {{"identifier", "control"}, {"params", {{"on", 1}}}, {"printer_id", 42}}},
        // Params of the wrong kind, or missing, are the empty value of the right kind.
        {"service_call", {{"module", "fan"}, {"identifier", "spin"}}, &kCloudV2ServiceCall, "/v5/devices/fan/call",
         {{"identifier", "spin"}, {"params", json::object()}, {"printer_id", 42}}},
        {"service_call", {{"module", "fan"}, {"identifier", "spin"}, {"params", {1, 2}}}, &kCloudV2ServiceCall,
         "/v5/devices/fan/call", {{"identifier", "spin"}, {"params", json::object()}, {"printer_id", 42}}},
        {"property_set", {{"module", "fan"}, {"params", {{"speed", 3}}}, {"device_id", "D-1"}}, &kCloudV2PropertySet,
         "/v5/devices/fan/set", {{"data", {{"speed", 3}}}, {"printer_id", 42}}},
        {"property_set", {{"module", "fan"}, {"params", "fast"}}, &kCloudV2PropertySet, "/v5/devices/fan/set",
         {{"data", json::object()}, {"printer_id", 42}}},
        {"property_read", {{"module", "temp"}, {"fields", {"bed", "nozzle"}}}, &kCloudV2PropertyRead,
         "/v5/devices/temp/read", {{"data", {"bed", "nozzle"}}, {"printer_id", 42}}},
        {"property_read", {{"module", "temp"}, {"fields", "bed"}}, &kCloudV2PropertyRead, "/v5/devices/temp/read",
         {{"data", json::array()}, {"printer_id", 42}}},
        {"print_local_start", dedicated_in, &kCloudV2PrintLocalStart, "/v5/devices/print/localStart", dedicated_out},
        {"print_slice_start", dedicated_in, &kCloudV2PrintSliceStart, "/v5/devices/print/sliceStart", dedicated_out},
        {"print_start", dedicated_in, &kCloudV2PrintStart, "/v5/devices/print/start", dedicated_out},
        {"print_stop", dedicated_in, &kCloudV2PrintStop, "/v5/devices/print/stop", dedicated_out},
        {"shengwang_file_transfer_start", dedicated_in, &kCloudV2ShengwangFileTransferStart,
         "/v5/devices/fileTransfer/start", dedicated_out},
        {"shengwang_video_start_capture", dedicated_in, &kCloudV2ShengwangVideoStartCapture,
         "/v5/devices/video/startCapture", dedicated_out},
        {"shengwang_video_report_capture_status", dedicated_in, &kCloudV2ShengwangVideoReportCaptureStatus,
         "/v5/video/reportCaptureStatus", dedicated_out},
        {"shengwang_file_transfer_report_status", dedicated_in, &kCloudV2ShengwangFileTransferReportStatus,
         "/v5/devices/fileTransfer/reportTransferStatus", dedicated_out},
        // The module stays in the path: what would end the request line or
        // the path is encoded, the rest goes as sent.
        {"property_read", {{"module", "a/b.c-d_e~f%41"}}, &kCloudV2PropertyRead, "/v5/devices/a/b.c-d_e~f%41/read",
         {{"data", json::array()}, {"printer_id", 42}}},
        {"property_read", {{"module", "li ght?x=1#f\r\nX-A: 1\x7f\xc3\xa9"}}, &kCloudV2PropertyRead,
         "/v5/devices/li%20ght%3Fx=1%23f%0D%0AX-A:%201%7F%C3%A9/read", {{"data", json::array()}, {"printer_id", 42}}},
        // A payload that is not an object counts as {}.
        {"print_stop", json::array({1}), &kCloudV2PrintStop, "/v5/devices/print/stop", {{"printer_id", 42}}},
    };
    // Each row is checked on its own, so one wrong mapping does not hide the others.
    for (const auto& c : kCases) {
        // Tags any failure with the action and the dumped params, because several rows share an
        // action.
        SCOPED_TRACE(std::string(c.action) + " " + c.params.dump());
        const auto request = make_cloud_v2_request(c.action, c.params, 42);
        // Every listed action has a cloud form, so an empty result fails this row at once instead
        // of dereferencing it.
        ASSERT_TRUE(request);
        EXPECT_EQ(request->spec, c.spec);
        // Every cloud v2 form, whatever its path, uses POST.
        EXPECT_STREQ(request->spec->method, "POST");
        EXPECT_EQ(request->path, c.path);
        EXPECT_EQ(request->body, c.body);
        // printer_id must stay an integer, not a double or string, even though json equality alone
        // would not show that.
        EXPECT_TRUE(request->body["printer_id"].is_number_integer());
    }
}

// Action names match exactly: case, trailing spaces and the empty name all fail, as do the
// LAN-only actions.
TEST(CloudV2Requests, ActionsWithoutACloudForm) {
    for (const char* action : {"lan_upload_file", "lan_video_start_capture", "lan_video_stop_capture", "Print_Start",
                               "SERVICE_CALL", "", "print_start "}) {
        SCOPED_TRACE(action);
        // A json object of params still gives no request, so the result depends on the action name
        // alone.
        EXPECT_FALSE(make_cloud_v2_request(action, json::object(), 1));
    }
}

// The body's printer_id comes only from the third argument and keeps all 64 bits.
TEST(CloudV2Requests, PrinterIdIsTheLocatedOneAtFullWidth) {
    // 2^53 + 1; a detour through double would round it to 9007199254740992.
    const std::int64_t big = 9007199254740993LL;  // not exact as a double
    // The string "7" in the params is ignored; the argument wins.
    const auto request = make_cloud_v2_request("print_start", {{"printer_id", "7"}}, big);
    ASSERT_TRUE(request);
    // The exact dump proves both the full-width integer and that nothing else from the params got
    // through.
    EXPECT_EQ(request->body.dump(), R"({"printer_id":9007199254740993})");
}

TEST(CloudV2Requests, PathExpansion) {
    // A null path template gives an empty string rather than a failure.
    EXPECT_EQ(expand_cloud_v2_path(nullptr, "light"), "");
    // A template with no placeholder comes back unchanged.
    EXPECT_EQ(expand_cloud_v2_path("/v5/devices/print/start", "light"), "/v5/devices/print/start");
    EXPECT_EQ(expand_cloud_v2_path("/v5/devices/{module}/call", "light"), "/v5/devices/light/call");
    // Inserted text is never expanded again.
    EXPECT_EQ(expand_cloud_v2_path("/v5/devices/{module}/call", "a{module}b"), "/v5/devices/a{module}b/call");
    // Replacement is a single pass over the template: both placeholders become the literal text
    // "{module}" and are not looked at again.
    EXPECT_EQ(expand_cloud_v2_path("{module}/{module}", "{module}"), "{module}/{module}");
    // An empty module removes the placeholder and leaves the slash.
    EXPECT_EQ(expand_cloud_v2_path("/{module}", ""), "/");
    // The module goes in as the slicer sent it.
    EXPECT_EQ(expand_cloud_v2_path("/v5/devices/{module}/read", "../x?y"), "/v5/devices/../x?y/read");
}

// The service-call shaper keeps code, msg and params from "data" when it is an object holding
// "params", else from the body; the dedicated shaper keeps code, msg and data from the body; a
// non-object body gives {} from both.
TEST(CloudV2Requests, ReplyShapers) {
    const struct {
        json body;
        // For the third row, "data" is null rather than an object holding "params", so the body is
        // the source and, with no msg there, only code survives.
        json service_call;
        json dedicated;
    } kCases[] = {
        {{{"code", 1}, {"msg", "ok"}, {"data", {{"code", 200}, {"msg", "done"}, {"params", {{"t", 5}}}}}},
         {{"code", 200}, {"msg", "done"}, {"params", {{"t", 5}}}},
         {{"code", 1}, {"msg", "ok"}, {"data", {{"code", 200}, {"msg", "done"}, {"params", {{"t", 5}}}}}}},
        {{{"code", 1}, {"msg", "ok"}, {"data", {{"t", 5}}}},
         {{"code", 1}, {"msg", "ok"}},
         {{"code", 1}, {"msg", "ok"}, {"data", {{"t", 5}}}}},
        {{{"code", 1}, {"data", nullptr}}, {{"code", 1}}, {{"code", 1}, {"data", nullptr}}},
        // "data" holding only "params" is the whole source: no mix with the body.
        {{{"code", 1}, {"msg", "ok"}, {"data", {{"params", {1}}}}}, {{"params", {1}}},
         {{"code", 1}, {"msg", "ok"}, {"data", {{"params", {1}}}}}},
        // Types pass unchanged; other members are dropped.
        {{{"code", "1"}, {"msg", 5}, {"params", "p"}, {"data", "x"}, {"extra", 2}},
         {{"code", "1"}, {"msg", 5}, {"params", "p"}},
         {{"code", "1"}, {"msg", 5}, {"data", "x"}}},
        {{{"code", 1}, {"msg", "ok"}, {"data", {{"x", 1}}}, {"further", true}},
         {{"code", 1}, {"msg", "ok"}},
         {{"code", 1}, {"msg", "ok"}, {"data", {{"x", 1}}}}},
        {json("text"), json::object(), json::object()},
        {json::array({1, 2}), json::object(), json::object()},
        {json(nullptr), json::object(), json::object()},
    };
    // Both shapers are applied to every body, so one table shows where they differ.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body.dump());
        EXPECT_EQ(shape_cloud_v2_service_call_response(c.body), c.service_call);
        EXPECT_EQ(shape_cloud_v2_dedicated_response(c.body), c.dedicated);
    }
    // The spec's shape pointer decides which shaper runs: property_read uses the service-call one,
    // print_stop the dedicated one.
    EXPECT_EQ(kCloudV2PropertyRead.shape, &shape_cloud_v2_service_call_response);
    EXPECT_EQ(kCloudV2PrintStop.shape, &shape_cloud_v2_dedicated_response);
}

}  // namespace
