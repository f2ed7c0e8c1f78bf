/*
 * Tests the LAN identity and info-response parsers: reading identity fields from a printer's JSON,
 * merging two identities, and the ordered checks that decide whether an info reply is usable.
 */
#include "lan/lan_fetch_result.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;
using namespace BrenvikDaemon;

TEST(LanIdentity, ReadsEveryFieldAndFallsBackToTheOldModelKey) {
    // Non-string scalars come back as their JSON text ("7", "true"), while an object value such as
    // ip yields an empty string.
    const LanIdentity full = parse_lan_identity_fields(json::parse(R"({
        "usn":"uuid:fox-1","cn":"FX1","deviceName":7,"modelId":"M20","modeId":"OLD",
        "modelName":"Fox","deviceType":true,"ip":{"v":4}})"));
    EXPECT_EQ(full.usn, "uuid:fox-1");
    EXPECT_EQ(full.cn, "FX1");
    EXPECT_EQ(full.device_name, "7");
    EXPECT_EQ(full.model_id, "M20");
    EXPECT_EQ(full.model_name, "Fox");
    EXPECT_EQ(full.device_type, "true");
    EXPECT_EQ(full.ip, "");

    // The old modeId key supplies model_id whenever modelId is absent, empty or null.
    for (const char* text : {R"({"modeId":"OLD"})", R"({"modelId":"","modeId":"OLD"})", R"({"modelId":null,"modeId":"OLD"})"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_lan_identity_fields(json::parse(text)).model_id, "OLD");
    }
    // A reply that is not an object yields empty fields rather than failing.
    EXPECT_EQ(parse_lan_identity_fields(json::array()).model_id, "");
}

TEST(LanIdentity, MergeFillsOnlyEmptyFields) {
    // Aggregate order: usn, cn, device_name, model_id, model_name, device_type, ip.
    LanIdentity target{"", "CN-A", "", "M1", "", "", "10.0.0.1"};
    const LanIdentity source{"usn-B", "CN-B", "Bench", "M2", "Fox", "printer", ""};
    merge_lan_identity(target, source);
    EXPECT_EQ(target.usn, "usn-B");
    EXPECT_EQ(target.cn, "CN-A");
    EXPECT_EQ(target.device_name, "Bench");
    EXPECT_EQ(target.model_id, "M1");
    EXPECT_EQ(target.model_name, "Fox");
    EXPECT_EQ(target.device_type, "printer");
    EXPECT_EQ(target.ip, "10.0.0.1");
}

// Checks run object, then token length, then ctrlInfoUrl, and the first failure wins: a 31-char
// token with a good ctrlInfoUrl still reports the token error.
TEST(LanInfoResponse, ChecksInOrder) {
    const std::string token32(32, 't');
    const struct {
        json reply;
        const char* error;  // empty: ok
    } kCases[] = {
        {json::array(), "info response is not a JSON object"},
        {json("text"), "info response is not a JSON object"},
        {json(json::value_t::discarded), "info response is not a JSON object"},
        {json::object(), "info response token is not 32+ chars (len 0)"},
        {json{{"token", std::string(31, 't')}, {"ctrlInfoUrl", "/ctrl"}}, "info response token is not 32+ chars (len 31)"},
        {json{{"token", token32}}, "info response is missing ctrlInfoUrl"},
        {json{{"token", token32}, {"ctrlInfoUrl", ""}}, "info response is missing ctrlInfoUrl"},
        {json{{"token", token32}, {"ctrlInfoUrl", "/ctrl"}}, ""},
        {json{{"token", token32 + "xyz"}, {"ctrlInfoUrl", 5}}, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.reply.dump());
        const LanInfoResponse info = parse_lan_info_response(c.reply);
        // An empty expected error marks the case that must parse as ok, including a numeric
        // ctrlInfoUrl.
        EXPECT_EQ(info.ok, *c.error == '\0');
        EXPECT_EQ(info.error, c.error);
    }
    // The identity is read from the same reply, so modeId fills model_id here.
    const LanInfoResponse info = parse_lan_info_response(
        json{{"token", token32}, {"ctrlInfoUrl", "/ctrl?x=1"}, {"modeId", "M9"}, {"deviceName", "Bench"}});
    EXPECT_EQ(info.token, token32);
    EXPECT_EQ(info.ctrl_info_url, "/ctrl?x=1");
    EXPECT_EQ(info.identity.model_id, "M9");
    EXPECT_EQ(info.identity.device_name, "Bench");
}

}  // namespace
