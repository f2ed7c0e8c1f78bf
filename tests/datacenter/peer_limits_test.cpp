#include "datacenter/peer_limits.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datacenter/device_shadow.hpp"
#include "datacenter/rules/v2_dispatch.hpp"
#include "datacenter/v1_frames.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

const std::string kV2Topic = "v2/up/K1-TEST/SN-V1-0001/property/report";

bool apply_v2(DeviceShadow& shadow, const json& params) {
    return apply_v2_message(shadow, kV2Topic, {{"msgId", "m1"}, {"params", params}}, BizSource::Lan, 1, nullptr,
                            nullptr);
}

// Megabytes of a character of `bytes` bytes.
std::string huge_text(const char* character) {
    std::string out;
    while (out.size() < 9u * 1024u * 1024u) out += character;
    return out;
}

TEST(PeerLimits, CutsAtACharacterBoundary) {
    const struct {
        std::string text;
        std::size_t limit;
        std::string kept;
    } kCases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"", 0, ""},
        {"\xc3\xa9\xc3\xa9", 3, "\xc3\xa9"},            // never half a two-byte character
        {"a\xe2\x82\xac", 3, "a"},                      // nor two thirds of a three-byte one
        {"\xf0\x9f\x98\x80!", 4, "\xf0\x9f\x98\x80"},   // a whole four-byte character stays
        {"\xf0\x9f\x98\x80", 2, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cut_text(c.text, c.limit), c.kept);
        std::string in_place = c.text;
        EXPECT_EQ(cut_text_in_place(in_place, c.limit), c.kept != c.text);
        EXPECT_EQ(in_place, c.kept);
    }
}

TEST(PeerLimits, JsonWithin) {
    EXPECT_TRUE(json_within(json(), 8));
    EXPECT_TRUE(json_within(json::parse(R"({"a": [1, 2, "xy"]})"), 64));
    EXPECT_FALSE(json_within(json::parse(R"({"a": [1, 2, "xy"]})"), 10));
    EXPECT_FALSE(json_within(json(std::string(100, 'x')), 64));
    EXPECT_FALSE(json_within(json(std::vector<int>(1000000, 1)), kMaxRawJsonBytes));
}

// A printer's report of 250,000 lights or a name of 9 MiB would make its own
// "device_shadow_get", and with the name every "device_list_get", too big
// to answer: the shadow keeps what a real printer can have.
TEST(PeerLimits, PrinterReportsAreHeldToTheLimits) {
    const std::string name = huge_text("\xc3\xa9");
    DeviceShadow v2 = brenvik_test::v1_shadow();
    json lights = json::array();
    for (int i = 0; i < 250000; ++i) lights.push_back({{"type", i}, {"status", 1}});
    EXPECT_TRUE(apply_v2(v2, {{"light", {{"lights", lights}}},
                              {"info", {{"printer_name", name}, {"model", name}, {"ip", name}}},
                              {"skip", {{"objects_skip_parts", std::vector<int>(100000, 1)},
                                        {"skippable_objects", std::vector<int>(5000, 2)}}},
                              {"status", {{"running_notice", json::array({{{"code", 1}, {"message", name}}})}}}}));
    EXPECT_EQ(v2.light.lights.size(), kMaxListEntries);
    EXPECT_EQ(v2.light.lights.back().type, 31);  // the first ones kept
    EXPECT_EQ(v2.identity.name, name.substr(0, kMaxNameBytes));
    EXPECT_EQ(v2.identity.model_name, name.substr(0, kMaxNameBytes));
    EXPECT_EQ(v2.info.ip, name.substr(0, kMaxTextBytes));
    EXPECT_TRUE(v2.print.skip.objects_skip_parts.is_null());
    EXPECT_EQ(v2.print.skip.skippable_objects.size(), kMaxLongListEntries);
    ASSERT_EQ(v2.status.running_notice.size(), 1u);
    EXPECT_EQ(v2.status.running_notice[0].message.size(), kMaxTextBytes);
    EXPECT_LT(json(v2).dump().size(), 64u * 1024u);

    // One light at a time, each of a new kind, grows the list no further.
    DeviceShadow v1 = brenvik_test::v1_shadow();
    for (int i = 0; i < 100; ++i) {
        brenvik_test::apply_v1(v1, brenvik_test::v1_frame("light", "control", json{{"type", i}}.dump()));
    }
    EXPECT_EQ(v1.light.lights.size(), kMaxListEntries);
    EXPECT_TRUE(brenvik_test::apply_v1(v1, brenvik_test::v1_frame("info", "report", json{{"printerName", name}}.dump()))
                    .changed);
    EXPECT_EQ(v1.identity.name, name.substr(0, kMaxNameBytes));
}

}  // namespace
