#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_fixture.hpp"

namespace brenvik_test {
namespace {

using Brenvik::IPC::ErrorCode;
using nlohmann::json;

class AccountLogoutTest : public AccountFixture {
protected:
    static std::vector<json> changes(const MemorySession& s, const std::string& route) {
        std::vector<json> out;
        for (const auto& e : s.events("login_state_changed"))
            if (e.payload.value("route_key", "") == route) out.push_back(e.payload);
        return out;
    }
};

TEST_F(AccountLogoutTest, LogoutEndsTheAccountForEverySessionBoundToIt) {
    auto watcher = session();
    watcher->subscribe("auth");
    auto a = session();
    auto b = session();
    log_in(*a);
    log_in(*b);
    ASSERT_EQ(a->call("subscribe", {{"route_key", "user:1001:msg"}})->error_code, ErrorCode::OK);
    const std::uint64_t login_epoch = accounts->account_records().at("1001").login_epoch;

    const auto reply = b->call("logout");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, (json{{"user_id", "1001"}, {"logged_out", true}}));
    for (auto* s : {a.get(), b.get()}) {
        // a heard its login completing there; b, bound to the account
        // at once, was answered directly.
        const auto told = changes(*s, "user:1001");
        ASSERT_EQ(told.size(), s == a.get() ? 2u : 1u);
        EXPECT_EQ(told.back()["login_state"], "idle");
        EXPECT_EQ(told.back()["logged_out"], true);
        EXPECT_EQ(told.back()["reason"], "manual");
        EXPECT_EQ(told.back()["user_id"], "1001");
        EXPECT_GT(told.back()["login_epoch"].get<std::uint64_t>(), login_epoch);
        EXPECT_EQ(bound_user(*s), "");
    }
    EXPECT_EQ(changes(*watcher, "auth").back()["reason"], "manual");
    EXPECT_TRUE(accounts->account_records().empty());
    EXPECT_FALSE(data.shadow.users.at("1001").auth.logged_in);
    EXPECT_EQ(data.shadow.users.at("1001").auth.login_token, "");
    EXPECT_EQ(disconnected, std::vector<std::string>{"1001"});
    EXPECT_EQ(dispatcher.subscription_count(), 1u);  // only the watcher's "auth", not a's "user:1001:msg"
    EXPECT_EQ(logs.count("account: logout, unbinding all sessions (user=1001, sessions=2)"), 1u);

    // A second logout is refused and consumes no epoch.
    const auto again = a->call("logout");
    EXPECT_EQ(again->error_code, ErrorCode::INVALID_MESSAGE);
    EXPECT_EQ(again->error_message, "not logged in");
    const std::uint64_t logout_epoch = changes(*a, "user:1001").back()["login_epoch"];
    EXPECT_EQ(a->call("login", login_payload())->payload["login_epoch"], logout_epoch + 1);
}

// The user id is public on "auth", so the user's routes are closed to every
// session not bound to that user; a logout ends every subscription to them,
// whoever holds it.
TEST_F(AccountLogoutTest, UserRoutesAreClosedToOtherSessionsAndEndWithTheLogout) {
    auto stranger = session();
    auto own = session();
    log_in(*own);
    for (const char* key : {"user:1001", "user:1001:msg", "user:", "user:1001:msg:x", "user:2002"}) {
        SCOPED_TRACE(key);
        const auto refused = stranger->call("subscribe", {{"route_key", key}});
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->error_code, ErrorCode::OWNERSHIP_REQUIRED);
        EXPECT_EQ(refused->error_message,
                  "subscribe to '" + std::string(key) + "' requires a session logged in as that user");
        // Bound to another user is no better.
        if (std::string(key) != "user:1001" && std::string(key) != "user:1001:msg") {
            EXPECT_EQ(own->call("subscribe", {{"route_key", key}})->error_code, ErrorCode::OWNERSHIP_REQUIRED);
        }
    }
    EXPECT_EQ(stranger->call("subscribe", {{"route_key", "users"}})->error_code, ErrorCode::OK);
    for (const char* key : {"user:1001", "user:1001:msg"})
        EXPECT_EQ(own->call("subscribe", {{"route_key", key}})->error_code, ErrorCode::OK);
    EXPECT_EQ(dispatcher.subscription_count(), 3u);

    // Subscriptions the guard never saw go at the logout too.
    server->subscribe_guard = nullptr;
    stranger->subscribe("user:1001");
    stranger->subscribe("user:1001:msg");
    EXPECT_EQ(own->call("logout")->error_code, ErrorCode::OK);
    EXPECT_EQ(dispatcher.subscription_count(), 1u);  // "users"

