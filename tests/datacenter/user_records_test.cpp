/*
 * Tests how the UserAuth, UserProfile, UserExtensions and UserShadow records convert to and from
 * JSON. The writers emit every key, including the four nested header strings. Single records are
 * checked with expect_read_patch: inputs that are not objects read as defaults without error, and
 * a wrongly typed key reports its prefix and found type. Lists in UserExtensions are replaced
 * whole or not at all. UserShadow is checked for deep copies and moves.
 */
#include "datacenter/user_records.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "record_cases.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;
using record_cases::expect_read_patch;
using record_cases::read;
using record_cases::kString;
using record_cases::kNumber;
using record_cases::kBoolean;
using record_cases::kArray;


// Every member is set, including the nested headers; one string holds JSON text, which must
// round-trip unchanged as text.
UserAuth filled_auth() {
    return {true,     "sso-token", "login-token", "refresh", "2026-12-31", "app",  R"({"mobile":"13800000000"})",
            "https://api.example.cn", "CN", "13800000000", "", "zh-CN",
            {"api.example.cn", "2.0.1.373", "1", "pcf"}};
}

TEST(UserRecords, DefaultsWriteEveryKey) {
    EXPECT_EQ(json(UserProfile{}).dump(),
              R"({"apply_designer_status":0,"avatar":"","email":"","id":"","name":"","points":0,"region":"",)"
              R"("user_nickname":"","vip_level":""})");
    const json auth = UserAuth{};
    // A default UserAuth writes 13 keys, one of which is the headers object.
    EXPECT_EQ(auth.size(), 13u);
    EXPECT_EQ(auth["logged_in"], false);
    EXPECT_EQ(auth["headers"].dump(), R"({"host":"","xx_device_type":"","xx_is_cn":"","xx_version":""})");
    EXPECT_EQ(auth["user_info_raw"], "");

    const UserShadow user;
    EXPECT_TRUE(user.user_id.empty());
    EXPECT_TRUE(user.cloud_devices.empty());
    EXPECT_TRUE(user.cloud_device_order.empty());
    EXPECT_FALSE(user.auth.logged_in);
}

TEST(UserRecords, RoundTrip) {
    UserAuth auth_back;
    from_json(json(filled_auth()), auth_back);
    EXPECT_EQ(auth_back, filled_auth());

    const UserProfile profile{"u1", "Nick", "n@example.com", "https://a", 2, "Nick", "CN", "3",
                              std::int64_t{9000000000}};
    UserProfile profile_back;
    from_json(json(profile), profile_back);
    EXPECT_EQ(profile_back, profile);
}

TEST(UserRecords, ConversionTable) {
    // Each input goes to both readers; they share keys such as "email".
    const struct {
        const char* input;
        std::string auth_error;
        const char* auth_patch;  // expected UserAuth: defaults with this merged in
        std::string profile_error;
        const char* profile_patch;  // expected UserProfile: likewise
    } kCases[] = {
        {R"({"logged_in":1})", kBoolean + "number", "{}", "", "{}"},
        {R"({"logged_in":true,"expiry":5})", kString + "number", R"({"logged_in":true})", "", "{}"},
        {R"({"apply_designer_status":true})", "", "{}", "", R"({"apply_designer_status":1})"},
        {R"({"apply_designer_status":3.9,"points":12.7})", "", "{}", "",
         R"({"apply_designer_status":3,"points":12})"},
        {R"({"points":true})", "", "{}", kNumber + "boolean", "{}"},
        {R"({"id":"u1","name":null,"email":"e"})", "", R"({"email":"e"})", kString + "null", R"({"id":"u1"})"},
        {"[]", "", "{}", "", "{}"},
        {R"("text")", "", "{}", "", "{}"},
        {"null", "", "{}", "", "{}"},
        {R"({"headers":null,"language":"en"})", "", R"({"language":"en"})", "", "{}"},
        {R"({"headers":{"host":"h","xx_is_cn":0}})", kString + "number", R"({"headers":{"host":"h"}})", "", "{}"},
    };
    // Both readers see the same input. For example, "email":"e" reaches UserAuth, while the null
    // "name" fails UserProfile after "id" was taken. A "points" of 12.7 reads as 12, but true is
    // refused.
    for (const auto& c : kCases) {
        expect_read_patch<UserAuth>(c.input, c.auth_error, c.auth_patch);
        expect_read_patch<UserProfile>(c.input, c.profile_error, c.profile_patch);
    }
}

// A headers value that is not an object is skipped with no error, and the filled values stay.
TEST(UserRecords, NestedHeadersKeepTheirValuesWhenNotAnObject) {
    UserAuth auth = filled_auth();
    EXPECT_EQ(read(R"({"headers":null})", auth), "");
    EXPECT_EQ(read(R"({"headers":7})", auth), "");
    EXPECT_EQ(auth, filled_auth());
}

TEST(UserRecords, ExtensionsReader) {
    UserExtensions ext;
    ext.language = "de";
    // The wrongly typed list fails the read before "language" is taken, so "de" stays.
    EXPECT_EQ(read(R"({"published_works":{},"language":"en"})", ext), kArray + "object");
    EXPECT_EQ(ext.language, "de");

    // The element 1 becomes a default work, and a status of true reads as 1.
    EXPECT_EQ(read(R"({"published_works":[1,{"id":"w2","status":true}],"language":"en"})", ext), "");
    ASSERT_EQ(ext.published_works.size(), 2u);
    EXPECT_EQ(ext.published_works[0], PublishedWork{});
    EXPECT_EQ(ext.published_works[1], (PublishedWork{"w2", "", "", "", 1}));
    EXPECT_EQ(ext.language, "en");

    const UserExtensions before = ext;
    // The second item fails, so the earlier list is kept whole.
    EXPECT_EQ(read(R"({"published_works":[{"id":"x"},{"post_title":3}]})", ext), kString + "number");
    EXPECT_EQ(ext, before);
}

TEST(UserRecords, UserShadowCopiesEveryMember) {
    UserShadow user;
    user.user_id = "u1";
    user.auth = filled_auth();
    user.messages.unread_count_wan = 2;
    user.cloud_devices["D1"].source = "cloud";
    user.cloud_device_order = {"D1"};
    user.extensions.language = "en";
    UserShadow copy = user;
    EXPECT_EQ(copy, user);
    // Changing only the copy's map entry makes the two unequal, so cloud_devices was copied, not
    // shared.
    copy.cloud_devices["D1"].protocol = "v2";
    EXPECT_NE(copy, user);
    UserShadow moved = std::move(copy);
    EXPECT_EQ(moved.cloud_devices.at("D1").protocol, "v2");
}

}  // namespace
