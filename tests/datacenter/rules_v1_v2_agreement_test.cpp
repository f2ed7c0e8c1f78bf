// One printer state reported once by a second-generation printer (v2
// property reports) and once by a first-generation one (v1 business frames):
// a slicer session must not be able to tell the two shadows apart.

#include <string>

#include <gtest/gtest.h>

#include "datacenter/rules/shadow_tracker.hpp"
#include "datacenter/rules/v1_dispatch.hpp"
#include "datacenter/rules/v2_dispatch.hpp"
#include "datacenter/v1_frames.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using brenvik_test::apply_v1;
using nlohmann::json;

// Fixed clock passed to write_snapshot and to both trackers, so the two renderings can differ only
// in what the shadows hold, never in when they were taken.
constexpr std::uint64_t kAgreementNow = 1765900000;
// The property/report tail makes apply_v2 take the complete-report path, the same one the dispatch
// tests check with a full fan section.
const std::string kV2Topic = "v2/up/K1-TEST/SN-V1-0001/property/report";

// Wraps the params text in a v2 envelope whose msgId is "v2-" plus seq and sends it as a LAN
// message with no out flags. It returns whether the shadow changed. The params text must be valid
// JSON, or json::parse throws.
bool apply_v2(DeviceShadow& shadow, const std::string& params, std::uint64_t seq, std::int64_t timestamp) {
    const json payload = {
        {"msgId", "v2-" + std::to_string(seq)}, {"timestamp", timestamp}, {"params", json::parse(params)}};
    return apply_v2_message(shadow, kV2Topic, payload, BizSource::Lan, seq, nullptr, nullptr);
}

// The argument order differs from v1_frame, which takes data before state. The timestamp is
// overwritten afterwards so the v1 frames carry millisecond values like the v2 envelopes.
json v1_message(const std::string& type, const std::string& action, const std::string& state,
                const std::string& data, std::int64_t timestamp) {
    json frame = brenvik_test::v1_frame(type, action, data, state);
    frame["timestamp"] = timestamp;
    return frame;
}

// Writes the snapshot into an empty object against kAgreementNow, so both sides are rendered
// against one clock.
json snapshot_of(const DeviceShadow& shadow) {
    json j;
    write_snapshot(j, shadow, kAgreementNow);
    return j;
}

