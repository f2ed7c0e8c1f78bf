#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_fixture.hpp"

namespace brenvik_test {
namespace {

using BrenvikDaemon::CloudUserApi;
using BrenvikDaemon::HttpResponse;
using BrenvikDaemon::cloud_env::Region;
using BrenvikDaemon::dc::UserReadKind;
using nlohmann::json;

// Builds on AccountFixture, which supplies `api`, `cloud`, `data`, `logs`, `session` and the
// `run_until`/`settle` helpers used unqualified below, and adds three helpers shared by the tests.
class CloudUserApiTest : public AccountFixture {
protected:
    // Runs one public call to its completion.
    HttpResponse finish(const std::function<void(CloudUserApi::Completion)>& start) {
        // An optional rather than a plain response, so a completion that never fires can be told
        // apart from one that delivered an empty response; `value_or` then returns a default
        // HttpResponse for the caller's checks to fail on.
        std::optional<HttpResponse> got;
        // Counts every invocation of the completion, so a call that answers twice fails the check
        // below instead of silently keeping the second response.
        int calls = 0;
        start([&](HttpResponse r) {
            ++calls;
            got = std::move(r);
        });
        // EXPECT rather than ASSERT: gtest's ASSERT macros return from the enclosing function,
        // which only compiles in functions returning void.
        EXPECT_TRUE(run_until([&] { return got.has_value(); }));
        // Settling after the first response gives any stray second completion time to arrive
        // before `calls` is checked.
        settle();
        EXPECT_EQ(calls, 1);
        return got.value_or(HttpResponse{});
    }

    CloudRequest last(const std::string& path) {
        const auto all = cloud.requests(path);
        // The newest request recorded on the path, or a default CloudRequest when none was sent,
        // so a missing request shows up as a field mismatch rather than a crash on an empty
        // vector.
        return all.empty() ? CloudRequest{} : all.back();
    }

