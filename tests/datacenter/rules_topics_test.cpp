/*
 * Tests parsing of the three topic shapes, v2, notify and v1, into their model, device and
 * trailing parts, along with the quick yes-or-no checks and the builders that make subscription
 * filters. Parsed results are compared whole only when valid; for invalid topics only the valid
 * flag is checked. One test parses each built filter back to prove the builders and parsers agree.
 * A last table checks which ids may be placed into a topic.
 */
#include "datacenter/rules/topics.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace BrenvikDaemon::dc;

// The first "v2" segment must be followed by up or down, which sets the direction flag, and then
// by model and device. Empty segments and one "public" segment are stripped from the front of the
// rest, but inner and trailing slashes stay. An empty rest is invalid even though model and device
// are filled.
TEST(RulesTopics, V2Topics) {
    const struct {
        const char* topic;
        V2Topic expected;
    } kCases[] = {
        {"v2/up/M1/D1/property/report", {true, true, "M1", "D1", "property/report"}},
        {"v2/down/M1/D1/public/service/call/reply", {true, false, "M1", "D1", "service/call/reply"}},
        {"v2/up/M/D/public/public", {true, true, "M", "D", "public"}},
        {"x/v2/up/M/D/a/", {true, true, "M", "D", "a/"}},
        {"v2/up/M/D//x", {true, true, "M", "D", "x"}},
        {"v2/up/M/D/a//b", {true, true, "M", "D", "a//b"}},
        {"v2/up//D/x", {true, true, "", "D", "x"}},
        {"x/v2/up/M/D/event/report", {true, true, "M", "D", "event/report"}},
        {"v2/up/M/D", {false, true, "M", "D", ""}},
        {"v2/up/M/D/public", {false, true, "M", "D", ""}},
        {"v2/up/M/D//", {false, true, "M", "D", ""}},
        {"v2/side/M/D/x", {}},
        {"v2/side/v2/up/M/D/x", {}},  // only the first "v2" is tried
        {"V2/up/M/D/x", {}},
        {"", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.topic);
        const V2Topic t = parse_v2_topic(c.topic);
        EXPECT_EQ(t.valid, c.expected.valid);
        if (c.expected.valid) {
            EXPECT_EQ(t, c.expected);
        }
    }
}

// is_v2_topic wants an exact "v2" segment followed by "up/" or "down/", even with nothing after.
// is_notify_topic wants an exact "notify" segment and a topic ending in "/changed".
// "notify/changed" passes this quick check although the full parse rejects it.
TEST(RulesTopics, QuickTests) {
    const struct {
        const char* topic;
        bool v2;
        bool notify;
    } kCases[] = {
        {"v2/up/M/D/a", true, false},
        {"pre/v2/down/M", true, false},
        {"v2/up/", true, false},
        {"v2/upx/M/D/a", false, false},
        {"v3/up/M/D/a", false, false},
        {"xv2/up/M/D/a", false, false},
        {"notify/M/D/changed", false, true},
        {"a/notify/X/M/D/changed", false, true},
        {"notify/changed", false, true},
        {"notify/M/D/change", false, false},
        {"xnotify/M/D/changed", false, false},
        {"notify/M/D/changed/", false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.topic);
        EXPECT_EQ(is_v2_topic(c.topic), c.v2);
        EXPECT_EQ(is_notify_topic(c.topic), c.notify);
    }
}

// Model and device are the two segments just before a final "changed", and a "notify" segment must
// appear somewhere. So "x/M/notify/changed" takes "notify" as its device, and a trailing slash is
// rejected.
TEST(RulesTopics, NotifyTopics) {
    const struct {
        const char* topic;
        NotifyTopic expected;
    } kCases[] = {
        {"notify/M/D/changed", {true, "M", "D"}},
        {"a/notify/X/M/D/changed", {true, "M", "D"}},
        {"x/M/notify/changed", {true, "M", "notify"}},
        {"notify/M/D/changed/", {}},
        {"notify/D/changed", {}},
        {"notify/changed", {}},
        {"other/M/D/changed", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.topic);
        const NotifyTopic t = parse_notify_topic(c.topic);
        EXPECT_EQ(t.valid, c.expected.valid);
        if (c.expected.valid) {
            EXPECT_EQ(t, c.expected);
        }
    }
}

// A "public" segment must be followed by model and device, which may be empty. The segment after
// the device, if any, becomes the kind ("print" from print/report).
TEST(RulesTopics, V1Topics) {
    const struct {
        const char* topic;
        V1Topic expected;
    } kCases[] = {
        {"brenvik/brenvikCloud/v1/printer/public/M/D", {true, "M", "D", ""}},
        {"brenvik/brenvikCloud/v1/printer/public/M/D/print/report", {true, "M", "D", "print"}},
        {"public/M/D/", {true, "M", "D", ""}},
        {"x/public//", {true, "", "", ""}},
        {"brenvik/brenvikCloud/v1/printer/public/M", {}},
        {"brenvik/brenvikCloud/v1/printer/M/D", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.topic);
        const V1Topic t = parse_v1_topic(c.topic);
        EXPECT_EQ(t.valid, c.expected.valid);
        if (c.expected.valid) {
            EXPECT_EQ(t, c.expected);
        }
    }
}

TEST(RulesTopics, BuiltFiltersParseBack) {
    EXPECT_EQ(make_v2_up_topic("M", "D"), "v2/up/M/D/public/#");
    EXPECT_EQ(make_notify_topic("M", "D"), "notify/M/D/changed");
    EXPECT_EQ(make_v1_up_topic("M", "D"), "brenvik/brenvikCloud/v1/printer/public/M/D/#");

    // Names with a dot, a dash or a space survive the round trip, and the "#" wildcard comes back
    // as the v2 rest and as the v1 kind.
    for (const auto& [model, device] : {std::pair{"K2-Pro", "SN0042"}, std::pair{"m.1", "dev 7"}}) {
        SCOPED_TRACE(device);
        const V2Topic v2 = parse_v2_topic(make_v2_up_topic(model, device));
        EXPECT_EQ(v2, (V2Topic{true, true, model, device, "#"}));
        EXPECT_TRUE(is_v2_topic(make_v2_up_topic(model, device)));
        EXPECT_EQ(parse_notify_topic(make_notify_topic(model, device)), (NotifyTopic{true, model, device}));
        EXPECT_TRUE(is_notify_topic(make_notify_topic(model, device)));
        EXPECT_EQ(parse_v1_topic(make_v1_up_topic(model, device)), (V1Topic{true, model, device, "#"}));
    }
}

// Ids are refused when empty, when they hold "+", "#", "/", NUL, tab or DEL, or when they are
// malformed UTF-8. Whole multi-byte text passes, and 256 bytes is the longest length allowed.
TEST(RulesTopics, TopicIds) {
    const struct {
        std::string id;
        bool valid;
    } kCases[] = {
        {"SN0042", true},
        {"K2 Pro-1.0_x", true},
        {"打印机", true},
        {"", false},
        {"+", false},
        {"#", false},
        {"a/b", false},
        {"a+", false},
        {std::string("a\0b", 3), false},
        {"a\tb", false},
        {"a\x7f", false},
        {"\xff\xfe", false},
        {"\xe6\x89", false},  // a cut multi-byte character
        {std::string(256, 'S'), true},
        {std::string(257, 'S'), false},  // would crowd every filter and device list
        {std::string(70000, 'S'), false},  // more than a topic can hold
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(is_valid_topic_id(c.id), c.valid);
    }
}

}  // namespace