TEST(RulesV1V2Agreement, SamePrinterStateSameShadow) {
    // Both shadows start from the same v1_shadow, so identity and every untouched field are equal.
    // Only the protocol label sets them apart, and it is removed before comparing.
    DeviceShadow v2 = brenvik_test::v1_shadow();
    v2.protocol = "v2";
    DeviceShadow v1 = brenvik_test::v1_shadow();

    // A printer in its second print layer, heating, fans running, one box of two slots.
    ASSERT_TRUE(apply_v2(v2, R"({
        "status": {"online_state": "online", "running_state": "busy", "running_state_l2": "printing_job",
                   "running_state_l3": "printing"},
        "print": {"task_id": "T-77", "localtask": "vase.gcode", "filename": "vase.gcode", "print_status": 1,
                  "progress": 42, "curr_layer": 84, "total_layers": 200, "print_time": 1800, "remain_time": 2400,
                  "supplies_usage": 12.5, "model_hight": 80.0, "z_thick": 0.2, "detailed_status_key": "printing"},
        "tempature": {"curr_nozzle_temp": 219.5, "target_nozzle_temp": 220, "curr_hotbed_temp": 59.5,
                      "target_hotbed_temp": 60},
        "fan": {"fan_speed_pct": 80, "aux_fan_speed_pct": 30, "box_fan_level": 2},
        "light": {"lights": [{"type": 1, "status": 1, "brightness": 70}, {"type": 3, "status": 0}]},
        "peripherie": {"camera": 1, "udisk": 0, "multi_color_box": 1},
        "extfilbox": {"kiv_connect_type": 1, "type": "PETG", "color": [0, 0, 255]},
        "multiColorBox": {"head_tools_model": 1, "multi_color_box": [{"id": 0, "model_id": 40001, "humidity": 30,
            "slots": [{"index": 0, "type": "PLA", "color": [255, 0, 0]},
                      {"index": 1, "type": "PETG", "color": [0, 255, 0]}]}]}
    })", 10, 1765899990000));

    // The v2 report's state is split into one v1 frame per module, with timestamps one second
    // apart. The last frame carries 1765899990000, the same timestamp as the v2 report.
    const json frames[] = {
        v1_message("status", "workReport", "busy", R"({"status": 1, "action_type": 1, "printer_type": 0})",
                   1765899980000),
        v1_message("print", "query", "printing", R"({"task_id": "T-77", "localtask": "vase.gcode",
            "filename": "vase.gcode", "progress": 42, "curr_layer": 84, "total_layers": 200, "print_time": 1800,
            "remain_time": 2400, "supplies_usage": 12.5, "model_hight": 80.0, "z_thick": 0.2})", 1765899981000),
        v1_message("tempature", "query", "", R"({"curr_nozzle_temp": 219.5, "target_nozzle_temp": 220,
            "curr_hotbed_temp": 59.5, "target_hotbed_temp": 60})", 1765899982000),
        v1_message("fan", "report", "", R"({"fan_speed_pct": 80, "aux_fan_speed_pct": 30, "box_fan_level": 2})",
                   1765899983000),
        v1_message("light", "query", "", R"({"lights": [{"type": 1, "status": 1, "brightness": 70},
            {"type": 3, "status": 0}]})", 1765899984000),
        v1_message("peripherie", "query", "", R"({"camera": 1, "udisk": 0, "multi_color_box": 1})", 1765899985000),
        v1_message("extfilbox", "reportInfo", "", R"({"kiv_connect_type": 1, "type": "PETG", "color": [0, 0, 255]})",
                   1765899986000),
        v1_message("multiColorBox", "getInfo", "", R"({"head_tools_model": 1, "multi_color_box": [{"id": 0,
            "model_id": 40001, "humidity": 30, "slots": [{"index": 0, "type": "PLA", "color": [255, 0, 0]},
            {"index": 1, "type": "PETG", "color": [0, 255, 0]}]}]})", 1765899990000),
    };
    // The sequence passed is ++seq + 2. The first frame gets 3 and the eighth gets 8 + 2 = 10, the
    // seq the v2 report used.
    std::uint64_t seq = 0;
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame.dump());
        // Every frame must report a change, so a frame the v1 rules ignore fails here, and
        // SCOPED_TRACE prints that frame's text.
        ASSERT_TRUE(apply_v1(v1, frame, ++seq + 2).changed);
    }

    json a = snapshot_of(v2);
    json b = snapshot_of(v1);
    // protocol is the one member expected to differ. It is checked, then erased so the rest of the
    // two snapshots can be compared whole.
    EXPECT_EQ(a["protocol"], "v2");
    EXPECT_EQ(b["protocol"], "v1");
    a.erase("protocol");
    b.erase("protocol");
    // On failure json::diff prints a JSON patch naming only the members that differ.
    EXPECT_EQ(a, b) << json::diff(a, b).dump();

    // And so do the events a session receives for the next progress step.
    DeviceShadowTracker ta;
    // Each tracker takes its baseline from its own shadow at the fixed clock, so the next delta
    // reflects only the progress step applied below.
    DeviceShadowTracker tb;
    ta.snapshot(v2, kAgreementNow);
    tb.snapshot(v1, kAgreementNow);
    // Both sides get seq 11 and the same timestamp. Only changed_fields and changed_modules are
    // compared below, not the rest of the event envelopes.
    ASSERT_TRUE(apply_v2(v2, R"({"print": {"task_id": "T-77", "progress": 43, "curr_layer": 86}})", 11, 1765899991000));
    ASSERT_TRUE(apply_v1(v1, v1_message("print", "query", "", R"({"task_id": "T-77", "progress": 43,
        "curr_layer": 86})", 1765899991000), 11).changed);
    const json ea = ta.get_delta(v2, kAgreementNow);
    const json eb = tb.get_delta(v1, kAgreementNow);
    EXPECT_EQ(ea["changed_fields"], eb["changed_fields"]);
    EXPECT_EQ(ea["changed_modules"], eb["changed_modules"]);
}

}  // namespace
