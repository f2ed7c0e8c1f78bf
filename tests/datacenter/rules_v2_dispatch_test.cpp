/*
 * Checks apply_v2_message, which takes a v2 topic, a JSON payload, a source, a sequence number and
 * two optional out flags, and updates a DeviceShadow. Each case starts from lan_v2_shadow and runs
 * through apply, which gathers the return value and both flags into an Outcome. The shadow's
 * biz_seq of 5 and last_update_epoch of 100 show whether the bookkeeping moved. The topic tail
 * chooses between property reports, event reports and service-call replies, and events and replies
 * can also raise the unbind and raw-forward flags. The RulesV2Golden fixture then feeds whole
 * messages through a DeviceShadowTracker and compares the serialized delta a subscriber receives.
 */
#include "datacenter/rules/v2_dispatch.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "datacenter/rules/shadow_tracker.hpp"
#include "support/filled_shadow.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

// Three topics, one per branch: property report, event report and service-call reply.
constexpr const char* kReport = "v2/up/K2-TEST/SN1/property/report";
constexpr const char* kEvent = "v2/up/K2-TEST/SN1/event/report";
constexpr const char* kService = "v2/up/K2-TEST/SN1/service/call/reply";

struct Outcome {
    bool changed = false;
    bool unbound = true;  // the call must clear both flags first
    bool forward_raw = true;
};

// The default seq of 7 is what the service-reply test expects in biz_seq after a change. The
// source is LAN in every case built here.
Outcome apply(DeviceShadow& s, const std::string& topic, const json& payload, std::uint64_t seq = 7) {
    Outcome o;
    o.changed = apply_v2_message(s, topic, payload, BizSource::Lan, seq, &o.unbound, &o.forward_raw);
    return o;
}

// A full envelope. Its msgId "m-1", module and timestamp 1765800000500 are what last_report is
// checked against after a changing event.
json message(const char* module, const char* identifier, const json& params) {
    return {{"msgId", "m-1"},
            {"module", module},
            {"identifier", identifier},
            {"params", params},
            {"timestamp", 1765800000500}};
}

// Baseline whose biz_seq 5 and last_update_epoch 100 a changing message must move and a no-op must
// keep. online_state is left unset so a change can be seen setting it to "online".
DeviceShadow lan_v2_shadow() {
    DeviceShadow s;
    s.identity.device_id = "SN1";
    s.source = "lan";
    s.biz_seq = 5;
    s.last_update_epoch = 100;
    return s;
}

// The tail after the model and serial decides the path. property/report,
// public/property/read/reply and a down-direction property/set/reply are accepted, even behind an
// extra prefix. A longer, shorter, v3 or empty topic changes nothing.
TEST(RulesV2Dispatch, TailsChooseThePath) {
    const json temps = {{"params", {{"tempature", {{"curr_nozzle_temp", 200}}}}}};
    const struct {
        const char* topic;
        bool changed;
        const char* identifier;
    } kCases[] = {
        {"v2/up/M/SN1/property/report", true, "propertyReport"},
        {"v2/up/M/SN1/public/property/read/reply", true, "propertyReadReply"},
        {"v2/down/M/SN1/property/set/reply", true, "propertySetReply"},
        {"prefix/v2/up/M/SN1/property/report", true, "propertyReport"},
        {"v2/up/M/SN1/property/reports", false, ""},
        {"v2/up/M/SN1/property", false, ""},
        {"v2/up/M/SN1", false, ""},
        {"v3/up/M/SN1/property/report", false, ""},
        {"", false, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.topic);
        // Rejected topics are compared against the whole copy, so not even the bookkeeping may
        // move.
        DeviceShadow s = lan_v2_shadow();
        const DeviceShadow before = s;
        const Outcome o = apply(s, c.topic, temps);
        EXPECT_EQ(o.changed, c.changed);
        // Both flags are cleared on every path, whether the topic is accepted or not.
        EXPECT_FALSE(o.unbound);
        EXPECT_FALSE(o.forward_raw);
        if (!c.changed) {
            EXPECT_EQ(s, before);
            continue;
        }
        EXPECT_EQ(s.tempature.curr_nozzle_temp, 200.0);
        // The payload has no identifier, so last_report.identifier is named after the tail, and an
        // accepted change also marks the printer online.
        EXPECT_EQ(s.last_report.identifier, c.identifier);
        EXPECT_EQ(s.status.online_state, "online");
    }
}