    // A logged-in user straight in the data center, as a login leaves it.
    void hold_user(const std::string& id, const std::string& token) {
        // Starts from the API's own CN login template and overrides only the token; the fixture's
        // `set_user_auth` then forces `logged_in` on and clears any cloud devices, which is the
        // state the signed-read gate looks for.
        BrenvikDaemon::dc::UserAuth auth = api->make_login_auth_template(Region::CN);
        auth.login_token = token;
        data.services().set_user_auth(id, {}, auth);
        cloud.expect_token(token);
    }
};

TEST_F(CloudUserApiTest, PasswordLoginSendsAnEncodedFormWithAFreshPcIdAndNoToken) {
    // The password mixes `&`, `=`, `+`, a space and non-ASCII bytes, so every one of them must
    // come through percent-encoded for the form to parse back correctly.
    CloudUserApi::LoginRequest request{"maker@example.test", "a&b=c+d e\xC3\xA9", "", Region::Global, ""};
    finish([&](auto done) { api->login(request, done); });
    // The same request is sent twice so the two pc_id values can be compared.
    finish([&](auto done) { api->login(request, done); });
    const auto sent = cloud.requests("/user/public/login");
    ASSERT_EQ(sent.size(), 2u);
    const std::string& body = sent[0].body;
    // `rfind(..., 0) == 0` is a prefix check: pc_id is fresh on each call, so only the part of the
    // body up to its value can be written out. `@` becomes `%40` and the space becomes `%20`, not
    // `+`.
    EXPECT_EQ(body.rfind("username=maker%40example.test&password=a%26b%3Dc%2Bd%20e%C3%A9&mobile_country_code=&pc_id=", 0),
              0u)
        << body;
    // Each login makes its own 36-character pc_id; the next check shows that two logins with
    // identical input do not share one.
    EXPECT_EQ(sent[0].form.at("pc_id").size(), 36u);
    EXPECT_NE(sent[0].form.at("pc_id"), sent[1].form.at("pc_id"));
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].headers.at("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent[0].headers.at("xx-language"), "CN");  // empty language
    // "0" because the request names Region::Global.
    EXPECT_EQ(sent[0].headers.at("xx-is-cn"), "0");
    EXPECT_EQ(sent[0].headers.at("xx-version"), "2.0.1.373");
}

TEST_F(CloudUserApiTest, PublicCallsCarryTheirBodiesAndNeverAToken) {
    // A logged-in user does not lend its token to public calls.
    hold_user("1001", "tok-1001");
    // Resets the expectation that `hold_user` set, so the fake cloud now expects these public
    // calls to arrive with no token.
    cloud.expect_token("");
    // Each case gives the call, its path and method, and the exact body. Empty optional fields are
    // left out (no `user_nickname` or `mobile_country_code` in the first register, no country code
    // or password in the second userExists). The SMS check does not send the password it was
    // given. The GET case percent-encodes the code, so `/` becomes `%2F` and `+` becomes `%2B`.
    const struct {
        std::function<void(CloudUserApi::Completion)> start;
        const char* path;
        const char* method;
        const char* body;   // exact body, or the exact query for a GET
    } kCases[] = {
        {[&](auto d) { api->register_user({"new.maker", "", "pw", "123456", "", Region::CN, "en"}, d); },
         "/user/public/register", "POST", "username=new.maker&password=pw&verification_code=123456&device_type=pcf"},
        {[&](auto d) { api->register_user({"new.maker", "Nick Name", "pw", "12", "44", Region::CN, "en"}, d); },
         "/user/public/register", "POST",
         "username=new.maker&password=pw&verification_code=12&device_type=pcf&user_nickname=Nick%20Name"
         "&mobile_country_code=44"},
        {[&](auto d) { api->can_send_sms({3, "138", "", "secret", Region::CN, ""}, d); }, "/user/captcha/canSendSms",
         "POST", R"({"mobile":"138","type":3})"},
        {[&](auto d) { api->user_exists({2, "138", "86", "pw1", Region::CN, ""}, d); }, "/user/captcha/userExists",
         "POST", R"({"mobile":"138","mobile_country_code":"86","password":"pw1","type":2})"},
        {[&](auto d) { api->user_exists({2, "138", "", "", Region::CN, ""}, d); }, "/user/captcha/userExists",
         "POST", R"({"mobile":"138","type":2})"},
        {[&](auto d) { api->get_oauth_token(Region::CN, "de", "c0de/+", d); }, "/v3/public/getoauthToken", "GET",
         "code=c0de%2F%2B&is_orca=1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        const HttpResponse response = finish(c.start);
        const CloudRequest r = last(c.path);
        EXPECT_EQ(r.method, c.method);
        // GET cases compare the query string and all others compare the body, which is why the
        // table has one column for both.
        EXPECT_EQ(std::string(c.method) == "GET" ? r.query : r.body, c.body);
        EXPECT_EQ(r.headers.count("xx-token"), 0u);
    }
    // Checked on its own because its body holds a fresh pc_id, so fields are compared one at a
    // time instead of matching the exact body.
    finish([&](auto d) { api->login_with_access_token(Region::CN, "en", "sso token", d); });
    const auto form = last("/v3/public/loginWithAccessToken").form;
    EXPECT_EQ(form.at("access_token"), "sso token");
    EXPECT_EQ(form.at("device_type"), "pcf");
    EXPECT_EQ(form.at("pc_id").size(), 36u);
}

TEST_F(CloudUserApiTest, SignedReadsGoOutOnlyForALoggedInUserAndLandInItsRecord) {
    // "nobody" has no record at all, so `user_auth` returns null and no request goes out.
    api->fetch_printer_list("nobody", "en");
    hold_user("1001", "tok-1001");
    // A user marked logged out also gets null from `user_auth`, so this read is dropped as well.
    data.services().mark_user_logged_out("1001");
    api->fetch_printer_list("1001", "en");
    // Nothing is expected to happen, so there is no condition to wait for; settling gives a
    // wrongly sent request time to show up before the emptiness check.
    settle();
    EXPECT_TRUE(cloud.requests().empty());

    hold_user("1001", "tok-1001");
    api->fetch_printer_list("1001", "en");
    // The one read that was sent is applied exactly once; waiting on `applied` rather than on the
    // request makes sure the reply has reached the data center.
    ASSERT_TRUE(run_until([&] { return data.applied.size() == 1; }));
    EXPECT_EQ(data.applied_ok(UserReadKind::PrinterList), 1u);
    // The device comes from the fake cloud's printer list reply and lands in the user's shadow
    // record.
    EXPECT_EQ(data.shadow.users["1001"].cloud_devices.count("DEV-SHELF-1"), 1u);
    EXPECT_EQ(last("v5/printer/list").query, "include_features=true");
    EXPECT_EQ(last("v5/printer/list").headers.at("xx-token"), "tok-1001");
    // `http_code` in the log is the envelope's code (1), not the HTTP status.
    EXPECT_EQ(logs.count("CloudUserApi: printer_list applied user=1001 http_code=1"), 1u);
}

TEST_F(CloudUserApiTest, ReadRequestsCarryTheirQueryBodyAndContext) {
    hold_user("1001", "tok-1001");
    cloud.answer("farm/message/read", {200, FakeCloud::envelope(1, "ok", json::object())});
    cloud.answer("farm/message/info", {200, FakeCloud::envelope(1, "ok", json::object())});
    // "all" goes out as an empty `message_ids` array, but the applied context keeps `read_ids:
    // "all"` (checked further down), so the data center can tell marking every message read apart
    // from marking none.
    api->mark_message_read("1001", "all", "");
    api->mark_message_read("1001", json::array({3, 5}), "");
    api->fetch_message_info("1001", "42", "");
    api->fetch_messages("1001", "");
    api->fetch_storage("1001", "");
    // Five reads were started, and each produces one applied entry whether or not it succeeds.
    ASSERT_TRUE(run_until([&] { return data.applied.size() == 5; }));
    const auto reads = cloud.requests("farm/message/read");
    ASSERT_EQ(reads.size(), 2u);
    // Compared as multisets so the order in which the two reads were recorded does not matter.
    std::multiset<std::string> bodies{reads[0].body, reads[1].body};
    EXPECT_EQ(bodies, (std::multiset<std::string>{R"({"message_ids":[]})", R"({"message_ids":[3,5]})"}));
    EXPECT_EQ(last("farm/message/info").query, "message_id=42&update_status=0");
    // The message list goes out with fixed defaults: first page, 20 per page, status -1 and no
    // keyword.
    EXPECT_EQ(last("farm/message/list").body,
              R"({"aggregate_mode":0,"keyword":"","limit":20,"page":1,"status":-1,"update_status":0})");
    EXPECT_EQ(last("work/index/getUserStore").body, "{}");
    bool saw_all = false;
    for (const auto& a : data.applied) saw_all = saw_all || (a.kind == UserReadKind::MessageRead && a.context == json{{"read_ids", "all"}});
    EXPECT_TRUE(saw_all);
    // The storage read's reply set `used_bytes` to 7 in the shadow.
    EXPECT_EQ(data.shadow.users["1001"].storage.used_bytes, 7);

    // Any method but "GET" goes out as a JSON POST.
    api->send("1001", UserReadKind::Storage, "get", "work/index/getUserStore", json{{"x", 1}}, json::object(), "");
    ASSERT_TRUE(run_until([&] { return data.applied.size() == 6; }));
    EXPECT_EQ(last("work/index/getUserStore").method, "POST");
}

TEST_F(CloudUserApiTest, BadReadRepliesAreLoggedAndChangeNothing) {
    hold_user("1001", "tok-1001");
    // An HTTP 500 with an empty body fails before the envelope is parsed; the log line ends in the
    // empty body after the status.
    cloud.answer_once("v5/printer/list", {500, ""});
    api->fetch_printer_list("1001", "");
    ASSERT_TRUE(run_until([&] { return logs.count("CloudUserApi:: failed: 500 ") == 1; }));

    // A 200 whose body is not a JSON object fails at the envelope and never reaches the applier.
    cloud.answer_once("v5/printer/list", {200, "<html>"});
    api->fetch_printer_list("1001", "");
    ASSERT_TRUE(run_until([&] { return logs.count("CloudUserApi:: failed: envelope is not an object") == 1; }));

    // A well-formed envelope with an error code does reach the applier, which rejects it; the log
    // records the kind as its number (1 for the printer list) together with the code and message.
    cloud.answer_once("v5/printer/list", {200, FakeCloud::envelope(10001, "token expired")});
    api->fetch_printer_list("1001", "");
    ASSERT_TRUE(run_until([&] { return !data.applied.empty(); }));
    EXPECT_EQ(logs.count("CloudUserApi: apply failed kind=1 user=1001 http_code=10001 msg=token expired data_type=object"),
              1u);
    // The rejected read left the user's device list untouched.
    EXPECT_TRUE(data.shadow.users["1001"].cloud_devices.empty());
    // A rejected token on a read logs nobody out.
    EXPECT_TRUE(data.logged_out.empty());
}

TEST_F(CloudUserApiTest, MaterialCatalogIsPublicAndIgnoresNonJson) {
    // A reply that is not JSON is dropped before the catalog applier: `catalog_calls` stays 0.
    cloud.answer_once("/v3/lan_network/index", {200, "not json"});
    api->fetch_material_catalog(Region::CN, "");
    // Waits for the request to have gone out, then settles, because a correctly dropped reply
    // gives no other event to wait on.
    ASSERT_TRUE(run_until([&] { return cloud.count("/v3/lan_network/index") == 1; }));
    settle();
    EXPECT_EQ(data.catalog_calls, 0);
    EXPECT_EQ(last("/v3/lan_network/index").query, "VerNum=1&type=FDM&ver_num=1");

    // Any JSON object reaches the applier; this test only counts the call and does not check
    // whether the catalog accepted it.
    cloud.answer_once("/v3/lan_network/index", {200, R"({"code":1})"});
    api->fetch_material_catalog(Region::CN, "");
    ASSERT_TRUE(run_until([&] { return data.catalog_calls == 1; }));
}

TEST_F(CloudUserApiTest, PeerTextInReadLinesIsEscaped) {
    // A user id with a raw newline, and below a message with CR LF, would each split a log line in
    // two; the expected lines show them written as `\n` and `\r\n` escapes.
    hold_user("10\n01", "tok-1001");
    cloud.answer_once("v5/printer/list", {200, FakeCloud::envelope(10001, "expired\r\nFAKE: line")});
    api->fetch_printer_list("10\n01", "");
    ASSERT_TRUE(run_until([&] { return !data.applied.empty(); }));
    EXPECT_EQ(logs.count("CloudUserApi: apply failed kind=1 user=10\\n01 http_code=10001 "
                         "msg=expired\\r\\nFAKE: line data_type=object"),
              1u);
    // The successful path escapes the user id the same way.
    cloud.answer_once("v5/printer/list", {200, FakeCloud::envelope(1, "ok", kPrinterList)});
    api->fetch_printer_list("10\n01", "");
    ASSERT_TRUE(run_until([&] { return logs.count("CloudUserApi: printer_list applied user=10\\n01 http_code=1") == 1; }));
}

// Deeper nesting than any envelope has is taken for no JSON on every road:
// copied, dumped or redacted, such a reply would take the stack.
TEST_F(CloudUserApiTest, EveryRoadTakesADeepReplyForOneThatIsNoJson) {
    hold_user("1001", "tok-1001");
    // One deep reply is reused for every path below; each `answer_once` serves it to a single
    // request.
    const CloudReply deep{200, FakeCloud::deep_envelope()};

    // The login roads fail their attempt.
    const struct {
        const char* action;
        json payload;
        const char* path;
        const char* error;
    } kLogins[] = {
        {"login", login_payload(), "/user/public/login", "login returned a non-JSON response (HTTP 200)"},
        {"login_with_token", {{"access_token", "sso"}}, "/v3/public/loginWithAccessToken",
         "login returned a non-JSON response (HTTP 200)"},
        {"login_with_code", {{"code", "c-1"}}, "/v3/public/getoauthToken",
         "getoauthToken returned a non-JSON response (HTTP 200)"},
    };
    for (const auto& c : kLogins) {
        SCOPED_TRACE(c.action);
        cloud.answer_once(c.path, deep);
        auto s = session();
        // Starting the login only queues the attempt; its outcome is read back through
        // `get_login_state`.
        ASSERT_TRUE(s->call(c.action, c.payload));
        // Polls the login state until the attempt is marked failed, then checks that `last_error`
        // names the non-JSON reply and its HTTP status.
        ASSERT_TRUE(run_until([&] { return s->call("get_login_state")->payload["login_state"] == "failed"; }));
        EXPECT_EQ(s->call("get_login_state")->payload["last_error"], c.error);
    }
    EXPECT_EQ(data.set_auth_calls, 1);  // hold_user's own

    // Registration and the captcha checks answer without the cloud's members.
    const struct {
        const char* action;
        json payload;
        const char* path;
    } kPublic[] = {
        {"register", {{"username", "u"}, {"password", "p"}, {"verification_code", "1"}}, "/user/public/register"},
        {"captcha_can_send_sms", {{"type", 3}, {"mobile", "138"}}, "/user/captcha/canSendSms"},
        {"captcha_user_exists", {{"type", 3}, {"mobile", "138"}}, "/user/captcha/userExists"},
    };
    for (const auto& c : kPublic) {
        SCOPED_TRACE(c.action);
        cloud.answer_once(c.path, deep);
        auto s = session();
        const std::string id = s->send(c.action, c.payload);
        ASSERT_TRUE(run_until([&] { return s->answer(id).has_value(); }));
        // The answer holds only the transport result and the HTTP status: no field from the deep
        // reply is passed through.
        EXPECT_EQ(s->answer(id)->payload, (json{{"transport_ok", true}, {"http_status", 200}}));
    }

    // A signed read and the material catalogue leave the data center alone.
    cloud.answer_once("v5/printer/list", deep);
    api->fetch_printer_list("1001", "");
    // The deep reply is counted, then parsed: seconds in a sanitizer build on
    // a busy machine.
    ASSERT_TRUE(run_until([&] { return logs.count("CloudUserApi:: failed: envelope is not an object") == 1; },
                          std::chrono::seconds(60)));
    cloud.answer_once("/v3/lan_network/index", deep);
    api->fetch_material_catalog(Region::CN, "");
    // As with the material catalog test above, the request count is the only event to wait on, so
    // the test waits for it and then settles.
    ASSERT_TRUE(run_until([&] { return cloud.count("/v3/lan_network/index") == 1; }));
    settle();
    // Neither the signed read nor the catalog reply reached an applier.
    EXPECT_TRUE(data.applied.empty());
    EXPECT_EQ(data.catalog_calls, 0);
}

}  // namespace
}  // namespace brenvik_test
