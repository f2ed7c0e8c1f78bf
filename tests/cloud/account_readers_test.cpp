/*
 * Table-driven checks of the lenient JSON readers applied to cloud account payloads: region
 * resolution, integer reading of scalar members, the digest made of a cloud HTTP answer, and a
 * profile built from a login user object. Each test calls the free functions directly on literal
 * inputs, and SCOPED_TRACE names the input that fails.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/account_readers.hpp"

namespace brenvik_test {
namespace {

using namespace BrenvikDaemon;
using nlohmann::json;

// A region word wins over the country code. An empty or non-string region falls back to the code,
// and only an absent or empty code or exact "CN" gives CN, so "cn" and "44" give Global. An
// unknown word such as "mars" gives CN and raises the flag.
TEST(AccountReaders, RegionComesFromRegionWordsOrTheCountryCode) {
    const struct {
        json payload;
        cloud_env::Region region;
        bool invalid;
    } kCases[] = {
        {json::object(), cloud_env::Region::CN, false},
        {{{"region", "GLOBAL"}}, cloud_env::Region::Global, false},
        {{{"region", "Overseas"}, {"mobile_country_code", "CN"}}, cloud_env::Region::Global, false},
        {{{"region", "mars"}}, cloud_env::Region::CN, true},
        {{{"region", ""}, {"mobile_country_code", "cn"}}, cloud_env::Region::Global, false},
        {{{"region", 7}, {"mobile_country_code", "CN"}}, cloud_env::Region::CN, false},
        {{{"mobile_country_code", "44"}}, cloud_env::Region::Global, false},
        {{{"mobile_country_code", ""}}, cloud_env::Region::CN, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.payload.dump());
        // The flag starts as the opposite of the expected value, so each case proves the function
        // writes it either way rather than leaving it alone.
        bool invalid = !c.invalid;
        EXPECT_EQ(resolve_region_from_payload(c.payload, invalid), c.region);
        EXPECT_EQ(invalid, c.invalid);
    }
}

// Integers are read, and so is text that starts with decimal digits after optional spaces, "12ab"
// giving 12. Floats, booleans, null, text starting with a letter, values outside int32 and a
// payload that is not an object all give 0.
TEST(AccountReaders, IntegerMembersAcceptIntegersAndLeadingDecimalText) {
    const struct {
        json value;
        std::int32_t code;
    } kCases[] = {
        {{{"code", 1}}, 1},
        {{{"code", "1"}}, 1},
        {{{"code", "  1"}}, 1},
        {{{"code", "12ab"}}, 12},
        {{{"code", "-7"}}, -7},
        {{{"code", 1.0}}, 0},
        {{{"code", true}}, 0},
        {{{"code", nullptr}}, 0},
        {{{"code", "a1"}}, 0},
        {{{"code", "99999999999"}}, 0},
        {{{"code", 4294967296LL}}, 0},
        {{{"code", 10001u}}, 10001},
        {json::array({1}), 0},
        {json::object(), 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(login_response_code(c.value), c.code);
    }
    // A member whose text has no leading digits falls back to the caller's default, here 5.
    EXPECT_EQ(json_scalar_to_int(json{{"type", "x"}}, "type", 5), 5);
}

// The status is copied whatever its value. code, msg and data appear only for an object body; msg
// becomes "" when it is not text, and data is kept when null but omitted when absent. A transport
// error replaces every body field with "error".
TEST(AccountReaders, CloudAnswerDigest) {
    const struct {
        int status;
        const char* body;
        const char* error;
        json expected;
    } kCases[] = {
        {400, R"({"code":0,"msg":"bad code"})", "",
         {{"transport_ok", true}, {"http_status", 400}, {"code", 0}, {"msg", "bad code"}}},
        {200, R"({"code":"1","data":[1,2],"msg":5})", "",
         {{"transport_ok", true}, {"http_status", 200}, {"code", 1}, {"msg", ""}, {"data", {1, 2}}}},
        {200, R"({"code":1,"data":null})", "",
         {{"transport_ok", true}, {"http_status", 200}, {"code", 1}, {"msg", ""}, {"data", nullptr}}},
        {200, "[1]", "", {{"transport_ok", true}, {"http_status", 200}}},
        {502, "<html>", "", {{"transport_ok", true}, {"http_status", 502}}},
        {0, R"({"code":1})", "connect: refused",
         {{"transport_ok", false}, {"http_status", 0}, {"error", "connect: refused"}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        HttpResponse response;
        response.status = c.status;
        response.body = c.body;
        response.error = c.error;
        EXPECT_EQ(http_response_to_payload(response), c.expected);
    }
}

TEST(AccountReaders, ProfileOfALoginUser) {
    const json user{{"id", 5},         {"user_nickname", ""}, {"user_login", "maker"}, {"user_email", "m@example.test"},
                    {"avatar", "a.png"}, {"apply_designer_status", 2}};
    const dc::UserProfile p = profile_from_login_user(user, "5");
    // The id is the one passed in, not the object's numeric id.
    EXPECT_EQ(p.id, "5");
    EXPECT_EQ(p.name, "maker");
    EXPECT_EQ(p.email, "m@example.test");
    EXPECT_EQ(p.avatar, "a.png");
    EXPECT_EQ(p.apply_designer_status, 2);
    // Only a JSON integer status is taken, so text "2" gives 0, unlike the code reader. The name
    // falls back to user_login only when user_nickname is empty.
    EXPECT_EQ(profile_from_login_user(json{{"apply_designer_status", "2"}, {"user_nickname", "N"}}, "5")
                  .apply_designer_status,
              0);
    EXPECT_EQ(profile_from_login_user(json{{"user_nickname", "N"}, {"user_login", "L"}}, "5").name, "N");
}

}  // namespace
}  // namespace brenvik_test