// One fan value is sent against a stored aux value of 30. A report or read reply is taken as the
// whole fan section, so the missing aux fan becomes -1. Only the set reply keeps 30.
TEST(RulesV2Dispatch, OnlyASetReplyIsAPartialReport) {
    // A complete fan report without the aux fan means it has none (-1); the
    // reply to a set carries only what was set.
    for (const auto& [topic, aux] :
         {std::pair{"v2/up/M/SN1/property/report", -1}, std::pair{"v2/up/M/SN1/property/read/reply", -1},
          std::pair{"v2/up/M/SN1/property/set/reply", 30}}) {
        SCOPED_TRACE(topic);
        DeviceShadow s = lan_v2_shadow();
        s.fan.aux_fan_speed_pct = 30;
        ASSERT_TRUE(apply(s, topic, {{"params", {{"fan", {{"fan_speed_pct", 50}}}}}}).changed);
        EXPECT_EQ(s.fan.fan_speed_pct, 50);
        EXPECT_EQ(s.fan.aux_fan_speed_pct, aux);
    }
}

TEST(RulesV2Dispatch, BookkeepingOfAChangingMessage) {
    DeviceShadow s = lan_v2_shadow();
    json payload = {{"msgId", "m-9"},
                    {"identifier", "tick"},
                    {"timestamp", 1765800000500},
                    {"params", {{"print", {{"progress", 12}}}}}};
    // seq 40 replaces biz_seq 5, and the envelope timestamp becomes last_update_epoch. last_report
    // takes the msgId and the payload's own identifier "tick" instead of the tail name, with an
    // empty module.
    ASSERT_TRUE(apply(s, kReport, payload, 40).changed);
    EXPECT_EQ(s.biz_seq, 40u);
    EXPECT_EQ(s.last_update_epoch, 1765800000500u);
    EXPECT_EQ(s.last_report, (LastReport{"m-9", "", "tick", 1765800000500}));

    // An older sequence number never lowers biz_seq; a real timestamp is cut.
    payload["timestamp"] = 1765800000900.7;
    // seq 3 is below 40, so biz_seq stays at 40. The fractional 1765800000900.7 is truncated to
    // 1765800000900 in the epoch.
    ASSERT_TRUE(apply(s, kReport, payload, 3).changed);
    EXPECT_EQ(s.biz_seq, 40u);
    EXPECT_EQ(s.last_update_epoch, 1765800000900u);
}

// Each value here leaves last_update_epoch at 100, yet biz_seq still moves to 9 and the printer
// still goes online. last_report.timestamp keeps -5 for the negative integer but reads 0 for every
// other value, so the two fields judge the timestamp differently.
TEST(RulesV2Dispatch, ATimestampThatIsNoPositiveNumberKeepsTheEpoch) {
    // Not a number: read as none, so the change is still recorded and
    // reported instead of the call stopping half-way.
    for (const char* ts : {"null", "0", "-5", "\"1765800000\"", "true", "[1]", "{\"a\":1}", "absent"}) {
        SCOPED_TRACE(ts);
        DeviceShadow s = lan_v2_shadow();
        json payload = {{"params", {{"print", {{"progress", 12}}}}}};
        if (std::string(ts) != "absent") payload["timestamp"] = json::parse(ts);
        ASSERT_TRUE(apply(s, kReport, payload, 9).changed);
        EXPECT_EQ(s.last_update_epoch, 100u);
        EXPECT_EQ(s.biz_seq, 9u);
        EXPECT_EQ(s.status.online_state, "online");
        EXPECT_EQ(s.last_report.timestamp, std::string(ts) == "-5" ? -5 : 0);
        EXPECT_EQ(s.last_report.identifier, "propertyReport");
    }
}

