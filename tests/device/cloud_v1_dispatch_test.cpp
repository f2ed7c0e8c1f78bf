// Commands to cloud printers of protocol v1: the send-order call as the fake
// cloud receives it, the answers shaped from its reply, the refusals before
// sending, skip-object queries answered from reports on the cloud broker and
// file-list paging through the cloud session.

#include <gtest/gtest.h>

#include "device/cloud_v1_fixture.hpp"

namespace brenvik_test {
namespace {

using nlohmann::json;

class CloudV1DispatchTest : public CloudV1Fixture {};

json answer_payload(const std::optional<json>& reply) { return reply ? (*reply)["payload"] : json(); }

// Each case sends one command and inspects only the request it adds to the send-order path. The
// checks cover the POST method, a content type that follows the case's form flag, the session
// token header, the body, and a reply payload of code 1 and "success".
TEST_F(CloudV1DispatchTest, OrdersReachTheCloudAsFormOrJsonBodies) {
    auto c = logged_in();
    struct Case {
        const char* action;
        json payload;
        bool form;
        json body;  // JSON body, or the decoded form members
    };
    // Form bodies compare as string members: task_id 7 becomes project_id "7", and true becomes
    // "true". JSON bodies keep their types, so task_id 9 becomes project_id 9. The order_id
    // differs per action: 1 for both starts, 44 for stop, 2 for pausePrint, 1258 for the ota
    // update and 1246 for the file transfer.
    const Case cases[] = {
        // Print start: the task id and the box settings are lifted out of the data.
        {"print_start",
         {{"task_id", 7}, {"plate_index", 1}, {"ams_settings", {{"slots", json::array({1, 2})}}}},
         true,
         {{"order_id", "1"},
          {"printer_id", "4711"},
          {"project_id", "7"},
          {"ams_info", R"({"slots":[1,2]})"},
          {"data", R"({"plate_index":1})"}}},
        {"print_local_start", {{"taskid", "t-9"}, {"shengwang_rtc_support", true}}, true,
         {{"order_id", "1"}, {"printer_id", "4711"}, {"project_id", "t-9"}, {"shengwang_rtc_support", "true"}}},
        {"print_stop", {{"task_id", 9}}, false, {{"order_id", 44}, {"printer_id", 4711}, {"project_id", 9}}},
        {"service_call",
         {{"module", "print"}, {"identifier", "pausePrint"}, {"params", {{"task_id", 17}}}},
         false,
         {{"order_id", 2}, {"printer_id", 4711}, {"project_id", 17}}},
        {"service_call",
         {{"module", "ota"}, {"identifier", "update"}, {"params", json::array()}},
         false,
         {{"order_id", 1258}, {"printer_id", 4711}, {"data", json::array()}}},
        {"shengwang_file_transfer_start", {{"channel", "c-1"}}, false,
         {{"order_id", 1246}, {"printer_id", 4711}, {"data", {{"channel", "c-1"}}}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.action) + " " + k.payload.dump());
        // The count before the call makes the check after it relative, so exactly one new request
        // per command is required whatever earlier cases sent.
        const std::size_t before = cloud.count(kSendOrder);
        const auto reply = command(*c, k.action, k.payload);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["error_code"], 0) << reply->dump();
        ASSERT_EQ(cloud.count(kSendOrder), before + 1);
        // The last request on the path is the one this command produced, since the count rose by
        // exactly one.
        const CloudRequest sent = cloud.requests(kSendOrder).back();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.headers.at("content-type"),
                  k.form ? "application/x-www-form-urlencoded" : "application/json");
        EXPECT_EQ(sent.headers.at("xx-token"), kToken);
        // For form cases last_order yields the decoded form members, which is why those expected
        // bodies hold only strings.
        EXPECT_EQ(last_order(), k.body);
        const json payload = answer_payload(reply);
        EXPECT_EQ(payload["transport_ok"], true);
        EXPECT_EQ(payload["code"], 1);
        EXPECT_EQ(payload["msg"], "success");
    }
}

