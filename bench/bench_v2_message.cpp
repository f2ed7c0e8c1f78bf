// A typical v2 property report ("print", "tempature", "fan" and four boxes
// of four slots in "multiColorBox") on a busy printer's shadow: the rules and
// the tracker's delta, beside parsing the same payload alone.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "../tests/support/filled_shadow.hpp"
#include "datacenter/rules/shadow_tracker.hpp"
#include "datacenter/rules/v2_dispatch.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

// The topic handed to apply_v2_message with every report.
constexpr const char* kTopic = "v2/up/K2-TEST/SN-TEST-0042/property/report";

// Two reports that differ in progress, layer and nozzle temperature, so each
// delta carries changes.
std::string report(int step) {
    // Four identical boxes of four identical slots, so each report carries 16 slots.
    json boxes = json::array();
    for (int b = 0; b < 4; ++b) {
        json slots = json::array();
        for (int i = 0; i < 4; ++i) {
            slots.push_back({{"index", i}, {"edit_status", 1}, {"status", 2}, {"icon_type", 3},
                             {"color", {255, 128, 0, 255}}, {"color_group", {{255, 128, 0, 255}}},
                             {"sku", "100001"}, {"type", "PLA"}, {"material_name", "Hyper PLA"},
                             {"brand_name", "Brand"}, {"weight", 1000}, {"consumables_percent", 76}});
        }
        boxes.push_back({{"id", b}, {"model_id", 1}, {"status", 2}, {"auto_feed", 1}, {"temp", 35},
                         {"humidity", 41}, {"loaded_slot", 1}, {"curr_nozzle_temp", 215},
                         {"target_nozzle_temp", 220}, {"drying_status", {{"status", 1}, {"target_temp", 55},
                                                                         {"duration", 240}, {"remain_time", 97}}},
                         {"slots", slots}});
    }
    // step % 2 picks the varying values: step 0 gives progress 37, layer 74 and nozzle 210.5; step
    // 1 gives 38, 75 and 211.5. msgId and timestamp also follow step.
    const json payload = {
        {"msgId", "r-" + std::to_string(step)},
        {"timestamp", 1765800100000 + step},
        {"params",
         {{"print",
           {{"task_id", "T-20261216-0001"}, {"print_status", 1}, {"progress", 37 + step % 2},
            {"curr_layer", 74 + step % 2}, {"total_layers", 200}, {"print_time", 1830}, {"remain_time", 3120},
            {"supplies_usage", 14.2}, {"model_height", 48.0}, {"print_speed_mode", 2}}},
          {"tempature",
           {{"curr_nozzle_temp", 210.5 + step % 2}, {"target_nozzle_temp", 220}, {"curr_hotbed_temp", 58.9},
            {"target_hotbed_temp", 60}}},
          {"fan", {{"fan_speed_pct", 80}, {"aux_fan_speed_pct", 40}, {"box_fan_speed_pct", 20}}},
          {"multiColorBox", {{"head_tools_model", 1}, {"multi_color_box", boxes}}}}}};
    // Compact text, the form a report arrives in.
    return payload.dump();
}

void BM_V2ReportParseOnly(benchmark::State& state) {
    // Both texts are built before the timed loop, so only the parse is measured.
    const std::string texts[2] = {report(0), report(1)};
    std::size_t n = 0;
    for (auto _ : state) {
        // n++ % 2 alternates between the two texts: 0, 1, 0, and so on.
        json j = json::parse(texts[n++ % 2]);
        benchmark::DoNotOptimize(j);
    }
    // Only texts[0]'s length is counted. The two texts differ only in digits of equal width, so
    // both have the same size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * texts[0].size()));
}
BENCHMARK(BM_V2ReportParseOnly);

// The rules and the delta on an already parsed payload.
void BM_V2ReportApplyAndDelta(benchmark::State& state) {
    // Parsed once, outside the loop, so only the rules and the delta are timed.
    const json payloads[2] = {json::parse(report(0)), json::parse(report(1))};
    DeviceShadow shadow = brenvik_test::filled_shadow();
    DeviceShadowTracker tracker;
    tracker.snapshot(shadow);
    // The sequence starts even, so seq % 2 picks payload 0 first and then alternates. It is
    // incremented after each message, so every apply gets a new number.
    std::uint64_t seq = 2000;
    for (auto _ : state) {
        // Both out-flags are null. Unlike the v1 benchmark, the delta below runs whatever the
        // return value is.
        const bool changed = apply_v2_message(shadow, kTopic, payloads[seq % 2], BizSource::Lan, seq, nullptr,
                                              nullptr);
        json event = tracker.get_delta(shadow);
        ++seq;
        benchmark::DoNotOptimize(changed);
        benchmark::DoNotOptimize(event);
    }
}
BENCHMARK(BM_V2ReportApplyAndDelta);

// What a message costs the daemon whole: parse, rules, delta.
void BM_V2ReportParseApplyAndDelta(benchmark::State& state) {
    const std::string texts[2] = {report(0), report(1)};
    DeviceShadow shadow = brenvik_test::filled_shadow();
    DeviceShadowTracker tracker;
    tracker.snapshot(shadow);
    std::uint64_t seq = 2000;
    for (auto _ : state) {
        // The parse happens inside the loop here, so each iteration pays for what the daemon does
        // per message.
        const json payload = json::parse(texts[seq % 2]);
        const bool changed = apply_v2_message(shadow, kTopic, payload, BizSource::Lan, seq, nullptr, nullptr);
        json event = tracker.get_delta(shadow);
        ++seq;
        benchmark::DoNotOptimize(changed);
        benchmark::DoNotOptimize(event);
    }
}
// Compared with BM_V2ReportApplyAndDelta, the difference is the cost of the parse in context.
BENCHMARK(BM_V2ReportParseApplyAndDelta);

}  // namespace