// The cases are a non-object payload, an unknown module, a module that is not an object, params as
// an array and a missing params. Each returns false and leaves the whole shadow as it was, biz_seq
// included, despite seq 99.
TEST(RulesV2Dispatch, MessagesThatChangeNothingRecordNothing) {
    const json kPayloads[] = {
        json::array({1, 2}),
        "text",
        json{{"params", {{"unknownModule", {{"a", 1}}}}}},
        json{{"params", {{"print", 5}}}},
        json{{"params", json::array()}},
        json{{"msgId", "m"}},
    };
    for (const auto& payload : kPayloads) {
        SCOPED_TRACE(payload.dump());
        DeviceShadow s = lan_v2_shadow();
        const DeviceShadow before = s;
        const Outcome o = apply(s, kReport, payload, 99);
        EXPECT_FALSE(o.changed);
        EXPECT_FALSE(o.forward_raw);
        EXPECT_EQ(s, before);
    }
}

// Events from video, fileTransfer and slice touch no shadow field but are flagged for raw
// forwarding.
TEST(RulesV2Dispatch, EventsAndRawOnlyEvents) {
    for (const auto& [module, identifier] :
         {std::pair{"video", "captureStatus"}, std::pair{"fileTransfer", "transferStatus"},
          std::pair{"slice", "statusChanged"}}) {
        SCOPED_TRACE(identifier);
        DeviceShadow s = lan_v2_shadow();
        const DeviceShadow before = s;
        const Outcome o = apply(s, kEvent, message(module, identifier, {{"status", 1}}));
        EXPECT_FALSE(o.changed);
        EXPECT_TRUE(o.forward_raw);
        EXPECT_EQ(s, before);
    }

    DeviceShadow s = lan_v2_shadow();
    // A print stage event changes the shadow and is not forwarded raw. It fills last_report from
    // the envelope, module included.
    const Outcome o = apply(s, kEvent, message("print", "printStageChange", {{"stage", "printing"}}), 11);
    EXPECT_TRUE(o.changed);
    EXPECT_FALSE(o.forward_raw);
    EXPECT_EQ(s.print.print_status, 1);
    EXPECT_EQ(s.last_report, (LastReport{"m-1", "print", "printStageChange", 1765800000500}));

    // "params" that is not an object reads as an empty one.
    DeviceShadow t = lan_v2_shadow();
    // printResult counts as a change even with params read as empty, while an unknown print
    // identifier does not.
    EXPECT_TRUE(apply(t, kEvent, {{"module", "print"}, {"identifier", "printResult"}, {"params", 3}}).changed);
    EXPECT_FALSE(apply(t, kEvent, {{"module", "print"}, {"identifier", "nope"}}).changed);
}

// An unbind event reports no change and leaves the shadow equal; it signals only through the
// unbound flag.
TEST(RulesV2Dispatch, UnbindIsNoChange) {
    DeviceShadow s = lan_v2_shadow();
    const DeviceShadow before = s;
    const Outcome o = apply(s, kEvent, message("user", "unbindStatus", {{"state", "unbound"}}));
    EXPECT_FALSE(o.changed);
    EXPECT_TRUE(o.unbound);
    EXPECT_FALSE(o.forward_raw);
    EXPECT_EQ(s, before);

    // Any state other than "unbound" leaves the flag false.
    EXPECT_FALSE(apply(s, kEvent, message("user", "unbindStatus", {{"state", "bound"}})).unbound);
    // Null flags are fine.
    EXPECT_FALSE(apply_v2_message(s, kEvent, message("user", "unbindStatus", {{"state", "unbound"}}), BizSource::Cloud,
                                  1, nullptr, nullptr));
    // With null flag pointers the call still runs. The unbind above returns false, and a
    // statistic-query reply returns true.
    EXPECT_TRUE(apply_v2_message(s, kService, message("info", "statistic-query", json::object()), BizSource::Cloud, 1,
                                 nullptr, nullptr));
}

