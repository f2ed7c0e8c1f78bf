// Device commands end to end through the real LAN link manager: intake and
// routing, the v2 path with the printer's exact downlinks and its replies,
// and the LAN video message.

#include <gtest/gtest.h>

#include "device_service_fixture.hpp"

using namespace std::chrono_literals;
using brenvik_test::PrinterCommand;
using brenvik_test::PrinterMqtt;
using nlohmann::json;

namespace {

constexpr const char* kV2 = "DEV-V2";

// Parses a downlink body, records a nonfatal failure unless it carries an integer "timestamp", and
// drops that member so the rest can be compared exactly. For example,
// {"msgId":"daemon-1","timestamp":123,"params":{}} compares as {"msgId":"daemon-1","params":{}}.
json without_timestamp(const std::string& payload) {
    json body = json::parse(payload);
    EXPECT_TRUE(body.contains("timestamp") && body["timestamp"].is_number_integer()) << payload;
    body.erase("timestamp");
    return body;
}

// Answers each v2 command with the same msgId and the given members.
PrinterMqtt::Responder v2_answer(PrinterMqtt& printer, json members) {
    // The printer is captured by reference, so it must outlive the responder. The members are
    // captured by value and copied on each call, and the command's own msgId is written in so the
    // service can pair the reply with its pending request.
    return [&printer, members](const PrinterCommand& c) -> std::optional<PrinterCommand> {
        json reply = members;
        reply["msgId"] = json::parse(c.payload)["msgId"];
        // Every answer goes to the "service/call/reply" report topic whatever the command's topic
        // was. The property_set and property_read cases below are answered this way too.
        return PrinterCommand{printer.v2_report_topic("service/call/reply"), reply.dump()};
    };
}

class DeviceServiceTest : public brenvik_test::DeviceServiceFixture {
protected:
    void SetUp() override {
        DeviceServiceFixture::SetUp();
        if (HasFatalFailure()) return;
        // link_printer drains the initial queries and clears the printer's record, so commands()
        // in each test starts empty.
        printer = &link_printer(kV2, "v2", "127.0.0.61");
        // The slicer is a second IPC session, apart from the watcher session that link_printer
        // keeps.
        slicer = client();
    }

    PrinterMqtt* printer = nullptr;
    std::unique_ptr<brenvik_test::IpcClient> slicer;
};

TEST_F(DeviceServiceTest, IntakeRefusalsUseNoMessageId) {
    // Located by locate_device, but with an empty protocol, so it reaches the "protocol unknown"
    // refusal.
    add_shadow("DEV-NOPROTO", "");
    const struct {
        const char* action;
        const char* payload;
        int code;
        const char* text;
    } kCases[] = {
        {"service_call", R"({"device_id":5,"module":"m","identifier":"i"})", 1, "device_id required"},
        {"print_stop", "[1]", 1, "device_id required"},
        {"print_stop", "null", 1, "device_id required"},
        {"service_call", R"({"device_id":"DEV-V2"})", 1, "module required"},
        {"service_call", R"({"device_id":"DEV-V2","module":"light"})", 1, "identifier required"},
        {"property_read", R"({"device_id":"DEV-V2","module":""})", 1, "module required"},
        {"lan_upload_file", R"({"device_id":"DEV-V2","file_path":7})", 1, "file_path required"},
        {"print_stop", R"({"device_id":"DEV-NONE"})", 10, "device not in shadow"},
        {"print_stop", R"({"device_id":"DEV-NOPROTO"})", 1, "protocol unknown"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.payload);
        // Each case fails at intake. A non-string device_id, or a payload that is not an object
        // ("[1]", "null"), counts as a missing device_id.
        expect_error(slicer->call(c.action, json::parse(c.payload)), c.code, c.text);
    }
    // The first command that was located gets number 1.
    printer->set_responder(v2_answer(*printer, {{"code", 200}}));
    // It gets "daemon-1" although nine calls came before it, so no refused call consumed a message
    // number.
    const auto reply = slicer->call("property_read", {{"device_id", kV2}, {"module", "fan"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"]["msg_id"], "daemon-1") << reply->dump();
    // Only the accepted read reached the printer; none of the refusals sent anything.
    EXPECT_TRUE(printer->commands().size() == 1);
}

TEST_F(DeviceServiceTest, EachActionsDownlinkAsThePrinterReceivesIt) {
    printer->set_responder(v2_answer(*printer, {{"code", 200}}));
    // pausePrint below takes its task_id from this shadow value rather than from the request.
    edit_shadow(kV2, [](auto& s) { s.print.task_id = "T-77"; });
    const struct {
        const char* action;
        const char* payload;
        const char* topic;
        const char* body;  // without "timestamp"; msgId filled in
    } kCases[] = {
        {"service_call", R"({"device_id":"DEV-V2","module":"light","identifier":"control","params":{"on":1}})",
         "v2/down/M1/DEV-V2/service/call",
         R"({"identifier":"control","module":"light","params":{"on":1}})"},
        {"service_call", R"({"device_id":"DEV-V2","module":"print","identifier":"pausePrint"})",
         "v2/down/M1/DEV-V2/service/call",
         R"({"identifier":"pausePrint","module":"print","params":{"task_id":"T-77"}})"},
        {"property_set", R"({"device_id":"DEV-V2","module":"fan","params":3})", "v2/down/M1/DEV-V2/property/set",
         R"({"params":{"fan":{}}})"},
        {"property_read", R"({"device_id":"DEV-V2","module":"fan","fields":"speed"})",
         "v2/down/M1/DEV-V2/property/read", R"({"params":{"fan":[]}})"},
        {"print_start",
         R"({"device_id":"DEV-V2","msg_id":"m","base_url":"b","headers":{},"write_back":1,"filename":"cube.gcode.3mf"})",
         "v2/down/M1/DEV-V2/service/call",
         R"({"identifier":"startPrint","module":"print","params":{"filename":"cube.gcode.3mf"}})"},
        {"print_stop", R"({"device_id":"DEV-V2","taskid":42})", "v2/down/M1/DEV-V2/service/call",
         R"({"identifier":"stopPrint","module":"print","params":{"taskid":42}})"},
    };
    // All six cases are accepted, so the numbers run from daemon-1 to daemon-6 in table order.
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.action);
        // Cleared per case so that received holds only this action's downlink.
        printer->clear();
        const auto reply = slicer->call(c.action, json::parse(c.payload));
        ASSERT_TRUE(reply);
        ASSERT_EQ((*reply)["error_code"], 0) << reply->dump();
        const std::string msg_id = "daemon-" + std::to_string(++n);
        // A successful answer carries the printer's code, the service's msg_id and transport_ok.
        EXPECT_EQ((*reply)["payload"], json({{"code", 200}, {"msg_id", msg_id}, {"transport_ok", true}}));
        const auto received = printer->commands();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].topic, c.topic);
        json expected = json::parse(c.body);
        expected["msgId"] = msg_id;
        EXPECT_EQ(without_timestamp(received[0].payload), expected);
    }
}

