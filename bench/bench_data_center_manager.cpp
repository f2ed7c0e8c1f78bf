// The data center manager's start-up load and shut-down save with 500 stored
// LAN printers, each as a handshake and a few reports leave it.

#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>

#include "daemon/event_dispatcher.hpp"
#include "datacenter/data_center_store.hpp"
#include "datacenter_manager/data_center_manager.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace BrenvikDaemon;

dc::DataCenterShadow stored_printers(int count) {
    dc::DataCenterShadow data;
    for (int n = 0; n < count; ++n) {
        const std::string id = "SN-BENCH-" + std::to_string(100000 + n);
        // operator[] creates the entry, and because every id is distinct, the map ends up with
        // exactly `count` devices.
        dc::DeviceShadow& s = data.lan_devices[id];
        s.identity = {id, "Workshop printer " + std::to_string(n), "FX20", "Fox 20", "printer",
                      "uuid:fake-printer-" + std::to_string(n), "fae" + std::to_string(n), "", 1765800000};
        s.source = "lan";
        s.lan.ip = "127.0.1." + std::to_string(n % 250 + 2);
        s.shadow_sync_flag = 0xdffc;
        s.protocol = "v2";
        s.status.online_state = "online";
        s.status.running_state = "busy";
        s.print.task_id = "task-" + std::to_string(n);
        s.print.filename = "part_" + std::to_string(n) + ".gcode.3mf";
        s.print.progress = n % 100;
        s.tempature.curr_nozzle_temp = 215.5;
        s.info.firmware_version = "1.2.3.4";
    }
    return data;
}

// The temp dir is seeded with 500 saved printers once per benchmark, before any timing starts. If
// seeding fails, it shows up as the 500-device check in BM_ManagerLoad500.
struct Setup {
    Setup() {
        // Boost.Log stays off while a Setup exists and is switched back on in the destructor, so
        // load and save times do not include log output.
        boost::log::core::get()->set_logging_enabled(false);
        DataCenterStore seed(dir.path());
        std::string error;
        seed.save_all(stored_printers(500), error);
    }
    ~Setup() { boost::log::core::get()->set_logging_enabled(true); }
    brenvik_test::TempDir dir;
};

// Each iteration builds a new manager over the same store and loads all 500 printers from disk. It
// skips if load fails or the model holds any other number of LAN devices. The reconnect hook only
// counts its calls, and DoNotOptimize keeps that count from being dropped.
void BM_ManagerLoad500(benchmark::State& state) {
    Setup setup;
    boost::asio::io_context io;
    EventDispatcher dispatcher;
    DataCenterStore store(setup.dir.path());
    std::size_t restored = 0;
    for (auto _ : state) {
        DataCenterManager manager(io, dispatcher, store);
        manager.lan_reconnect_hook = [&](const std::string&, const std::string&) { ++restored; };
        std::string error;
        if (!manager.load(error) || manager.model().lan_devices.size() != 500) {
            return state.SkipWithError("load failed");
        }
    }
    benchmark::DoNotOptimize(restored);
}
BENCHMARK(BM_ManagerLoad500)->Unit(benchmark::kMillisecond);

// The manager loads once, outside the timed loop. Each iteration then times only saving the same
// 500-printer model, and skips with save's own error text if save fails.
void BM_ManagerSave500(benchmark::State& state) {
    Setup setup;
    boost::asio::io_context io;
    EventDispatcher dispatcher;
    DataCenterStore store(setup.dir.path());
    DataCenterManager manager(io, dispatcher, store);
    std::string error;
    manager.load(error);
    for (auto _ : state) {
        if (!manager.save(error)) return state.SkipWithError(error.c_str());
    }
}
BENCHMARK(BM_ManagerSave500)->Unit(benchmark::kMillisecond);

}  // namespace
