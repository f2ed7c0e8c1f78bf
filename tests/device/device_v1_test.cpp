// v1 printers end to end: envelopes with a fresh nonce as the reply key,
// reply shaping, parameters of the wrong kind, file-list paging, and the
// skip-object queries that a later report answers.

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "device_service_fixture.hpp"

using namespace std::chrono_literals;
using brenvik_test::PrinterCommand;
using brenvik_test::PrinterMqtt;
using nlohmann::json;

namespace {

constexpr const char* kV1 = "DEV-V1";

bool is_uuid(const std::string& text) {
    static const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(text, kUuid);
}

// Answers each v1 command on its report topic with the same msgid.
PrinterMqtt::Responder v1_answer(PrinterMqtt& printer, json members) {
    return [&printer, members](const PrinterCommand& c) -> std::optional<PrinterCommand> {
        const json command = json::parse(c.payload);
        json reply = members;
        reply["type"] = command["type"];
        reply["action"] = command["action"];
        reply["msgid"] = command["msgid"];
        return PrinterCommand{printer.v1_report_topic(command["type"]), reply.dump()};
    };
}

PrinterMqtt::Responder silent() {
    return [](const PrinterCommand&) { return std::optional<PrinterCommand>{}; };
}

class DeviceV1Test : public brenvik_test::DeviceServiceFixture {
protected:
    void SetUp() override {
        DeviceServiceFixture::SetUp();
        if (HasFatalFailure()) return;
        printer = &link_printer(kV1, "v1", "127.0.0.62");
        bind_v1_reports();
        slicer = client();
    }