// Service replies set forward_raw whether or not they change the shadow. For slice/syncStatus, a
// nonzero error_code replaces reason_id, and the text "-7x" reads as -7. A code equal to the
// stored "3", zero as number or text, or a missing code changes nothing. statistic-query always
// counts as a change. getSkipObjects changes the shadow only with objects_skip_parts, while a
// misspelled identifier or an unknown module never does.
TEST(RulesV2Dispatch, ServiceRepliesAreAlwaysForwarded) {
    const struct {
        const char* module;
        const char* identifier;
        const char* params;
        bool changed;
        const char* reason_id;
    } kCases[] = {
        {"slice", "syncStatus", R"({"error_code":12})", true, "12"},
        {"slice", "syncStatus", R"({"error_code":"-7x"})", true, "-7"},
        {"slice", "syncStatus", R"({"error_code":3})", false, "3"},  // unchanged
        {"slice", "syncStatus", R"({"error_code":0})", false, "3"},
        {"slice", "syncStatus", R"({"error_code":"0"})", false, "3"},
        {"slice", "syncStatus", R"({})", false, "3"},
        {"info", "statistic-query", R"({})", true, "3"},
        {"print", "getSkipObjects", R"({"objects_skip_parts":[1]})", true, "3"},
        {"print", "getSkipObjects", R"({"objects":[1]})", false, "3"},
        {"print", "getSkipObject", R"({"objects_skip_parts":[1]})", false, "3"},
        {"camera", "snapshot", R"({})", false, "3"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.identifier) + " " + c.params);
        DeviceShadow s = lan_v2_shadow();
        s.print.reason_id = "3";
        const Outcome o = apply(s, kService, message(c.module, c.identifier, json::parse(c.params)));
        EXPECT_EQ(o.changed, c.changed);
        EXPECT_TRUE(o.forward_raw);
        EXPECT_FALSE(o.unbound);
        EXPECT_EQ(s.print.reason_id, c.reason_id);
        // biz_seq moves to the default seq 7 only on a change; otherwise it stays at 5.
        EXPECT_EQ(s.biz_seq, c.changed ? 7u : 5u);
    }
}

// An ai_tip whose err_code is text is dropped whole, keeping {"T1", 4}, and logged once. The rest
// of print and the other modules still apply, and the epoch still moves.
TEST(RulesV2Dispatch, AMalformedAiTipIsSkippedAndTheRestApplied) {
    brenvik_test::LogCapture log;
    DeviceShadow s = lan_v2_shadow();
    s.print.task_id = "T1";
    s.print.ai_tip = {"T1", 4};
    const json payload = {{"params",
                           {{"print", {{"task_id", "T1"}, {"progress", 30}, {"ai_tip", {{"err_code", "bad"}}}}},
                            {"status", {{"running_state", "busy"}}},
                            {"tempature", {{"curr_nozzle_temp", 210}}}}},
                          {"timestamp", 1765800000500}};
    ASSERT_TRUE(apply(s, kReport, payload, 8).changed);
    EXPECT_EQ(s.print.progress, 30);
    EXPECT_EQ(s.print.ai_tip, (AiTipReport{"T1", 4}));
    EXPECT_EQ(s.status.running_state, "busy");
    EXPECT_EQ(s.tempature.curr_nozzle_temp, 210.0);
    EXPECT_EQ(s.last_update_epoch, 1765800000500u);
    EXPECT_EQ(log.count_containing("data_center: ignoring malformed print.ai_tip dev=SN1"), 1u);

    // A well-formed one replaces the old tip whole.
    json good = payload;
    // A numeric err_code with no task_id yields {"", 9}.
    good["params"]["print"]["ai_tip"] = {{"err_code", 9}};
    ASSERT_TRUE(apply(s, kReport, good).changed);
    EXPECT_EQ(s.print.ai_tip, (AiTipReport{"", 9}));
    // A tip holding only a null task_id leaves {"", 9} in place, and the report still counts as
    // changed.
    good["params"]["print"]["ai_tip"] = {{"task_id", nullptr}};
    ASSERT_TRUE(apply(s, kReport, good).changed);
    EXPECT_EQ(s.print.ai_tip, (AiTipReport{"", 9}));
}

