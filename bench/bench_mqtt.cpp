// The MQTT layer against a local mosquitto: 1 and 10 clients subscribed to
// one topic, each with a receiver that posts every message to an event loop
// as the daemon's receivers do. Latency is taken from publish to the loop
// handler and, in the same run, from publish to the callback of a plain
// Paho subscriber on the same broker: the broker's own hop. Their
// difference is what the layer adds between the library's callback and the
// loop. Throughput: bursts of 1000 messages until every loop handler ran.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <MQTTAsync.h>
#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "net/mqtt_client.hpp"
#include "support/mosquitto_broker.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTopic = "bench/t";

// Publisher and receivers run in one process on the same steady clock, so subtracting a stamp
// taken at publish from this gives a valid latency.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The stamp is the payload's first 8 bytes. A shorter payload yields 0, which would make the
// measured latency the whole clock value.
std::int64_t stamp_of(const void* payload, std::size_t length) {
    std::int64_t stamp = 0;
    if (length >= sizeof stamp) std::memcpy(&stamp, payload, sizeof stamp);
    return stamp;
}

// Latencies in nanoseconds, from any thread.
struct Samples {
    std::mutex mutex;
    std::vector<std::int64_t> values;
    void add(std::int64_t v) {
        std::lock_guard lock(mutex);
        values.push_back(v);
    }
    // Sorts in place under the lock and takes index `p * (n - 1)` truncated. For example, with
    // 2000 samples p99 picks index 1979. An empty set gives 0.
    double percentile_us(double p) {
        std::lock_guard lock(mutex);
        if (values.empty()) return 0;
        std::sort(values.begin(), values.end());
        return static_cast<double>(values[static_cast<std::size_t>(p * (values.size() - 1))]) / 1000.0;
    }
};

// Copies on the worker and posts to the loop, like the daemon's receivers.
struct LoopReceiver {
    boost::asio::io_context* io;
    std::atomic<std::uint64_t>* handled;
    Samples* samples;
    // The stamp is read on the MQTT library's thread. The payload is copied into the posted
    // handler so the library's buffer need not outlive this call, and the latency is taken when
    // the loop runs the handler, so time spent queued on the loop counts.
    void on_message(const char*, const void* payload, std::uint32_t length) {
        const std::int64_t stamp = stamp_of(payload, length);
        boost::asio::post(*io, [this, copy = std::string(static_cast<const char*>(payload), length), stamp] {
            samples->add(now_ns() - stamp);
            handled->fetch_add(1, std::memory_order_relaxed);
        });
    }
    void on_event(Brenvik::MQTT::Event, bool, const char*) {}
};

// A Paho subscriber without the layer, timing its own callback.
struct PlainSubscriber {
    MQTTAsync handle = nullptr;
    std::atomic<bool> connected{false};
    std::atomic<bool> subscribed{false};
    std::atomic<std::uint64_t> received{0};
    Samples samples;

    // Returning 1 tells Paho the message was taken. The message and topic are then freed here, as
    // Paho's arrival callback requires of its receiver.
    static int arrived(void* context, char* topic, int, MQTTAsync_message* message) {
        auto* self = static_cast<PlainSubscriber*>(context);
        self->samples.add(now_ns() - stamp_of(message->payload, static_cast<std::size_t>(message->payloadlen)));
        self->received.fetch_add(1, std::memory_order_relaxed);
        MQTTAsync_freeMessage(&message);
        MQTTAsync_free(topic);
        return 1;
    }
    static void lost(void*, char*) {}
    // Connects, then subscribes to the topic at QoS 0. Each step is waited for by polling a flag
    // that Paho's success callback sets. Returns false if a call fails or a step takes longer than
    // the wait allows.
    bool start(const brenvik_test::MosquittoBroker& broker) {
        MQTTAsync_create(&handle, broker.plain_uri().c_str(), "bench-plain", MQTTCLIENT_PERSISTENCE_NONE, nullptr);
        MQTTAsync_setCallbacks(handle, this, lost, arrived, nullptr);
        MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
        opts.username = broker.options().user.c_str();
        opts.password = broker.options().password.c_str();
        opts.context = this;
        opts.onSuccess = [](void* c, MQTTAsync_successData*) { static_cast<PlainSubscriber*>(c)->connected = true; };
        if (MQTTAsync_connect(handle, &opts) != 0) return false;
        if (!wait([&] { return connected.load(); })) return false;
        MQTTAsync_responseOptions sub = MQTTAsync_responseOptions_initializer;
        sub.context = this;
        sub.onSuccess = [](void* c, MQTTAsync_successData*) { static_cast<PlainSubscriber*>(c)->subscribed = true; };
        return MQTTAsync_subscribe(handle, kTopic, 0, &sub) == 0 && wait([&] { return subscribed.load(); });
    }
    ~PlainSubscriber() {
        if (handle) MQTTAsync_destroy(&handle);
    }
    // Polls every millisecond and gives up after 10 seconds.
    template <class F>
    static bool wait(F done) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

// Lets `unique_ptr` release layer clients through `mqtt_destroy_client`.
struct ClientDeleter {
    void operator()(Brenvik::MQTT::MQTTClient* c) const { mqtt_destroy_client(c); }
};

// A broker, a loop on its own thread, k layer clients on the topic, a
// plain subscriber and a publisher.
struct Rig {
    brenvik_test::MosquittoBroker broker;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread loop;
    std::atomic<std::uint64_t> handled{0};
    Samples layer;
    std::vector<std::unique_ptr<LoopReceiver>> receivers;
    std::vector<std::unique_ptr<Brenvik::MQTT::MQTTClient, ClientDeleter>> clients;
    PlainSubscriber plain;
    std::unique_ptr<Brenvik::MQTT::MQTTClient, ClientDeleter> publisher;
    std::vector<std::string> ids;
    bool ok = false;