    PrinterMqtt* printer = nullptr;
    std::unique_ptr<brenvik_test::IpcClient> slicer;
};

TEST_F(DeviceV1Test, EnvelopeCarriesANonceAndTheAnswerTheMessageId) {
    printer->set_responder(v1_answer(*printer, {{"state", "done"}}));
    edit_shadow(kV1, [](auto& s) { s.print.task_id = "T-5"; });
    const auto reply =
        slicer->call("service_call", {{"device_id", kV1}, {"module", "print"}, {"identifier", "pausePrint"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"], json({{"code", 200}, {"msg_id", "daemon-1"}, {"transport_ok", true}}));
    const auto received = printer->commands();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].topic, "brenvik/brenvikCloud/v1/pcf/printer/M1/DEV-V1/print");
    json body = json::parse(received[0].payload);
    EXPECT_TRUE(is_uuid(body["msgid"])) << body.dump();
    EXPECT_TRUE(body["timestamp"].is_number_integer());
    body.erase("msgid");
    body.erase("timestamp");
    EXPECT_EQ(body, json::parse(R"({"action":"pause","data":{"taskid":"T-5"},"type":"print"})"));
}

TEST_F(DeviceV1Test, ReplyCodesAndMembers) {
    const json call = {{"device_id", kV1}, {"module", "light"}, {"identifier", "control"}};
    const struct {
        const char* reply;
        const char* payload;  // msg_id and transport_ok added; null for a failure
        const char* error;
    } kCases[] = {
        {R"({"code":0,"msg":"ok","data":{"on":1}})", R"({"code":200,"msg":"ok","params":{"on":1}})", ""},
        {"{}", R"({"code":200})", ""},
        {R"({"code":17,"data":[1]})", R"({"code":17,"params":[1]})", ""},
        {R"({"code":-3.9})", R"({"code":-3})", ""},
        // A refusal given as text is still a refusal.
        {R"({"code":"500","msg":"no"})", R"({"code":500,"msg":"no"})", ""},
        {R"({"code":"0"})", R"({"code":200})", ""},
        {R"({"code":"busy","data":null})", "null",
         R"(device DEV-V1 replied with a code that is not a number: "busy")"},
        {R"({"code":"500 "})", "null", R"(device DEV-V1 replied with a code that is not a number: "500 ")"},
        {R"({"code":true})", "null", "device DEV-V1 replied with a code that is not a number: true"},
        {R"({"code":null})", "null", "device DEV-V1 replied with a code that is not a number: null"},
        {R"({"code":[200]})", "null", "device DEV-V1 replied with a code that is not a number: [200]"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.reply);
        printer->set_responder(v1_answer(*printer, json::parse(c.reply)));
        const auto reply = slicer->call("service_call", call);
        ASSERT_TRUE(reply);
        if (*c.error) {
            expect_error(reply, 7, c.error);
            continue;
        }
        EXPECT_EQ((*reply)["error_code"], 0);
        json expected = json::parse(c.payload);
        expected["transport_ok"] = true;
        expected["msg_id"] = (*reply)["payload"]["msg_id"];
        EXPECT_EQ((*reply)["payload"], expected);
    }
    printer->set_responder(silent());
    expect_error(slicer->call("service_call", call), 5, "device did not answer within the downlink timeout");
}

TEST_F(DeviceV1Test, TwoCommandsInFlightEachGetTheirOwnReply) {
    // The printer holds both commands unanswered.
    printer->set_responder([](const PrinterCommand&) { return std::optional<PrinterCommand>{}; });
    const std::string first = slicer->send_request("property_read", {{"device_id", kV1}, {"module", "fan"}});
    const std::string second = slicer->send_request("property_read", {{"device_id", kV1}, {"module", "light"}});
    ASSERT_TRUE(printer->wait_commands(2));
    const std::vector<PrinterCommand> commands = printer->commands();
    ASSERT_EQ(commands.size(), 2u);
    const json a = json::parse(commands[0].payload);
    const json b = json::parse(commands[1].payload);
    EXPECT_NE(a["msgid"], b["msgid"]);
    // Answered in the other order, each with its own data.
    for (const json* command : {&b, &a}) {
        ASSERT_TRUE(printer->publish(printer->v1_report_topic((*command)["type"]),
                                     json{{"type", (*command)["type"]},
                                          {"action", "query"},
                                          {"msgid", (*command)["msgid"]},
                                          {"data", {{"for", (*command)["type"]}}}}
                                         .dump()));
    }
    // The second answer comes first and is set aside while waiting for the first.
    const auto r1 = slicer->wait_response(first);
    ASSERT_EQ(slicer->others.size(), 1u);
    const std::optional<json> r2 = slicer->others[0];
    EXPECT_EQ((*r2)["request_id"], second);
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ((*r1)["payload"]["params"]["for"], "fan");
    EXPECT_EQ((*r1)["payload"]["msg_id"], "daemon-1");
    EXPECT_EQ((*r2)["payload"]["params"]["for"], "light");
    EXPECT_EQ((*r2)["payload"]["msg_id"], "daemon-2");
}

TEST_F(DeviceV1Test, WrongKindOfParameterIsAnsweredAndNothingSent) {
    const struct {
        const char* action;
        json payload;
    } kCases[] = {
        {"property_set", {{"device_id", kV1}, {"module", "deviceSettings"}, {"params", {{"sleep_time", "300"}}}}},
        {"property_set", {{"device_id", kV1}, {"module", "aiSettings"}, {"params", {{"status", nullptr}}}}},
        {"print_start", {{"device_id", kV1}, {"filename", 12}}},
        {"print_local_start", {{"device_id", kV1}, {"task_settings", {{"ai_detect", "yes"}}}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.payload.dump());
        const auto reply = slicer->call(c.action, c.payload);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["error_code"], 1);
        EXPECT_EQ((*reply)["error_message"].get<std::string>().rfind("invalid parameter type: ", 0), 0u)
            << reply->dump();
    }
    EXPECT_TRUE(printer->commands().empty());
    EXPECT_TRUE(calls().empty());
    // The loop goes on serving.
    printer->set_responder(v1_answer(*printer, {}));
    EXPECT_EQ((*slicer->call("property_read", {{"device_id", kV1}, {"module", "fan"}}))["error_code"], 0);
}

TEST_F(DeviceV1Test, FileListIsCutToTheRequestedPage) {
    json records = json::array();
    for (int i = 1; i <= 25; ++i) records.push_back({{"filename", "part" + std::to_string(i) + ".gcode"}});
    printer->set_responder(v1_answer(*printer, {{"data", {{"records", records}}}}));
    // Without a params object the whole list comes back.
    const auto whole =
        slicer->call("service_call", {{"device_id", kV1}, {"module", "file"}, {"identifier", "listUdisk"}});
    ASSERT_TRUE(whole);
    EXPECT_EQ((*whole)["payload"]["params"]["records"].size(), 25u);

    const auto reply = slicer->call("service_call", {{"device_id", kV1},
                                                     {"module", "file"},
                                                     {"identifier", "listLocal"},
                                                     {"params", {{"page_num", 3}, {"page_size", 10.9}}}});
    ASSERT_TRUE(reply);
    const json& data = (*reply)["payload"]["params"];
    ASSERT_EQ(data["records"].size(), 5u) << reply->dump();
    EXPECT_EQ(data["records"][0]["filename"], "part21.gcode");
    EXPECT_EQ(data["current"], 3);
    EXPECT_EQ(data["total"], 25);
    EXPECT_EQ(json::parse(printer->commands()[1].payload)["action"], "listLocal");
}

TEST_F(DeviceV1Test, SkipQueryParkedUntilTheReport) {
    const json query = {{"device_id", kV1}, {"module", "print"}, {"identifier", "getSkipObjects"}};
    // A reply that already carries the list answers at once.
    printer->set_responder(v1_answer(*printer, {{"data", {{"objects_skip_parts", {1, 2}}}}}));
    auto reply = slicer->call("service_call", query);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"]["params"], json({{"objects_skip_parts", {1, 2}}}));

    // Otherwise the request waits for the printer's report.
    printer->set_responder(v1_answer(*printer, {{"data", json::object()}}));
    const std::string id = slicer->send_request("service_call", query);
    ASSERT_TRUE(printer->wait_commands(2));
    ASSERT_TRUE(eventually([&] { return on_loop([&] { return service->pending_skip_count(); }) == 1; }));
    EXPECT_EQ(printer->commands()[1].topic, "brenvik/brenvikCloud/v1/pcf/printer/M1/DEV-V1/skip");
    // Another device's report and another action answer nothing.
    ASSERT_TRUE(printer->publish_v1("skip", "start", {{"objects_skip_parts", {9}}}));
    EXPECT_FALSE(slicer->read_frame(100ms));
    ASSERT_TRUE(printer->publish_v1("skip", "query_obj", {{"objects_skip_parts", json::array()}}));
    reply = slicer->wait_response(id);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"], json({{"code", 200},
                                         {"msg_id", "daemon-2"},
                                         {"params", {{"objects_skip_parts", json::array()}}},
                                         {"transport_ok", true}}));
    EXPECT_EQ(on_loop([&] { return service->pending_skip_count(); }), 0u);
}

