// Device commands for v2 printers reached through the cloud, in-process: the
// real device service, data center manager, IPC server and sessions
// (in-memory transports) on the test's loop, against the fake cloud over
// HTTPS. Each request is checked as the cloud receives it (path, body,
// signed headers and the session's own token), each answer as the slicer
// gets it.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/event_dispatcher.hpp"
#include "daemon/ipc_server.hpp"
#include "datacenter/data_center_store.hpp"
#include "datacenter_manager/data_center_manager.hpp"
#include "device/device_service.hpp"
#include "lan/device_lease.hpp"
#include "report/track_service.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/memory_session.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/loop_task.hpp"

namespace brenvik_test {
namespace {

using Brenvik::IPC::IPCMessage;
using nlohmann::json;

// The constructor's add_user calls register these three devices, and every test looks them up by
// these keys.
constexpr const char* kDevice = "DEV-CLOUD";       // user 1001, printer id 77
constexpr const char* kNoId = "DEV-NO-ID";         // user 1001, printer id 0
constexpr const char* kForeign = "DEV-FOREIGN";    // user 2002, printer id 88

// Builds a reply with the given HTTP status and raw body. Every other CloudReply member, such as
// drop or gate, keeps its default.
CloudReply cloud_reply(int status, std::string body) {
    CloudReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// Members are built in declaration order. logs comes first so it captures everything, and dir
// precedes cloud, which writes into dir.path(). The members are destroyed in reverse order, so
// service goes before data_center and server, which its hooks and actions point to.
class CloudV2DispatchTest : public ::testing::Test {
protected:
    CloudV2DispatchTest() {
        using namespace BrenvikDaemon;
        // The track service must exist before the IPC server, because the server's constructor
        // takes it.
        track = std::make_unique<report::TrackService>(io, "pc-test", dir / "track", json::object());
        server = std::make_unique<IPCServer>(io, dispatcher, *track, (dir / "d.sock").string(), "9.8.7", [] {});
        store = std::make_unique<DataCenterStore>(dir / "shadow");
        data_center = std::make_unique<DataCenterManager>(io, dispatcher, *store);
        // The accounts and their printers are in the data center before the service is built.
        add_user("1001", "tok-1001", {{kDevice, 77}, {kNoId, 0}});
        add_user("2002", "tok-2002", {{kForeign, 88}});

        DeviceDataCenter hooks;
        hooks.locate_device = [this](const std::string& id) { return data_center->locate_device(id); };
        // This hook records "user device hint", for example "1001 DEV-CLOUD axis", before
        // forwarding. Tests can then see which reads were applied and under which hint.
        hooks.apply_v2_read_result = [this](const std::string& user_id, const std::string& device_id,
                                            dc::BizSource source, const json& reply, dc::V2ReadKind kind,
                                            const std::string& hint) {
            read_results.push_back(user_id + " " + device_id + " " + hint);
            return data_center->apply_v2_read_result(user_id, device_id, source, reply, kind, hint);
        };
        // The service gets whatever pointer the data center returns for the account. The refusal
        // tests rely on this being null when the account is unknown, logged out or has no base
        // URL.
        hooks.user_auth = [this](const std::string& user_id) { return data_center->user_auth(user_id); };
        hooks.reset_print_on_start_command = [this](const std::string& user_id, const std::string& device_id,
                                                    dc::BizSource source, const std::string& task_id) {
            data_center->reset_print_on_start_command(user_id, device_id, source, task_id);
        };
        hooks.mark_print_stopped_on_command = [this](const std::string& user_id, const std::string& device_id,
                                                     dc::BizSource source) {
            data_center->mark_print_stopped_on_command(user_id, device_id, source);
        };
        hooks.mark_axis_moving_on_command = [this](const std::string& user_id, const std::string& device_id,
                                                   dc::BizSource source) {
            data_center->mark_axis_moving_on_command(user_id, device_id, source);
        };
        auto http = direct_http_settings();
        // The extra CA file lets the service's HTTPS client trust the fake cloud's certificate.
        http.extra_ca_file = cloud.ca_file().string();
        service = std::make_unique<DeviceService>(io, hooks, arbiter, nullptr, dispatcher, DeviceTimings{}, http);
        service->register_actions(*server);
        // Stands in for the account manager binding a session to its account.
        server->register_action("test_bind", [](const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
            // A missing user_id leaves the session's user empty, which is the same as not being
            // bound.
            session->user_id = request.payload.value("user_id", "");
            session->transport->async_send(Brenvik::IPC::make_response(request, json::object()));
        });
    }

    // This runs before the members are destroyed, so the fake cloud is still alive when its
    // recorded violations are checked after each test.
    ~CloudV2DispatchTest() override {
        EXPECT_TRUE(cloud.violations().empty()) << ::testing::PrintToString(cloud.violations());
    }

    // Logged in with the token; its cloud printers, all v2, with their printer ids.
    void add_user(const std::string& user_id, const std::string& token,
                  const std::vector<std::pair<std::string, int>>& devices, bool with_base_url = true) {
        BrenvikDaemon::dc::UserAuth auth;
        // Passing with_base_url as false leaves base_url empty. The refusal test uses this to get
        // an account that is logged in but has no base URL, and expects it to be refused.
        if (with_base_url) auth.base_url = cloud.base_url();
        auth.login_token = token;
        auth.region = "CN";
        auth.headers.xx_is_cn = "1";
        auth.headers.xx_device_type = "pcf";
        data_center->set_user_auth(user_id, {}, auth);
        json printers = json::array();
        // Each printer is given protocol_version 2 and model_id 5, so every device added here goes
        // the v2 cloud way.
        for (const auto& [id, printer_id] : devices)
            printers.push_back({{"key", id}, {"machine_type", "FDM"}, {"name", id}, {"model_id", 5},
                                {"id", printer_id}, {"protocol_version", 2}});
        // A fatal failure here returns only from add_user, not from the constructor or the test.
        ASSERT_TRUE(data_center->apply_user_read_result(user_id, {{"printers", printers}},
                                                        BrenvikDaemon::dc::UserReadKind::PrinterList, nullptr, ""));
    }

    // A session bound to the user (none: not logged in) with that language.
    std::unique_ptr<MemorySession> session(const std::string& user_id, const std::string& language = "en") {
        auto s = std::make_unique<MemorySession>(*server, language);
        // An empty user id skips binding, which gives the "stranger" sessions used by the refusal
        // tests.
        if (!user_id.empty()) {
            EXPECT_TRUE(s->call("test_bind", {{"user_id", user_id}}));
        }
        return s;
    }

    // Sends and runs the loop until the request is answered.
    std::optional<IPCMessage> call(MemorySession& s, const std::string& action, const json& payload) {
        // Nothing runs unless io is driven, so run_until pumps the loop on this thread until the
        // answer arrives. It yields nullopt if run_until gives up first.
        const std::string id = s.send(action, payload);
        if (!run_until(io, [&] { return s.answer(id).has_value(); })) return std::nullopt;
        return s.answer(id);
    }

    static void expect_error(const std::optional<IPCMessage>& reply, int code, const std::string& text) {
        ASSERT_TRUE(reply);
        EXPECT_EQ(static_cast<int>(reply->error_code), code);
        EXPECT_EQ(reply->error_message, text);
        // An error answer must carry an empty object as its payload, so no partial result is
        // returned with it.
        EXPECT_EQ(reply->payload, json::object());
    }

    const BrenvikDaemon::dc::DeviceShadow& shadow(const std::string& device_id) {
        // This dereferences the located shadow without a check, so it is valid only for devices
        // the data center holds.
        return *data_center->locate_device(device_id).shadow;
    }

    LogCapture logs;
    TempDir dir;
    FakeCloud cloud{dir.path()};
    boost::asio::io_context io;
    BrenvikDaemon::EventDispatcher dispatcher;
    std::unique_ptr<BrenvikDaemon::report::TrackService> track;
    std::unique_ptr<BrenvikDaemon::IPCServer> server;
    std::unique_ptr<BrenvikDaemon::DataCenterStore> store;
    std::unique_ptr<BrenvikDaemon::DataCenterManager> data_center;
    BrenvikDaemon::DeviceArbitrator arbiter;
    std::unique_ptr<BrenvikDaemon::DeviceService> service;
    std::vector<std::string> read_results;
};

TEST_F(CloudV2DispatchTest, EachActionAsTheCloudReceivesIt) {
    // The slicer's printer_id 7 is replaced by the located device's 77. device_id, msg_id and
    // headers are not forwarded, while task_id and settings pass as they are.
    const json dedicated = {{"device_id", kDevice}, {"msg_id", "slicer-1"}, {"headers", {{"X-A", "1"}}},
                            {"printer_id", 7},      {"task_id", "T-5"},     {"settings", {{"plate", 2}}}};
    const json dedicated_body = {{"printer_id", 77}, {"task_id", "T-5"}, {"settings", {{"plate", 2}}}};
    const struct {
        const char* action;
        json payload;
        const char* path;
        json body;
    } kCases[] = {
        {"service_call",
         {{"device_id", kDevice}, {"module", "light"}, {"identifier", "control"}, {"params", {{"on", 1}}}},
         "/v5/devices/light/call",
         {{"printer_id", 77}, {"identifier", "control"}, {"params", {{"on", 1}}}}},
        {"property_set", {{"device_id", kDevice}, {"module", "fan"}, {"params", {{"speed", 2}}}},
         "/v5/devices/fan/set", {{"printer_id", 77}, {"data", {{"speed", 2}}}}},
        {"property_read", {{"device_id", kDevice}, {"module", "temp"}, {"fields", "bed"}}, "/v5/devices/temp/read",
         {{"printer_id", 77}, {"data", json::array()}}},
        {"print_local_start", dedicated, "/v5/devices/print/localStart", dedicated_body},
        {"print_slice_start", dedicated, "/v5/devices/print/sliceStart", dedicated_body},
        {"print_start", dedicated, "/v5/devices/print/start", dedicated_body},
        {"print_stop", dedicated, "/v5/devices/print/stop", dedicated_body},
        {"shengwang_file_transfer_start", dedicated, "/v5/devices/fileTransfer/start", dedicated_body},
        {"shengwang_video_start_capture", dedicated, "/v5/devices/video/startCapture", dedicated_body},
        {"shengwang_video_report_capture_status", dedicated, "/v5/video/reportCaptureStatus", dedicated_body},
        {"shengwang_file_transfer_report_status", dedicated, "/v5/devices/fileTransfer/reportTransferStatus",
         dedicated_body},
    };
    // Every request must carry this token. A miss shows up as a violation, which the destructor
    // checks.
    cloud.expect_token("tok-1001");
    auto slicer = session("1001", "de");
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.action);
        // Each case gets its own id, cloud-1, cloud-2 and so on, so an answer can only match the
        // request of its own case.
        const std::string msg_id = "cloud-" + std::to_string(++n);
        cloud.answer(c.path, cloud_reply(200, FakeCloud::envelope(1, "ok", {{"msg_id", msg_id}, {"code", 200}})));
        const auto reply = call(*slicer, c.action, c.payload);
        ASSERT_TRUE(reply);
        EXPECT_EQ(static_cast<int>(reply->error_code), 0) << reply->error_message;
        const auto seen = cloud.requests(c.path);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        // Nothing is moved into the URL's query; the whole request is in the JSON body.
        EXPECT_EQ(seen[0].query, "");
        EXPECT_EQ(json::parse(seen[0].body), c.body);
        EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
        EXPECT_EQ(seen[0].headers.at("xx-token"), "tok-1001");
        EXPECT_EQ(seen[0].headers.at("xx-language"), "de");
        EXPECT_EQ(seen[0].headers.at("xx-is-cn"), "1");
        // The cloud's msg id, not the daemon's own; the row's shaper decides the rest.
        const bool module_row = std::string(c.path).find("/v5/devices/print") == std::string::npos &&
                                std::string(c.path).find("fileTransfer") == std::string::npos &&
                                std::string(c.path).find("video") == std::string::npos;
        const json expected =
            module_row ? json{{"transport_ok", true}, {"msg_id", msg_id}, {"code", 200}}
                       : json{{"transport_ok", true},
                              {"msg_id", msg_id},
                              {"code", 1},
                              {"msg", "ok"},
                              {"data", {{"msg_id", msg_id}, {"code", 200}}}};
        EXPECT_EQ(reply->payload, expected);
    }
    // Eleven cases lead to eleven requests, so each action sent exactly one request and was not
    // retried.
    EXPECT_EQ(cloud.requests().size(), std::size(kCases));
}

TEST_F(CloudV2DispatchTest, AnswersShapedFromTheCloudsReply) {
    const json module_call = {{"device_id", kDevice}, {"module", "light"}, {"identifier", "control"}};
    const json start = {{"device_id", kDevice}};
    const struct {
        const char* name;
        const char* action;
        std::string reply;
        json payload;
    } kCases[] = {
        {"inner code, msg and params", "service_call",
         FakeCloud::envelope(1, "ok", {{"code", 200}, {"msg", "done"}, {"params", {{"t", 5}}}, {"msg_id", "m-7"}}),
         {{"transport_ok", true}, {"msg_id", "m-7"}, {"code", 200}, {"msg", "done"}, {"params", {{"t", 5}}}}},
        {"data without a result: the envelope's own", "service_call", FakeCloud::envelope(1, "ok", {{"t", 5}}),
         {{"transport_ok", true}, {"msg_id", ""}, {"code", 1}, {"msg", "ok"}}},
        {"business failure passed on, no msg id", "print_start", FakeCloud::envelope(10001, "token expired"),
         {{"transport_ok", true}, {"msg_id", ""}, {"code", 10001}, {"msg", "token expired"}}},
        {"numeric msg id", "print_start", FakeCloud::envelope(1, "ok", {{"msg_id", 123}}),
         {{"transport_ok", true}, {"msg_id", "123"}, {"code", 1}, {"msg", "ok"}, {"data", {{"msg_id", 123}}}}},
        {"msg id at the top level", "print_start", R"({"code":1,"msg_id":"top-1","data":{"msg_id":""}})",
         {{"transport_ok", true}, {"msg_id", "top-1"}, {"code", 1}, {"data", {{"msg_id", ""}}}}},
        {"msg id of another kind", "print_start", R"({"code":1,"data":{"msg_id":[1]},"msg_id":true})",
         {{"transport_ok", true}, {"msg_id", ""}, {"code", 1}, {"data", {{"msg_id", {1}}}}}},
        {"the shaper's members win, not the cloud's extras", "print_start",
         R"({"code":1,"msg":"ok","data":{"x":1},"transport_ok":false,"extra":2})",
         {{"transport_ok", true}, {"msg_id", ""}, {"code", 1}, {"msg", "ok"}, {"data", {{"x", 1}}}}},
        {"string code", "print_start", R"({"code":"1","msg":"ok"})",
         {{"transport_ok", true}, {"msg_id", ""}, {"code", "1"}, {"msg", "ok"}}},
        {"not JSON", "print_start", "<html>bad gateway</html>", {{"transport_ok", true}, {"msg_id", ""}}},
        {"empty body", "service_call", "", {{"transport_ok", true}, {"msg_id", ""}}},
        {"an array", "print_start", "[1,2]", {{"transport_ok", true}, {"msg_id", ""}}},
        // Copied and logged recursively, it would take the stack.
        {"nested deeper than any reply", "print_start", FakeCloud::deep_envelope(),
         {{"transport_ok", true}, {"msg_id", ""}}},
    };
    auto slicer = session("1001");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const bool call_row = std::string(c.action) == "service_call";
        // answer_once makes each case's reply serve one request only, so a case cannot pick up an
        // earlier case's body.
        cloud.answer_once(call_row ? "/v5/devices/light/call" : "/v5/devices/print/start", cloud_reply(200, c.reply));
        const auto reply = call(*slicer, c.action, call_row ? module_call : start);
        ASSERT_TRUE(reply);
        EXPECT_EQ(static_cast<int>(reply->error_code), 0) << reply->error_message;
        EXPECT_EQ(reply->payload, c.payload);
    }
    // A refusal in the envelope is only logged: no log-out, no auth report.
    EXPECT_EQ(logs.count_containing("business failure, device=DEV-CLOUD path=/v5/devices/print/start "
                                    "outer_code=10001 msg=token expired"),
              1u);
    // A body that is not JSON, or not an object, has no code and no msg.
    EXPECT_EQ(logs.count("device_service: v2_cloud print_start business failure, device=DEV-CLOUD "
                         "path=/v5/devices/print/start outer_code=0 msg="),
              3u);
    // The account's auth is still present after the 10001 refusal.
    EXPECT_NE(data_center->user_auth("1001"), nullptr);
}