    // Creates k+1 clients. The last one is the publisher and is never subscribed. Reserving `ids`
    // first keeps each `c_str()` handed to a client valid as the vector is filled. Any early
    // return leaves `ok` false, which the benchmarks turn into a skip.
    explicit Rig(int k) {
        if (!broker.start()) return;
        loop = std::thread([this] { io.run(); });
        ids.reserve(k + 1);
        for (int i = 0; i <= k; ++i) ids.push_back("bench-" + std::to_string(i));
        for (int i = 0; i <= k; ++i) {
            MQTTConfig c;
            const std::string uri = broker.plain_uri();
            c.server_uri = uri.c_str();
            c.client_id = ids[i].c_str();
            c.username = broker.options().user.c_str();
            c.password = broker.options().password.c_str();
            c.features = MQTT_FEATURE_CLEAN_SESSION;
            c.keepalive = 30;
            std::atomic<int> state{0};  // 1 connected, 2 subscribed
            struct Waiter {
                std::atomic<int>* state;
                void on_message(const char*, const void*, std::uint32_t) {}
                void on_event(Brenvik::MQTT::Event e, bool okay, const char*) {
                    if (okay && e == Brenvik::MQTT::CONNECTED) *state = 1;
                    if (okay && e == Brenvik::MQTT::SUBCRIBE) *state = 2;
                }
            } waiter{&state};
            const auto wsink = Brenvik::MQTT::SinkWrapper<Waiter>::make(&waiter);
            std::unique_ptr<Brenvik::MQTT::MQTTClient, ClientDeleter> client(mqtt_create_client(&c, &wsink));
            if (mqtt_connect_to_broker(client.get()) != 0 || !PlainSubscriber::wait([&] { return state >= 1; })) return;
            if (i == k) {
                // The Waiter lives on this iteration's stack, so its sink is removed before it
                // goes out of scope.
                mqtt_remove_sink(client.get(), &wsink);
                publisher = std::move(client);
                break;
            }
            if (mqtt_subscribe(client.get(), kTopic) != 0 || !PlainSubscriber::wait([&] { return state >= 2; })) return;
            mqtt_remove_sink(client.get(), &wsink);
            // Each receiver is held by `unique_ptr` so its address, which the sink keeps, stays
            // fixed as the vector grows.
            receivers.push_back(std::make_unique<LoopReceiver>(LoopReceiver{&io, &handled, &layer}));
            const auto sink = Brenvik::MQTT::SinkWrapper<LoopReceiver>::make(receivers.back().get());
            mqtt_add_sink(client.get(), &sink);
            clients.push_back(std::move(client));
        }
        ok = plain.start(broker);
    }
    // Clients are destroyed while the loop still runs. Only then are the work guard released, the
    // loop stopped and its thread joined. The plain subscriber and the broker are torn down
    // afterwards by member destruction.
    ~Rig() {
        publisher.reset();
        clients.clear();
        work.reset();
        io.stop();
        if (loop.joinable()) loop.join();
    }
    // Sends a 64-byte payload with the send time in its first 8 bytes and zeros after it.
    bool publish() {
        std::int64_t stamp = now_ns();
        char payload[64] = {};
        std::memcpy(payload, &stamp, sizeof stamp);
        return mqtt_publish(publisher.get(), kTopic, payload, sizeof payload) == 0;
    }
};

// Sends one message at a time and waits until all k loop handlers and the plain subscriber have
// it, so no sample queues behind another. `added_p50_us` is the layer's median minus the broker's:
// 180 µs against 120 µs gives 60.
void BM_MqttLatency(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    Rig rig(k);
    if (!rig.ok) {
        state.SkipWithError("broker or clients did not come up");
        return;
    }
    std::uint64_t sent = 0;
    for (auto _ : state) {
        rig.publish();
        ++sent;
        while (rig.handled.load() < sent * k || rig.plain.received.load() < sent) std::this_thread::yield();
    }
    state.counters["loop_p50_us"] = rig.layer.percentile_us(0.5);
    state.counters["loop_p99_us"] = rig.layer.percentile_us(0.99);
    state.counters["broker_p50_us"] = rig.plain.samples.percentile_us(0.5);
    state.counters["broker_p99_us"] = rig.plain.samples.percentile_us(0.99);
    state.counters["added_p50_us"] = rig.layer.percentile_us(0.5) - rig.plain.samples.percentile_us(0.5);
}
BENCHMARK(BM_MqttLatency)->Arg(1)->Arg(10)->Iterations(2000)->UseRealTime();

// Publishes bursts of 1000 and waits for every delivery before the next burst. The item count is
// messages times k, the deliveries through the layer; the plain subscriber's copies are not
// counted.
void BM_MqttThroughput(benchmark::State& state) {
    const int k = static_cast<int>(state.range(0));
    Rig rig(k);
    if (!rig.ok) {
        state.SkipWithError("broker or clients did not come up");
        return;
    }
    constexpr int kBurst = 1000;
    std::uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) rig.publish();
        sent += kBurst;
        while (rig.handled.load() < sent * k || rig.plain.received.load() < sent) std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sent) * k);
    state.counters["loop_p50_us"] = rig.layer.percentile_us(0.5);
    state.counters["broker_p50_us"] = rig.plain.samples.percentile_us(0.5);
}
BENCHMARK(BM_MqttThroughput)->Arg(1)->Arg(10)->Iterations(10)->UseRealTime();

}  // namespace