// A report that repeats the query's nonce is the printer's own reply when it
// lacks the list, and ignored; with the list it answers.
TEST_F(DeviceV1Test, SkipReportWithTheQuerysNonceAnswersOnlyWithTheList) {
    device_timings.skip_expiry = 10s;
    restart_service();
    printer->set_responder(v1_answer(*printer, {{"data", json::object()}}));
    const std::string id =
        slicer->send_request("service_call", {{"device_id", kV1}, {"module", "print"}, {"identifier", "getSkipObjects"}});
    ASSERT_TRUE(printer->wait_commands(1));
    ASSERT_TRUE(eventually([&] { return on_loop([&] { return service->pending_skip_count(); }) == 1; }));
    const std::string nonce = json::parse(printer->commands()[0].payload)["msgid"];
    // In order on one link: were the first taken, the answer would lack the list.
    ASSERT_TRUE(printer->publish_v1("skip", "query_obj", json::object(), nonce));
    ASSERT_TRUE(printer->publish_v1("skip", "query_obj", {{"objects_skip_parts", {4}}}, nonce));
    const auto reply = slicer->wait_response(id, 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"], json({{"code", 200},
                                         {"msg_id", "daemon-1"},
                                         {"params", {{"objects_skip_parts", {4}}}},
                                         {"transport_ok", true}}));
}

