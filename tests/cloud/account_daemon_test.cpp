// The whole daemon, with nothing redirected: a slicer session logs in and out
// through the daemon's socket while the daemon talks to the fake cloud under
// the build's own API host name (a private /etc/hosts in the test's own
// network and mount namespaces, the fake cloud on port 443, its CA trusted
// through SSL_CERT_FILE).

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/fake_cloud.hpp"
#include "support/http_test_server.hpp"
#include "support/ipc_client.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace brenvik_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(AccountDaemon, ASessionLogsInThroughTheDaemonAndOut) {
    BRENVIK_RUN_IN_FRESH_NETNS_WITH_MOUNTS();
    TempDir dir;
    std::string error;
    const auto owned_cloud = fake_production_cloud(dir.path(), error);
    ASSERT_TRUE(owned_cloud) << error;
    FakeCloud& cloud = *owned_cloud;
    cloud.answer_account("1001", "tok-1001",
                         json::array({{{"key", "DEV-SHELF-1"}, {"machine_type", "FDM"}, {"name", "Shelf"},
                                       {"model_id", 5}, {"id", 77}, {"protocol_version", 2}},
                                       {{"key", "DEV-BENCH-2"}, {"machine_type", "FDM"}, {"name", "Bench"},
                                       {"model_id", 6}, {"id", 78}, {"protocol_version", 2}}}));
    cloud.expect_token("tok-1001");

    DaemonProcess daemon(dir.path());
    daemon.extra_env = {{"SSL_CERT_FILE", cloud.ca_file().string()}};
    ASSERT_TRUE(daemon.start());
    IpcClient watcher;
    ASSERT_TRUE(watcher.connect(daemon.socket_path(), 10s));
    ASSERT_TRUE(watcher.hello());
    ASSERT_TRUE(watcher.call("subscribe", {{"route_key", "auth"}}));
    // The user id is public on "auth"; the user's own routes are not.
    for (const char* key : {"user:1001", "user:1001:msg"}) {
        const auto refused = watcher.call("subscribe", {{"route_key", key}});
        ASSERT_TRUE(refused);
        EXPECT_EQ((*refused)["error_code"], 8) << refused->dump();
    }
    IpcClient slicer;
    ASSERT_TRUE(slicer.connect(daemon.socket_path(), 10s));
    ASSERT_TRUE(slicer.hello());

    const auto started = slicer.call("login", {{"username", "maker@example.test"}, {"password", "pw"}});
    ASSERT_TRUE(started);
    ASSERT_EQ((*started)["error_code"], 0) << started->dump();
    EXPECT_EQ((*started)["payload"]["operation"], "started");

    // The account's own session hears the tokens.
    const auto own = slicer.wait_event("login_state_changed", 20s);
    ASSERT_TRUE(own);
    EXPECT_EQ((*own)["payload"]["route_key"], "user:1001");
    EXPECT_EQ((*own)["payload"]["login_token"], "tok-1001");

    // The bootstrap reads fill the account's printer list, and its session
    // is told so.
    const auto changed = slicer.wait_event("cloud_device_list_changed", 20s);
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["payload"]["user_id"], "1001");
    const auto listed = slicer.call("device_list_get", {{"source", "cloud"}}, 10s);
    ASSERT_TRUE(listed);
    const json& printers = (*listed)["payload"]["cloud"];
    ASSERT_EQ(printers.size(), 2u) << printers.dump();
    EXPECT_EQ(printers[0]["identity"]["device_id"], "DEV-SHELF-1");
    EXPECT_EQ(printers[0]["identity"]["name"], "Shelf");
    EXPECT_EQ(printers[0]["printer_id"], 77);
    EXPECT_EQ(printers[1]["identity"]["device_id"], "DEV-BENCH-2");
    EXPECT_EQ(printers[1]["identity"]["name"], "Bench");
    // The three bootstrap reads run side by side: each is waited for itself.
    EXPECT_TRUE(slicer.wait_until([&] {
        return cloud.count("v5/printer/list") > 0 && cloud.count("farm/message/list") > 0 &&
               cloud.count("work/index/getUserStore") > 0;
    }, 20s));
    EXPECT_EQ(cloud.count("v5/printer/list"), 1u);
    EXPECT_EQ(cloud.count("farm/message/list"), 1u);
    EXPECT_EQ(cloud.count("work/index/getUserStore"), 1u);

    const auto out = slicer.call("logout", json::object(), 10s);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["payload"], (json{{"user_id", "1001"}, {"logged_out", true}}));
    EXPECT_EQ((*slicer.call("get_login_state"))["payload"]["login_state"], "idle");

    // A session that only follows "auth", bound to no account, saw every
    // login state up to the logout but never a token nor the account's
    // printer events.
    std::vector<json> heard = watcher.events;
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until &&
         std::none_of(heard.begin(), heard.end(), [](const json& frame) {
             return frame.value("action", "") == "login_state_changed" &&
                    frame.value("payload", json::object()).value("logged_out", false);
         });) {
        if (auto frame = watcher.read_frame(100ms)) heard.push_back(std::move(*frame));
    }
    std::size_t states = 0;
    for (const json& frame : heard) {
        const std::string text = frame.dump();
        EXPECT_EQ(text.find("tok-1001"), std::string::npos) << text;
        EXPECT_EQ(text.find("login_token"), std::string::npos) << text;
        EXPECT_EQ(text.find("access_token"), std::string::npos) << text;
        EXPECT_NE(frame.value("action", ""), "cloud_device_list_changed");
        if (frame.value("action", "") == "login_state_changed") ++states;
    }
    EXPECT_GE(states, 3u);  // logging in, logged in, logged out
    EXPECT_TRUE(cloud.violations().empty()) << ::testing::PrintToString(cloud.violations());
    slicer.close();
    watcher.close();
    EXPECT_TRUE(daemon.wait_exit(20s).has_value());
}