// property_read for module "print" goes as JSON order 5. Its data is an envelope of type, action
// "query", msgid, a null data and a timestamp.
TEST_F(CloudV1DispatchTest, ReadsCarryTheV1EnvelopeWithTheCommandsMessageId) {
    auto c = logged_in();
    // Taken before the command so the envelope's timestamp, in epoch milliseconds, can be bounded
    // from below.
    const auto before = std::chrono::system_clock::now();
    auto reply = command(*c, "property_read", {{"module", "print"}});
    ASSERT_TRUE(reply);
    const std::string msg_id = answer_payload(reply)["msg_id"];
    // rfind with position 0 is a prefix check: the message id must begin with "daemon-". The same
    // id must then appear as msgid in the envelope sent.
    EXPECT_EQ(msg_id.rfind("daemon-", 0), 0u);
    json order = last_order();
    const auto stamp = order["data"]["timestamp"].get<std::int64_t>();
    EXPECT_GE(stamp, std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
    // The timestamp's exact value cannot be known, so it is removed and the rest of the order is
    // compared whole.
    order["data"].erase("timestamp");
    EXPECT_EQ(order, (json{{"order_id", 5},
                           {"printer_id", 4711},
                           {"data", {{"type", "print"}, {"action", "query"}, {"msgid", msg_id}, {"data", nullptr}}}}));

    // The peripheral query goes as a form, its envelope as compact JSON text.
    reply = command(*c, "property_read", {{"module", "peripherie"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(cloud.requests(kSendOrder).back().headers.at("content-type"), "application/x-www-form-urlencoded");
    order = last_order();
    // The order_id is the string "1231" because form members are all text.
    EXPECT_EQ(order["order_id"], "1231");
    // The data member is itself JSON text; parsing it here requires that it be valid JSON.
    const json envelope = json::parse(order["data"].get<std::string>());
    EXPECT_EQ(envelope["type"], "peripherie");
    EXPECT_EQ(envelope["msgid"], answer_payload(reply)["msg_id"]);
}

// recorded_calls lists bookkeeping calls in order, each naming the account user-1 and device DEV1.
// print_start brings a home fetch and a reset with task 77, stop brings mark_stopped, and an axis
// move brings mark_axis_moving.
TEST_F(CloudV1DispatchTest, PrintCommandsDoTheirShadowBookkeepingOnceSent) {
    auto c = logged_in();
    ASSERT_TRUE(command(*c, "print_start", {{"task_id", "77"}}));
    ASSERT_TRUE(command(*c, "print_stop", json::object()));
    ASSERT_TRUE(command(*c, "service_call", {{"module", "axis"}, {"identifier", "move"}}));
    EXPECT_EQ(recorded_calls(), (std::vector<std::string>{"fetch_printer_home user-1 DEV1", "reset_print user-1 DEV1 77",
                                                          "mark_stopped user-1 DEV1", "mark_axis_moving user-1 DEV1"}));
}

TEST_F(CloudV1DispatchTest, RefusedBeforeAnythingIsSent) {
    // Three extra devices: NOID has printer_id 0, treated as having none; OTHER belongs to user-2;
    // ORPHAN has an empty owner.
    on_loop([this] {
        add_device("NOID", CloudDevice{.printer_id = 0});
        add_device("OTHER", CloudDevice{.owner = "user-2"});
        add_device("ORPHAN", CloudDevice{.owner = ""});
    });
    auto c = logged_in();
    // A connected client that never logged in, so it has no account to command DEV1 with.
    auto stranger = client();
    struct Case {
        IpcClient* who;
        const char* device;
        const char* action;
        json payload;
        int code;
        std::string text;
    };
    // Error 10 marks a device that cannot take the action (no printer id, or a LAN-only action).
    // Error 1 marks missing or mismatched credentials, and error 3 an action with no send-order
    // mapping.
    const Case cases[] = {
        {c.get(), "NOID", "print_stop", json::object(), 10, "device NOID has no cloud printer_id"},
        {stranger.get(), "DEV1", "print_stop", json::object(), 1, "user auth not available for device DEV1"},
        {c.get(), "OTHER", "print_stop", json::object(), 1, "device OTHER does not belong to current session"},
        {c.get(), "DEV1", "service_call", {{"module", "light"}, {"identifier", "blink"}}, 3,
         "no cloud V1 request mapping for action service_call"},
        {c.get(), "DEV1", "property_set", {{"module", "info"}, {"params", {{"printer_name", "x"}}}}, 3,
         "no cloud V1 request mapping for action property_set"},
        {c.get(), "DEV1", "lan_video_start_capture", json::object(), 10,
         "lan video actions are only available for LAN devices"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.device) + " " + k.action);
        // The fourth argument picks the device; calls without it address DEV1, as the messages
        // below show.
        expect_error(command(*k.who, k.action, k.payload, k.device), k.code, k.text);
    }
    // A wrong kind of parameter stops the building; nothing goes out.
    const auto typed =
        command(*c, "property_set", {{"module", "deviceSettings"}, {"params", {{"sleep_time", "300"}}}});
    // sleep_time sent as the string "300" instead of a number fails with error 1 and the "invalid
    // parameter type: " prefix.
    ASSERT_TRUE(typed);
    EXPECT_EQ((*typed)["error_code"], 1) << typed->dump();
    EXPECT_EQ(typed->value("error_message", "").rfind("invalid parameter type: ", 0), 0u) << typed->dump();
    // Every refusal above happens before sending and before any bookkeeping, so the cloud saw no
    // order and nothing was recorded.
    EXPECT_EQ(cloud.count(kSendOrder), 0u);
    EXPECT_TRUE(recorded_calls().empty());

    // Logged out, or logged in without a base URL: no usable credentials.
    for (const auto& change : {+[](BrenvikDaemon::dc::UserAuth& a) { a.logged_in = false; },
                               +[](BrenvikDaemon::dc::UserAuth& a) { a.base_url.clear(); }}) {
        // The unary plus in the loop header turns both lambdas into plain function pointers so
        // they fit one initializer list. Each breaks one field of the account, and both lead to
        // the same auth error.
        on_loop([&] { change(accounts[kUser]); });
        expect_error(command(*c, "print_stop", json::object()), 1, "user auth not available for device DEV1");
        // Both fields are restored after each case so the next change and the ORPHAN call start
        // from a working account.
        on_loop([&] {
            accounts[kUser].logged_in = true;
            accounts[kUser].base_url = cloud.base_url();
        });
    }
    EXPECT_EQ(cloud.count(kSendOrder), 0u);

    // A device without a recorded owner is commanded with the session's account.
    const auto orphan = command(*c, "print_stop", json::object(), "ORPHAN");
    ASSERT_TRUE(orphan);
    EXPECT_EQ((*orphan)["error_code"], 0) << orphan->dump();
    // The count is 1 because every earlier command in this case was refused before sending.
    EXPECT_EQ(cloud.count(kSendOrder), 1u);
}

// With HTTP 200 every body yields error_code 0. Code and msg are copied as given, so the string
// "2" stays a string and the extra data is left out. Bodies with no usable JSON yield only
// transport_ok and msg_id.
TEST_F(CloudV1DispatchTest, AnswerCarriesTheCloudsVerdict) {
    auto c = logged_in();
    struct Case {
        std::string body;
        json expected;  // besides "transport_ok" and "msg_id"
    };
    const Case cases[] = {
        {FakeCloud::envelope(1, "success"), {{"code", 1}, {"msg", "success"}}},
        // A refusal with HTTP 200 is passed on, not turned into success.
        {FakeCloud::envelope(10001, "token invalid"), {{"code", 10001}, {"msg", "token invalid"}}},
        {R"({"code":"2","msg":"printer offline","data":{"x":1}})", {{"code", "2"}, {"msg", "printer offline"}}},
        {R"({"msg":"no code"})", {{"msg", "no code"}}},
        {"<html>gateway</html>", json::object()},
        {"", json::object()},
        // Copied into the answer, it would take the stack.
        {FakeCloud::deep_envelope(), json::object()},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.body.substr(0, 60));
        // answer_once sets the reply for the next send-order call only.
        cloud.answer_once(kSendOrder, {200, k.body});
        const auto reply = command(*c, "print_stop", json::object());
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["error_code"], 0) << reply->dump();
        json expected = k.expected;
        expected["transport_ok"] = true;
        // msg_id is generated per command, so it is copied from the reply rather than predicted.
        expected["msg_id"] = answer_payload(reply)["msg_id"];
        EXPECT_EQ(answer_payload(reply), expected);
    }
    // Only two of the seven answers log the refusal line; the code-1 success is not among them.
    EXPECT_EQ(logs.count_containing("device_service: v1_cloud print_stop refused, device=DEV1"), 2u);
}

// A non-2xx status turns into error 7 with the status in the text, even when the body is a valid
// envelope. A 204 with an empty body is a transport success carrying no verdict.
TEST_F(CloudV1DispatchTest, HttpFailuresAreErrors) {
    auto c = logged_in();
    const struct {
        CloudReply reply;
        const char* text;
    } cases[] = {
        {{401, FakeCloud::envelope(10001, "unauthorized")}, "cloud V1 http 401"},
        {{500, "oops"}, "cloud V1 http 500"},
        {{204, ""}, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.reply.status);
        cloud.answer_once(kSendOrder, k.reply);
        const auto reply = command(*c, "print_stop", json::object());
        if (k.text) {
            expect_error(reply, 7, k.text);
        } else {
            ASSERT_TRUE(reply);
            EXPECT_EQ(answer_payload(reply), (json{{"transport_ok", true}, {"msg_id", answer_payload(reply)["msg_id"]}}));
        }
    }
    // The connection closed without an answer: one attempt, no retry.
    const std::size_t before = cloud.count(kSendOrder);
    // drop closes the connection without any answer, which is reported as error 7 with the "cloud
    // V1 transport failed: " prefix.
    cloud.answer_once(kSendOrder, {.drop = true});
    const auto reply = command(*c, "print_stop", json::object());
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error_code"], 7);
    EXPECT_EQ(reply->value("error_message", "").rfind("cloud V1 transport failed: ", 0), 0u) << reply->dump();
    // Exactly one more request after the failure shows the order was attempted once and not
    // retried.
    EXPECT_EQ(cloud.count(kSendOrder), before + 1);
}

// The video start order 1001 carries the slicer's payload as its data. In the answer, the
// shengwang fields are lifted out and client_uid is renamed app_uid, the envelope's msgid becomes
// msg_id, and the unknown "extra" is dropped.
TEST_F(CloudV1DispatchTest, VideoStartAnswerCarriesTheChannel) {
    auto c = logged_in();
    const json data{{"msgid", "m1"},
                    {"shengwang",
                     {{"rtc_token", "t"}, {"channel", "c"}, {"client_uid", 7}, {"encryption_mode", 2}, {"extra", 1}}}};
    cloud.answer_once(kSendOrder, {200, FakeCloud::envelope(1, "ok", data)});
    auto reply = command(*c, "shengwang_video_start_capture", {{"channel_hint", "x"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(last_order(), (json{{"order_id", 1001}, {"printer_id", 4711}, {"data", {{"channel_hint", "x"}}}}));
    json payload = answer_payload(reply);
    EXPECT_EQ(payload, (json{{"code", 1},
                             {"msg", "ok"},
                             {"data", {{"app_uid", 7}, {"channel", "c"}, {"encryption_mode", 2}, {"msg_id", "m1"},
                                       {"rtc_token", "t"}}},
                             {"msg_id", payload["msg_id"]},
                             {"transport_ok", true}}));

    // With no data in the cloud's envelope, the answer's data is null instead of an empty channel.
    cloud.answer_once(kSendOrder, {200, FakeCloud::envelope(1, "ok")});
    reply = command(*c, "shengwang_video_start_capture", json::object());
    payload = answer_payload(reply);
    EXPECT_EQ(payload, (json{{"code", 1}, {"msg", "ok"}, {"data", nullptr}, {"msg_id", payload["msg_id"]},
                             {"transport_ok", true}}));
}

// getSkipObjects goes out as order 1236 with no data. The answer is held until the printer's
// report with the skip list arrives on the broker, and is then returned as code 200 with the list
// under params.
TEST_F(CloudV1DispatchTest, SkipQueryWaitsForTheReportOnTheCloudBroker) {
    auto c = logged_in();
    auto printer = publisher("M1", "DEV1");
    const json skip{{"module", "print"}, {"identifier", "getSkipObjects"}};

    // Parked after the cloud took the order; the printer's report answers it.
    json first = skip;
    first["device_id"] = "DEV1";
    // send_request does not wait; the returned id is used later to collect the parked answer.
    const std::string id = c->send_request("service_call", first);
    // The query must be parked before the printer publishes, or the reports would arrive with
    // nothing waiting for them.
    ASSERT_TRUE(on_loop_eventually([&] { return service->pending_skip_count() == 1; }));
    EXPECT_EQ(last_order(), (json{{"order_id", 1236}, {"printer_id", 4711}}));
    // The printer's acknowledgement, without the list, answers nothing: in
    // order on one broker, were it taken the answer would lack the list.
    ASSERT_TRUE(printer->publish_v1("skip", "query_obj", json::object(), "cloud-order-7"));
    // Only this report carries objects_skip_parts, so it is the one that completes the parked
    // query.
    ASSERT_TRUE(printer->publish_v1("skip", "query_obj", {{"objects_skip_parts", json::array({3, 5})}}));
    auto reply = c->wait_response(id);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"], (json{{"code", 200},
                                         {"msg_id", (*reply)["payload"]["msg_id"]},
                                         {"params", {{"objects_skip_parts", {3, 5}}}},
                                         {"transport_ok", true}}));

    // Refused by the cloud or failed on the way: answered at once, nothing parked.
    cloud.answer_once(kSendOrder, {200, FakeCloud::envelope(3, "printer busy")});
    reply = command(*c, "service_call", skip);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"]["code"], 3);
    cloud.answer_once(kSendOrder, {500, "down"});
    expect_error(command(*c, "service_call", skip), 7, "cloud V1 http 500");
    // Both failed queries were answered directly, so the pending count is back to zero.
    EXPECT_EQ(on_loop([&] { return service->pending_skip_count(); }), 0u);
}

class CloudV1SkipExpiryTest : public CloudV1Fixture {
protected:
    // The expiry is shortened to 200 ms so the unanswered query completes quickly.
    CloudV1SkipExpiryTest() { skip_expiry = std::chrono::milliseconds(200); }
};

// With no report before the expiry, the query still succeeds with error 0 and a payload of only
// msg_id and transport_ok. One timeout line is logged.
TEST_F(CloudV1SkipExpiryTest, WithoutAReportTheQueryIsAnsweredEmptyHanded) {
    auto c = logged_in();
    const auto reply = command(*c, "service_call", {{"module", "print"}, {"identifier", "getSkipObjects"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error_code"], 0);
    EXPECT_EQ((*reply)["payload"], (json{{"msg_id", (*reply)["payload"]["msg_id"]}, {"transport_ok", true}}));
    EXPECT_EQ(logs.count("device_service: getSkipObjects pending timed out, device=DEV1"), 1u);
}

// Page 2 of size 2 over five reported records: pages count from 1, so the slice is records 3 and
// 4. The total is 5, and pages is 5/2 rounded up, giving 3.
TEST_F(CloudV1DispatchTest, FileListPagingReachesTheCloudSession) {
    auto c = logged_in();
    auto printer = publisher("M1", "DEV1");
    const auto list = [](int page_num, int page_size) {
        return json{{"module", "file"},
                    {"identifier", "listLocal"},
                    {"params", {{"page_num", page_num}, {"page_size", page_size}}}};
    };
    ASSERT_TRUE(command(*c, "service_call", list(2, 2)));
    // listLocal goes out as order 103.
    EXPECT_EQ(last_order()["order_id"], 103);

    json records = json::array();
    for (int i = 1; i <= 5; ++i) records.push_back({{"filename", "part-" + std::to_string(i) + ".gcode"}});
    ASSERT_TRUE(printer->publish_v1("file", "listLocal", {{"records", records}}));
    ASSERT_TRUE(on_loop_eventually([&] { return !fake.messages.empty(); }));
    // The paged data is read on the loop thread, where the fake's message list is written.
    const json data = on_loop([&] { return fake.messages.back().payload["data"]; });
    EXPECT_EQ(data["records"], (json::array({{{"filename", "part-3.gcode"}}, {{"filename", "part-4.gcode"}}})));
    EXPECT_EQ(data["total"], 5);
    EXPECT_EQ(data["pages"], 3);

    // Without a page size nothing is kept, but the order goes out all the same.
    ASSERT_TRUE(command(*c, "service_call", {{"module", "file"}, {"identifier", "listUdisk"}}));
    // listUdisk goes as order 101, and the page recording still happens, with zeros.
    EXPECT_EQ(last_order()["order_id"], 101);
    const auto recorded = recorded_calls();
    EXPECT_EQ(recorded, (std::vector<std::string>{"record_page DEV1 2 2", "record_page DEV1 0 0"}));
}

// The cloud holds its answer behind the "hold" gate so the session can close while the order is in
// flight.
TEST_F(CloudV1DispatchTest, ReplyToAClosedSessionIsDropped) {
    auto c = logged_in();
    cloud.answer_once(kSendOrder, {200, FakeCloud::envelope(1, "ok"), "hold"});
    c->send_request("service_call", {{"device_id", "DEV1"}, {"module", "print"}, {"identifier", "getSkipObjects"}});
    // Waiting for the request ensures the order left before the client closes.
    ASSERT_TRUE(eventually([&] { return cloud.count(kSendOrder) == 1; }));
    c->close();
    ASSERT_TRUE(eventually([&] { return sessions() == 0; }));
    // Opening the gate delivers the answer to a session that no longer exists. It is logged as
    // dropped, with the order id and path, and does not leave a parked skip query.
    cloud.open_gate("hold");
    ASSERT_TRUE(eventually([&] {
        return logs.count("device_service: v1_cloud service_call reply dropped, device=DEV1 order_id=1236 "
                          "path=/work/operation/sendOrder: session closed") == 1;
    }));
    EXPECT_EQ(on_loop([&] { return service->pending_skip_count(); }), 0u);
}

}  // namespace
}  // namespace brenvik_test