    // The next login's tokens reach only the account's own session.
    const std::size_t heard = stranger->events("login_state_changed").size();
    auto again = session();
    log_in(*again);
    ASSERT_FALSE(changes(*again, "user:1001").empty());
    EXPECT_TRUE(changes(*again, "user:1001").back().contains("login_token"));
    EXPECT_EQ(stranger->events("login_state_changed").size(), heard);
}

TEST_F(AccountLogoutTest, OnlyTheCurrentTokenForcesALogout) {
    auto s = session();
    log_in(*s);
    // A failure of a token the user no longer holds changes nothing.
    accounts->on_cloud_auth_failed("1001", "tok-older");
    accounts->on_cloud_auth_failed("", "tok-1001");
    accounts->on_cloud_auth_failed("unknown", "tok-1001");
    EXPECT_EQ(logs.count("account: stale 401 ignored, token already refreshed/cleared (user=1001)"), 1u);
    EXPECT_EQ(bound_user(*s), "1001");

    accounts->on_cloud_auth_failed("1001", "tok-1001");
    EXPECT_EQ(logs.count("account: cloud auth failed (HTTP 401 / code 10001), forcing logout (user=1001)"), 1u);
    EXPECT_EQ(bound_user(*s), "");
    EXPECT_EQ(changes(*s, "user:1001").back()["reason"], "10001");

    // After the logout the same report is stale too.
    accounts->on_cloud_auth_failed("1001", "tok-1001");
    EXPECT_EQ(logs.count("account: stale 401 ignored, token already refreshed/cleared (user=1001)"), 2u);
    EXPECT_EQ(disconnected.size(), 1u);
}

TEST_F(AccountLogoutTest, AClosedSessionIsForgottenButTheAccountStays) {
    auto a = session();
    auto b = session();
    log_in(*a);
    log_in(*b);
    const std::uint64_t closed_id = a->id;
    a->disconnect();
    EXPECT_EQ(logs.count("account: session closed, unbound from account (sid=" + std::to_string(closed_id) +
                         ", user=1001)"),
              1u);
    EXPECT_EQ(accounts->account_records().at("1001").sessions.size(), 1u);
    EXPECT_TRUE(data.shadow.users.at("1001").auth.logged_in);

    b->disconnect();
    ASSERT_EQ(accounts->account_records().count("1001"), 1u);
    // A new session with the same credentials is bound without the cloud.
    auto c = session();
    EXPECT_EQ(c->call("login", login_payload())->payload["operation"], "already_authenticated");
    EXPECT_EQ(cloud.count("/user/public/login"), 1u);
    EXPECT_EQ(c->call("logout")->payload["logged_out"], true);
    EXPECT_EQ(logs.count("account: logout, unbinding all sessions (user=1001, sessions=1)"), 1u);
}

TEST_F(AccountLogoutTest, AttemptsInFlightAtLogoutEndAsTheirFingerprintSays) {
    // Token login of 2002; a second one with the same token is in flight
    // when the account logs out: the logout takes its attempt away.
    cloud.answer("/v3/public/loginWithAccessToken", {200, FakeCloud::login_envelope("2002", "tok-2002")});
    auto owner = session();
    owner->call("login_with_token", {{"access_token", "sso"}});
    ASSERT_TRUE(run_until([&] { return bound_user(*owner) == "2002"; }));
    cloud.answer_once("/v3/public/loginWithAccessToken", {200, FakeCloud::login_envelope("2002", "tok-b"), "same"});
    auto same = session();
    same->call("login_with_token", {{"access_token", "sso"}});
    // A password login of the same user under other credentials survives it.
    cloud.answer_once("/user/public/login", {200, FakeCloud::login_envelope("2002", "tok-c"), "other"});
    auto other = session();
    other->call("login", login_payload("2002@example.test"));
    ASSERT_TRUE(run_until([&] {
        return cloud.count("/v3/public/loginWithAccessToken") == 2 && cloud.count("/user/public/login") == 1;
    }));

    owner->call("logout");
    cloud.open_gate("same");
    ASSERT_TRUE(run_until([&] { return logs.count_containing("account: login response dropped, no pending task") == 1; }));
    EXPECT_EQ(bound_user(*same), "");
    EXPECT_FALSE(data.shadow.users.at("2002").auth.logged_in);

    cloud.open_gate("other");
    ASSERT_TRUE(run_until([&] { return bound_user(*other) == "2002"; }));
    EXPECT_EQ(data.shadow.users.at("2002").auth.login_token, "tok-c");
}

}  // namespace
}  // namespace brenvik_test