// Forwarded cloud calls through the whole daemon: the account's own origin
// gets the signed headers with its token, another origin none; a rename
// reads the printer list again; the cloud rejecting the current token logs
// the account out.
TEST(AccountDaemon, ForwardedCallsAreSignedForTheOwnOriginAndARejectedTokenLogsOut) {
    BRENVIK_RUN_IN_FRESH_NETNS_WITH_MOUNTS();
    TempDir dir;
    std::string error;
    const auto owned_cloud = fake_production_cloud(dir.path(), error);
    ASSERT_TRUE(owned_cloud) << error;
    FakeCloud& cloud = *owned_cloud;
    cloud.answer_account("1001", "tok-1001",
                         json::array({{{"key", "DEV-SHELF-1"}, {"machine_type", "FDM"}, {"name", "Shelf"},
                                       {"model_id", 5}, {"id", 77}, {"protocol_version", 2}}}));
    cloud.answer("v5/printer/home", {200, R"({"code":1,"msg":"ok","data":{"name":"Shelf"}})"});
    cloud.answer("api/work/printer/Info", {200, R"({"code":1,"data":null})"});
    cloud.expect_token("tok-1001");
    HttpTestServer foreign({}, HttpTestServerOptions{.address = "127.0.0.6"});
    foreign.set_script([](const RecordedRequest&) {
        return ServerReply{HttpTestServer::response(401, R"({"code":10001})")};
    });

    DaemonProcess daemon(dir.path());
    daemon.extra_env = {{"SSL_CERT_FILE", cloud.ca_file().string()}};
    ASSERT_TRUE(daemon.start());
    IpcClient slicer;
    ASSERT_TRUE(slicer.connect(daemon.socket_path(), 10s));
    ASSERT_TRUE(slicer.hello());
    const auto probe = slicer.call("cloud_printer_home", {{"printer_id", 77}});
    ASSERT_TRUE(probe);
    EXPECT_EQ((*probe)["error_message"], "base_url (or logged-in user auth) and path are required");

    ASSERT_TRUE(slicer.call("login", {{"username", "maker@example.test"}, {"password", "pw"}}));
    ASSERT_TRUE(slicer.wait_event("login_state_changed", 20s));
    ASSERT_TRUE(slicer.wait_event("cloud_device_list_changed", 20s));

    const auto home = slicer.call("cloud_printer_home", {{"printer_id", 77}}, 20s);
    ASSERT_TRUE(home);
    EXPECT_EQ((*home)["payload"], (json{{"transport_ok", true}, {"http_status", 200}, {"code", 1}, {"msg", "ok"},
                                       {"data", {{"name", "Shelf"}}}}));
    const auto sent = cloud.requests("v5/printer/home");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, "printer_id=77");
    EXPECT_EQ(sent[0].headers.at("xx-token"), "tok-1001");

    // A device read's reply lands in the printer's shadow.
    cloud.answer("v5/devices/DEV-SHELF-1/property/read", {200, R"({"code":1,"data":{"params":{"progress":42}}})"});
    ASSERT_TRUE(slicer.call("subscribe", {{"route_key", "dev:DEV-SHELF-1:shadow"}}));
    ASSERT_TRUE(slicer.wait_event("device_shadow_updated", 20s));  // the snapshot
    const auto read = slicer.call("device_v2_read", {{"method", "POST"}, {"path", "v5/devices/DEV-SHELF-1/property/read"},
                                                     {"device_id", "DEV-SHELF-1"}, {"module", "print"},
                                                     {"body", {{"keys", {"progress"}}}}}, 20s);
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["payload"]["code"], 1);
    const auto delta = slicer.wait_event_where("device_shadow_updated", [](const json& frame) {
        return frame.contains(json::json_pointer("/payload/changed_fields/print"));
    }, 20s);
    ASSERT_TRUE(delta);
    EXPECT_EQ((*delta)["payload"]["changed_fields"]["print"]["progress"], 42) << delta->dump();

    // Elsewhere: no token, and its 401 logs nobody out.
    const auto away = slicer.call("cloud_rest", {{"method", "GET"}, {"path", "v5/printer/home"},
                                                 {"base_url", foreign.url("/api")}}, 20s);
    ASSERT_TRUE(away);
    EXPECT_EQ((*away)["payload"]["http_status"], 401);
    ASSERT_EQ(foreign.requests().size(), 1u);
    EXPECT_FALSE(foreign.requests()[0].has_header("XX-Token"));
    EXPECT_EQ((*slicer.call("get_login_state"))["payload"]["user_id"], "1001");

    // A rename the cloud accepted reads the account's printer list again, and
    // that list, still naming the printer "Shelf", does not undo the rename.
    const std::size_t lists = cloud.count("v5/printer/list");
    slicer.events.clear();
    const auto renamed = slicer.call("cloud_rest", {{"method", "POST"}, {"path", "/api/work/printer/Info"},
                                                    {"body", {{"id", 77}, {"name", "Bench"}}}}, 20s);
    ASSERT_TRUE(renamed);
    EXPECT_EQ((*renamed)["payload"]["code"], 1);
    // The list event may come while the read is awaited: wait_until keeps it.
    EXPECT_TRUE(slicer.wait_until([&] { return cloud.count("v5/printer/list") > lists; }, 20s));
    EXPECT_EQ(cloud.count("v5/printer/list"), lists + 1);
    ASSERT_TRUE(slicer.wait_event("cloud_device_list_changed", 20s));
    const auto listed = slicer.call("device_list_get", {{"source", "cloud"}});
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["payload"]["cloud"][0]["identity"]["name"], "Bench") << listed->dump();

    // The cloud rejects the account's current token.
    cloud.answer("v5/printer/status/list", {401, R"({"code":10001,"msg":"token expired"})"});
    slicer.events.clear();
    const auto rejected = slicer.call("cloud_printer_status_list", json::object(), 20s);
    ASSERT_TRUE(rejected);
    EXPECT_EQ((*rejected)["payload"]["http_status"], 401);
    EXPECT_EQ((*rejected)["payload"]["code"], 10001);
    const auto out = slicer.wait_event("login_state_changed", 20s);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["payload"]["logged_out"], true);
    EXPECT_EQ((*out)["payload"]["reason"], "10001");
    EXPECT_EQ((*slicer.call("get_login_state"))["payload"]["login_state"], "idle");
    EXPECT_TRUE(cloud.violations().empty()) << ::testing::PrintToString(cloud.violations());
    slicer.close();
    EXPECT_TRUE(daemon.wait_exit(20s).has_value());
}

}  // namespace
}  // namespace brenvik_test