TEST_F(CloudV2DispatchTest, FailedExchangesAreErrors) {
    auto slicer = session("1001");
    const json start = {{"device_id", kDevice}, {"task_id", "T-1"}};
    const struct {
        const char* name;
        int status;
        std::string body;
        std::string text;
    } kCases[] = {
        {"unauthorised", 401, FakeCloud::envelope(10001, "token invalid"), "cloud http 401"},
        {"server error", 500, "oops", "cloud http 500"},
        {"redirect", 302, "", "cloud http 302"},
        // Logged with its secrets masked: never walked when this deep.
        {"server error, deep body", 500, FakeCloud::deep_envelope(), "cloud http 500"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        cloud.answer_once("/v5/devices/print/start", cloud_reply(c.status, c.body));
        expect_error(call(*slicer, "print_start", start), 7, c.text);
    }
    // The connection closes with no answer.
    CloudReply dropped;
    dropped.drop = true;
    cloud.answer_once("/v5/devices/print/start", dropped);
    const auto reply = call(*slicer, "print_start", start);
    ASSERT_TRUE(reply);
    EXPECT_EQ(static_cast<int>(reply->error_code), 7);
    // A dropped connection gives error 7 with the prefix "cloud transport failed: " and a reason
    // after it. The next line checks that the reason is not empty.
    EXPECT_EQ(reply->error_message.rfind("cloud transport failed: ", 0), 0u) << reply->error_message;
    EXPECT_GT(reply->error_message.size(), std::string("cloud transport failed: ").size());
    EXPECT_EQ(reply->payload, json::object());
    // There were four status cases and one dropped connection, each sent exactly once.
    EXPECT_EQ(cloud.count("/v5/devices/print/start"), 5u);  // POST is not retried
    // A 401 on this road logs nobody out.
    EXPECT_NE(data_center->user_auth("1001"), nullptr);
    // The 401 reply's body is written to the log, starting with its code member.
    EXPECT_EQ(logs.count_containing("device_service: v2_cloud print_start http status=401 device=DEV-CLOUD "
                                    "path=/v5/devices/print/start body={\"code\":10001"),
              1u);
}

TEST_F(CloudV2DispatchTest, RefusedBeforeAnythingIsSent) {
    auto stranger = session("");
    auto owner = session("1001");
    auto other = session("2002");
    const json stop = {{"device_id", kDevice}};
    // Printer id first, before any credential check.
    expect_error(call(*stranger, "print_stop", {{"device_id", kNoId}}), 10, "device DEV-NO-ID has no cloud printer_id");
    expect_error(call(*owner, "print_stop", {{"device_id", kNoId}}), 10, "device DEV-NO-ID has no cloud printer_id");
    // Known device, session not logged in.
    expect_error(call(*stranger, "print_stop", stop), 1, "user auth not available for device DEV-CLOUD");
    // Another account's printer.
    expect_error(call(*other, "print_stop", stop), 1, "device DEV-CLOUD does not belong to current session");
    expect_error(call(*owner, "service_call", {{"device_id", kForeign}, {"module", "light"}, {"identifier", "on"}}),
                 1, "device DEV-FOREIGN does not belong to current session");
    // Bound to a user the data center does not hold.
    auto ghost = session("3003");
    expect_error(call(*ghost, "print_stop", stop), 1, "user auth not available for device DEV-CLOUD");
    // Logged out, and logged in without a base URL.
    data_center->mark_user_logged_out("2002");
    expect_error(call(*other, "print_stop", {{"device_id", kForeign}}), 1,
                 "user auth not available for device DEV-FOREIGN");
    // Adding 1001 again without a base URL replaces its auth, and a new session bound to it is
    // refused even though it owns DEV-CLOUD.
    add_user("1001", "tok-1001", {{kDevice, 77}}, false);
    auto owner_again = session("1001");
    expect_error(call(*owner_again, "print_stop", stop), 1, "user auth not available for device DEV-CLOUD");
    // The LAN-only actions keep their own refusal.
    expect_error(call(*owner_again, "lan_video_start_capture", stop), 10,
                 "lan video actions are only available for LAN devices");
    EXPECT_TRUE(cloud.requests().empty());
    // The foreign-device case is a service_call, so only the print_stop case for 2002 logs this
    // line. It names both the session's user and the owner.
    EXPECT_EQ(logs.count("device_service: v2_cloud print_stop dropped, device=DEV-CLOUD user=2002 owner=1001: "
                         "device does not belong to current session"),
              1u);
    // Both the stranger and the owner hit the printer-id refusal, which gives two lines.
    EXPECT_EQ(logs.count("device_service: v2_cloud print_stop dropped, device=DEV-NO-ID: shadow has no cloud "
                         "printer_id"),
              2u);
    // Nothing that never went out shows in the shadow.
    EXPECT_EQ(shadow(kDevice).print.pause, 0);
}

TEST_F(CloudV2DispatchTest, ExtruderInfoWritesTheAxisModuleBeforeTheAnswer) {
    auto slicer = session("1001");
    // The shadow subscription is what makes the shadow event reach this session's transport.
    slicer->subscribe("dev:" + std::string(kDevice) + ":shadow");
    const json params = {{"extrude_state", "extruding"}, {"index", 1}};
    // The cloud's business code does not matter; the params do.
    cloud.answer("/v5/devices/axis/call", cloud_reply(200, FakeCloud::envelope(7, "busy", {{"code", 200}, {"params", params}})));
    const std::size_t before = slicer->transport->sent.size();
    const auto reply =
        call(*slicer, "service_call", {{"device_id", kDevice}, {"module", "axis"}, {"identifier", "getExtrudeInfo"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, (json{{"transport_ok", true}, {"msg_id", ""}, {"code", 200}, {"params", params}}));
    EXPECT_EQ(shadow(kDevice).axis.extrude_state, "extruding");
    EXPECT_EQ(shadow(kDevice).axis.index, 1);
    EXPECT_EQ(read_results, (std::vector<std::string>{"1001 DEV-CLOUD axis"}));
    // The shadow event comes first, then the answer.
    const auto& sent = slicer->transport->sent;
    // Exactly two frames follow the request. The shadow event comes first, so subscribers see the
    // new state before the answer is read.
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before].action, "device_shadow_updated");
    EXPECT_EQ(sent[before + 1].request_id, reply->request_id);

    // Another letter case, another identifier, or params that are no object:
    // the shadow stays as it is.
    read_results.clear();
    // The upper-case module goes to its own path, so this call is answered rather than failing. No
    // read is applied, because the module does not match "axis" exactly.
    cloud.answer("/v5/devices/AXIS/call", cloud_reply(200, FakeCloud::envelope(1, "ok", {{"params", {{"index", 3}}}})));
    cloud.answer("/v5/devices/axis/call", cloud_reply(200, FakeCloud::envelope(1, "ok", {{"params", {{"index", 3}}}})));
    ASSERT_TRUE(call(*slicer, "service_call",
                     {{"device_id", kDevice}, {"module", "AXIS"}, {"identifier", "getExtrudeInfo"}}));
    ASSERT_TRUE(call(*slicer, "service_call", {{"device_id", kDevice}, {"module", "axis"}, {"identifier", "getInfo"}}));
    cloud.answer("/v5/devices/axis/call", cloud_reply(200, FakeCloud::envelope(1, "ok", {{"params", {3}}})));
    ASSERT_TRUE(call(*slicer, "service_call",
                     {{"device_id", kDevice}, {"module", "axis"}, {"identifier", "getExtrudeInfo"}}));
    EXPECT_TRUE(read_results.empty());
    // The index from the first read, 1, stays in place through all three calls.
    EXPECT_EQ(shadow(kDevice).axis.index, 1);
}

TEST_F(CloudV2DispatchTest, ASessionGoneBeforeTheReplyGetsNothing) {
    auto slicer = session("1001");
    CloudReply held = cloud_reply(200, FakeCloud::envelope(1, "ok", {{"params", {{"index", 5}}}}));
    // The gate holds this reply back until open_gate is called. The wait on the next lines makes
    // sure the request has reached the cloud before the session disconnects.
    held.gate = "late";
    cloud.answer("/v5/devices/axis/call", held);
    slicer->send("service_call", {{"device_id", kDevice}, {"module", "axis"}, {"identifier", "getExtrudeInfo"}});
    ASSERT_TRUE(run_until(io, [&] { return cloud.count("/v5/devices/axis/call") == 1; }));
    const std::size_t before = slicer->transport->sent.size();
    slicer->disconnect();
    cloud.open_gate("late");
    const std::string line = "device_service: v2_cloud service_call reply dropped, device=DEV-CLOUD "
                             "path=/v5/devices/axis/call: session closed";
    // The late reply is only logged: nothing is sent to the closed session and no read result is
    // applied.
    ASSERT_TRUE(run_until(io, [&] { return logs.count(line) == 1; }));
    EXPECT_EQ(slicer->transport->sent.size(), before);
    EXPECT_TRUE(read_results.empty());
    // The axis index is unchanged at -1 because the late read was never applied.
    EXPECT_EQ(shadow(kDevice).axis.index, -1);
}

TEST_F(CloudV2DispatchTest, BookkeepingAndLoggedBodiesKeepSecretsOut) {
    auto slicer = session("1001");
    cloud.answer("/v5/devices/print/start",
                 cloud_reply(200, R"({"code":1,"msg":"ok","data":{"access_token":"reply-secret"}})"));
    cloud.answer("/v5/devices/axis/call", cloud_reply(200, FakeCloud::envelope(1, "ok")));
    const auto reply =
        call(*slicer, "print_start", {{"device_id", kDevice}, {"task_id", "T-42"}, {"password", "hunter2"}});
    ASSERT_TRUE(reply);
    // The slicer's members go to the cloud as they are.
    EXPECT_EQ(json::parse(cloud.requests("/v5/devices/print/start").at(0).body)["password"], "hunter2");
    // The start command writes the task id into the shadow through reset_print_on_start_command.
    EXPECT_EQ(shadow(kDevice).print.task_id, "T-42");
    ASSERT_TRUE(
        call(*slicer, "service_call", {{"device_id", kDevice}, {"module", "axis"}, {"identifier", "moveToCoordinates"}}));
    // moveToCoordinates marks the axis as moving in the shadow through
    // mark_axis_moving_on_command.
    EXPECT_EQ(shadow(kDevice).status.running_state_l3, "axis_moving");
    // No log line may contain the forwarded password, the reply's access_token or the session
    // token.
    for (const std::string& line : logs.lines()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("reply-secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("tok-1001"), std::string::npos) << line;
    }
    // The request's log line names only the device, user, path and printer id.
    EXPECT_EQ(logs.count("device_service: v2_cloud print_start device=DEV-CLOUD user=1001 "
                         "path=/v5/devices/print/start printer_id=77"),
              1u);
    EXPECT_EQ(logs.count("v2_cloud request url=" + cloud.base_url() + "/v5/devices/print/start"), 1u);
}

TEST_F(CloudV2DispatchTest, AModuleCannotAddHeadersOrLeaveThePath) {
    auto slicer = session("1001");
    cloud.answer("/v5/devices/light/call", cloud_reply(200, FakeCloud::envelope(1, "ok")));
    // The module is placed into the path as a single segment. CR, LF, space, '?' and '#' are
    // percent-encoded, while '/' is kept.
    const auto reply = call(*slicer, "service_call",
                            {{"device_id", kDevice},
                             {"module", "light/call HTTP/1.1\r\nX-Injected: 1\r\nX-B: 2?q=1#"},
                             {"identifier", "on"}});
    ASSERT_TRUE(reply);
    const auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The escaped path still ends in "/call", matches no route on the fake cloud and gets a 404.
    // Because '?' and '#' were encoded, the query stays empty and no header is injected.
    EXPECT_EQ(seen[0].path, "/v5/devices/light/call%20HTTP/1.1%0D%0AX-Injected:%201%0D%0AX-B:%202%3Fq=1%23/call");
    EXPECT_EQ(seen[0].query, "");
    EXPECT_EQ(seen[0].headers.count("x-injected"), 0u);
    EXPECT_EQ(seen[0].headers.count("x-b"), 0u);
    EXPECT_EQ(reply->error_message, "cloud http 404");
}

}  // namespace
}  // namespace brenvik_test