TEST_F(DeviceServiceTest, PrinterRepliesAreShapedNotJudged) {
    const json call = {{"device_id", kV2}, {"module", "light"}, {"identifier", "control"}};
    const struct {
        const char* reply;
        const char* payload;  // msg_id and transport_ok added
    } kCases[] = {
        {R"({"code":200,"msg":"done","params":{"t":5},"extra":1})", R"({"code":200,"msg":"done","params":{"t":5}})"},
        {R"({"code":500,"msg":"busy"})", R"({"code":500,"msg":"busy"})"},
        {R"({"code":"200"})", R"({"code":"200"})"},
        {R"({"code":200.5,"params":[1]})", R"({"code":200.5,"params":[1]})"},
        {R"({"msg":7})", R"({"msg":7})"},
        {"{}", "{}"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.reply);
        printer->set_responder(v2_answer(*printer, json::parse(c.reply)));
        // Each reply keeps code, msg and params with whatever JSON type they have and drops other
        // members such as "extra". error_code stays 0 even for code 500, because the printer's
        // code is passed on unjudged.
        const auto reply = slicer->call("service_call", call);
        ASSERT_TRUE(reply);
        ASSERT_EQ((*reply)["error_code"], 0) << reply->dump();
        json expected = json::parse(c.payload);
        expected["transport_ok"] = true;
        // The msg_id is taken from the answer itself, since numbering is checked in other tests.
        expected["msg_id"] = (*reply)["payload"]["msg_id"];
        EXPECT_EQ((*reply)["payload"], expected);
    }
    // A printer that stays silent: TIMEOUT; its late answer matches nothing.
    printer->set_responder([&](const PrinterCommand&) { return std::optional<PrinterCommand>{}; });
    // Error 5 arrives after the 300 ms reply_timeout from fast_device_timings.
    expect_error(slicer->call("service_call", call), 5, "device did not answer within the downlink timeout");
    // The msgId of the timed-out downlink, sent back only after the request has already failed.
    const std::string late = json::parse(printer->commands().back().payload)["msgId"];
    ASSERT_TRUE(printer->publish(printer->v2_report_topic("service/call/reply"),
                                 json{{"msgId", late}, {"code", 200}}.dump()));
    // No frame arrives within 200 ms: the pending entry is gone, so the late reply makes neither a
    // second answer nor an event.
    EXPECT_FALSE(slicer->read_frame(200ms));
}

