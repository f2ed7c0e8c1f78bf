// Cloud sessions: inbound printer messages per second through
// handle_mqtt_message into the hooks with 2 subscribed sessions (v1 business
// frames and v2 reports), and, against a real mosquitto, the latency from a
// publish to the slicer's event beside the broker's own publish-to-subscriber
// latency in the same run.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>

#include "cloud/cloud_session_manager.hpp"
#include "daemon/event_dispatcher.hpp"
#include "net/mqtt_client.hpp"
#if __has_include("support/mosquitto_broker.hpp")
#include "support/mosquitto_broker.hpp"
#include "support/printer_mqtt.hpp"
// Defined only when the broker helper headers exist. The broker-backed benchmark compiles only
// then.
#define BRENVIK_BENCH_BROKER 1
#endif

namespace {

using BrenvikDaemon::CloudSessionManager;

// Counts both the plain and the pre-encoded delivery paths, so an event is counted whichever one
// the dispatcher uses. The encoded frame goes through DoNotOptimize so passing it is not optimised
// away.
struct CountingSink : BrenvikDaemon::IEventSink {
    explicit CountingSink(std::uint64_t id) : id(id) {}
    std::uint64_t sink_id() const override { return id; }
    void deliver_event(const std::string&, const nlohmann::json&, std::uint64_t) override { ++events; }
    void deliver_encoded_event(const std::string&, const nlohmann::json&, std::uint64_t,
                               const Brenvik::IPC::SharedFrame& frame) override {
        benchmark::DoNotOptimize(frame);
        ++events;
    }
    std::uint64_t id;
    std::uint64_t events = 0;
};

// The model "BM" and device "BENCH-DEV" in this topic match the device map given to the session
// manager in BM_CloudPublishToEvent.
const std::string kV1Topic = "brenvik/brenvikCloud/v1/printer/public/BM/BENCH-DEV/status";
const std::string kV1Payload =
    R"({"type":"status","action":"report","timestamp":1700000000,"msgid":"","state":"busy","data":{)"
    R"("printProgress":42,"nozzleTemp":210.5,"hotbedTemp":60.0,"printLayer":120,"totalLayer":300,)"
    R"("remainTime":1834,"fileName":"benchy.gcode","fanSpeed":[100,80,0]}})";
const std::string kV2Topic = "v2/up/BM/BENCH-DEV/public/property/report";
const std::string kV2Payload =
    R"({"msgId":"r-1","timestamp":1700000000,"params":{"extruder":{"temp":210.5,"target":215},)"
    R"("bed":{"temp":60.0,"target":60},"print":{"progress":42,"layer":120,"total_layer":300}}})";

// Creates sinks with ids 1 and 2, each subscribed to both "cloud" and "cloud:biz". The returned
// vector holds the shared pointers, and the caller keeps it for the whole run.
std::vector<std::shared_ptr<CountingSink>> two_sessions(BrenvikDaemon::EventDispatcher& dispatcher) {
    std::vector<std::shared_ptr<CountingSink>> sinks;
    for (int i = 0; i < 2; ++i) {
        sinks.push_back(std::make_shared<CountingSink>(i + 1));
        dispatcher.subscribe("cloud", sinks.back());
        dispatcher.subscribe("cloud:biz", sinks.back());
    }
    return sinks;
}

// Argument 0 feeds the v1 business frame and argument 1 the v2 report, both for the same account.
void BM_CloudInboundMessage(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    boost::asio::io_context io;
    BrenvikDaemon::EventDispatcher dispatcher;
    CloudSessionManager manager(io, dispatcher);
    manager.mqtt_available = true;
    manager.credentials_provider = [](const std::string&) { return BrenvikDaemon::CloudCredentials{}; };
    // Called before the loop for the same account name that handle_mqtt_message receives. The
    // credentials are empty and no broker is involved.
    manager.ensure_account_connection("bench-user", 1);
    std::uint64_t handled = 0;
    // A single hook serves both protocols and counts calls. After the loop the count must equal
    // the iterations, otherwise the run is marked as failed.
    auto hook = [&](const std::string&, const std::string&, const std::string&, const nlohmann::json&,
                    std::uint64_t) { ++handled; };
    manager.cloud_v1_message_handler = hook;
    manager.cloud_v2_message_handler = hook;
    auto sinks = two_sessions(dispatcher);
    const bool v2 = state.range(0) == 1;
    const std::string& topic = v2 ? kV2Topic : kV1Topic;
    const std::string& payload = v2 ? kV2Payload : kV1Payload;
    // io is never run in this benchmark, so only the work done synchronously inside
    // handle_mqtt_message is measured.
    for (auto _ : state) manager.handle_mqtt_message("bench-user", topic, payload);
    if (handled != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a message missed the hook");
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(v2 ? "v2 report" : "v1 business frame");
}
BENCHMARK(BM_CloudInboundMessage)->Arg(0)->Arg(1);

#ifdef BRENVIK_BENCH_BROKER
// A plain subscriber on the broker: when each message arrived.
struct ArrivalSink {
    // Stores the raw steady_clock tick count. It is turned back with steady_clock::duration when
    // broker_us is computed, so the unit is whatever that clock ticks in. The fields are atomics
    // because the benchmark thread polls them.
    void on_message(const char*, const void*, std::uint32_t) {
        last_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        ++count;
    }
    void on_event(Brenvik::MQTT::Event event, bool ok, const char*) {
        if (event == Brenvik::MQTT::SUBCRIBE && ok) ++granted;
        if (event == Brenvik::MQTT::CONNECTED && ok) ++connected;
    }
    std::atomic<std::int64_t> last_ns{0};
    std::atomic<int> count{0};
    std::atomic<int> granted{0};
    std::atomic<int> connected{0};
};

// Manual time: publish to "cloud_business_event" at both sessions. Counter
// "broker_us": the same publish reaching a plain subscriber.
void BM_CloudPublishToEvent(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    brenvik_test::MosquittoBroker broker;
    // Without a running mosquitto the benchmark is skipped rather than failed.
    if (!broker.start()) return state.SkipWithError(broker.last_error().c_str());
    mqtt_init_client("", (std::filesystem::temp_directory_path() / "bench_cloud_sessions_pem").c_str());
    boost::asio::io_context io;
    // The loop idles between MQTT callbacks; without work it would stop.
    auto guard = boost::asio::make_work_guard(io);
    BrenvikDaemon::EventDispatcher dispatcher;
    CloudSessionManager manager(io, dispatcher);
    manager.mqtt_available = true;
    // Every account resolves to the local broker's plain URI and its configured user.
    manager.credentials_provider = [&](const std::string&) {
        BrenvikDaemon::CloudCredentials c;
        c.broker_uri = broker.plain_uri();
        c.client_id = "bench-cloud";
        c.username = broker.options().user;
        c.password = broker.options().password;
        return c;
    };
    // Maps BENCH-DEV to model BM, so the session subscribes to that device's v1 topics, including
    // kV1Topic.
    manager.v1_device_topics_provider = [](const std::string&) {
        return CloudSessionManager::DeviceMap{{"BENCH-DEV", "BM"}};
    };
    manager.cloud_v1_message_handler = [](const std::string&, const std::string&, const std::string&, const nlohmann::json&,
                                    std::uint64_t) {};
    manager.ensure_account_connection("bench-user", 1);
    manager.ensure_account_connection("bench-user", 2);
    auto sinks = two_sessions(dispatcher);
    // Drives io in 1 ms slices for at most 5 s and returns the final check, so a missing event
    // ends in a skip, not a hang.
    const auto run_until = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(1));
        return done();
    };
    // Publishing before the subscription exists would lose the message, since MQTT does not
    // deliver non-retained messages to later subscribers.
    if (!run_until([&] { return manager.is_device_v1_subscribed("bench-user", "BENCH-DEV"); }))
        return state.SkipWithError("cloud session did not subscribe");

