// Discovery with 200 printer replies per search cycle over two interfaces:
// the cost of parsing one reply (alone, and on into the searcher's cache),
// and the time from an "ssdp_search" request to its answer through the real
// IPC server, against a responder on two bridges from 198.18.0.0/15. Then a
// discovery storm: one device answering a search under 120,000 names, with
// one real printer among the first, while another session pings. The
// program re-runs itself in a fresh network namespace, checked to hold only
// loopback before the bridges are added.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/log/core.hpp>
#include <nlohmann/json.hpp>

#include "daemon/event_dispatcher.hpp"
#include "daemon/ipc_server.hpp"
#include "lan/ssdp_engine.hpp"
#include "lan/ssdp_searcher.hpp"
#include "report/track_service.hpp"
// The search needs the test helpers (namespace, responder, IPC client);
// without them only the parsing is measured.
#if __has_include("support/netns.hpp")
#include "support/ipc_client.hpp"
#include "support/netns.hpp"
#include "support/ssdp_responder.hpp"
#include "support/temp_dir.hpp"
#define BRENVIK_BENCH_SSDP_SEARCH 1
#endif

namespace {

using namespace std::chrono_literals;
constexpr int kPerInterface = 100;
const char* const kInterfaces[] = {"198.18.0.1", "198.18.1.1"};

// The replies one interface gets: every other printer on the LAN, so both
// identifier rules are taken.
std::vector<std::string> replies_for(int iface) {
    std::vector<std::string> out;
    for (int i = 0; i < kPerInterface; ++i) {
        const std::string ip = "198.18." + std::to_string(iface) + "." + std::to_string(i + 10);
        const std::string cn = "BENCH" + std::to_string(iface) + "P" + std::to_string(1000 + i);
        out.push_back("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT: \r\nST: bk:3dprinter:fdm\r\nUSN: uuid:" +
                      cn + "\r\nSERVER: Linux/5.10 UPnP/1.0 printer/1.0\r\nLOCATION: http://" + ip +
                      ":18910/info?cn=" + cn + "&modelId=20021&ip=" + ip + "&ctrlType=" + (i % 2 ? "lan" : "wan") +
                      "\r\n\r\n");
    }
    return out;
}

std::vector<std::string> one_cycle() {
    auto all = replies_for(0);
    for (auto& r : replies_for(1)) all.push_back(std::move(r));
    return all;
}

void count_report(void* context, const char*, const char*, const char*, unsigned char finished) {
    if (!finished) ++*static_cast<int*>(context);
}

void set_per_reply(benchmark::State& state, std::size_t replies) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * replies));
    state.counters["per_reply"] = benchmark::Counter(static_cast<double>(state.iterations() * replies),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Head parsing, header matching and the query split of each reply.
void BM_SsdpReplyParse(benchmark::State& state) {
    const auto replies = one_cycle();
    int reports = 0;
    const BrenvikDaemon::ssdp::SSDP search("fdm", &reports, &count_report);
    for (auto _ : state) {
        for (const auto& r : replies) search.handlerStr(r);
    }
    if (reports != static_cast<int>(state.iterations() * replies.size())) state.SkipWithError("a reply was dropped");
    set_per_reply(state, replies.size());
}
BENCHMARK(BM_SsdpReplyParse);

// The same replies reported into a searcher and merged into its cache at the
// end of the cycle, as a search does.
void BM_SsdpReplyToCache(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    const auto replies = one_cycle();
    boost::asio::io_context io;
    BrenvikDaemon::EventDispatcher dispatcher;
    BrenvikDaemon::SsdpSearcher searcher(io, dispatcher);
    const BrenvikDaemon::ssdp::SSDP search("fdm", &searcher, &BrenvikDaemon::ssdp_searcher_callback);
    for (auto _ : state) {
        for (const auto& r : replies) search.handlerStr(r);
        // The end of a search runs in steps on the loop.
        searcher.on_search_finished();
        io.restart();
        io.run();
    }
    if (searcher.cached_devices().size() != replies.size()) state.SkipWithError("a reply is missing from the cache");
    set_per_reply(state, replies.size());
}
BENCHMARK(BM_SsdpReplyToCache);

#ifdef BRENVIK_BENCH_SSDP_SEARCH

// The searcher behind a real IPC server on a loop thread of its own.
struct SearchEnvironment {
    SearchEnvironment() {
        boost::log::core::get()->set_logging_enabled(false);
        track = std::make_unique<BrenvikDaemon::report::TrackService>(io, "pc-bench", dir / "track",
                                                                     nlohmann::json::object());
        BrenvikDaemon::IPCServerTimings timings;
        timings.silence_limit = 24h;
        timings.idle_exit_after = 24h;
        server = std::make_unique<BrenvikDaemon::IPCServer>(io, dispatcher, *track, (dir / "d.sock").string(),
                                                            "bench", nullptr, timings);
        searcher = std::make_unique<BrenvikDaemon::SsdpSearcher>(io, dispatcher);
        searcher->register_actions(*server);
        std::string error;
        if (!server->start(error)) throw std::runtime_error(error);
        loop = std::thread([this] { io.run(); });
    }
    ~SearchEnvironment() {
        boost::asio::post(io, [this] {
            server->stop();
            searcher->stop();
        });
        work.reset();
        io.stop();
        loop.join();
    }

    brenvik_test::TempDir dir;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    BrenvikDaemon::EventDispatcher dispatcher;
    std::unique_ptr<BrenvikDaemon::report::TrackService> track;
    std::unique_ptr<BrenvikDaemon::IPCServer> server;
    std::unique_ptr<BrenvikDaemon::SsdpSearcher> searcher;
    std::thread loop;
};

// One cycle of arg(0) ms; "over_cycle_ms" is what the answer took beyond the
// listening time the search is asked for.
void BM_SsdpSearchAnswer(benchmark::State& state) {
    const auto cycle = static_cast<int>(state.range(0));
    brenvik_test::SsdpResponder responder({kInterfaces[0], kInterfaces[1]}, [](const std::string& from) {
        return replies_for(from == kInterfaces[0] ? 0 : 1);
    });
    if (!responder.ok) return state.SkipWithError("responder could not join both interfaces");
    SearchEnvironment env;
    brenvik_test::IpcClient client;
    if (!client.connect((env.dir / "d.sock").string()) || !client.hello())
        return state.SkipWithError("no IPC session");
    double over_ms = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto answer = client.call("ssdp_search", {{"count", 1}, {"timeout_ms", cycle}}, 10s);
        const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
        if (!answer || (*answer)["payload"].value("ret", -1) != 0) return state.SkipWithError("search failed");
        found = (*answer)["payload"]["devices"].size();
        over_ms += took.count() - cycle;
    }
    if (found != 2u * kPerInterface) state.SkipWithError(("found " + std::to_string(found) + " printers").c_str());
    state.counters["devices"] = static_cast<double>(found);
    state.counters["over_cycle_ms"] = over_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SsdpSearchAnswer)->Arg(200)->Arg(1000)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