TEST_F(DeviceServiceTest, ExtruderReadUpdatesTheShadowBeforeTheAnswer) {
    // The subscription lets the dispatcher's "device_shadow_updated" publish reach this session as
    // a frame.
    ASSERT_EQ((*slicer->call("subscribe", {{"route_key", "dev:DEV-V2:shadow"}}))["error_code"], 0);
    const json call = {{"device_id", kV2}, {"module", "axis"}, {"identifier", "getExtrudeInfo"}};
    // A business failure leaves the shadow alone.
    printer->set_responder(v2_answer(*printer, {{"code", 500}, {"params", {{"nozzle_count", 2}}}}));
    ASSERT_EQ((*slicer->call("service_call", call))["error_code"], 0);
    // A reply with code 500 does not call apply_v2_read_result, so the shadow is left as it was.
    EXPECT_TRUE(calls().empty());

    printer->set_responder(v2_answer(*printer, {{"code", 200}, {"params", {{"nozzle_count", 2}}}}));
    // Sent without waiting, so the order of the frames that follow can be checked.
    const std::string id = slicer->send_request("service_call", call);
    // The first frame after the request is the shadow event, then the answer.
    const auto first = slicer->read_frame();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["action"], "device_shadow_updated") << first->dump();
    const auto reply = slicer->wait_response(id);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"]["code"], 200);
    // Only the code 200 reply was applied, with the module "axis" as the hint.
    EXPECT_EQ(calls(), (std::vector<std::string>{"apply_v2_read DEV-V2 axis"}));
}

TEST_F(DeviceServiceTest, BookkeepingOnlyForCommandsThatWentOut) {
    printer->set_responder(v2_answer(*printer, {{"code", 200}}));
    edit_shadow(kV2, [](auto& s) { s.print.task_id = "T-1"; });
    // A device the data center knows but whose link does not exist: refused,
    // and the shadow shows nothing that never happened.
    add_shadow("DEV-GONE", "v2");
    // DEV-GONE is in the table but was never connected through the manager, so the downlink is
    // refused with code 1. Neither mark_stopped nor mark_axis_moving is called.
    expect_error(slicer->call("print_stop", {{"device_id", "DEV-GONE"}}), 1, "lan downlink rejected for device DEV-GONE");
    expect_error(slicer->call("service_call", {{"device_id", "DEV-GONE"}, {"module", "axis"}, {"identifier", "move"}}),
                 1, "lan downlink rejected for device DEV-GONE");
    EXPECT_TRUE(calls().empty());

    // After each accepted command one hook runs. print_stop and a service_call of print/stopPrint
    // both mark the print stopped, moveToCoordinates marks the axis moving, and print_start resets
    // the print with its taskid "T-2".
    ASSERT_EQ((*slicer->call("print_stop", {{"device_id", kV2}}))["error_code"], 0);
    ASSERT_EQ((*slicer->call("service_call",
                             {{"device_id", kV2}, {"module", "axis"}, {"identifier", "moveToCoordinates"}}))["error_code"],
              0);
    ASSERT_EQ((*slicer->call("print_start", {{"device_id", kV2}, {"taskid", "T-2"}}))["error_code"], 0);
    ASSERT_EQ((*slicer->call("service_call", {{"device_id", kV2}, {"module", "print"}, {"identifier", "stopPrint"}}))
                  ["error_code"],
              0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"mark_stopped DEV-V2", "mark_axis_moving DEV-V2",
                                                 "reset_print DEV-V2 T-2", "mark_stopped DEV-V2"}));
}

TEST_F(DeviceServiceTest, RoutingAndPathRefusals) {
    on_loop([this] {
        // Through locate_device, a cloud source yields user_id "user-1" and printer_id 12. This
        // session still cannot sign for it, as the print_start case shows.
        auto& cloud = table.shadows["DEV-CLOUD"];
        cloud.identity.model_id = "M1";
        cloud.source = "cloud";
        cloud.protocol = "v1";
        cloud.cloud.printer_id = 12;
        // A copy of the linked v2 shadow with only model_id cleared. The failure therefore comes
        // from building the topic, not from locating the device or its link.
        table.shadows["DEV-NOMODEL"] = table.shadows[kV2];
        table.shadows["DEV-NOMODEL"].identity.model_id.clear();
    });
    const struct {
        const char* action;
        json payload;
        int code;
        std::string text;
    } kCases[] = {
        {"lan_video_start_capture", {{"device_id", "DEV-CLOUD"}}, 10,
         "lan video actions are only available for LAN devices"},
        {"lan_upload_file", {{"device_id", "DEV-CLOUD"}, {"file_path", "/x"}}, 10,
         "lan_upload_file is only available for LAN devices"},
        // The cloud v1 road: this session has no account to sign with.
        {"print_start", {{"device_id", "DEV-CLOUD"}}, 1, "user auth not available for device DEV-CLOUD"},
        {"shengwang_video_start_capture", {{"device_id", kV2}}, 3,
         "no LAN downlink mapping for action shengwang_video_start_capture"},
        {"print_stop", {{"device_id", "DEV-NOMODEL"}}, 1,
         "device DEV-NOMODEL has no model_id; cannot build the V2 downstream topic"},
        {"lan_video_stop_capture", {{"device_id", "DEV-NOMODEL"}}, 1,
         "device DEV-NOMODEL has no model_id; cannot build the video downlink topic"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.payload.dump());
        expect_error(slicer->call(c.action, c.payload), c.code, c.text);
    }
    // Every case is refused before any downlink or bookkeeping call.
    EXPECT_TRUE(printer->commands().empty());
    EXPECT_TRUE(calls().empty());
}

