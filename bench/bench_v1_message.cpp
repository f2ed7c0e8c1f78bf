// A first-generation printer's frames through apply_v1_message and the
// tracker's delta, beside parsing the same payload alone, on a busy
// printer's shadow. Each case alternates between two frames so that every
// delta carries changes.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/log/core.hpp>
#include <nlohmann/json.hpp>

#include "../tests/support/filled_shadow.hpp"
#include "datacenter/rules/shadow_tracker.hpp"
#include "datacenter/rules/v1_dispatch.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

// A fixed time for the tracker's snapshot and its deltas, so every run compares the same input.
constexpr std::uint64_t kNow = 1765800000;
// The topic handed to apply_v1_message with every frame.
const std::string kTopic = "brenvik/brenvikCloud/v1/printer/public/K2-TEST/SN-TEST-0042/report";

// The two work reports differ only in msgid, timestamp and data.action_type (1 and then 4).
const std::string kWorkReports[2] = {
    R"({"type":"status","action":"workReport","state":"busy","msgid":"m-1","code":0,"timestamp":1765800001000,)"
    R"("data":{"status":1,"action_type":1,"printer_type":0}})",
    R"({"type":"status","action":"workReport","state":"busy","msgid":"m-2","code":0,"timestamp":1765800002000,)"
    R"("data":{"status":1,"action_type":4,"printer_type":0}})",
};

// The two print queries differ in msgid and timestamp, and in progress (38 and 39), curr_layer (76
// and 78), print_time, remain_time and supplies_usage.
const std::string kPrintQueries[2] = {
    R"({"type":"print","action":"query","state":"printing","msgid":"m-3","code":200,"timestamp":1765800003000,)"
    R"("data":{"task_id":"T-20261216-0001","localtask":"benchy.gcode.3mf","filename":"benchy.gcode.3mf",)"
    R"("progress":38,"curr_layer":76,"total_layers":200,"print_time":1860,"remain_time":3090,)"
    R"("supplies_usage":14.4,"model_hight":48.0,"z_thick":0.2,"print_status":1,"target_temp":220}})",
    R"({"type":"print","action":"query","state":"printing","msgid":"m-4","code":200,"timestamp":1765800004000,)"
    R"("data":{"task_id":"T-20261216-0001","localtask":"benchy.gcode.3mf","filename":"benchy.gcode.3mf",)"
    R"("progress":39,"curr_layer":78,"total_layers":200,"print_time":1890,"remain_time":3060,)"
    R"("supplies_usage":14.6,"model_hight":48.0,"z_thick":0.2,"print_status":1,"target_temp":220}})",
};

// The baseline: the JSON parse alone, alternating between the two frames just as apply_frames
// does.
void parse_only(benchmark::State& state, const std::string (&frames)[2]) {
    bool flip = false;
    for (auto _ : state) {
        json frame = json::parse(frames[flip ? 1 : 0]);
        flip = !flip;
        benchmark::DoNotOptimize(frame);
    }
}

// `with_delta` false measures the parse and the rules alone.
void apply_frames(benchmark::State& state, const std::string (&frames)[2], bool with_delta) {
    // Logging is turned off so the rules' log output does not count toward the time. It is turned
    // back on at the end.
    boost::log::core::get()->set_logging_enabled(false);
    DeviceShadow shadow = brenvik_test::filled_shadow();
    // The protocol is set before the snapshot, so the tracker's baseline already holds "v1".
    shadow.protocol = "v1";
    DeviceShadowTracker tracker;
    tracker.snapshot(shadow, kNow);
    // The sequence is pre-incremented below, so the first frame gets biz_seq + 1 and each later
    // frame a higher number.
    std::uint64_t seq = shadow.biz_seq;
    bool flip = false;
    for (auto _ : state) {
        const json frame = json::parse(frames[flip ? 1 : 0]);
        flip = !flip;
        // The two flags that apply_v1_message can set. They are read nowhere here.
        bool unbound = false;
        bool forward = false;
        // The delta runs only when apply_v1_message returns true and with_delta is set. When it
        // returns false, an iteration costs only the parse and the rules.
        if (apply_v1_message(shadow, kTopic, frame, BizSource::Lan, ++seq, &unbound, &forward) && with_delta) {
            json event = tracker.get_delta(shadow, kNow);
            benchmark::DoNotOptimize(event);
        }
    }
    boost::log::core::get()->set_logging_enabled(true);
}

// The three benchmarks for each frame pair separate parse, parse plus rules, and parse plus rules
// plus delta.
void BM_V1WorkReportParseOnly(benchmark::State& state) { parse_only(state, kWorkReports); }
BENCHMARK(BM_V1WorkReportParseOnly);

void BM_V1WorkReportApply(benchmark::State& state) { apply_frames(state, kWorkReports, false); }
BENCHMARK(BM_V1WorkReportApply);

void BM_V1WorkReportApplyAndDelta(benchmark::State& state) { apply_frames(state, kWorkReports, true); }
BENCHMARK(BM_V1WorkReportApplyAndDelta);

void BM_V1PrintQueryParseOnly(benchmark::State& state) { parse_only(state, kPrintQueries); }
BENCHMARK(BM_V1PrintQueryParseOnly);

void BM_V1PrintQueryApply(benchmark::State& state) { apply_frames(state, kPrintQueries, false); }
BENCHMARK(BM_V1PrintQueryApply);

void BM_V1PrintQueryApplyAndDelta(benchmark::State& state) { apply_frames(state, kPrintQueries, true); }
BENCHMARK(BM_V1PrintQueryApplyAndDelta);

}  // namespace
