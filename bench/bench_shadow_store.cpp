// Cost of the snapshot written for every shadow event and device-list reply,
// and of loading the data center at start-up.

#include <string>

#include <benchmark/benchmark.h>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include "datacenter/data_center_store.hpp"
#include "datacenter/device_shadow.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace BrenvikDaemon;
using namespace BrenvikDaemon::dc;
using nlohmann::json;

// A fixed clock value, used both as the shadow's last_update_epoch and as the time passed to
// write_snapshot, so every iteration builds from the same input.
constexpr std::uint64_t kNow = 1'700'000'000;

// A busy printer with every list filled as a real one reports it: four boxes
// of four slots, a page of files, a page of videos.
DeviceShadow full_shadow(int n) {
    // Each n gives its own id, for example n = 1 gives "DEV100001". For BM_LoadAll's 100 printers,
    // n from 0 to 99 gives DEV100000 to DEV100099, so no entry in lan_devices overwrites another.
    const std::string id = "DEV" + std::to_string(100000 + n);
    DeviceShadow s;
    s.shadow_sync_flag = 0x40;
    s.identity = {id, "Workshop printer " + std::to_string(n), "M7", "Model Seven", "fdm", "usn-" + id,
                  "aa:bb:cc:dd:ee:" + std::to_string(10 + n % 80), "CN01", 1700000000123};
    s.source = "lan";
    s.status = {"online", "busy", "printing_job", "printing", {{1001, "filament low", 1}, {1002, "door open", 2}}};
    s.lan = {"192.168.1." + std::to_string(n % 250 + 2), 8883, "AA:BB:CC:DD:EE:FF", 0, 0,
             "ssl://192.168.1.20:8883", "lanuser", "pw-" + id, "client-" + id,
             std::string(1200, 'C'), std::string(1100, 'E'), std::string(1700, 'K')};
    // This value differs for every printer: n = 1 gives 4243.
    s.cloud = {{1, 2, 3, 4, 5}, {"https://a.example", "https://b.example"}, 4242 + n, "https://img.example/p.png"};
    s.protocol = "v2";
    s.biz_seq = 123456;
    s.last_update_epoch = kNow;
    s.shadow_synced = false;

    s.print.task_id = "task-77";
    s.print.filename = "benchy_0.2mm_PLA.gcode.3mf";
    s.print.print_status = 1;
    s.print.progress = 42;
    s.print.curr_layer = 84;
    s.print.total_layers = 200;
    s.print.remain_time = 3600;
    s.print.detailed_status_key = "printing";
    s.print.slice_param = json{{"layer_height", 0.2}, {"infill", 15}, {"supports", false}};
    s.tempature.curr_nozzle_temp = 219.5;
    s.tempature.target_nozzle_temp = 220;
    s.tempature.curr_hotbed_temp = 59.8;
    s.tempature.target_hotbed_temp = 60;
    s.fan.fan_speed_pct = 80;
    s.light.lights = {{1, 1, 100}, {3, 1, 60}};
    s.video.view_url = "rtsp://192.168.1.20/stream";
    s.info.firmware_version = "1.2.3.4";
    s.info.file_upload_url = "http://192.168.1.20/upload";
    s.info.print_total_minutes = 98765;
    s.features.fod_support = true;
    s.features.supported_assist_options = {1, 2, 3};
    s.peripherie.camera = 1;
    s.peripherie.multiColorBox = 1;
    s.ota.firmware = "1.2.3.4";
    s.ota.ota_state = "idle";
    // resize fills these lists with default-built entries, so they are written with default values
    // and still count toward the list sizes.
    s.ota.component_updates.resize(3);
    // Four boxes with four identical slots each, 16 slots in all.
    s.multiColorBox.multi_color_box.resize(4);
    for (auto& box : s.multiColorBox.multi_color_box) {
        box.slots.resize(4);
        for (auto& slot : box.slots) {
            slot.color = {255, 128, 0, 255};
            slot.sku = "PLA-BASIC-ORANGE";
            slot.type = "PLA";
            slot.material_name = "PLA Basic";
            slot.brand_name = "Brand";
            slot.consumables_percent = 70;
        }
    }
    s.extfilbox.type = "PETG";
    s.file.total = 50;
    s.file.records.resize(50);
    // Fifty records with distinct names, model_0.gcode.3mf to model_49.gcode.3mf, to match
    // file.total.
    for (int i = 0; i < 50; ++i) s.file.records[i].filename = "model_" + std::to_string(i) + ".gcode.3mf";
    s.fileTransfer.records.resize(20);
    for (auto& v : s.fileTransfer.records) v.filename = "timelapse.mp4";
    s.deviceSettings.results.resize(4);
    s.hardwareProfile.nozzle.resize(2);
    s.slice.task_id = "slice-1";
    s.axis.extrude_state = "idle";
    return s;
}

// Measures building the JSON tree only. The shadow is built once, outside the timed loop.
void BM_ShadowSnapshot(benchmark::State& state) {
    const DeviceShadow shadow = full_shadow(1);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A fresh object each iteration, so the cost includes filling an empty tree.
        json j;
        write_snapshot(j, shadow, kNow);
        benchmark::DoNotOptimize(j);
        // For an object, size() counts top-level members, not bytes; it only gives the loop a
        // result that the compiler must keep.
        bytes = j.size();
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_ShadowSnapshot);

void BM_ShadowSnapshotDump(benchmark::State& state) {
    const DeviceShadow shadow = full_shadow(1);
    std::size_t bytes = 0;
    for (auto _ : state) {
        json j;
        write_snapshot(j, shadow, kNow);
        // Adds serialising the tree to text, which is the form the snapshot is sent in.
        bytes = j.dump().size();
        benchmark::DoNotOptimize(bytes);
    }
    // Reports the length in characters of the last dumped snapshot.
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ShadowSnapshotDump);

// The daemon logs one diagnostic line per printer loaded. Send the records to
// a sink that drops them, so the formatting is measured but the console is
// not flooded (without any sink the library would print them).
struct DropBackend : boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
    // Discards every record; only the daemon's formatting before this call is measured.
    void consume(const boost::log::record_view&) {}
};

void BM_LoadAll(benchmark::State& state) {
    // The sink is added before any loading so load_all's per-printer lines reach it. It is removed
    // at the end so other benchmarks log as before.
    const auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<DropBackend>>();
    boost::log::core::get()->add_sink(sink);
    brenvik_test::TempDir dir;
    DataCenterStore store(dir / "shadow");
    DataCenterShadow data;
    // The printer count comes from Arg(100) below.
    for (int i = 0; i < state.range(0); ++i) {
        DeviceShadow s = full_shadow(i);
        data.lan_devices[s.identity.device_id] = std::move(s);
    }
    std::string error;
    // The files are written once, outside the timed loop. If saving fails, the benchmark is marked
    // as skipped and its timing loop does not run.
    if (!store.save_all(data, error)) state.SkipWithError(error.c_str());
    for (auto _ : state) {
        // A fresh, empty target for each load. Neither the result of load_all nor its error text
        // is checked inside the loop.
        DataCenterShadow loaded;
        store.load_all(loaded, error);
        benchmark::DoNotOptimize(loaded);
    }
    state.counters["printers"] = static_cast<double>(state.range(0));
    boost::log::core::get()->remove_sink(sink);
}
// 100 printers, reported in milliseconds.
BENCHMARK(BM_LoadAll)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
