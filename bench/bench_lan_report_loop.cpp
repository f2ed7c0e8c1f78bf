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
#include "datacenter_manager/data_center_manager.hpp"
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

// A data center, the LAN links of `printers` printers (their brokers never
// answer) and 2 sessions watching every shadow, first snapshots out of the
// way. Logging is on at "info" into a sink that drops the records.
struct Rig {
    explicit Rig(int printers) {
        auto core = boost::log::core::get();
        core->set_logging_enabled(true);
        core->set_filter(boost::log::trivial::severity >= boost::log::trivial::info);
        core->add_sink(log_sink);
        if (!lan.init((dir / "mqtt").string(), error)) return;
        data_center.lan_manager = &lan;
        lan.param_fetcher = [](const std::string& ip, std::function<void(LanFetchResult&&)> done) {
            LanFetchResult r;
            r.ok = true;
            r.device_id = device_of(std::stoi(ip.substr(ip.rfind('.') + 1)) - 10);
            r.identity.model_id = "FX20";
            r.broker_url = "mqtt://127.0.0.1:1";
            done(std::move(r));
        };
        lan.param_result_handler = [this](const std::string& device_id, const std::string& ip,
                                          const LanFetchResult& result) {
            data_center.on_lan_param_result(device_id, ip, result);
        };
        lan.v2_message_handler = [this](const std::string& device_id, const std::string& topic,
                                        const nlohmann::json& payload, std::uint64_t seq) {
            data_center.on_v2_message("", device_id, topic, payload, dc::BizSource::Lan, seq);
        };
        lan.v1_message_handler = [this](const std::string& device_id, const std::string& topic,
                                        const nlohmann::json& payload, std::uint64_t seq) {
            data_center.on_v1_message("", device_id, topic, payload, dc::BizSource::Lan, seq);
        };
        for (int i = 0; i < printers; ++i) {
            lan.restore_connection(device_of(i), "127.0.1." + std::to_string(10 + i), true);
            devices.push_back(device_of(i));
            topics.push_back("v2/up/FX20/" + device_of(i) + "/public/property/report");
        }
        io.poll();
        for (int s = 0; s < 2; ++s) {
            sinks.push_back(std::make_shared<FrameSink>(s + 1));
            for (int i = 0; i < printers; ++i)
                dispatcher.subscribe(Brenvik::IPC::routes::dev_shadow_route(device_of(i)), sinks.back());
        }
        for (int i = 0; i < printers; ++i) lan.handle_mqtt_message(device_of(i), topics[i], report(1));
        if (sinks[0]->frames != static_cast<std::size_t>(printers)) error = "no shadows";
        for (int k = 0; k < 98; ++k) payloads.push_back(report(k + 2));
    }
    ~Rig() {
        lan.stop();
        auto core = boost::log::core::get();
        core->remove_sink(log_sink);
        core->reset_filter();
    }

    // A backend without streams: records are made and dropped.
    using LogSink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    const boost::shared_ptr<LogSink> log_sink = boost::make_shared<LogSink>();
    brenvik_test::TempDir dir;
    boost::asio::io_context io;
    EventDispatcher dispatcher;
    DataCenterStore store{dir / "shadow"};
    DataCenterManager data_center{io, dispatcher, store};
    LanManagerDaemon lan{io, dispatcher};
    std::vector<std::string> devices;
    std::vector<std::string> topics;
    std::vector<std::string> payloads;
    std::vector<std::shared_ptr<FrameSink>> sinks;
    std::string error;
};

void BM_LanReportToSessions(benchmark::State& state) {
    Rig rig(static_cast<int>(state.range(0)));
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    std::size_t i = 0;
    std::size_t k = 0;
    for (auto _ : state) {
        rig.lan.handle_mqtt_message(rig.devices[i], rig.topics[i], rig.payloads[k]);
        if (++i == rig.topics.size()) {
            i = 0;
            if (++k == rig.payloads.size()) k = 0;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["frame_bytes"] = benchmark::Counter(static_cast<double>(rig.sinks[0]->bytes) /
                                                       static_cast<double>(rig.sinks[0]->frames));
}
BENCHMARK(BM_LanReportToSessions)->Arg(100);

// The same reports handed to the links' receivers as the MQTT library's
// thread hands them, `state.range(1)` per printer between two turns of the
// loop: what the hand-off to the loop adds, sparse and under a burst.
void BM_LanReportsThroughTheReceiver(benchmark::State& state) {
    Rig rig(static_cast<int>(state.range(0)));
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    const int per_turn = static_cast<int>(state.range(1));
    std::vector<LanManagerDaemon::SinkContext*> receivers;
    for (const auto& id : rig.devices) receivers.push_back(rig.lan.find_connection(id)->sink_context.get());
    std::size_t k = 0;
    for (auto _ : state) {
        for (int n = 0; n < per_turn; ++n) {
            const std::string& payload = rig.payloads[k];
            if (++k == rig.payloads.size()) k = 0;
            for (std::size_t i = 0; i < receivers.size(); ++i) {
                receivers[i]->on_message(rig.topics[i].c_str(), payload.data(),
                                         static_cast<std::uint32_t>(payload.size()));
            }
        }
        rig.io.poll();
    }
    state.SetItemsProcessed(state.iterations() * per_turn * static_cast<std::int64_t>(receivers.size()));
}
BENCHMARK(BM_LanReportsThroughTheReceiver)->Args({100, 1})->Args({100, 10});

}  // namespace