TEST_F(DeviceServiceTest, VideoIsAnsweredOnceTheLinkTookIt) {
    // The printer never answers, yet the video action is answered anyway.
    printer->set_responder([](const PrinterCommand&) { return std::optional<PrinterCommand>{}; });
    const auto reply =
        slicer->call("lan_video_start_capture", {{"device_id", kV2}, {"quality", "hd"}, {"data", {{"x", 1}}}});
    ASSERT_TRUE(reply);
    // The answer has only msg_id and transport_ok, with no printer code, because the service does
    // not wait for a reply.
    EXPECT_EQ((*reply)["payload"], json({{"msg_id", "daemon-1"}, {"transport_ok", true}}));
    // The downlink can reach the printer after the answer, so the test waits for it.
    ASSERT_TRUE(printer->wait_commands(1));
    const auto received = printer->commands();
    EXPECT_EQ(received[0].topic, "brenvik/brenvikCloud/v1/pcf/printer/M1/DEV-V2/video");
    // The request's quality and data members do not appear in the body: data is null, and the
    // number goes in lower-case "msgid".
    EXPECT_EQ(without_timestamp(received[0].payload),
              json::parse(R"({"action":"startCapture","data":null,"msgid":"daemon-1","type":"video"})"));

    ASSERT_EQ((*slicer->call("lan_video_stop_capture", {{"device_id", kV2}}))["error_code"], 0);
    ASSERT_TRUE(printer->wait_commands(2));
    EXPECT_EQ(json::parse(printer->commands()[1].payload)["action"], "stopCapture");
}

TEST_F(DeviceServiceTest, LinkDownFailsWaitingAndNewCommands) {
    printer->set_responder([](const PrinterCommand&) { return std::optional<PrinterCommand>{}; });
    device_timings.reply_timeout = 10s;
    // A 10 s reply timeout on a new service makes the pending read fail on disconnect rather than
    // on timeout.
    restart_service();
    const std::string id = slicer->send_request("property_read", {{"device_id", kV2}, {"module", "fan"}});
    ASSERT_TRUE(printer->wait_commands(1));
    broker.kill();
    const auto failed = slicer->wait_response(id);
    // The waiting read fails with code 10 once the broker is gone, long before the 10 s timeout.
    expect_error(failed, 10, "device DEV-V2 disconnected");
    // Later commands are refused with code 4 at the link for v2 and for video.
    expect_error(slicer->call("property_read", {{"device_id", kV2}, {"module", "fan"}}), 4,
                 "lan downlink rejected for device DEV-V2");
    expect_error(slicer->call("lan_video_start_capture", {{"device_id", kV2}}), 4,
                 "lan video downlink rejected for device DEV-V2");
}

class DeviceServiceWithoutLanTest : public brenvik_test::DeviceServiceFixture {
protected:
    // Set in the constructor, before SetUp calls restart_service, so the service is built with no
    // link manager.
    DeviceServiceWithoutLanTest() { with_lan = false; }
};

TEST_F(DeviceServiceWithoutLanTest, LanPathsAnswerTransportUnavailable) {
    add_shadow("D2", "v2");
    add_shadow("D1", "v1");
    auto slicer = client();
    for (const char* device : {"D1", "D2"}) {
        SCOPED_TRACE(device);
        // Both v1 and v2 devices get code 10, and no bookkeeping hook runs.
        expect_error(slicer->call("print_stop", {{"device_id", device}}), 10, "lan transport unavailable");
        expect_error(slicer->call("lan_video_start_capture", {{"device_id", device}}), 10, "lan transport unavailable");
    }
    EXPECT_TRUE(calls().empty());
}

}  // namespace
