/*
 * Drives the account manager's login actions through in-memory sessions against the fake cloud,
 * then checks replies, broadcasts, stored user data and log lines. The paths covered are password,
 * access-token and code logins; sessions that share one attempt through equal credentials; epochs
 * that order attempts so that late replies are dropped; payload checks made before any request;
 * one account per session; and escaping of user ids in logs. The helpers read a session's own
 * login state and filter its login_state_changed events by route key. The "auth" route carries
 * broadcasts without tokens, while "user:<id>" carries the account's own state.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_fixture.hpp"

namespace brenvik_test {
namespace {

using BrenvikDaemon::dc::UserReadKind;
using Brenvik::IPC::ErrorCode;
using nlohmann::json;

class AccountLoginTest : public AccountFixture {
protected:
    // Payload of the session's own get_login_state reply, as opposed to what it heard by
    // broadcast.
    static json state(MemorySession& s) { return s.call("get_login_state")->payload; }
    // An empty route keeps every login_state_changed event; otherwise only those whose route_key
    // matches, e.g. "auth" for broadcasts or "user:1001" for one account.
    static std::vector<json> changes(const MemorySession& s, const std::string& route = "") {
        std::vector<json> out;
        for (const auto& e : s.events("login_state_changed"))
            if (route.empty() || e.payload.value("route_key", "") == route) out.push_back(e.payload);
        return out;
    }
    // Fails if any broadcast this session got on the "auth" route carries either token field.
    static void expect_no_tokens(const MemorySession& s) {
        for (const auto& p : changes(s, "auth")) {
            EXPECT_FALSE(p.contains("login_token")) << p.dump();
            EXPECT_FALSE(p.contains("access_token")) << p.dump();
        }
    }
};

TEST_F(AccountLoginTest, PasswordLoginBindsTheSessionStoresTheUserAndFetchesItsData) {
    auto watcher = session();
    watcher->subscribe("auth");
    auto s = session("de");
    cloud.answer("/user/public/login",
                 {200, FakeCloud::login_envelope("1001", "tok-1001",
                                                 {{"mobile", "13800000000"}, {"user_email", "m@example.test"}})});
    cloud.expect_token("tok-1001");

    const auto started = s->call("login", login_payload());
    ASSERT_TRUE(started);
    // A fresh fixture has made no attempt, so this first one gets epoch 1; the reply only says the
    // attempt started and names no user yet.
    EXPECT_EQ(started->payload, (json{{"login_state", "authenticating"}, {"login_epoch", 1}, {"last_error", ""},
                                      {"user_id", ""}, {"accepted", true}, {"operation", "started"}}));
    // The three applied reads are the printer list, messages and storage checked below, so this
    // waits for the whole post-login bootstrap.
    ASSERT_TRUE(run_until([&] { return data.applied.size() == 3; }));

    // The account's own session hears the tokens; "auth" listeners do not.
    const auto own = changes(*s, "user:1001");
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0]["login_state"], "authenticated");
    EXPECT_EQ(own[0]["login_token"], "tok-1001");
    EXPECT_EQ(own[0]["access_token"], "casdoor-1001");
    EXPECT_EQ(own[0]["profile"]["name"], "nick-1001");
    EXPECT_EQ(own[0]["region"], "CN");
    const auto seen = changes(*watcher, "auth");
    // Exactly two broadcasts, the start and the success; the success names the user and profile
    // but no tokens.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["login_state"], "authenticating");
    EXPECT_EQ(seen[1]["login_state"], "authenticated");
    EXPECT_EQ(seen[1]["user_id"], "1001");
    EXPECT_EQ(seen[1]["profile"]["name"], "nick-1001");
    expect_no_tokens(*watcher);

    const auto st = state(*s);
    EXPECT_EQ(st["user_id"], "1001");
    EXPECT_EQ(st["login_token"], "tok-1001");
    // The watcher only listened on "auth" and never logged in, so its own state stays idle.
    EXPECT_EQ(state(*watcher)["login_state"], "idle");

    const auto& user = data.shadow.users.at("1001");
    EXPECT_TRUE(user.auth.logged_in);
    EXPECT_EQ(user.auth.mobile, "13800000000");
    // The login reply carried both mobile and email, but with region CN only the mobile is stored;
    // the code login test shows the reverse for region Global.
    EXPECT_EQ(user.auth.email, "");
    EXPECT_EQ(user.auth.language, "de");
    EXPECT_EQ(user.auth.base_url, cloud.base_url());
    // The stored raw user info must lack this key, even though the access token reached the
    // session's own event.
    EXPECT_EQ(json::parse(user.auth.user_info_raw).count("casdoor_user_token"), 0u);
    EXPECT_EQ(data.applied_ok(UserReadKind::PrinterList), 1u);
    EXPECT_EQ(data.applied_ok(UserReadKind::Messages), 1u);
    EXPECT_EQ(data.applied_ok(UserReadKind::Storage), 1u);
    EXPECT_EQ(user.cloud_devices.count("DEV-SHELF-1"), 1u);
    // The connect hook ran once, for user 1001 on this session's id.
    EXPECT_EQ(connections, std::vector<std::string>{"1001#" + std::to_string(s->id)});
    EXPECT_EQ(logs.count("account: post-login bootstrap(user=1001)"), 1u);

    // Nothing secret reaches the log.
    for (const auto& line : logs.lines()) {
        // "pa%20ss" is the start of the password's percent-encoded form, so neither spelling may
        // leak.
        for (const char* secret : {"pa ss&word", "pa%20ss", "tok-1001", "casdoor-1001", "13800000000"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

TEST_F(AccountLoginTest, SessionsWithTheSameCredentialsShareOneAttemptAndThenTheAccount) {
    // The gate named "login" holds this one reply until open_gate, so both sessions can join
    // before the attempt ends.
    cloud.answer_once("/user/public/login", {200, FakeCloud::login_envelope("1001", "tok-1001"), "login"});
    auto a = session();
    auto b = session();
    const auto first = a->call("login", login_payload());
    const auto joined = b->call("login", login_payload());
    // A second call from b does not add a waiter: the count below is two, one per session, not
    // three.
    const auto again = b->call("login", login_payload());
    ASSERT_TRUE(first && joined && again);
    EXPECT_EQ(joined->payload["operation"], "joined");
    EXPECT_EQ(joined->payload["login_epoch"], first->payload["login_epoch"]);
    EXPECT_EQ(again->payload["operation"], "joined");
    // begin() is the only entry, since equal credentials share a single pending attempt.
    EXPECT_EQ(accounts->pending().begin()->second.waiters.size(), 2u);

    cloud.open_gate("login");
    ASSERT_TRUE(run_until([&] { return bound_user(*a) == "1001" && bound_user(*b) == "1001"; }));
    EXPECT_EQ(changes(*a, "user:1001").size(), 1u);
    EXPECT_EQ(changes(*b, "user:1001").size(), 1u);
    EXPECT_TRUE(accounts->pending().empty());

    // A later session with the same credentials is bound without the cloud.
    auto watcher = session();
    watcher->subscribe("auth");
    auto c = session();
    const auto reused = c->call("login", login_payload());
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->payload["operation"], "already_authenticated");
    EXPECT_EQ(reused->payload["login_token"], "tok-1001");
    // Still one login request in total: c was bound to the existing account by its credentials
    // alone.
    EXPECT_EQ(cloud.count("/user/public/login"), 1u);
    // The watcher hears only the already_authenticated broadcast, with no start event and no
    // tokens.
    ASSERT_EQ(changes(*watcher, "auth").size(), 1u);
    EXPECT_EQ(changes(*watcher, "auth")[0]["operation"], "already_authenticated");
    expect_no_tokens(*watcher);

    // A bound session: the same credentials are a no-op, others a conflict.
    EXPECT_EQ(c->call("login", login_payload())->payload["operation"], "already_authenticated");
    const auto conflict = c->call("login", login_payload("someone.else@example.test"));
    EXPECT_EQ(conflict->error_code, ErrorCode::ACCOUNT_CONFLICT);
    EXPECT_EQ(conflict->error_message, "this connection is already bound to another account");
    // A code login on a bound session answers with the bound account and, as the count after
    // settling shows, exchanges no code.
    const auto sso = c->call("login_with_code", {{"code", "any"}});
    EXPECT_EQ(sso->payload["operation"], "already_authenticated");
    EXPECT_EQ(sso->payload["user_id"], "1001");
    // Lets any request that might have been sent reach the fake cloud before it is counted.
    settle();
    EXPECT_EQ(cloud.count("/v3/public/getoauthToken"), 0u);
}

TEST_F(AccountLoginTest, FailedLoginsReportTheirReasonAndRestartWithANewEpoch) {
    const struct {
        CloudReply reply;
        const char* error;  // prefix of last_error
    } kCases[] = {
        {{200, "", "", true}, "login transport failed: "},
        {{500, "<html>oops</html>"}, "login returned a non-JSON response (HTTP 500)"},
        {{200, FakeCloud::envelope(3, "wrong password")}, "server login failed (code 3): wrong password"},
        {{200, R"({"code":"1 ok","msg":{"odd":1}})"}, "login response is missing object data"},
        {{200, FakeCloud::envelope(1, "", {{"token", ""}, {"user", {{"id", 1}}}})},
         "login response is missing token or user"},
        {{200, FakeCloud::envelope(1, "", {{"token", "t"}, {"user", "nobody"}})},
         "login response is missing token or user"},
        {{200, FakeCloud::envelope(1, "", {{"token", "t"}, {"user", {{"id", nullptr}}}})},
         "login response user is missing id"},
        // The token rides as a header field on every signed request.
        {{200, FakeCloud::login_envelope("1001", "lt-x\r\nX-Injected: 1")}, "invalid token"},
        {{200, FakeCloud::login_envelope("1001", "lt x")}, "invalid token"},
        {{200, FakeCloud::login_envelope("1001", "lt-\xC3\xA9")}, "invalid token"},
    };
    auto watcher = session();
    watcher->subscribe("auth");
    auto s = session();
    std::uint64_t last_epoch = 0;
    // The same session retries after each failure, and every retry must start a new attempt rather
    // than join the failed one.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.error);
        cloud.answer_once("/user/public/login", c.reply);
        const auto started = s->call("login", login_payload());
        ASSERT_EQ(started->payload["operation"], "started");
        // Epochs rise strictly from one attempt to the next, failures included.
        const std::uint64_t epoch = started->payload["login_epoch"];
        EXPECT_GT(epoch, last_epoch);
        last_epoch = epoch;
        ASSERT_TRUE(run_until([&] { return state(*s)["login_state"] == "failed"; }));
        const std::string error = state(*s)["last_error"];
        // rfind at position 0 is a prefix test, since some messages, such as the transport one,
        // carry details after the prefix.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        // The failure broadcast has exactly these fields, with no profile and no tokens.
        EXPECT_EQ(changes(*watcher, "auth").back(),
                  (json{{"login_state", "failed"}, {"login_epoch", epoch}, {"last_error", error}, {"user_id", ""},
                        {"route_key", "auth"}}));
    }
    // None of the ten failed attempts left a user behind in the shadow data.
    EXPECT_TRUE(data.shadow.users.empty());
    EXPECT_TRUE(s->events("login_state_changed").empty());  // failures are told on "auth" only
}

TEST_F(AccountLoginTest, RequestsAreCheckedBeforeAnythingIsSent) {
    auto s = session();
    const struct {
        const char* action;
        json payload;
        ErrorCode code;
        const char* message;
    } kCases[] = {
        {"login", json::array(), ErrorCode::INVALID_MESSAGE, "login payload must be an object"},
        {"login", {{"username", "u"}, {"password", ""}}, ErrorCode::INVALID_MESSAGE,
         "login requires username, password and mobile_country_code"},
        {"login", {{"username", "u"}, {"password", "p"}, {"mobile_country_code", ""}}, ErrorCode::INVALID_MESSAGE,
         "login requires username, password and mobile_country_code"},
        {"login", {{"username", "u"}, {"password", 5}}, ErrorCode::INVALID_MESSAGE,
         "login requires username, password and mobile_country_code"},
        {"login", {{"username", "u"}, {"password", "p"}, {"region", "moon"}}, ErrorCode::INVALID_MESSAGE,
         "login region must be \"CN\" or \"Global\""},
        {"login_with_code", "x", ErrorCode::INVALID_MESSAGE, "login_with_code payload must be an object"},
        {"login_with_code", {{"code", ""}}, ErrorCode::INVALID_MESSAGE, "login_with_code requires code"},
        {"login_with_code", {{"code", "c"}, {"region", "x"}}, ErrorCode::INVALID_MESSAGE,
         "login_with_code region must be \"CN\" or \"Global\""},
        {"login_with_token", nullptr, ErrorCode::INVALID_MESSAGE, "login_with_token payload must be an object"},
        {"login_with_token", {{"access_token", 1}}, ErrorCode::INVALID_MESSAGE,
         "login_with_token requires access_token"},
        {"login_with_token", {{"access_token", "t"}, {"region", "x"}}, ErrorCode::INVALID_MESSAGE,
         "login_with_token region must be \"CN\" or \"Global\""},
        {"logout", json::object(), ErrorCode::INVALID_MESSAGE, "not logged in"},
    };
    // Every reply is an error with an empty payload, and nothing reaches the cloud.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.message);
        const auto reply = s->call(c.action, c.payload);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->error_code, c.code);
        EXPECT_EQ(reply->error_message, c.message);
        EXPECT_EQ(reply->payload, json::object());
    }
    // With no cloud API, every login action fails with INTERNAL_ERROR; the login payload below
    // lacks mobile_country_code, so this check comes before the field check.
    accounts->cloud_user_api = nullptr;
    for (const char* action : {"login", "login_with_code", "login_with_token"}) {
        const auto reply =
            s->call(action, {{"username", "u"}, {"password", "p"}, {"code", "c"}, {"access_token", "t"}});
        EXPECT_EQ(reply->error_code, ErrorCode::INTERNAL_ERROR);
        EXPECT_EQ(reply->error_message, "login service is not initialized");
    }
    // Settles first so that a stray request would have reached the fake cloud; none did and no
    // attempt is pending.
    settle();
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_TRUE(accounts->pending().empty());
    // No attempt consumed an epoch.
    accounts->cloud_user_api = api.get();
    EXPECT_EQ(s->call("login", login_payload())->payload["login_epoch"], 1);
}

TEST_F(AccountLoginTest, TokenLoginUsesTheClientsTokenAndANewerAttemptSupersedesTheOlder) {
    // Two gated one-shot replies for the same path, handed out in request order, so "first"
    // answers a and "second" answers b.
    cloud.answer_once("/v3/public/loginWithAccessToken", {200, FakeCloud::login_envelope("2002", "tok-old"), "first"});
    cloud.answer_once("/v3/public/loginWithAccessToken", {200, FakeCloud::login_envelope("2002", "tok-new"), "second"});
    auto a = session();
    auto b = session();
    const json payload{{"access_token", "sso-token"}, {"region", "global"}};
    const auto first = a->call("login_with_token", payload);
    // Waiting for a's request to leave before b calls fixes that order.
    ASSERT_TRUE(run_until([&] { return cloud.count("/v3/public/loginWithAccessToken") == 1; }));
    const auto second = b->call("login_with_token", payload);
    ASSERT_TRUE(run_until([&] { return cloud.count("/v3/public/loginWithAccessToken") == 2; }));
    EXPECT_EQ(first->payload["operation"], "started");
    EXPECT_EQ(second->payload["operation"], "started");
    // Unlike password logins with equal credentials, the same access token starts a new attempt
    // with a higher epoch instead of joining.
    EXPECT_GT(second->payload["login_epoch"], first->payload["login_epoch"]);

    cloud.open_gate("first");
    // The older epoch's reply arrives first and is ignored, storing nothing.
    ASSERT_TRUE(run_until([&] { return logs.count_containing("account: login response ignored as stale") == 1; }));
    EXPECT_TRUE(data.shadow.users.empty());
    cloud.open_gate("second");
    ASSERT_TRUE(run_until([&] { return bound_user(*b) == "2002"; }));
    // a waited only on the superseded attempt, so it stays unbound.
    EXPECT_EQ(bound_user(*a), "");
    const auto& auth = data.shadow.users.at("2002").auth;
    EXPECT_EQ(auth.login_token, "tok-new");
    EXPECT_EQ(auth.access_token, "sso-token");
    // The payload's lowercase "global" is stored as "Global".
    EXPECT_EQ(auth.region, "Global");
    EXPECT_EQ(cloud.requests("/v3/public/loginWithAccessToken")[0].form.at("access_token"), "sso-token");
}

TEST_F(AccountLoginTest, CodeLoginExchangesTheCodeFirst) {
    // Standing replies: the exchange turns the code into an access token, which the token login
    // then sends.
    cloud.answer("/v3/public/getoauthToken", {200, FakeCloud::envelope(1, "ok", {{"access_token", "from-code"}})});
    cloud.answer("/v3/public/loginWithAccessToken", {200, FakeCloud::login_envelope("3003", "tok-3003",
                                                                                     {{"user_email", "g@example.test"}})});
    auto s = session();
    const auto started = s->call("login_with_code", {{"code", "one-time"}, {"mobile_country_code", "44"}});
    EXPECT_EQ(started->payload["operation"], "started");
    ASSERT_TRUE(run_until([&] { return bound_user(*s) == "3003"; }));
    EXPECT_EQ(cloud.requests("/v3/public/getoauthToken")[0].form.at("code"), "one-time");
    EXPECT_EQ(cloud.requests("/v3/public/loginWithAccessToken")[0].form.at("access_token"), "from-code");
    const auto& auth = data.shadow.users.at("3003").auth;
    EXPECT_EQ(auth.access_token, "from-code");
    EXPECT_EQ(auth.email, "g@example.test");  // region Global from the country code
    EXPECT_EQ(auth.mobile, "");
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("one-time"), std::string::npos) << line;
        EXPECT_EQ(line.find("from-code"), std::string::npos) << line;
    }

    // An exchange without a token fails the attempt before any login.
    auto t = session();
    const struct {
        CloudReply reply;
        const char* error;
    } kCases[] = {
        {{200, FakeCloud::envelope(7, "code used")}, "getoauthToken did not return access_token (code 7): code used"},
        {{200, R"({"access_token":"","data":{"access_token":""}})"},
         "getoauthToken did not return access_token (code 0): "},
        {{404, "missing"}, "getoauthToken returned a non-JSON response (HTTP 404)"},
    };
    // Each case makes the exchange fail, and the attempt must fail with the given last_error
    // prefix.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.error);
        cloud.answer_once("/v3/public/getoauthToken", c.reply);
        t->call("login_with_code", {{"code", "spent"}});
        ASSERT_TRUE(run_until([&] { return state(*t)["login_state"] == "failed"; }));
        // In the second case the reply has no code field, which is reported as code 0.
        EXPECT_EQ(state(*t)["last_error"].get<std::string>().rfind(c.error, 0), 0u) << state(*t).dump();
    }
    // Still the one token login from the first part: no failed exchange reached the login step.
    EXPECT_EQ(cloud.count("/v3/public/loginWithAccessToken"), 1u);
    // Token at the top level is taken when "data" has none.
    cloud.answer_once("/v3/public/getoauthToken", {200, R"({"access_token":"top"})"});
    t->call("login_with_code", {{"code", "other"}});
    ASSERT_TRUE(run_until([&] { return bound_user(*t) == "3003"; }));
    // Index 1 is the second token login, made with the top-level token.
    EXPECT_EQ(cloud.requests("/v3/public/loginWithAccessToken")[1].form.at("access_token"), "top");
}

TEST_F(AccountLoginTest, ASessionBelongsToOneAccount) {
    // Account 1001 exists, logged in by another session.
    auto owner = session();
    // Binds owner to 1001 through the standing login reply.
    log_in(*owner);
    // s waits on an attempt for 2002 that the cloud holds back...
    cloud.answer_once("/user/public/login", {200, FakeCloud::login_envelope("2002", "tok-2002"), "slow"});
    auto s = session();
    ASSERT_EQ(s->call("login", login_payload("second@example.test"))->payload["operation"], "started");
    // Count 2 is the owner's login plus this one, so the held-back request is out before s
    // switches credentials.
    ASSERT_TRUE(run_until([&] { return cloud.count("/user/public/login") == 2; }));
    // ...then logs in with the credentials of 1001: bound there at once,
    // and out of the attempt, which nobody waits on any more.
    ASSERT_EQ(s->call("login", login_payload())->payload["operation"], "already_authenticated");
    // s was the only waiter, so its leaving empties pending while the request is still in flight.
    EXPECT_TRUE(accounts->pending().empty());
    cloud.open_gate("slow");
    // The late reply finds no pending attempt and is dropped, so 2002 is never stored.
    ASSERT_TRUE(run_until([&] { return logs.count_containing("account: login response dropped, no pending task") == 1; }));
    EXPECT_EQ(bound_user(*s), "1001");
    EXPECT_EQ(data.shadow.users.count("2002"), 0u);

    // Logging 1001 out unbinds s too, and nothing else is left behind.
    ASSERT_EQ(owner->call("logout")->payload["logged_out"], true);
    // Logout unbinds every session on the account, not only the caller.
    EXPECT_EQ(bound_user(*s), "");
    // No dispatcher subscription is left behind by either session.
    EXPECT_EQ(dispatcher.subscription_count(), 0u);
}

TEST_F(AccountLoginTest, SuccessOfOneAttemptTakesItsWaitersOutOfEveryOther) {
    cloud.answer_once("/user/public/login", {200, FakeCloud::login_envelope("1001", "tok-1001"), "a"});
    cloud.answer_once("/user/public/login", {200, FakeCloud::login_envelope("2002", "tok-2002"), "b"});
    auto s = session();
    auto other = session();
    s->call("login", login_payload("a@example.test"));
    // Waits until the a@ request is out, so the gated replies "a" and "b" pair with the a@ and b@
    // attempts in that order.
    ASSERT_TRUE(run_until([&] { return cloud.count("/user/public/login") == 1; }));
    // s now waits on two attempts at once, and other joins the second of them.
    s->call("login", login_payload("b@example.test"));
    other->call("login", login_payload("b@example.test"));
    ASSERT_TRUE(run_until([&] { return cloud.count("/user/public/login") == 2; }));
    cloud.open_gate("a");
    ASSERT_TRUE(run_until([&] { return bound_user(*s) == "1001"; }));
    // The first attempt's success removed s from the second, which stays pending for other alone.
    ASSERT_EQ(accounts->pending().size(), 1u);
    EXPECT_EQ(accounts->pending().begin()->second.waiters.count(s->id), 0u);
    cloud.open_gate("b");
    ASSERT_TRUE(run_until([&] { return bound_user(*other) == "2002"; }));
    EXPECT_EQ(bound_user(*s), "1001");
    // Each account holds exactly one session, so s did not also land on 2002.
    EXPECT_EQ(accounts->account_records().at("1001").sessions.size(), 1u);
    EXPECT_EQ(accounts->account_records().at("2002").sessions.size(), 1u);
    EXPECT_EQ(changes(*s, "user:2002").size(), 0u);
}

TEST_F(AccountLoginTest, UserIdsInLogLinesAreEscaped) {
    // A standing reply whose user id holds a newline, used by the login below.
    cloud.answer("/user/public/login", {200, FakeCloud::login_envelope("10\n01", "tok-1001")});
    auto s = session();
    log_in(*s);
    ASSERT_EQ(s->call("logout")->payload["logged_out"], true);
    // Log lines show the newline as a backslash and an n, so each entry stays on one line.
    EXPECT_EQ(logs.count("account: post-login bootstrap(user=10\\n01)"), 1u);
    EXPECT_EQ(logs.count("account: logout, unbinding all sessions (user=10\\n01, sessions=1)"), 1u);
    for (const auto& line : logs.lines()) {
        // No account log line may hold a raw newline.
        if (line.rfind("account: ", 0) == 0) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace brenvik_test
