// Fan-out of one published event to 1, 16 and 64 subscribed sessions, each
// with a real stream transport over a socketpair whose far end is drained.
// "Shared" sends the one frame the dispatcher encodes; "PerSession" encodes
// the event again for every session, as a sink without frame support does.

#include <array>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/local/connect_pair.hpp>
#include <fcntl.h>
#include <unistd.h>

#include "daemon/event_dispatcher.hpp"
#include "ipc/asio_stream_transport.hpp"

namespace {

using namespace Brenvik::IPC;
using json = nlohmann::json;
using Socket = boost::asio::local::stream_protocol::socket;

class SessionSink : public BrenvikDaemon::IEventSink {
public:
    SessionSink(std::uint64_t id, std::shared_ptr<IPCTransport> transport, bool shared)
        : id(id), transport(std::move(transport)), shared(shared) {}
    std::uint64_t sink_id() const override { return id; }
    void deliver_event(const std::string& event, const json& payload, std::uint64_t seq) override {
        transport->async_send(make_event(event, payload, seq));
    }
    void deliver_encoded_event(const std::string& event, const json& payload, std::uint64_t seq,
                               const SharedFrame& frame) override {
        if (shared)
            transport->async_send_frame(frame);
        else
            deliver_event(event, payload, seq);
    }

private:
    std::uint64_t id;
    std::shared_ptr<IPCTransport> transport;
    bool shared;
};

json shadow_delta() {
    json payload = {{"device_id", "01P00A123456789"}, {"seq", 991}};
    json& print = payload["print"];
    for (int i = 0; i < 20; ++i) print["field_" + std::to_string(i)] = 100 + i;
    print["stage"] = "printing";
    return payload;
}

void run_publish(benchmark::State& state, bool shared) {
    boost::asio::io_context io;
    BrenvikDaemon::EventDispatcher dispatcher;
    std::vector<std::shared_ptr<SessionSink>> sinks;
    std::vector<Socket> peers;
    const auto sessions = static_cast<std::uint64_t>(state.range(0));
    for (std::uint64_t id = 1; id <= sessions; ++id) {
        auto transport = std::make_shared<UnixStreamTransport>(io);
        peers.emplace_back(io);
        boost::asio::local::connect_pair(transport->socket(), peers.back());
        ::fcntl(peers.back().native_handle(), F_SETFL, O_NONBLOCK);
        sinks.push_back(std::make_shared<SessionSink>(id, transport, shared));
        dispatcher.subscribe("dev:01P00A123456789:shadow", sinks.back());
    }
    const json payload = shadow_delta();
    std::array<char, 65536> sink_buf{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(dispatcher.publish("dev:01P00A123456789:shadow", "device_shadow_updated", payload));
        io.restart();
        io.poll();
        for (auto& peer : peers)
            while (::read(peer.native_handle(), sink_buf.data(), sink_buf.size()) > 0) {
            }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sessions));
}

// The dispatcher alone: sinks that only take the shared frame.
void BM_PublishDispatchOnly(benchmark::State& state) {
    class NullSink : public BrenvikDaemon::IEventSink {
    public:
        explicit NullSink(std::uint64_t id) : id(id) {}
        std::uint64_t sink_id() const override { return id; }
        void deliver_event(const std::string&, const json&, std::uint64_t) override {}
        void deliver_encoded_event(const std::string&, const json&, std::uint64_t, const SharedFrame& f) override {
            benchmark::DoNotOptimize(f.get());
        }
        std::uint64_t id;
    };
    BrenvikDaemon::EventDispatcher dispatcher;
    std::vector<std::shared_ptr<NullSink>> sinks;
    for (std::int64_t id = 1; id <= state.range(0); ++id) {
        sinks.push_back(std::make_shared<NullSink>(static_cast<std::uint64_t>(id)));
        dispatcher.subscribe("r", sinks.back());
    }
    const json payload = shadow_delta();
    for (auto _ : state) benchmark::DoNotOptimize(dispatcher.publish("r", "device_shadow_updated", payload));
}

void BM_PublishShared(benchmark::State& state) { run_publish(state, true); }
void BM_PublishPerSessionEncode(benchmark::State& state) { run_publish(state, false); }

BENCHMARK(BM_PublishShared)->Arg(1)->Arg(16)->Arg(64);
BENCHMARK(BM_PublishPerSessionEncode)->Arg(1)->Arg(16)->Arg(64);
BENCHMARK(BM_PublishDispatchOnly)->Arg(1)->Arg(16)->Arg(64);

}  // namespace