    ArrivalSink arrivals;
    MQTTConfig config;
    const std::string uri = broker.plain_uri();
    // config keeps c_str pointers into uri and the broker options. Both outlive every use of
    // config in this function.
    config.server_uri = uri.c_str();
    config.client_id = "bench-plain-sub";
    config.username = broker.options().user.c_str();
    config.password = broker.options().password.c_str();
    config.keepalive = 10;
    const auto sink = Brenvik::MQTT::SinkWrapper<ArrivalSink>::make(&arrivals);
    auto* plain = mqtt_create_client(&config, &sink);
    mqtt_connect_to_broker(plain);
    // Unlike run_until, this only sleeps 100 µs between checks of the atomics and does not run io.
    const auto wait = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(100));
        return done();
    };
    if (!wait([&] { return arrivals.connected.load() > 0; })) return state.SkipWithError("plain subscriber down");
    mqtt_subscribe(plain, kV1Topic.c_str());
    if (!wait([&] { return arrivals.granted.load() > 0; })) return state.SkipWithError("plain subscription refused");

    brenvik_test::PrinterMqtt pub(broker.plain_uri(), broker.options().user, broker.options().password, "BM", "PUB");
    if (!pub.start()) return state.SkipWithError("publisher down");
    double broker_us = 0;
    for (auto _ : state) {
        // Snapshot of both sessions' counts. Each publish must add four events: cloud_message and
        // cloud_business_event at each of the two sinks.
        const std::uint64_t before = sinks[0]->events + sinks[1]->events;
        const int arrived = arrivals.count.load();
        const auto start = std::chrono::steady_clock::now();
        pub.publish(kV1Topic, kV1Payload);
        // cloud_message and cloud_business_event at each of the two sessions.
        if (!run_until([&] { return sinks[0]->events + sinks[1]->events >= before + 4; }))
            return state.SkipWithError("event did not arrive");
        // The timed value ends when the fourth event arrives, before waiting for the plain copy,
        // so that wait is not part of the measurement.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!wait([&] { return arrivals.count.load() > arrived; })) return state.SkipWithError("plain copy missing");
        // Adds the plain subscriber's arrival time minus the publish start. With nanosecond ticks,
        // an arrival 300000 ticks after start adds 300 µs.
        broker_us += std::chrono::duration<double, std::micro>(
                         std::chrono::steady_clock::duration(arrivals.last_ns.load()) -
                         start.time_since_epoch())
                         .count();
    }
    // The summed broker latency divided by iterations gives the mean per publish.
    state.counters["broker_us"] = benchmark::Counter(broker_us / static_cast<double>(state.iterations()));
    mqtt_disconnect(plain);
    mqtt_destroy_client(plain);
    manager.stop();
}
// A fixed 500 publishes keep the broker run bounded.
BENCHMARK(BM_CloudPublishToEvent)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);
#endif

}  // namespace