double rss_mb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

std::string storm_reply(const std::string& cn, const std::string& ip) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nST: bk:3dprinter:fdm\r\nUSN: uuid:" + cn +
           "\r\nSERVER: Linux/5.10 UPnP/1.0 printer/1.0\r\nLOCATION: http://" + ip + ":18910/info?cn=" + cn +
           "&modelId=20021&ip=" + ip + "&ctrlType=wan\r\n\r\n";
}

// One search of one 8 s cycle answered by a storm of arg(0) distinct names
// from one address, the real printer third. A second session pings without
// pause from the request until 1 s after the answer and the event; the
// process's resident memory is sampled between pings. "rss_growth_mb" is
// the highest sample above the one before the request, "longest_ping_ms"
// the slowest ping; "answer_error" is the answer's error code and
// "printer_found" whether the real printer is in the answer's devices.
void BM_SsdpDiscoveryStorm(benchmark::State& state) {
    const auto names = static_cast<std::size_t>(state.range(0));
    brenvik_test::SsdpResponder responder({kInterfaces[0]}, {});
    if (!responder.ok) return state.SkipWithError("responder could not join the interface");
    const std::string printer = storm_reply("REALPRINTER01", "198.18.0.77");
    responder.set_stream([&](const std::string&, const brenvik_test::SsdpResponder::Send& send) {
        for (std::size_t i = 0; i < names; ++i) {
            send(i == 2 ? printer : storm_reply("STORM" + std::to_string(i), "198.18.0.66"));
            // Paced so that the searcher's socket takes nearly all of them
            // within the cycle rather than the kernel dropping them.
            if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    for (auto _ : state) {
        SearchEnvironment env;
        brenvik_test::IpcClient searching;
        brenvik_test::IpcClient pinging;
        const auto socket_path = (env.dir / "d.sock").string();
        if (!searching.connect(socket_path) || !searching.hello() || !pinging.connect(socket_path) ||
            !pinging.hello() || !searching.call("subscribe", {{"route_key", "ssdp"}}))
            return state.SkipWithError("no IPC sessions");
        const double rss_before = rss_mb();
        std::atomic<bool> answered{false};
        std::optional<nlohmann::json> answer;
        std::thread waiter([&] {
            const auto id = searching.send_request("ssdp_search", {{"count", 1}, {"timeout_ms", 8000}});
            answer = searching.wait_response(id, 60s);
            searching.wait_event("device_discovered", 60s);
            answered = true;
        });
        double rss_peak = rss_before;
        double longest_ms = 0;
        std::size_t pings = 0;
        std::optional<std::chrono::steady_clock::time_point> quiet_from;
        while (!quiet_from || std::chrono::steady_clock::now() - *quiet_from < 1s) {
            const auto start = std::chrono::steady_clock::now();
            if (!pinging.call("ping", {}, 30s)) break;
            longest_ms = std::max(
                longest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            ++pings;
            rss_peak = std::max(rss_peak, rss_mb());
            if (!quiet_from && answered) quiet_from = std::chrono::steady_clock::now();
        }
        waiter.join();
        if (!answer) return state.SkipWithError("no answer");
        state.counters["rss_growth_mb"] = rss_peak - rss_before;
        state.counters["longest_ping_ms"] = longest_ms;
        state.counters["pings"] = static_cast<double>(pings);
        state.counters["answer_error"] = (*answer).value("error_code", -1);
        bool found = false;
        std::size_t devices = 0;
        if (const auto it = (*answer)["payload"].find("devices"); it != (*answer)["payload"].end() && it->is_array()) {
            devices = it->size();
            for (const auto& d : *it) found = found || d.value("cn", "") == "REALPRINTER01";
        }
        state.counters["devices"] = static_cast<double>(devices);
        state.counters["printer_found"] = found ? 1 : 0;
    }
}
BENCHMARK(BM_SsdpDiscoveryStorm)->Arg(120000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef BRENVIK_BENCH_SSDP_SEARCH
    if (!brenvik_test::in_netns_child()) {
        return brenvik_test::rerun_self_in_fresh_netns(std::vector<std::string>(argv + 1, argv + argc));
    }
    if (!brenvik_test::only_loopback_present()) {
        std::fprintf(stderr, "refusing to run: not inside a fresh network namespace\n");
        return 1;
    }
    if (!brenvik_test::sh("ip link set lo up") || !brenvik_test::add_bridge("br0", "198.18.0.1/24") ||
        !brenvik_test::add_bridge("br1", "198.18.1.1/24")) {
        std::fprintf(stderr, "cannot set up the namespace's interfaces\n");
        return 1;
    }
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
