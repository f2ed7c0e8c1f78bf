/*
 * Tests how the v1 dispatcher applies one printer frame to a DeviceShadow. Most checks go through
 * the apply_v1 helper, which builds on v1_frame and v1_shadow. The table test runs each known
 * (type, action) pair and checks whether it counts as a change and which fields it writes. It also
 * checks that only a change commits biz_seq and last_report, and that only user and file frames
 * raise the unbound and forward_raw outputs. Later tests cover rejected payloads, print result
 * codes, online and info reports, malformed members with their warnings, and unbind and file
 * frames. Each case starts from a fresh v1_shadow(), so no state carries between cases.
 */
#include "datacenter/rules/v1_dispatch.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "datacenter/v1_frames.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using brenvik_test::apply_v1;
using brenvik_test::v1_frame;
using brenvik_test::v1_shadow;
using nlohmann::json;

// Sets the low sixteen bits of shadow_sync_flag before each row. A row can then expect 0 under a
// mask for a bit its frame clears, or nonzero for a bit the frame must leave pending.
constexpr std::uint32_t kAllSyncBits = 0xFFFF;

// Every (type, action) the printers send, with a minimal frame: whether it
// counts as a change and what it wrote.
TEST(RulesV1Dispatch, EveryRowOfTheTable) {
    using Check = std::function<void(const DeviceShadow&)>;
    // type, action and state go into the frame's envelope, and data is the JSON text of its data
    // member. changed is the expected result of apply_v1, and check runs on the shadow after the
    // frame is applied.
    const struct {
        const char* type;
        const char* action;
        const char* state;
        const char* data;
        bool changed;
        Check check;
    } kRows[] = {
        {"status", "workReport", "busy", "{}", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.status.running_state, "busy"); }},
        {"lastWill", "onlineReport", "offline", "{}", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.status.online_state, "offline"); }},
        {"info", "report", "", R"({"ip": "10.0.0.7"})", true,
         [](const DeviceShadow& s) {
             EXPECT_EQ(s.info.ip, "10.0.0.7");
             // A report that writes a field also clears the pending kInfo sync bit.
             EXPECT_EQ(s.shadow_sync_flag & sync_bits::kInfo, 0u);
         }},
        {"info", "report", "", "{}", false, [](const DeviceShadow& s) {
             // An empty info report changes nothing, yet it still clears both the kInfo and kFan
             // bits. Clearing sync bits therefore does not count as a change.
             EXPECT_EQ(s.shadow_sync_flag & (sync_bits::kInfo | sync_bits::kFan), 0u);
         }},
        {"info", "statistics", "", R"({"print_count": 12})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.info.print_count, 12); }},
        {"info", "statistic-reported", "", R"({"print_total_minutes": 90})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.info.print_total_minutes, 90); }},
        {"info", "statistics", "", "{}", false,
         [](const DeviceShadow& s) { EXPECT_EQ(s.shadow_sync_flag & sync_bits::kPrintStatistics, 0u); }},
        {"fan", "query", "", R"({"fan_speed_pct": 60})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.fan.fan_speed_pct, 60); }},
        {"fan", "report", "", R"({"fan_speed_pct": 61})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.fan.fan_speed_pct, 61); }},
        {"fan", "auto", "", R"({"fan_speed_pct": 62})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.fan.fan_speed_pct, 62); }},
        {"fan", "setSpeed", "", R"({"fan_speed_pct": 30})", true,
         [](const DeviceShadow& s) {
             // Only fan_speed_pct is in the frame; the next line shows the untouched member keeps
             // the 40 seeded by the loop.
             EXPECT_EQ(s.fan.fan_speed_pct, 30);
             EXPECT_EQ(s.fan.aux_fan_speed_pct, 40);  // a partial report keeps the others
         }},
        {"fan", "query", "", "{}", false, [](const DeviceShadow& s) { EXPECT_EQ(s.fan.aux_fan_speed_pct, -1); }},
        {"tempature", "query", "", R"({"curr_nozzle_temp": 200.5})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.tempature.curr_nozzle_temp, 200.5); }},
        {"tempature", "auto", "", "{}", true, [](const DeviceShadow&) {}},
        {"preheating", "set", "", R"({"target_hotbed_temp": 60})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.tempature.target_hotbed_temp, 60); }},
        {"peripherie", "query", "", R"({"udisk": 1})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.peripherie.udisk, 1); }},
        {"light", "control", "", R"({"type": 2, "status": 1, "brightness": 50})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.light.lights, (std::vector<Light>{{2, 1, 50}})); }},
        {"light", "query", "", R"({"lights": [{"type": 3, "status": 1}]})", true,
         [](const DeviceShadow& s) { EXPECT_TRUE(s.video.camera_light_support); }},
        {"aiSettings", "query", "", R"({"ai_settings": {"status": 1}})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.aiSettings.status, 1); }},
        {"aiSettings", "set", "", R"({"ai_settings": {}})", false,
         [](const DeviceShadow& s) { EXPECT_NE(s.shadow_sync_flag & sync_bits::kAiSettings, 0u); }},
        {"calibration", "reportStatus", "", R"({"status": "running"})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.deviceSettings.calibration_status, "running"); }},
        {"calibration", "getInfo", "", R"({"remain_time_s": 30})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.deviceSettings.remain_time_s, 30); }},
        {"skip", "query_obj", "", R"({"objects_skip_parts": [{"id": 1}]})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.print.skip.objects_skip_parts, json::parse(R"([{"id": 1}])")); }},
        {"skip", "query_obj", "", "{}", false, [](const DeviceShadow&) {}},
        {"extrudeControl", "getInfo", "", R"({"index": 1})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.axis.index, 1); }},
        {"extrudeControl", "switchChannel", "", "{}", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.axis.extrude_state, "switch_success"); }},
        {"extrudeControl", "updateStatus", "extruding", "{}", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.axis.extrude_state, "extruding"); }},
        {"extrudeControl", "updateStatus", "", "{}", false, [](const DeviceShadow&) {}},
        {"properties", "report", "", R"({"head_channel_count": 2})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.features.head_channel_count, 2); }},
        {"properties", "read", "", R"({"head_channel_count": 3})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.hardwareProfile.head_channel_count, 3); }},
        {"properties", "write", "", R"({"hotbed_settings": {"material": 2}})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.hardwareProfile.hotbed.material, 2); }},
        {"hardwareProfile", "query", "", R"({"nozzle_diameter": 0.4})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.hardwareProfile.nozzle.at(0).diameter, "0.4"); }},
        {"hardwareProfile", "auto", "", R"({"nozzle_diameter": 0.6})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.hardwareProfile.nozzle.at(0).diameter, "0.6"); }},
        {"hardwareProfile", "report", "", R"({"nozzle_diameter": 0.25})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.hardwareProfile.nozzle.at(0).diameter, "0.25"); }},
        {"extfilbox", "reportInfo", "", R"({"type": "PLA"})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.extfilbox.type, "PLA"); }},
        {"extfilbox", "getInfo", "", R"({"loaded": 1})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.extfilbox.loaded, 1); }},
        {"extfilbox", "auto", "", R"({"kiv_connect_type": 1})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.extfilbox.kiv_connect_type, 1); }},
        {"multiColorBox", "getInfo", "", R"({"head_tools_model": 1, "multi_color_box": [{"id": 0}, {"id": 1}]})",
         true, [](const DeviceShadow& s) { EXPECT_EQ(s.multiColorBox.multi_color_box.size(), 2u); }},
        {"multiColorBox", "autoUpdateInfo", "", R"({"multi_color_box": [{"id": 0, "humidity": 40}]})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.multiColorBox.multi_color_box.at(0).humidity, 40); }},
        {"multiColorBox", "refresh", "", R"({"head_tools_model": 1})", false,
         [](const DeviceShadow& s) { EXPECT_EQ(s.multiColorBox.head_tools_model, 1); }},
        {"multiColorBox", "setInfo", "", R"({"multi_color_box": []})", true,
         [](const DeviceShadow& s) { EXPECT_TRUE(s.multiColorBox.multi_color_box.empty()); }},
        {"multiColorBox", "setDry", "", R"({"multi_color_box": [{"id": 0, "drying_status": {"status": 1}}]})",
         true, [](const DeviceShadow& s) { EXPECT_EQ(s.multiColorBox.multi_color_box.at(0).drying_status.status, 1); }},
        {"multiColorBox", "autoUpdateDryStatus", "", R"({"multi_color_box": [{"id": 0, "temp": 45}]})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.multiColorBox.multi_color_box.at(0).temp, 45u); }},
        {"multiColorBox", "feedFilament", "", R"({"multi_color_box": [{"id": 0, "loaded_slot": 2}]})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.multiColorBox.multi_color_box.at(0).loaded_slot, 2); }},
        {"multiColorBox", "finishFeedFilament", "", R"({"multi_color_box": [{"id": 0, "feed_status": {"code": 7}}]})",
         true, [](const DeviceShadow& s) { EXPECT_EQ(s.multiColorBox.multi_color_box.at(0).feed_status.code, 7); }},
        {"multiColorBox", "setAutoFeed", "", R"({"multi_color_box": [{"id": 0, "auto_feed": 1}]})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.multiColorBox.multi_color_box.at(0).auto_feed, 1u); }},
        {"print", "query", "", R"({"progress": 10})", true,
         [](const DeviceShadow& s) {
             EXPECT_EQ(s.print.progress, 10);
             // A print query that wrote a field clears kV1PrintQuery. The empty-data row after
             // this one leaves the bit set, and the row with a "printing" state clears it again.
             EXPECT_EQ(s.shadow_sync_flag & sync_bits::kV1PrintQuery, 0u);
         }},
        {"print", "query", "", "{}", false,
         [](const DeviceShadow& s) { EXPECT_NE(s.shadow_sync_flag & sync_bits::kV1PrintQuery, 0u); }},
        {"print", "query", "printing", "{}", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.shadow_sync_flag & sync_bits::kV1PrintQuery, 0u); }},
        {"print", "start", "printing", "{}", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.print.print_status, 1); }},
        {"print", "start", "", "{}", false, [](const DeviceShadow&) {}},
        {"print", "pause", "paused", "{}", true, [](const DeviceShadow& s) { EXPECT_EQ(s.print.pause, 1); }},
        {"print", "resume", "resumed", "{}", true, [](const DeviceShadow& s) { EXPECT_EQ(s.print.pause, 0); }},
        {"print", "stop", "stoped", "{}", true, [](const DeviceShadow& s) { EXPECT_EQ(s.print.pause, 4); }},
        {"print", "pause", "sleeping", "{}", false, [](const DeviceShadow&) {}},
        {"print", "getSliceParam", "", R"({"slice_param": {"temperature": 210}})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.print.slice_param, json::parse(R"({"nozzle_temperature": 210})")); }},
        {"print", "getTaskSettings", "", R"({"task_settings": {"dry_mode": 1}})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.print.task_settings, json::parse(R"({"dry_mode": 2})")); }},
        {"print", "getTaskSettings", "", R"({"task_settings": [1]})", false, [](const DeviceShadow&) {}},
        {"print", "tip", "", R"({"taskid": "T1", "err_code": 3})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.print.ai_tip, (AiTipReport{"T1", 3})); }},
        {"print", "update", "", R"({"settings": {"print_speed_pct": 120}})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.print.print_speed_pct, 120); }},
        {"print", "update", "", R"({"settings": {"other": 1}})", false, [](const DeviceShadow&) {}},
        {"ota", "reportVersion", "", R"({"firmware_version": "1.2.3"})", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.ota.firmware, "1.2.3"); }},
        {"ota", "update", "downloading", R"({"progress": 5})", true,
         [](const DeviceShadow& s) {
             // For an ota update, the envelope's state and the data's progress both land in the
             // ota section from one frame.
             EXPECT_EQ(s.ota.ota_state, "downloading");
             EXPECT_EQ(s.ota.current_progress, 5);
         }},
        {"ota", "cancel", "canceled", "{}", true,
         [](const DeviceShadow& s) { EXPECT_EQ(s.ota.component_updates.at(0).state, "canceled"); }},
        {"user", "unbind", "done", "{}", false, [](const DeviceShadow&) {}},
        {"file", "listLocal", "", R"({"records": []})", false, [](const DeviceShadow&) {}},
        {"file", "anyOtherAction", "", "{}", false, [](const DeviceShadow&) {}},
        {"camera", "query", "", R"({"x": 1})", false, [](const DeviceShadow&) {}},
    };
    // Each row gets its own shadow, so a row's result never depends on the rows before it.
    for (const auto& row : kRows) {
        // Names the row in every failure message, because the loop otherwise gives no hint which
        // of the many rows failed.
        SCOPED_TRACE(std::string(row.type) + "/" + row.action + " state=" + row.state + " data=" + row.data);
        // v1_shadow() supplies the device identity that every test here starts from.
        DeviceShadow shadow = v1_shadow();
        shadow.shadow_sync_flag = kAllSyncBits;
        // A known auxiliary fan speed lets the setSpeed row show that a partial fan report leaves
        // the other members alone.
        shadow.fan.aux_fan_speed_pct = 40;
        // One default box with id 0 exists, so the multiColorBox rows that address box 0 have an
        // entry to update.
        shadow.multiColorBox.multi_color_box = {MultiColorBox{}};  // box 0
        // A copy taken before the frame, used to prove that a frame which reports no change leaves
        // biz_seq and last_report as they were.
        const DeviceShadow before = shadow;

        // Sequence 7 is higher than the shadow's starting biz_seq, so a committed change must show
        // 7 afterwards.
        const auto r = apply_v1(shadow, v1_frame(row.type, row.action, row.data, row.state), 7);
        EXPECT_EQ(r.changed, row.changed);
        row.check(shadow);
        // A change records the frame as the last report. The identifier is the action, except that
        // skip frames are recorded as getSkipObjects.
        if (r.changed) {
            EXPECT_EQ(shadow.biz_seq, 7u);
            EXPECT_EQ(shadow.last_report.identifier,
                      std::string(row.type) == "skip" ? "getSkipObjects" : row.action);
        } else {
            // Without a change nothing is committed: neither biz_seq nor last_report moves.
            EXPECT_EQ(shadow.biz_seq, before.biz_seq);
            EXPECT_EQ(shadow.last_report, before.last_report);
        }
        // Across the table, unbound is raised only by the user row and forward_raw only by file
        // rows; the other rows must leave both false.
        EXPECT_EQ(r.unbound, std::string(row.type) == "user");
        EXPECT_EQ(r.forward_raw, std::string(row.type) == "file");
    }
}

// Each payload lacks a usable envelope: a non-object, a missing type or action, a non-string
// member, or a type in the wrong letter case. Type matching is case-sensitive, so "Status" is
// rejected.
TEST(RulesV1Dispatch, FramesThatAreNotBusinessFramesChangeNothing) {
    const char* const kPayloads[] = {
        R"([{"type": "status", "action": "workReport"}])",
        R"("text")",
        R"({"action": "workReport", "state": "busy"})",
        R"({"type": "status", "state": "busy"})",
        R"({"type": "status", "action": 5, "state": "busy"})",
        R"({"type": ["status"], "action": "workReport", "state": "busy"})",
        R"({"type": "Status", "action": "workReport", "state": "busy"})",
    };
    for (const char* text : kPayloads) {
        SCOPED_TRACE(text);
        DeviceShadow shadow = v1_shadow();
        const DeviceShadow before = shadow;
        // Both outputs start true so the test shows the call writes false into them even when it
        // rejects the frame.
        bool unbound = true;
        bool forward = true;
        EXPECT_FALSE(apply_v1_message(shadow, brenvik_test::kV1Topic, json::parse(text), BizSource::Cloud, 3,
                                      &unbound, &forward));
        EXPECT_FALSE(unbound);
        EXPECT_FALSE(forward);
        // A rejected frame must leave the whole shadow equal to its copy, not just the committed
        // fields.
        EXPECT_EQ(shadow, before);
    }
    DeviceShadow shadow = v1_shadow();
    // Null output pointers are accepted. An empty topic and the Lan source still let a status
    // frame apply and return true.
    EXPECT_TRUE(apply_v1_message(shadow, "", v1_frame("status", "workReport", "{}", "free"), BizSource::Lan, 1,
                                 nullptr, nullptr));
    // File and unbind frames return false even when the caller has no outputs to receive the
    // forward or unbind signal.
    EXPECT_FALSE(apply_v1_message(shadow, "", v1_frame("file", "listLocal"), BizSource::Lan, 1, nullptr, nullptr));
    EXPECT_FALSE(apply_v1_message(shadow, "", v1_frame("user", "unbind", "{}", "done"), BizSource::Lan, 1,
                                  nullptr, nullptr));
}

// Every frame carries a result code under "code". A row with a reason_id expects that decimal text
// in print.reason_id and a single running notice of {code, msg, level}. A row with nullptr expects
// both to be cleared: 10501, 10599, 10601, 10699 and 200.
TEST(RulesV1Dispatch, PrintResultCode) {
    const struct {
        std::int32_t code;
        const char* reason_id;  // nullptr: the code clears the error state
        std::int32_t level;
    } kCodes[] = {
        {10102, "10102", 2}, {10101, "10101", 2}, {10137, "10137", 2}, {10138, "10138", 1}, {10100, "10100", 1},
        {10500, "10500", 1}, {10501, nullptr, 0}, {10599, nullptr, 0},  {10600, "10600", 1}, {10601, nullptr, 0},
        {10699, nullptr, 0}, {10700, "10700", 1}, {200, nullptr, 0},     {-3, "-3", 1},       {201, "201", 1},
    };
    for (const auto& c : kCodes) {
        SCOPED_TRACE(c.code);
        DeviceShadow shadow = v1_shadow();
        // The stale reason and notice make every row a change, whether its code sets a new error
        // or clears the old one.
        shadow.print.reason_id = "99";
        shadow.status.running_notice = {{99, "old", 1}};
        // An action the table has no row for still has its code read, so the outcome does not
        // depend on the action.
        json frame = v1_frame("print", "someUnknownAction");
        frame["code"] = c.code;
        frame["msg"] = "nozzle clogged";

        // Against the seeded stale state, the first application always changes something.
        EXPECT_TRUE(apply_v1(shadow, frame).changed);
        if (c.reason_id == nullptr) {
            EXPECT_EQ(shadow.print.reason_id, "");
            EXPECT_TRUE(shadow.status.running_notice.empty());
        } else {
            EXPECT_EQ(shadow.print.reason_id, c.reason_id);
            EXPECT_EQ(shadow.status.running_notice,
                      (std::vector<RunningNotice>{{c.code, "nozzle clogged", c.level}}));
        }
        // The same frame again changes nothing.
        EXPECT_FALSE(apply_v1(shadow, frame).changed);
    }

    // A new message text with the same code replaces the notice; code 0 is no outcome.
    DeviceShadow shadow = v1_shadow();
    // The stop action with an empty state only carries the code here; the checks below concern the
    // notice alone.
    json frame = v1_frame("print", "stop", "{}", "");
    frame["code"] = 10102;
    frame["msg"] = "a";
    EXPECT_TRUE(apply_v1(shadow, frame).changed);
    frame["msg"] = "b";
    // A notice whose code matches but whose message differs still counts as a change and replaces
    // the stored text.
    EXPECT_TRUE(apply_v1(shadow, frame).changed);
    EXPECT_EQ(shadow.status.running_notice.at(0).message, "b");
    // Code 0 is no outcome: the frame reports no change and the reason_id set by 10102 survives.
    frame["code"] = 0;
    EXPECT_FALSE(apply_v1(shadow, frame).changed);
    EXPECT_EQ(shadow.print.reason_id, "10102");
    // Only "print" frames carry a print outcome.
    json other = v1_frame("tempature", "query");
    other["code"] = 10102;
    DeviceShadow clean = v1_shadow();
    apply_v1(clean, other);
    EXPECT_EQ(clean.print.reason_id, "");
}

// A committed change stores the sequence in biz_seq, the frame's timestamp in last_update_epoch,
// and msgid, type, action and timestamp in last_report.
TEST(RulesV1Dispatch, CommitRecordsTheReport) {
    DeviceShadow shadow = v1_shadow();
    json frame = v1_frame("status", "workReport", "{}", "busy");
    frame["msgid"] = "m-1";
    frame["timestamp"] = 1765900000123;
    ASSERT_TRUE(apply_v1(shadow, frame, 50).changed);
    EXPECT_EQ(shadow.biz_seq, 50u);
    EXPECT_EQ(shadow.last_update_epoch, 1765900000123u);
    EXPECT_EQ(shadow.last_report, (LastReport{"m-1", "status", "workReport", 1765900000123}));

    // A lower sequence never takes biz_seq back; a frame without a time stamp
    // keeps the time but records 0.
    json late = v1_frame("status", "workReport", "{}", "free");
    // A non-numeric timestamp reads as absent. last_update_epoch keeps its earlier value, and the
    // report records a time of 0.
    late["timestamp"] = "yesterday";
    ASSERT_TRUE(apply_v1(shadow, late, 20).changed);
    // biz_seq only grows: sequence 20 is below the stored 50, so it stays at 50 even though the
    // frame changed state.
    EXPECT_EQ(shadow.biz_seq, 50u);
    EXPECT_EQ(shadow.last_update_epoch, 1765900000123u);
    EXPECT_EQ(shadow.last_report, (LastReport{"", "status", "workReport", 0}));

    // A skip frame is recorded under module "print" with identifier getSkipObjects. Its sequence
    // 51 is above 50, so biz_seq advances.
    ASSERT_TRUE(apply_v1(shadow, v1_frame("skip", "query_obj", R"({"objects_skip_parts": []})"), 51).changed);
    EXPECT_EQ(shadow.last_report.module, "print");
    EXPECT_EQ(shadow.last_report.identifier, "getSkipObjects");
    EXPECT_EQ(shadow.biz_seq, 51u);
}

// state is the frame's envelope state, and running_before seeds running_state. The remaining
// columns give the expected result and values; l2 and l3 are seeded as printing_job and printing.
TEST(RulesV1Dispatch, OnlineReport) {
    const struct {
        const char* state;
        const char* running_before;
        bool changed;
        const char* online;
        const char* running;
        const char* l2;
        const char* l3;
    } kCases[] = {
        {"offline", "busy", true, "offline", "", "", ""},
        {"online", "busy", true, "online", "busy", "printing_job", "printing"},
        {"online", "", true, "online", "", "printing_job", ""},
        {"Online", "", false, "", "", "printing_job", "printing"},
        {"", "busy", false, "", "busy", "printing_job", "printing"},
    };
    // Each case reports, for its state, whether the shadow changed and what became of the three
    // running-state levels.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.state);
        DeviceShadow shadow = v1_shadow();
        shadow.status.running_state = c.running_before;
        shadow.status.running_state_l2 = "printing_job";
        shadow.status.running_state_l3 = "printing";
        EXPECT_EQ(apply_v1(shadow, v1_frame("lastWill", "onlineReport", "{}", c.state)).changed, c.changed);
        EXPECT_EQ(shadow.status.online_state, c.online);
        EXPECT_EQ(shadow.status.running_state, c.running);
        EXPECT_EQ(shadow.status.running_state_l2, c.l2);
        EXPECT_EQ(shadow.status.running_state_l3, c.l3);
    }
}

// A single full info report fills identity, network, firmware, URLs, fan, speed, temperature,
// features and project. It also clears every sync bit seeded on the next line.
TEST(RulesV1Dispatch, InfoReport) {
    DeviceShadow shadow = v1_shadow();
    shadow.shadow_sync_flag = sync_bits::kInfo | sync_bits::kFan | sync_bits::kTempature;
    // The nozzle target is seeded because the project state nozzle_heating copies it into
    // detailed_status_params.target_temp; the expectation is 220.
    shadow.tempature.target_nozzle_temp = 220;
    // The project sends task_id 4711 as a number, which matches this text, so the print section is
    // updated rather than replaced.
    shadow.print.task_id = "4711";  // the same task: the print section is kept
    // A box entry already in version_info means the printer's own entry is appended at index 1.
    shadow.ota.version_info = {{"multiColorBox", 0, "", "40001", "", "B1", ""}};
    const auto r = apply_v1(shadow, v1_frame("info", "report", R"({
        "state": "busy", "printerName": "Garage K1", "model": "K1 Max", "ip": "192.168.7.20",
        "version": "V2.0.1",
        "urls": {"fileUploadUrl": "http://192.168.7.20/upload", "fileUploadurl": "http://x/ignored",
                 "rtspUrl": "rtsp://192.168.7.20/live"},
        "fan_speed_pct": 80, "print_speed_mode": 2, "print_speed_pct": 110,
        "temp": {"curr_nozzle_temp": 215.5},
        "features": {"auto_leveling_support": true, "fod_support": 1},
        "project": {"task_id": 4711, "filename": "vase.gcode", "progress": 12, "state": "nozzle_heating"}})"));
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(shadow.status.running_state, "busy");
    EXPECT_EQ(shadow.status.online_state, "online");
    EXPECT_EQ(shadow.identity.name, "Garage K1");
    EXPECT_EQ(shadow.identity.model_name, "K1 Max");
    EXPECT_EQ(shadow.info.ip, "192.168.7.20");
    EXPECT_EQ(shadow.info.firmware_version, "V2.0.1");
    EXPECT_EQ(shadow.ota.firmware, "V2.0.1");
    // The printer gains exactly one entry next to the existing box entry.
    ASSERT_EQ(shadow.ota.version_info.size(), 2u);
    EXPECT_EQ(shadow.ota.version_info[1], (OtaComponentVersion{"printer", -1, "", "K1-TEST", "", "V2.0.1", ""}));
    // Both the camel-case and lower-case upload keys are present, and the camel-case value wins.
    EXPECT_EQ(shadow.info.file_upload_url, "http://192.168.7.20/upload");
    EXPECT_EQ(shadow.video.view_url, "rtsp://192.168.7.20/live");
    EXPECT_EQ(shadow.fan.fan_speed_pct, 80);
    EXPECT_EQ(shadow.print.print_speed_mode, 2);
    EXPECT_EQ(shadow.print.print_speed_pct, 110);
    EXPECT_EQ(shadow.tempature.curr_nozzle_temp, 215.5);
    EXPECT_TRUE(shadow.features.auto_leveling_support);
    EXPECT_TRUE(shadow.features.fod_support);
    EXPECT_EQ(shadow.print.task_id, "4711");
    EXPECT_EQ(shadow.print.progress, 12);
    EXPECT_EQ(shadow.print.detailed_status_key, "nozzle_heating");
    EXPECT_EQ(shadow.print.detailed_status_params.target_temp, 220);
    // All three seeded sync bits are cleared by the report, and shadow_synced becomes true.
    EXPECT_EQ(shadow.shadow_sync_flag, 0u);
    EXPECT_TRUE(shadow.shadow_synced);

    // A later version updates the printer's entry in place.
    ASSERT_TRUE(apply_v1(shadow, v1_frame("info", "report", R"({"version": "V2.0.2"})")).changed);
    // The size stays two, which shows no duplicate printer entry was added.
    EXPECT_EQ(shadow.ota.version_info.size(), 2u);
    EXPECT_EQ(shadow.ota.version_info[1].firmware_version, "V2.0.2");
    // An empty version empties the two texts and leaves the entry.
    ASSERT_TRUE(apply_v1(shadow, v1_frame("info", "report", R"({"version": ""})")).changed);
    EXPECT_EQ(shadow.ota.firmware, "");
    EXPECT_EQ(shadow.ota.version_info[1].firmware_version, "V2.0.2");
}

// A cloud-sourced shadow keeps a name it already has and takes the printer's name only when its
// own is empty. A lan shadow always takes it. An empty printerName never overwrites in any case.
TEST(RulesV1Dispatch, InfoReportNameAndUploadUrl) {
    const struct {
        const char* source;
        const char* name_before;
        const char* name_after;
    } kNames[] = {
        {"cloud", "Owner's name", "Owner's name"},
        {"cloud", "", "Printer name"},
        {"lan", "Old name", "Printer name"},
    };
    for (const auto& c : kNames) {
        SCOPED_TRACE(std::string(c.source) + "/" + c.name_before);
        DeviceShadow shadow = v1_shadow();
        shadow.source = c.source;
        shadow.identity.name = c.name_before;
        apply_v1(shadow, v1_frame("info", "report", R"({"printerName": "Printer name"})"));
        EXPECT_EQ(shadow.identity.name, c.name_after);
        apply_v1(shadow, v1_frame("info", "report", R"({"printerName": ""})"));
        EXPECT_EQ(shadow.identity.name, c.name_after);
    }

    DeviceShadow shadow = v1_shadow();
    // With only the lower-case key present, that value is used.
    apply_v1(shadow, v1_frame("info", "report", R"({"urls": {"fileUploadurl": "http://lower/u"}})"));
    EXPECT_EQ(shadow.info.file_upload_url, "http://lower/u");
    // A non-string upload URL clears the stored value instead of keeping the previous one.
    apply_v1(shadow, v1_frame("info", "report", R"({"urls": {"fileUploadUrl": 5}})"));
    EXPECT_EQ(shadow.info.file_upload_url, "");
}

// Members of the wrong kind read as absent, with a warning, and never stop
// the rest of the frame from being applied and recorded.
TEST(RulesV1Dispatch, MalformedMembersDoNotStopTheFrame) {
    // Collects log lines for the rest of the test, so the warning counts below include every frame
    // applied since.
    brenvik_test::LogCapture log;
    DeviceShadow shadow = v1_shadow();
    // Data that is an array is read as an empty object with one warning, and the envelope's busy
    // state is still applied and committed.
    auto r = apply_v1(shadow, v1_frame("status", "workReport", "[1, 2]", "busy"), 9);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(shadow.status.running_state, "busy");
    EXPECT_EQ(shadow.biz_seq, 9u);
    EXPECT_EQ(log.count("data_center: v1 status/workReport data is array, not an object; read as empty"), 1u);

    // Three sections arrive with the wrong JSON kind and one feature flag is a string. The valid
    // ip and the boolean timelapse flag must still apply.
    r = apply_v1(shadow, v1_frame("info", "report", R"({
        "urls": "http://nowhere", "temp": [1], "features": {"auto_leveling_support": "yes",
        "camera_timelapse_support": true}, "project": 5, "ip": "10.1.1.1"})"), 10);
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(shadow.info.ip, "10.1.1.1");
    // A mistyped auto_leveling_support does not stop the next feature flag in the same object from
    // being read.
    EXPECT_TRUE(shadow.features.camera_timelapse_support);
    EXPECT_EQ(shadow.biz_seq, 10u);
    EXPECT_EQ(log.count("data_center: v1 info/report \"urls\" is string, not an object; ignored"), 1u);
    EXPECT_EQ(log.count("data_center: v1 info/report \"temp\" is array, not an object; ignored"), 1u);
    EXPECT_EQ(log.count("data_center: v1 info/report \"project\" is number, not an object; ignored"), 1u);

    // A task-settings "status" of the wrong kind: the settings are still stored.
    r = apply_v1(shadow, v1_frame("print", "getTaskSettings",
                                  R"({"taskid": "T9",
                                      "task_settings": {"timelapse": {"status": "on"}, "dry_mode": 2}})"),
                 11);
    EXPECT_TRUE(r.changed);
    // The stored dry_mode differs from the frame's value; task settings pass through a mapping, as
    // in the table's row where 1 becomes 2.
    EXPECT_EQ(shadow.print.task_settings.at("dry_mode"), 1);
    // The frame's taskid is stored as the print task_id, alongside the settings.
    EXPECT_EQ(shadow.print.task_id, "T9");

    // null is how printers say "nothing": no warning.
    log.clear();
    apply_v1(shadow, v1_frame("status", "workReport", "null", "free"));
    apply_v1(shadow, v1_frame("info", "report", R"({"urls": null, "ip": "10.1.1.2"})"));
    EXPECT_EQ(log.count_containing("not an object"), 0u);
}

// Unbind and file frames change no shadow state; they only signal the caller through unbound or
// forward_raw and write a log line.
TEST(RulesV1Dispatch, UnbindAndFileFrames) {
    brenvik_test::LogCapture log;
    DeviceShadow shadow = v1_shadow();
    const DeviceShadow before = shadow;

    auto r = apply_v1(shadow, v1_frame("user", "unbind", "{}", "done"));
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(r.unbound);
    EXPECT_EQ(log.count("data_center: v1 user/unbind notification received (device will be removed)"), 1u);

    // Only a state of "done" unbinds; any other state is logged and leaves unbound false.
    r = apply_v1(shadow, v1_frame("user", "unbind", "{}", "pending"));
    EXPECT_FALSE(r.unbound);
    EXPECT_EQ(log.count("data_center: v1 user/unbind notification with state =pending (not unbound, no action)"),
              1u);

    // A file reply is logged with its action and passed on untouched, and the shadow stays equal
    // to its starting copy.
    r = apply_v1(shadow, v1_frame("file", "fileDetails", R"({"file_details": {}})"));
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(r.forward_raw);
    EXPECT_EQ(log.count("data_center: v1 file reply forwarded raw, action=fileDetails"), 1u);
    EXPECT_EQ(shadow, before);
}

}  // namespace
