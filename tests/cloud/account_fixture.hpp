/*
 * Builds each account test's world in a fixed order: the track service first, because the IPC
 * server takes it by reference, then the server, the cloud user API aimed at the fake cloud, and
 * the account manager. The manager's connect and disconnect hooks only record their calls into
 * connections and disconnected, so tests can compare those lists. The manager's actions, subscribe
 * guard and session-closed listener go onto the server, and the fake cloud gets standing replies
 * for login and the three post-login reads. Tests then call actions through MemorySession objects
 * and pump the loop with run_until or settle, and the destructor fails the test if the fake cloud
 * saw a violation.
 */
#pragma once

// The account manager and the cloud user API on the test's loop, against the
// fake cloud over HTTPS, with the real IPC server and sessions (in-memory
// transports) and the user data fixture in place of the data center.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/account_manager.hpp"
#include "cloud/cloud_user_api.hpp"
#include "daemon/event_dispatcher.hpp"
#include "daemon/ipc_server.hpp"
#include "report/track_service.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/memory_session.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "user_data_fixture.hpp"

namespace brenvik_test {

class AccountFixture : public ::testing::Test {
protected:
    AccountFixture() {
        track = std::make_unique<BrenvikDaemon::report::TrackService>(io, "pc-test", dir / "track",
                                                                     nlohmann::json::object());
        server = std::make_unique<BrenvikDaemon::IPCServer>(io, dispatcher, *track, (dir / "d.sock").string(),
                                                            "9.8.7", [] {});
        api = std::make_unique<BrenvikDaemon::CloudUserApi>(io, data.services(), api_settings());
        accounts = std::make_unique<BrenvikDaemon::AccountManager>(dispatcher, data.services());
        // A plain pointer into api, which the fixture owns; a test may set it to null to see
        // logins refused, and must restore it before logging in again.
        accounts->cloud_user_api = api.get();
        // Records each connect request as user#session, e.g. "1001#3" for user 1001 on session 3,
        // so tests compare the whole list instead of opening real connections.
        accounts->ensure_account_connection = [this](const std::string& user, std::uint64_t sid) {
            connections.push_back(user + "#" + std::to_string(sid));
        };
        accounts->disconnect_account = [this](const std::string& user) { disconnected.push_back(user); };
        accounts->register_actions(*server);
        // As start-up installs it.
        server->subscribe_guard = [this](const BrenvikDaemon::ClientSession& session, const std::string& route_key,
                                         std::string& error) { return accounts->may_subscribe(session, route_key, error); };
        server->add_session_closed_listener([this](std::uint64_t sid) { accounts->on_client_session_closed(sid); });
        // Standing replies answer every matching request; tests replace them with answer or queue
        // one-shot, optionally gated, replies with answer_once.
        cloud.answer("/user/public/login", {200, FakeCloud::login_envelope("1001", "tok-1001")});
        cloud.answer("v5/printer/list", {200, FakeCloud::envelope(1, "ok", kPrinterList)});
        cloud.answer("farm/message/list", {200, FakeCloud::envelope(1, "ok", {{"list", nlohmann::json::array()}})});
        cloud.answer("work/index/getUserStore", {200, FakeCloud::envelope(1, "ok", {{"total", 100}, {"used", 7}})});
    }

    ~AccountFixture() override {
        // Runs as each test ends, so any request the fake cloud flagged fails that test even when
        // its own checks passed.
        EXPECT_TRUE(cloud.violations().empty()) << ::testing::PrintToString(cloud.violations());
    }

    BrenvikDaemon::CloudUserApiSettings api_settings() {
        BrenvikDaemon::CloudUserApiSettings s;
        s.http.extra_ca_file = cloud.ca_file().string();
        // Every region resolves to the fake cloud's URL and host; only the last field differs, "1"
        // for CN and "0" for any other region.
        s.resolve = [this](BrenvikDaemon::cloud_env::Region region) {
            return BrenvikDaemon::cloud_env::Endpoints{
                cloud.base_url(), cloud.host(), "",
                region == BrenvikDaemon::cloud_env::Region::CN ? "1" : "0"};
        };
        return s;
    }

    std::unique_ptr<MemorySession> session(const std::string& language = "") {
        return std::make_unique<MemorySession>(*server, language);
    }

    // Pumps the fixture's loop until done returns true or the limit, ten seconds by default, runs
    // out; callers assert the result.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return brenvik_test::run_until(io, done, limit);
    }
    // Lets every reply that is due arrive and be handled.
    void settle() { run_for(io, std::chrono::milliseconds(30)); }

    // The default password holds a space and an ampersand; the first login test looks for both its
    // raw and its percent-encoded spelling in the log.
    static nlohmann::json login_payload(const std::string& user = "maker@example.test",
                                        const std::string& password = "pa ss&word") {
        return {{"username", user}, {"password", password}, {"mobile_country_code", "CN"}};
    }

    // Logs the session in with the standing login reply and waits for the bootstrap.
    void log_in(MemorySession& s, const nlohmann::json& payload = login_payload()) {
        const auto reply = s.call("login", payload);
        ASSERT_TRUE(reply);
        // ASSERT inside this void helper returns only from log_in, so a caller carries on after a
        // failed login; the wait needs both an account record and the session's own login state to
        // name a user.
        ASSERT_TRUE(run_until([&] { return !accounts->account_records().empty() && !bound_user(s).empty(); }));
    }

    std::string bound_user(MemorySession& s) {
        const auto state = s.call("get_login_state");
        // Empty when the call yields no reply or the payload has no user_id, which tests read as
        // not bound.
        return state ? state->payload.value("user_id", "") : "";
    }

    // The one printer in the standing printer-list reply; the first login test expects its key
    // among the stored cloud devices.
    inline static const nlohmann::json kPrinterList = {
        {"printers",
         {{{"key", "DEV-SHELF-1"}, {"machine_type", "FDM"}, {"name", "Shelf printer"}, {"model_id", 5},
           {"id", 77}, {"protocol_version", 2}, {"device_status", 1}}}}};

    // Members are built in declaration order: dir before cloud, which is built on dir's path, and
    // the loop, dispatcher and data before the pointers below, which are destroyed first and so
    // never outlive them.
    LogCapture logs;
    TempDir dir;
    FakeCloud cloud{dir.path()};
    boost::asio::io_context io;
    BrenvikDaemon::EventDispatcher dispatcher;
    UserDataFixture data;
    std::unique_ptr<BrenvikDaemon::report::TrackService> track;
    std::unique_ptr<BrenvikDaemon::IPCServer> server;
    std::unique_ptr<BrenvikDaemon::CloudUserApi> api;
    std::unique_ptr<BrenvikDaemon::AccountManager> accounts;
    std::vector<std::string> connections;
    std::vector<std::string> disconnected;
};

}  // namespace brenvik_test
