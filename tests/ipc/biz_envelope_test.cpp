/*
 * Checks the helpers that read the header of a JSON business frame into a BizEnvelope, build a
 * frame for sessions back from it, form shadow keys and decide which LAN frames may be replayed.
 * The parsing tests pin down which members are accepted, how numbers are narrowed and when the
 * envelope is written at all. The frame tests show that only header members and, when flagged, the
 * source's data reach the new frame. The replay test lists exactly which type/action pairs pass.
 */
#include "ipc/biz_envelope.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using Brenvik::IPC::biz_shadow_key;
using Brenvik::IPC::BizEnvelope;
using Brenvik::IPC::is_replayable_lan_biz;
using Brenvik::IPC::make_biz_frame;
using Brenvik::IPC::parse_biz_envelope;
using nlohmann::json;

// Only a string type and a string action are required; a top-level array, a bare string, or a
// missing or non-string action is rejected. has_data is set when "data" is present and not null,
// so 0 and false count. For code 1e12 the value is above the int32 range and becomes INT32_MAX.
// 4294967297 is 2^32+1, so its low 32 bits give 1.
TEST(BizEnvelope, ReadsTheHeaderOfAFrame) {
    const struct {
        const char* frame;
        bool accepted;
        BizEnvelope expected;
    } kCases[] = {
        {R"({"type":"print","action":"start","state":"printing","msgid":"m1","msg":"ok","code":7,
             "timestamp":1765800000123,"data":{"a":1}})",
         true, {"print", "start", "printing", "m1", "ok", 7, 1765800000123, true}},
        // Optional members of other types are skipped; the exact keys only.
        {R"({"type":"t","action":"a","state":1,"msgId":"x","msg":null,"code":true,"timestamp":"5","data":null})",
         true, {"t", "a", "", "", "", 0, 0, false}},
        // Reals are cut toward zero and held at the member's limits.
        {R"({"type":"t","action":"a","code":-2.9,"timestamp":2.5e30,"data":0})",
         true, {"t", "a", "", "", "", -2, std::numeric_limits<std::int64_t>::max(), true}},
        {R"({"type":"t","action":"a","code":1e12,"timestamp":-1e300,"data":false})",
         true, {"t", "a", "", "", "", std::numeric_limits<std::int32_t>::max(),
                std::numeric_limits<std::int64_t>::min(), true}},
        // Integers keep their low bits, as the library converts them.
        {R"({"type":"t","action":"a","code":4294967297})", true, {"t", "a", "", "", "", 1, 0, false}},
        {R"({"type":"t"})", false, {}},
        {R"({"type":1,"action":"a"})", false, {}},
        {R"({"type":"t","action":null})", false, {}},
        {R"([{"type":"t","action":"a"}])", false, {}},
        {R"("type")", false, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.frame);
        BizEnvelope e;
        // A rejected frame leaves e default-constructed, so it equals the empty expected envelope.
        EXPECT_EQ(parse_biz_envelope(json::parse(c.frame), e), c.accepted);
        EXPECT_EQ(e, c.expected);
    }
}

// Rejection happens before any member is written, so code 9 is not stored here.
TEST(BizEnvelope, ARejectedFrameLeavesTheEnvelopeAlone) {
    BizEnvelope e{"old", "act", "s", "id", "m", 3, 4, true};
    const BizEnvelope before = e;
    EXPECT_FALSE(parse_biz_envelope(json::parse(R"({"type":"t","action":5,"code":9})"), e));
    EXPECT_EQ(e, before);
    // An accepted frame never clears has_data.
    EXPECT_TRUE(parse_biz_envelope(json::parse(R"({"type":"t","action":"a"})"), e));
    // has_data stays true from the earlier envelope even though this frame has no data.
    EXPECT_TRUE(e.has_data);
}

// The built frame holds every header member, with empty strings and zeros for absent ones, and
// drops unknown keys such as "extra". The dump lists keys alphabetically because nlohmann::json's
// default object keeps them sorted.
TEST(BizEnvelope, FrameForSessionsCarriesTheHeaderAndData) {
    const json frame = json::parse(
        R"({"type":"file","action":"listLocal","code":2,"extra":true,"data":{"records":[1,2]}})");
    BizEnvelope e;
    ASSERT_TRUE(parse_biz_envelope(frame, e));
    EXPECT_EQ(make_biz_frame(e, frame).dump(),
              R"({"action":"listLocal","code":2,"data":{"records":[1,2]},"msg":"","msgid":"","state":"",)"
              R"("timestamp":0,"type":"file"})");

    e.has_data = false;
    EXPECT_EQ(make_biz_frame(e, frame).dump(),
              R"({"action":"listLocal","code":2,"msg":"","msgid":"","state":"","timestamp":0,"type":"file"})");

    e.has_data = true;
    // With has_data set, a source frame without "data" makes the build throw rather than emit a
    // null.
    EXPECT_THROW(make_biz_frame(e, json::parse(R"({"type":"file"})")), json::out_of_range);
}

TEST(BizEnvelope, ShadowKeyJoinsTypeAndAction) {
    // The join adds no escaping, so a slash inside either part passes through unchanged.
    EXPECT_EQ(biz_shadow_key("print", "start"), "print/start");
    EXPECT_EQ(biz_shadow_key("", "a/b"), "/a/b");
}

// Matching is exact and case-sensitive, with the spellings as listed. print/start passes only in
// the printing, preheating or downloading states and only without data. The multiColorBox actions
// pass only with data.
TEST(BizEnvelope, ReplayableLanFrames) {
    const struct {
        const char* type;
        const char* action;
        const char* state;
        bool has_data;
        bool replayable;
    } kCases[] = {
        {"info", "report", "", false, true},
        {"status", "workReport", "", false, true},
        {"print", "start", "printing", false, true},
        {"print", "start", "preheating", false, true},
        {"print", "start", "downloading", false, true},
        {"print", "start", "finished", false, false},
        {"print", "start", "", true, false},
        {"tempature", "auto", "", false, true},
        {"tempature", "query", "", false, true},
        {"temperature", "query", "", false, false},
        {"preheating", "set", "", false, true},
        {"peripherie", "query", "", false, true},
        {"peripheral", "query", "", false, false},
        {"extfilbox", "reportInfo", "", false, true},
        {"file", "listLocal", "", false, true},
        {"file", "fileDetails", "", false, true},
        {"file", "listVideo", "", false, true},
        {"file", "listUdisk", "", false, false},
        {"multiColorBox", "getInfo", "", true, true},
        {"multiColorBox", "setAutoFeed", "", true, true},
        {"multiColorBox", "autoUpdateDryStatus", "", true, true},
        {"multiColorBox", "getInfo", "", false, false},
        {"multiColorBox", "unknown", "", true, false},
        {"Info", "report", "", false, false},
        {"info", "Report", "", false, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.type) + "/" + c.action + " " + c.state);
        BizEnvelope e;
        e.type = c.type;
        e.action = c.action;
        e.state = c.state;
        e.has_data = c.has_data;
        EXPECT_EQ(is_replayable_lan_biz(e), c.replayable);
    }
}

}  // namespace