// Return values are not checked here. A hardwareProfile read reply logs its params compactly, with
// the topic tail as msg_class. A print event logs its identifier and params, here for the unknown
// identifier "x".
TEST(RulesV2Dispatch, DiagnosticLines) {
    brenvik_test::LogCapture log;
    DeviceShadow s = lan_v2_shadow();
    apply(s, "v2/up/M/SN1/property/read/reply", {{"params", {{"hardwareProfile", {{"head_channel_count", 2}}}}}});
    EXPECT_EQ(log.count("data_center: [hw-diag] v2 mqtt hardwareProfile device=SN1 "
                        "msg_class=property/read/reply params={\"head_channel_count\":2}"),
              1u);
    apply(s, kEvent, {{"module", "print"}, {"identifier", "x"}, {"params", {{"stage", "printing"}}}});
    EXPECT_EQ(log.count("data_center: [print-event-diag] v2 print event dev=SN1 identifier=x "
                        "params={\"stage\":\"printing\"}"),
              1u);
}

// Whole messages through the tracker: what a subscribed slicer receives.
class RulesV2Golden : public ::testing::Test {
protected:
    // Fixed clock for every snapshot and delta in the fixture.
    static constexpr std::uint64_t kNow = 1765800100;

    // Each test starts from filled_shadow with a baseline snapshot, so a delta lists only what the
    // message changes against that full state.
    void SetUp() override {
        shadow = brenvik_test::filled_shadow();
        tracker.snapshot(shadow, kNow);
    }
    // Fails the test if the message changes nothing, then returns the delta as text. nlohmann's
    // default object keeps keys sorted, so the golden strings list members alphabetically.
    std::string delta_after(const std::string& topic, const char* payload, std::uint64_t seq) {
        EXPECT_TRUE(apply_v2_message(shadow, topic, json::parse(payload), BizSource::Lan, seq, nullptr, nullptr));
        return tracker.get_delta(shadow, kNow).dump();
    }

    DeviceShadow shadow;
    DeviceShadowTracker tracker;
};

// Only curr_layer, progress and remain_time appear under print, although the message also carries
// task_id and filename. biz_seq and the timestamp appear both inside changed_fields and in the
// envelope, and the identifier comes from the tail.
TEST_F(RulesV2Golden, PrintProgressReport) {
    EXPECT_EQ(delta_after("v2/up/K2-TEST/SN-TEST-0042/property/report",
                          R"({"msgId":"r-1","timestamp":1765800100000,"params":{"print":{
                              "task_id":"T-20261216-0001","progress":38,"curr_layer":76,"remain_time":3000,
                              "filename":"renamed.gcode"}}})",
                          1201),
              R"({"biz_seq":1201,"changed_fields":{"biz_seq":1201,"last_update_epoch":1765800100000,)"
              R"("print":{"curr_layer":76,"progress":38,"remain_time":3000}},"changed_modules":["print"],)"
              R"("device_id":"SN-TEST-0042","event":"device_shadow_updated","identifier":"propertyReport",)"
              R"("msgId":"r-1","route":"dev:SN-TEST-0042:shadow","source":"lan","timestamp":1765800100000})");
}

