// The change tracker on a busy printer's shadow for a report that changes
// three fields, beside one whole JSON form of the same shadow and beside the
// plain way of building the delta (the whole form twice, a whole copy).

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "../tests/support/filled_shadow.hpp"
#include "datacenter/rules/shadow_tracker.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

constexpr std::uint64_t kNow = 1765800000;

// Two states a progress report alternates between: progress, nozzle
// temperature and sequence number differ.
std::pair<DeviceShadow, DeviceShadow> two_states() {
    DeviceShadow a = brenvik_test::filled_shadow();
    DeviceShadow b = a;
    b.print.progress += 1;
    b.tempature.curr_nozzle_temp += 0.5;
    b.biz_seq += 1;
    return {a, b};
}

void BM_ShadowToJson(benchmark::State& state) {
    const DeviceShadow shadow = brenvik_test::filled_shadow();
    for (auto _ : state) {
        json j;
        write_snapshot(j, shadow, kNow);
        benchmark::DoNotOptimize(j);
    }
}
BENCHMARK(BM_ShadowToJson);

void BM_TrackerGetDelta(benchmark::State& state) {
    const auto [a, b] = two_states();
    DeviceShadowTracker tracker;
    tracker.snapshot(a, kNow);
    bool flip = false;
    for (auto _ : state) {
        json event = tracker.get_delta(flip ? a : b, kNow);
        flip = !flip;
        benchmark::DoNotOptimize(event);
    }
}
BENCHMARK(BM_TrackerGetDelta);

// The same event built by comparing whole JSON forms and keeping a whole copy.
void BM_TrackerGetDeltaWholeForm(benchmark::State& state) {
    const auto [a, b] = two_states();
    const std::vector<std::string> paths(DeviceShadowTracker::TRACKED_PATHS.begin(),
                                         DeviceShadowTracker::TRACKED_PATHS.end());
    DeviceShadow last = a;
    json last_json;
    write_snapshot(last_json, last, kNow);
    bool flip = false;
    for (auto _ : state) {
        const DeviceShadow& now = flip ? a : b;
        flip = !flip;
        json now_json;
        write_snapshot(now_json, now, kNow);
        json changed = JsonPath::diff(last_json, now_json, paths);
        json event = {{"event", "device_shadow_updated"}, {"changed_fields", changed}};
        DeviceShadowTracker::attach_report_metadata(now, event, changed);
        last = now;
        last_json = json();
        write_snapshot(last_json, last, kNow);
        benchmark::DoNotOptimize(event);
    }
}
BENCHMARK(BM_TrackerGetDeltaWholeForm);

void BM_TrackerUnchanged(benchmark::State& state) {
    const DeviceShadow shadow = brenvik_test::filled_shadow();
    DeviceShadowTracker tracker;
    tracker.snapshot(shadow, kNow);
    for (auto _ : state) {
        json event = tracker.get_delta(shadow, kNow);
        benchmark::DoNotOptimize(event);
    }
}
BENCHMARK(BM_TrackerUnchanged);

}  // namespace
