// LAN links: printer messages per second through the inbound routing with
// 0, 1 and 5 subscribed sessions, and a connect storm of 50 printers on one
// mosquitto (time until every link is up, and the longest the event loop
// stalled meanwhile).

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/log/core.hpp>

#include "daemon/event_dispatcher.hpp"
#include "ipc/routes.hpp"
#include "lan/lan_device_api.hpp"
#include "lan/lan_manager_daemon.hpp"
// The storm needs the test helpers' broker; without them only the routing is measured.
#if __has_include("support/mosquitto_broker.hpp")
#include "support/fake_printer.hpp"
#include "support/mosquitto_broker.hpp"
#define BRENVIK_BENCH_BROKER 1
#endif

namespace {

using BrenvikDaemon::LanFetchResult;
using BrenvikDaemon::LanManagerDaemon;

struct NullSink : BrenvikDaemon::IEventSink {
    explicit NullSink(std::uint64_t id) : id(id) {}
    std::uint64_t sink_id() const override { return id; }
    void deliver_event(const std::string&, const nlohmann::json&, std::uint64_t) override {}
    void deliver_encoded_event(const std::string&, const nlohmann::json&, std::uint64_t,
                               const Brenvik::IPC::SharedFrame& frame) override {
        benchmark::DoNotOptimize(frame);
    }
    std::uint64_t id;
};

std::string pem_dir() { return (std::filesystem::temp_directory_path() / "bench_lan_links_pem").string(); }

void BM_LanInboundMessage(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    boost::asio::io_context io;
    BrenvikDaemon::EventDispatcher dispatcher;
    LanManagerDaemon manager(io, dispatcher);
    std::string error;
    if (!manager.init(pem_dir(), error)) return state.SkipWithError(error.c_str());
    manager.param_fetcher = [](const std::string&, std::function<void(LanFetchResult&&)> done) {
        LanFetchResult r;
        r.ok = true;
        r.device_id = "BENCH-DEV";
        r.identity.model_id = "BM";
        r.broker_url = "mqtt://127.0.0.1:1";
        done(std::move(r));
    };
    manager.restore_connection("BENCH-DEV", "127.0.0.1", true);
    manager.v1_message_handler = [](const std::string&, const std::string&, const nlohmann::json&, std::uint64_t) {};
    std::vector<std::shared_ptr<NullSink>> sinks;
    for (int i = 0; i < state.range(0); ++i) {
        sinks.push_back(std::make_shared<NullSink>(i + 1));
        for (const auto& route : {Brenvik::IPC::routes::lan_state_route("BENCH-DEV"),
                                  Brenvik::IPC::routes::lan_biz_route("BENCH-DEV"),
                                  Brenvik::IPC::routes::lan_msg_route("BENCH-DEV")})
            dispatcher.subscribe(route, sinks.back());
    }
    const std::string topic = "brenvik/brenvikCloud/v1/printer/public/BM/BENCH-DEV/status";
    const std::string payload =
        R"({"type":"status","action":"report","timestamp":1700000000,"msgid":"","state":"busy","data":{)"
        R"("printProgress":42,"nozzleTemp":210.5,"hotbedTemp":60.0,"printLayer":120,"totalLayer":300,)"
        R"("remainTime":1834,"fileName":"benchy.gcode","fanSpeed":[100,80,0]}})";
    for (auto _ : state) manager.handle_mqtt_message("BENCH-DEV", topic, payload);
    state.SetItemsProcessed(state.iterations());
    manager.stop();
}
BENCHMARK(BM_LanInboundMessage)->Arg(0)->Arg(1)->Arg(5);

#ifdef BRENVIK_BENCH_BROKER
// 50 links opened at once against one broker; manual time is the time until
// the last one is up. The counter "max_stall_ms" is the longest a 1 ms loop
// tick came late, that is the longest the loop did not get to a due timer. Second argument 0: the printers' parameters are at hand;
// 1: each comes through the printer's HTTP handshake (a fake printer per
// address, all on one port), as a start-up restore does it.
void BM_LanConnectStorm(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    brenvik_test::MosquittoBroker broker;
    if (!broker.start()) return state.SkipWithError(broker.last_error().c_str());
    const int printers = static_cast<int>(state.range(0));
    const bool handshake = state.range(1) != 0;
    auto ip_of = [](int i) { return "127.0.0." + std::to_string(101 + i); };
    std::vector<std::unique_ptr<brenvik_test::FakePrinter>> fakes;
    const auto port = static_cast<unsigned short>(brenvik_test::pick_free_port());
    if (handshake) {
        for (int i = 0; i < printers; ++i) {
            fakes.push_back(std::make_unique<brenvik_test::FakePrinter>(
                101 + i, port, [&](brenvik_test::FakePrinterHandshake& h) {
                    h.payload = {{"broker", broker.plain_uri()},
                                 {"deviceId", "STORM-" + ip_of(i)},
                                 {"username", broker.options().user},
                                 {"password", broker.options().password}};
                }));
        }
    }
    double worst_stall_ms = 0;
    for (auto _ : state) {
        boost::asio::io_context io;
        BrenvikDaemon::EventDispatcher dispatcher;
        BrenvikDaemon::LanFetchSettings fetch_settings;
        fetch_settings.port = port;
        BrenvikDaemon::LanDeviceApi api(io, BrenvikDaemon::generate_machine_did(), fetch_settings);
        LanManagerDaemon manager(io, dispatcher);
        std::string error;
        if (!manager.init(pem_dir(), error)) return state.SkipWithError(error.c_str());
        manager.param_fetcher = [&](const std::string& ip, std::function<void(LanFetchResult&&)> done) {
            if (handshake) {
                api.fetch(ip, [done = std::move(done)](LanFetchResult r) { done(std::move(r)); });
                return;
            }
            LanFetchResult r;
            r.ok = true;
            r.device_id = "STORM-" + ip;
            r.identity.model_id = "BM";
            r.broker_url = broker.plain_uri();
            r.username = broker.options().user;
            r.password = broker.options().password;
            done(std::move(r));
        };
        int up = 0;
        manager.device_online_handler = [&](const std::string&) { ++up; };
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < printers; ++i) manager.restore_connection("STORM-" + ip_of(i), ip_of(i), true);
        // Each tick is due 1 ms after the previous one ran: its lateness is
        // how long the loop was busy elsewhere, not a backlog of ticks.
        boost::asio::steady_timer tick(io);
        std::chrono::steady_clock::time_point expected;
        std::function<void()> arm = [&] {
            expected = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
            tick.expires_at(expected);
            tick.async_wait([&](const boost::system::error_code& ec) {
                // A tick queued before the cancel runs after the links were
                // torn down: that time is not the storm's.
                if (ec || up >= printers) return;
                const auto late = std::chrono::steady_clock::now() - expected;
                worst_stall_ms = std::max(worst_stall_ms, std::chrono::duration<double, std::milli>(late).count());
                arm();
            });
        };
        arm();
        const auto deadline = start + std::chrono::seconds(30);
        while (up < printers && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(5));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (up < printers) return state.SkipWithError("not every link came up");
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        tick.cancel();
        manager.stop();
        io.poll();
    }
    state.counters["max_stall_ms"] = worst_stall_ms;
}
BENCHMARK(BM_LanConnectStorm)
    ->Args({50, 0})
    ->Args({50, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
#endif

}  // namespace
