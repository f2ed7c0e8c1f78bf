// A user with 200 cloud printers: from the printer-list reply to the last
// "device_shadow_updated" of the reads that follow it (home, firmware
// versions, cloud shadow and the two profile modules of every printer),
// with the fake cloud on loopback answering each read at once. Every
// printer is opened at the moment the list arrives, as a slicer showing
// them all would.

#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>
#include <nlohmann/json.hpp>

#include "daemon/event_dispatcher.hpp"
#include "datacenter/data_center_store.hpp"
#include "datacenter_manager/data_center_manager.hpp"
#include "support/fake_cloud.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace BrenvikDaemon;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kPrinters = 200;

// Counts the shadow events and remembers when the last one came.
class DeltaSink : public IEventSink {
public:
    std::uint64_t sink_id() const override { return 9001; }
    void deliver_event(const std::string& event, const json&, std::uint64_t) override {
        if (event != "device_shadow_updated") return;
        ++deltas;
        last = Clock::now();
    }
    std::size_t deltas = 0;
    Clock::time_point last{};
};

brenvik_test::CloudReply ok(const json& data) { return {200, brenvik_test::FakeCloud::envelope(1, "ok", data)}; }

void BM_CloudPrinterListToLastDelta(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    brenvik_test::TempDir dir;
    brenvik_test::FakeCloud cloud(dir.path());
    cloud.answer("v5/printer/home", ok({{"printer", {{"cn_code", "CN-B"}, {"version", {{"firmware_version", "V1"}}}}}}));
    cloud.answer("v5/printer/firmware/versions", ok({{"version", {{"firmware_version", "V1"}}}}));
    cloud.answer("v5/devices/shadow/read", ok({{"state", {{"reported", {{"deviceSettings", {{"sleep_time", 5}}}}}}}}));
    cloud.answer("v5/devices/hardwareProfile/read", ok({{"params", {{"head_channel_count", 1}}}}));
    cloud.answer("v5/devices/deviceSettings/read", ok({{"params", {{"screen_off_time", 60}}}}));

    json printers = json::array();
    for (int n = 0; n < kPrinters; ++n) {
        printers.push_back({{"key", "DEV-BENCH-" + std::to_string(n)}, {"machine_type", "FDM"},
                            {"name", "Printer " + std::to_string(n)}, {"model_id", 5}, {"id", 1000 + n},
                            {"protocol_version", 2}, {"device_status", 1}});
    }
    const json list = {{"printers", printers}};

    std::size_t requests = 0;
    std::size_t deltas = 0;
    for (auto _ : state) {
        boost::asio::io_context io;
        EventDispatcher dispatcher;
        DataCenterStore store(dir.path() / "shadow");
        HttpClientSettings rest;
        rest.extra_ca_file = cloud.ca_file().string();
        DataCenterManager manager(io, dispatcher, store, {}, rest);
        dc::UserAuth auth;
        auth.login_token = "tok-bench";
        auth.base_url = cloud.base_url();
        auth.region = "CN";
        auth.headers.xx_version = "2.0.1.373";
        auth.headers.xx_is_cn = "1";
        auth.headers.xx_device_type = "pcf";
        manager.set_user_auth("u-bench", {}, auth);
        auto sink = std::make_shared<DeltaSink>();
        for (int n = 0; n < kPrinters; ++n)
            dispatcher.subscribe("dev:DEV-BENCH-" + std::to_string(n) + ":shadow", sink);
        const std::size_t before = cloud.requests().size();

        const auto start = Clock::now();
        manager.apply_user_read_result("u-bench", list, dc::UserReadKind::PrinterList, json::object(), "");
        for (int n = 0; n < kPrinters; ++n)
            manager.start_cloud_shadow_sync("u-bench", "DEV-BENCH-" + std::to_string(n), "");
        const auto synced = [&] {
            for (const auto& [id, shadow] : manager.find_user("u-bench")->cloud_devices)
                if (shadow.shadow_sync_flag != 0) return false;
            return true;
        };
        // Synced means the last module reply is in; the firmware-versions
        // replies clear no bit, so wait for their deltas too.
        if (!brenvik_test::run_until(io, [&] { return synced() && sink->deltas >= 5u * kPrinters; },
                                     std::chrono::seconds(120))) {
            state.SkipWithError("the printers did not sync in time");
            break;
        }
        brenvik_test::run_for(io, std::chrono::milliseconds(200));  // nothing more may come
        state.SetIterationTime(std::chrono::duration<double>(sink->last - start).count());
        requests = cloud.requests().size() - before;
        deltas = sink->deltas;
    }
    state.counters["printers"] = kPrinters;
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["deltas"] = static_cast<double>(deltas);
    boost::log::core::get()->set_logging_enabled(true);
}
BENCHMARK(BM_CloudPrinterListToLastDelta)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