TEST_F(RulesV2Golden, FullPropertyReport) {
    // Temperatures, fans, the end of the print and the printer going idle,
    // as a printer sends them together.
    shadow.fan.fan_reported = true;
    // The baseline is taken again so that fan_reported is part of it.
    tracker.snapshot(shadow, kNow);
    // box_fan_level 2 comes out as box_fan_speed_pct 2, and curr_hotbed_temp 55 comes out as 55.0.
    // Of the status values, only running_state and running_state_l2 are listed.
    EXPECT_EQ(delta_after("v2/up/K2-TEST/SN-TEST-0042/property/report",
                          R"({"msgId":"r-2","timestamp":1765800100500,"params":{
                              "tempature":{"curr_nozzle_temp":180.5,"curr_hotbed_temp":55},
                              "fan":{"fan_speed_pct":60,"aux_fan_speed_pct":35,"box_fan_level":2},
                              "print":{"print_status":2,"progress":100},
                              "status":{"online_state":"online","running_state":"free",
                                        "running_state_l2":"","running_state_l3":""}}})",
                          1202),
              R"({"biz_seq":1202,"changed_fields":{"biz_seq":1202,"fan":{"aux_fan_speed_pct":35,)"
              R"("box_fan_speed_pct":2,"fan_speed_pct":60},"last_update_epoch":1765800100500,)"
              R"("print":{"print_status":2,"progress":100},"status":{"running_state":"free",)"
              R"("running_state_l2":""},"tempature":{"curr_hotbed_temp":55.0,)"
              R"("curr_nozzle_temp":180.5}},"changed_modules":["fan","print","status","tempature"],)"
              R"("device_id":"SN-TEST-0042","event":"device_shadow_updated","identifier":"propertyReport",)"
              R"("msgId":"r-2","route":"dev:SN-TEST-0042:shadow","source":"lan","timestamp":1765800100500})");
}

TEST_F(RulesV2Golden, BoxChange) {
    // One box left of four, its slots replaced by the one reported: the
    // whole box section goes out, with the recounted capabilities and the
    // firmware entries that are left.
    const json event = json::parse(
        delta_after("v2/up/K2-TEST/SN-TEST-0042/property/report",
                    R"({"msgId":"r-3","timestamp":1765800100900,"params":{"multiColorBox":{"head_tools_model":1,
            "multi_color_box":[{"id":0,"humidity":33,"slots":[{"index":0,"type":"PLA","color":[255,0,0]}]}]}}})",
                    1203));
    // A box report also lists features and ota among the changed modules.
    EXPECT_EQ(event["changed_modules"], json::parse(R"(["features","multiColorBox","ota"])"));
    // Box 0 keeps the filled shadow's feed, drying and temperature values, while humidity and
    // slots come from the report. The reported slot gets defaults for every member it lacks.
    EXPECT_EQ(event["changed_fields"]["multiColorBox"].dump(),
              R"({"head_tools_model":1,"multi_color_box":[{"auto_feed":1,"curr_nozzle_temp":215,)"
              R"("drying_status":{"duration":240,"remain_time":97,"status":1,"target_temp":55},)"
              R"("feed_status":{"code":0,"current_status":3,"slot_index":1,"type":2},"humidity":33,"id":0,)"
              R"("loaded_slot":1,"model_id":1,"slots":[{"brand_name":"","color":[255,0,0],)"
              R"("color_group":[[255,0,0,255]],"consumables_percent":0,"edit_status":0,"icon_type":0,"index":0,)"
              R"("material_name":"","sku":"","status":-1,"type":"PLA","weight":0}],"status":2,)"
              R"("target_nozzle_temp":220,"temp":35}]})");
    // max_box_num is recounted to the single remaining box.
    EXPECT_EQ(event["changed_fields"]["features"]["max_box_num"], 1);
    const json& ota = event["changed_fields"]["ota"];
    // Only box 0 remains in ota.boxes, and its version entry is the first in version_info.
    ASSERT_EQ(ota["boxes"].size(), 1u);
    EXPECT_EQ(ota["boxes"][0]["box_id"], 0);
    ASSERT_EQ(ota["version_info"].size(), 27u);  // box 0 and the 26 other components
    EXPECT_EQ(ota["version_info"][0]["component_type"], "multiColorBox");
    EXPECT_EQ(event["msgId"], "r-3");
    EXPECT_EQ(event["identifier"], "propertyReport");
    EXPECT_EQ(event["biz_seq"], 1203);
}

}  // namespace
