/*
 * Tests of the register and captcha actions, sent from a slicer session through the account
 * service to a scripted fake cloud. Because these answers wait on the cloud's reply, the fixture's
 * ask sends a request and runs the loop until its answer arrives. Tests then check both the answer
 * and the request that the fake cloud recorded.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account_fixture.hpp"

namespace brenvik_test {
namespace {

using Brenvik::IPC::ErrorCode;
using nlohmann::json;

class AccountRegisterTest : public AccountFixture {
protected:
    // Sends and waits for the answer that the cloud's reply brings.
    Brenvik::IPC::IPCMessage ask(MemorySession& s, const std::string& action, const json& payload) {
        const std::string id = s.send(action, payload);
        EXPECT_TRUE(run_until([&] { return s.answer(id).has_value(); }));
        // If the wait times out, this yields an empty message, so the test fails on its
        // expectations instead of throwing.
        return s.answer(id).value_or(Brenvik::IPC::IPCMessage{});
    }
};

// The checks run in a fixed order: object payload, then required fields, then region, and for the
// captcha actions type before mobile. Type must be an integer from 1 to 8 or text of one, so "3"
// passes and 3.0 fails; a null mobile counts as missing.
TEST_F(AccountRegisterTest, RequestsAreCheckedInOrderBeforeTheCloudIsAsked) {
    auto s = session();
    const struct {
        const char* action;
        json payload;
        const char* message;
    } kCases[] = {
        {"register", json::array(), "register payload must be an object"},
        {"register", {{"username", "u"}, {"password", "p"}, {"verification_code", ""}},
         "register requires username, password and verification_code"},
        {"register", {{"username", "u"}, {"password", "p"}, {"verification_code", "1"}, {"region", "x"}},
         "register region must be \"CN\" or \"Global\""},
        {"captcha_can_send_sms", "text", "canSendSms payload must be an object"},
        {"captcha_can_send_sms", {{"mobile", "138"}}, "canSendSms requires a valid type (1-8)"},
        {"captcha_can_send_sms", {{"type", 3.0}, {"mobile", "138"}}, "canSendSms requires a valid type (1-8)"},
        {"captcha_can_send_sms", {{"type", 9}}, "canSendSms requires a valid type (1-8)"},
        {"captcha_can_send_sms", {{"type", "3"}}, "canSendSms requires mobile"},
        {"captcha_can_send_sms", {{"type", 3}, {"mobile", "1"}, {"region", "?"}},
         "canSendSms region must be \"CN\" or \"Global\""},
        {"captcha_user_exists", 5, "userExists payload must be an object"},
        {"captcha_user_exists", {{"type", 0}, {"mobile", "1"}}, "userExists requires a valid type (1-8)"},
        {"captcha_user_exists", {{"type", 8}, {"mobile", nullptr}}, "userExists requires mobile"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.message);
        const auto reply = s->call(c.action, c.payload);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->error_code, ErrorCode::INVALID_MESSAGE);
        EXPECT_EQ(reply->error_message, c.message);
    }
    // Without the cloud API, every request that passes validation gets INTERNAL_ERROR. This
    // payload is valid for all three actions.
    accounts->cloud_user_api = nullptr;
    for (const char* action : {"register", "captcha_can_send_sms", "captcha_user_exists"}) {
        const auto reply = s->call(action, {{"username", "u"}, {"password", "p"}, {"verification_code", "1"},
                                            {"type", 1}, {"mobile", "1"}});
        EXPECT_EQ(reply->error_code, ErrorCode::INTERNAL_ERROR);
        EXPECT_EQ(reply->error_message, "account service is not initialized");
    }
    // The loop is drained so that a late request would still be recorded; none of the refused
    // calls may reach the cloud.
    settle();
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(AccountRegisterTest, CloudAnswersComeBackAsOrdinaryResponses) {
    cloud.answer("/user/public/register", {400, FakeCloud::envelope(0, "code expired")});
    cloud.answer("/user/captcha/canSendSms", {200, FakeCloud::envelope(1, "ok", {{"can", true}})});
    cloud.answer("/user/captcha/userExists", {200, "[true]"});
    auto s = session("fr");

    // An HTTP 400 still comes back as OK, with the cloud's verdict carried in the digest. The form
    // body gains device_type=pcf and a default country code CN, which also sets xx-is-cn to 1, and
    // the session's language "fr" goes out as xx-language.
    const auto registered = ask(*s, "register",
                                {{"username", "new.maker"}, {"password", "pw"}, {"verification_code", "424242"}});
    EXPECT_EQ(registered.error_code, ErrorCode::OK);
    EXPECT_EQ(registered.payload,
              (json{{"transport_ok", true}, {"http_status", 400}, {"code", 0}, {"msg", "code expired"}}));
    const auto reg = cloud.requests("/user/public/register").at(0);
    EXPECT_EQ(reg.body,
              "username=new.maker&password=pw&verification_code=424242&device_type=pcf&mobile_country_code=CN");
    EXPECT_EQ(reg.headers.at("xx-is-cn"), "1");
    EXPECT_EQ(reg.headers.at("xx-language"), "fr");

    // The text type goes out as a number and the numeric mobile as text, the unrelated password is
    // dropped, and country code 44 makes xx-is-cn 0.
    const auto sms = ask(*s, "captcha_can_send_sms",
                         {{"type", "3"}, {"mobile", 13800000000LL}, {"mobile_country_code", "44"}, {"password", "x"}});
    EXPECT_EQ(sms.payload["data"], (json{{"can", true}}));
    EXPECT_EQ(cloud.requests("/user/captcha/canSendSms").at(0).body,
              R"({"mobile":"13800000000","mobile_country_code":"44","type":3})");
    EXPECT_EQ(cloud.requests("/user/captcha/canSendSms").at(0).headers.at("xx-is-cn"), "0");

    const auto exists = ask(*s, "captcha_user_exists", {{"type", 2}, {"mobile", "138"}, {"password", "pw"}});
    EXPECT_EQ(exists.payload, (json{{"transport_ok", true}, {"http_status", 200}}));

    // This once-only answer makes the transport fail, so the digest carries only the transport
    // fields and an error, with no code.
    cloud.answer_once("/user/public/register", {200, "", "", true});
    const auto failed = ask(*s, "register", {{"username", "u"}, {"password", "p"}, {"verification_code", "1"}});
    EXPECT_EQ(failed.payload["transport_ok"], false);
    EXPECT_EQ(failed.payload["http_status"], 0);
    EXPECT_FALSE(failed.payload.value("error", "").empty());
    EXPECT_FALSE(failed.payload.contains("code"));

    // No log line may hold the verification code, the mobile number, or the password as it appears
    // in the form body.
    for (const auto& line : logs.lines()) {
        for (const char* secret : {"424242", "13800000000", "pw&"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

// Registering leaves the session's binding unchanged, and the request goes out without the
// account's xx-token header.
TEST_F(AccountRegisterTest, ABoundSessionMayRegisterAndStaysBound) {
    cloud.answer("/user/public/register", {200, FakeCloud::envelope(1, "ok")});
    auto s = session();
    log_in(*s);
    const auto reply = ask(*s, "register", {{"username", "u2"}, {"password", "p"}, {"verification_code", "1"}});
    EXPECT_EQ(reply.payload["code"], 1);
    EXPECT_EQ(bound_user(*s), "1001");
    EXPECT_EQ(cloud.requests("/user/public/register").at(0).headers.count("xx-token"), 0u);
}

}  // namespace
}  // namespace brenvik_test
