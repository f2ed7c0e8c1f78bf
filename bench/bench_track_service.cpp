// Cost of one tracking upload body, of draining a full overflow file (every
// refill reads the whole file and rewrites the rest crash-safely), and of a
// burst of small events while every upload fails, as when offline.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/log/core.hpp>

#include "report/track_record.hpp"
#include "report/track_service.hpp"
#include "support/file_write_counter.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace BrenvikDaemon::report;
using nlohmann::json;

// A slicing event as the slicer reports it, with the common properties.
json sample_record(int n) {
    TrackEventInput in;
    in.event = "slice_finished";
    in.user_id = "u-20931";
    in.region = "Global";
    in.instance_id = "5f0c2b8e-4f7e-4d0a-9b7c-2a1d3e4f5a6b";
    in.app_version = "2.4.0.112";
    in.current_mode = "prepare";
    in.properties = {{"language", "de_DE"},
                     {"printer_model", "Model Seven"},
                     {"filament", "PLA Basic"},
                     {"plate_count", 2},
                     {"slice_ms", 1834 + n},
                     {"object_names", {"benchy", "calibration cube"}}};
    const json common = default_common_properties();
    json props = build_record_properties(in, "PC-7d2e1f", common, static_cast<std::uint64_t>(n));
    return {{"distinct_id", "u-20931|PC-7d2e1f"}, {"event", in.event}, {"identities", {{"identity_pc_id", "PC-7d2e1f"}}},
            {"properties", props}, {"time", 1700000000000 + n}, {"type", "track"}};
}

void BM_EncodeRequestBody(benchmark::State& state) {
    std::vector<json> records;
    for (int i = 0; i < 30; ++i) records.push_back(sample_record(i));
    std::size_t body = 0;
    for (auto _ : state) {
        const std::string text = encode_request_body(records);
        body = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["body_bytes"] = static_cast<double>(body);
    state.counters["json_bytes"] = static_cast<double>(json(records).dump().size());
}
BENCHMARK(BM_EncodeRequestBody)->Unit(benchmark::kMicrosecond);

// Start-up finds 5,030 records: 30 fill the queue, 5,000 go to the overflow
// file; then every upload succeeds at once until both are empty.
void BM_DrainOverflowFile(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    std::string lines;
    for (int i = 0; i < 5030; ++i) lines += sample_record(i).dump() + "\n";
    std::size_t refills = 0;
    for (auto _ : state) {
        state.PauseTiming();
        brenvik_test::TempDir dir;
        std::filesystem::create_directories(dir / "track");
        brenvik_test::write_text(dir / "track" / "pending_on_exit.jsonl", lines);
        boost::asio::io_context io;
        TrackSettings settings;
        settings.queue_limit = 30;
        state.ResumeTiming();

        TrackService track(io, "PC-7d2e1f", dir / "track", json::object(), settings);
        refills = 0;
        track.upload = [&](TrackUpload, TrackUploadDone done) {
            ++refills;
            boost::asio::post(io, [done = std::move(done)] { done(TrackUploadResult{200, ""}); });
        };
        while (track.overflow_count() != 0 || track.queued_count() != 0 || track.upload_in_flight()) io.run_one();
        benchmark::DoNotOptimize(refills);
    }
    state.counters["uploads"] = static_cast<double>(refills);
    state.counters["file_bytes"] = static_cast<double>(lines.size());
    boost::log::core::get()->set_logging_enabled(true);
}
BENCHMARK(BM_DrainOverflowFile)->Unit(benchmark::kMillisecond)->Iterations(3);

// One report while the queue is full and the overflow file at its cap: the
// append, then the cap reads all 5,001 lines and rewrites 5,000.
void BM_ReportAtOverflowCap(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    brenvik_test::TempDir dir;
    std::filesystem::create_directories(dir / "track");
    std::string lines;
    for (int i = 0; i < 5000 + 500; ++i) lines += sample_record(i).dump() + "\n";
    brenvik_test::write_text(dir / "track" / "pending_on_exit.jsonl", lines);
    boost::asio::io_context io;
    TrackService track(io, "PC-7d2e1f", dir / "track", json::object());
    track.upload = [](TrackUpload, TrackUploadDone) {};  // never answers: the queue stays full
    auto report_one = [&] {
        TrackEventInput in;
        in.event = "slice_finished";
        in.region = "Global";
        in.properties = sample_record(1)["properties"];
        track.report(std::move(in));
    };
    // The first report sends a batch; refill the queue to its limit.
    while (track.queued_count() < 500) report_one();
    for (auto _ : state) report_one();
    boost::log::core::get()->set_logging_enabled(true);
}
BENCHMARK(BM_ReportAtOverflowCap)->Unit(benchmark::kMillisecond);


// The process's bytes that reached the block layer ("write_bytes").
std::uint64_t disk_write_bytes() {
    std::ifstream in("/proc/self/io");
    for (std::string key; in >> key;) {
        std::uint64_t value = 0;
        in >> value;
        if (key == "write_bytes:") return value;
    }
    return 0;
}

// Small "report_event" requests while every upload fails: 500 wait in the
// queue, the rest go to the overflow file, whose cap of 5,000 lines 7,000
// events pass by about 1,500 and 20,000 by about 14,500. The loop runs
// whatever is ready between two requests, as the daemon's does, so each
// failed upload is requeued before the next request comes.
void BM_OfflineBurst(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    const auto events = static_cast<int>(state.range(0));
    brenvik_test::FileWriteCounter counter;
    std::uint64_t record_bytes = 0;
    std::uint64_t bytes = 0;
    std::uint64_t disk = 0;
    std::uint64_t sync_count = 0;
    std::uint64_t kept = 0;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        brenvik_test::TempDir dir;
        boost::asio::io_context io;
        counter.reset();
        const std::uint64_t disk_before = disk_write_bytes();
        state.ResumeTiming();

        const auto started = std::chrono::steady_clock::now();
        TrackService track(io, "PC-7d2e1f", dir / "track", default_common_properties());
        track.upload = [&io](TrackUpload, TrackUploadDone done) {
            boost::asio::post(io, [done = std::move(done)] { done(TrackUploadResult{0, "connect: Network is unreachable"}); });
        };
        record_bytes = 0;
        for (int i = 0; i < events; ++i) {
            TrackEventInput in;
            in.event = "slice_start";
            in.region = "Global";
            in.time = 1700000000000 + i;
            in.app_version = "2.4.0";
            in.properties = {{"plate", i}};
            record_bytes += compact_json(track.build_event_record(in, "PC-7d2e1f", default_common_properties(),
                                                                  static_cast<std::uint64_t>(i), 0))
                                .size() +
                            1;
            track.report(std::move(in));
            io.poll();
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        kept = track.overflow_count();
        state.PauseTiming();
        ::sync();  // so that write_bytes sees what the page cache still held
        bytes = counter.written_bytes();
        sync_count = counter.syncs();
        disk = disk_write_bytes() - disk_before;
        state.ResumeTiming();
    }
    state.counters["burst_s"] = seconds;
    state.counters["record_MB"] = static_cast<double>(record_bytes) / 1e6;
    state.counters["written_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["disk_MB"] = static_cast<double>(disk) / 1e6;
    state.counters["syncs"] = static_cast<double>(sync_count);
    state.counters["overflow_kept"] = static_cast<double>(kept);
    boost::log::core::get()->set_logging_enabled(true);
}
BENCHMARK(BM_OfflineBurst)->Arg(7000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
