// The event loop's share of a LAN printer report, in process: from the
// message taken off the loop's queue (LanManagerDaemon::handle_mqtt_message)
// through the data center's rules and delta to the encoded frames handed to
// the sessions. The same v2 report as the daemon's report flood, for 100
// printers with 2 sessions watching every shadow. Logging is on at "info",
// as in the daemon, into a sink that drops them: filtered records cost what
// they cost there.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/trivial.hpp>

#include "daemon/event_dispatcher.hpp"
#include "datacenter/data_center_store.hpp"
#include "datacenter/manager/data_center_manager.hpp"
#include "ipc/routes.hpp"
#include "lan/lan_manager_daemon.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace BrenvikDaemon;

struct FrameSink : IEventSink {
    explicit FrameSink(std::uint64_t id) : id(id) {}
    std::uint64_t sink_id() const override { return id; }
    void deliver_event(const std::string&, const nlohmann::json&, std::uint64_t) override {}
    void deliver_encoded_event(const std::string&, const nlohmann::json&, std::uint64_t,
                               const Brenvik::IPC::SharedFrame& frame) override {
        bytes += frame->size();
        ++frames;
    }
    std::uint64_t id;
    std::size_t bytes = 0;
    std::size_t frames = 0;
};

std::string device_of(int i) { return "BENCH-" + std::to_string(10 + i); }

std::string report(int n) {
    return R"({"msgId":"b-)" + std::to_string(n) + R"(","timestamp":1765800100000,"params":{"print":{"progress":)" +
           std::to_string(n % 100) + "}}}";
}

void BM_LanReportToSessions(benchmark::State& state) {
    const int printers = static_cast<int>(state.range(0));
    auto core = boost::log::core::get();
    core->set_logging_enabled(true);
    core->set_filter(boost::log::trivial::severity >= boost::log::trivial::info);
    // A backend without streams: records are made and dropped.
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    const auto sink = boost::make_shared<Sink>();
    core->add_sink(sink);
    {
        brenvik_test::TempDir dir;
        boost::asio::io_context io;
        EventDispatcher dispatcher;
        DataCenterStore store(dir / "shadow");
        DataCenterManager data_center(io, dispatcher, store);
        LanManagerDaemon lan(io, dispatcher);
        std::string error;
        if (!lan.init((dir / "mqtt").string(), error)) return state.SkipWithError(error.c_str());
        data_center.lan_manager = &lan;
        lan.param_fetcher = [](const std::string& ip, std::function<void(LanFetchResult&&)> done) {
            LanFetchResult r;
            r.ok = true;
            r.device_id = device_of(std::stoi(ip.substr(ip.rfind('.') + 1)) - 10);
            r.identity.model_id = "FX20";
            r.broker_url = "mqtt://127.0.0.1:1";
            done(std::move(r));
        };
        lan.param_result_handler = [&](const std::string& device_id, const std::string& ip,
                                       const LanFetchResult& result) {
            data_center.on_lan_param_result(device_id, ip, result);
        };
        lan.v2_message_handler = [&](const std::string& device_id, const std::string& topic,
                                     const nlohmann::json& payload, std::uint64_t seq) {
            data_center.on_v2_message("", device_id, topic, payload, dc::BizSource::Lan, seq);
        };
        lan.v1_message_handler = [&](const std::string& device_id, const std::string& topic,
                                     const nlohmann::json& payload, std::uint64_t seq) {
            data_center.on_v1_message("", device_id, topic, payload, dc::BizSource::Lan, seq);
        };
        std::vector<std::string> devices;
        std::vector<std::string> topics;
        for (int i = 0; i < printers; ++i) {
            lan.restore_connection(device_of(i), "127.0.1." + std::to_string(10 + i), true);
            devices.push_back(device_of(i));
            topics.push_back("v2/up/FX20/" + device_of(i) + "/public/property/report");
        }
        io.poll();
        std::vector<std::shared_ptr<FrameSink>> sinks;
        for (int s = 0; s < 2; ++s) {
            sinks.push_back(std::make_shared<FrameSink>(s + 1));
            for (int i = 0; i < printers; ++i)
                dispatcher.subscribe(Brenvik::IPC::routes::dev_shadow_route(device_of(i)), sinks.back());
        }
        // First reports: the full snapshots are out of the way.
        int n = 1;
        for (int i = 0; i < printers; ++i) lan.handle_mqtt_message(device_of(i), topics[i], report(n));
        if (sinks[0]->frames != static_cast<std::size_t>(printers)) return state.SkipWithError("no shadows");
        std::vector<std::string> payloads;
        for (int k = 0; k < 98; ++k) payloads.push_back(report(k + 2));
        std::size_t i = 0;
        std::size_t k = 0;
        for (auto _ : state) {
            lan.handle_mqtt_message(devices[i], topics[i], payloads[k]);
            if (++i == topics.size()) {
                i = 0;
                if (++k == payloads.size()) k = 0;
            }
        }
        state.SetItemsProcessed(state.iterations());
        state.counters["frame_bytes"] = benchmark::Counter(static_cast<double>(sinks[0]->bytes) /
                                                           static_cast<double>(sinks[0]->frames));
        lan.stop();
    }
    core->remove_sink(sink);
    core->reset_filter();
}
BENCHMARK(BM_LanReportToSessions)->Arg(100);

}  // namespace
