// What the real daemon executable holds at rest, read from /proc/<pid>/status
// (VmRSS, split into anonymous memory and mapped files, and Threads) and
// /proc/<pid>/smaps_rollup (the proportional share of shared library pages
// and the pages no other process maps), one run per benchmark:
//  - idle_*: one handshaken session and nothing else going on, once the
//    start-up work has settled;
//  - sessions_*: with N more idle handshaken sessions; per_session_kb is the
//    growth divided by N;
//  - after_1mib_*: once one session has sent a 1 MiB request frame and had
//    its answer, and the daemon has been quiet again for a moment.
// BM_IdleMemoryFloor reads the same figures of idle_memory_floor, a process
// that does with the daemon's libraries alone what the idle daemon has done
// (logging, the trusted roots read once on a worker, one socket served), in
// the same run: what the daemon holds beyond it is its own.
// The counters are the numbers; the time column is meaningless here.

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/ipc_client.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Usage {
    double rss_kb = 0;
    double anon_kb = 0;  // heap, stacks, written library data
    double file_kb = 0;  // pages of the executable and its libraries
    double pss_kb = 0;   // shared pages counted by the share of each mapper
    double private_kb = 0;
    int threads = 0;
};

Usage usage_of(pid_t pid) {
    Usage usage;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) usage.rss_kb = std::stod(line.substr(6));
        if (line.starts_with("RssAnon:")) usage.anon_kb = std::stod(line.substr(8));
        if (line.starts_with("RssFile:")) usage.file_kb = std::stod(line.substr(8));
        if (line.starts_with("Threads:")) usage.threads = std::stoi(line.substr(8));
    }
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
        if (line.starts_with("Pss:")) usage.pss_kb = std::stod(line.substr(4));
        if (line.starts_with("Private_Clean:")) usage.private_kb += std::stod(line.substr(14));
        if (line.starts_with("Private_Dirty:")) usage.private_kb += std::stod(line.substr(14));
    }
    return usage;
}

// Waits until the daemon is down to one thread (pool workers end after a
// short idle time) or `limit` has passed, then a little more for anything
// the last task left to settle; returns what it holds then.
Usage settled(pid_t pid, Clock::duration limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (usage_of(pid).threads > 1 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
    return usage_of(pid);
}

void report_idle(benchmark::State& state, const Usage& idle) {
    state.counters["idle_rss_kb"] = idle.rss_kb;
    state.counters["idle_anon_kb"] = idle.anon_kb;
    state.counters["idle_file_kb"] = idle.file_kb;
    state.counters["idle_pss_kb"] = idle.pss_kb;
    state.counters["idle_private_kb"] = idle.private_kb;
    state.counters["idle_threads"] = idle.threads;
}

void BM_IdleMemory(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        brenvik_test::TempDir dir;
        brenvik_test::DaemonProcess daemon(dir.path());
        brenvik_test::IpcClient keeper;
        if (!daemon.start() || !keeper.connect(daemon.socket_path(), 10s) || !keeper.hello()) {
            return state.SkipWithError("daemon not serving");
        }
        const Usage idle = settled(daemon.pid());

        std::vector<std::unique_ptr<brenvik_test::IpcClient>> sessions;
        for (int i = 0; i < count; ++i) {
            auto c = std::make_unique<brenvik_test::IpcClient>();
            if (!c->connect(daemon.socket_path(), 10s) || !c->hello()) return state.SkipWithError("session");
            sessions.push_back(std::move(c));
        }
        // Every session answered once more: none is still being set up.
        for (auto& c : sessions) {
            if (!c->call("ping")) return state.SkipWithError("ping");
        }
        const Usage many = settled(daemon.pid());

        const std::string fill(1024 * 1024, 'x');
        if (!keeper.call("ping", {{"fill", fill}}, 10s)) return state.SkipWithError("large ping");
        if (!keeper.call("ping")) return state.SkipWithError("ping after");
        const Usage after = settled(daemon.pid());

        report_idle(state, idle);
        state.counters["sessions_rss_kb"] = many.rss_kb;
        state.counters["sessions_threads"] = many.threads;
        state.counters["per_session_kb"] = (many.rss_kb - idle.rss_kb) / count;
        state.counters["after_1mib_rss_kb"] = after.rss_kb;
        state.counters["after_1mib_anon_kb"] = after.anon_kb;
        state.counters["after_1mib_threads"] = after.threads;
        sessions.clear();
        keeper.close();
        daemon.wait_exit(10s);
    }
}
BENCHMARK(BM_IdleMemory)->Arg(200)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleMemoryFloor(benchmark::State& state) {
    for (auto _ : state) {
        brenvik_test::TempDir dir;
        brenvik_test::DaemonProcess floor(dir.path());
        floor.executable = BRENVIK_IDLE_FLOOR;
        brenvik_test::IpcClient keeper;
        if (!floor.start() || !keeper.connect(floor.socket_path(), 10s)) {
            return state.SkipWithError("floor not serving");
        }
        const Usage idle = settled(floor.pid());
        report_idle(state, idle);
        keeper.close();
        floor.wait_exit(10s);
    }
}
BENCHMARK(BM_IdleMemoryFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