TEST_F(DeviceV1Test, SkipQueryReplacedOrExpired) {
    const json query = {{"device_id", kV1}, {"module", "print"}, {"identifier", "getSkipObjects"}};
    printer->set_responder(v1_answer(*printer, {}));
    const std::string first = slicer->send_request("service_call", query);
    ASSERT_TRUE(eventually([&] { return on_loop([&] { return service->pending_skip_count(); }) == 1; }));
    // A newer query answers the older one at once, without a list.
    const auto started = std::chrono::steady_clock::now();
    const std::string second = slicer->send_request("service_call", query);
    auto reply = slicer->wait_response(first);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"], json({{"msg_id", "daemon-1"}, {"transport_ok", true}}));
    // The newer one expires empty-handed.
    reply = slicer->wait_response(second);
    ASSERT_TRUE(reply);
    EXPECT_GE(std::chrono::steady_clock::now() - started, device_timings.skip_expiry);
    EXPECT_EQ((*reply)["payload"], json({{"msg_id", "daemon-2"}, {"transport_ok", true}}));
    // A report without the list answers at once, without a list.
    const std::string third = slicer->send_request("service_call", query);
    ASSERT_TRUE(eventually([&] { return on_loop([&] { return service->pending_skip_count(); }) == 1; }));
    ASSERT_TRUE(printer->publish_v1("skip", "query_obj", {{"other", 1}}));
    reply = slicer->wait_response(third, 200ms);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"], json({{"msg_id", "daemon-3"}, {"transport_ok", true}}));
}

// An expiry already queued when its entry was answered and replaced must not
// answer the newer entry. The newer query comes from a timer due before the
// first expiry; the loop stays busy past both, so its next look at the
// timers takes both as ready, in order of their deadlines: the replacement
// runs first and cancels the old timer too late (its expiry is out of the
// timer's hands by then), and the stale expiry runs after it.
TEST_F(DeviceV1Test, StaleExpiryLeavesTheNewerQueryParked) {
    const Brenvik::IPC::IPCMessage request;
    std::promise<std::size_t> parked_after_stale_expiry;
    on_loop([&] {
        service->register_skip_query_pending(kV1, nullptr, request, "daemon-a");
        auto replace = std::make_shared<boost::asio::steady_timer>(io, device_timings.skip_expiry / 2);
        replace->async_wait([&, replace](const boost::system::error_code&) {
            service->register_skip_query_pending(kV1, nullptr, request, "daemon-b");
            // Queued behind the stale expiry, which is already waiting to run.
            boost::asio::post(io, [&] { parked_after_stale_expiry.set_value(service->pending_skip_count()); });
        });
        std::this_thread::sleep_for(device_timings.skip_expiry + 50ms);
    });
    auto parked = parked_after_stale_expiry.get_future();
    ASSERT_EQ(parked.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(parked.get(), 1u);
    // The newer query's own expiry still ends it.
    EXPECT_TRUE(eventually([&] { return on_loop([&] { return service->pending_skip_count(); }) == 0; }));
}

TEST_F(DeviceV1Test, ReplyAfterTheSessionClosedIsDropped) {
    std::atomic<bool> answer{false};
    printer->set_responder([&](const PrinterCommand& c) -> std::optional<PrinterCommand> {
        while (!answer) std::this_thread::sleep_for(1ms);
        const json command = json::parse(c.payload);
        return PrinterCommand{printer->v1_report_topic("skip"),
                              json{{"type", "skip"}, {"action", "query_obj"}, {"msgid", command["msgid"]}}.dump()};
    });
    auto leaving = client();
    const std::size_t before = sessions();
    leaving->send_request("service_call", {{"device_id", kV1}, {"module", "print"}, {"identifier", "getSkipObjects"}});
    ASSERT_TRUE(printer->wait_commands(1));
    leaving->close();
    ASSERT_TRUE(eventually([&] { return sessions() == before - 1; }));
    answer = true;
    ASSERT_TRUE(eventually([&] {
        return logs.count("device_service: v1_lan service_call reply dropped, device=DEV-V1 msgId=daemon-1: "
                          "session closed") == 1;
    }));
    EXPECT_EQ(on_loop([&] { return service->pending_skip_count(); }), 0u);
}

}  // namespace
