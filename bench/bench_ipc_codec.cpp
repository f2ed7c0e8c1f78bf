// Cost of the IPC codec next to plain JSON parsing and serialization of the
// same bytes: the codec should add little over the library's own work.

#include <string>

#include <benchmark/benchmark.h>

#include "ipc/ipc_message.hpp"

namespace {

using namespace Brenvik::IPC;
using json = nlohmann::json;

// About 200 bytes on the wire, like a typical device command.
IPCMessage small_request() {
    IPCMessage m;
    m.request_id = "0f8c2a4e-7d1b-4c3e-9a6f-2b5d8e1c4a7f";
    m.action = "print_start";
    m.payload = {{"device_id", "01P00A123456789"},
                 {"file_name", "benchy.gcode.3mf"},
                 {"plate", 1},
                 {"use_ams", true}};
    return m;
}

// About 16 KB of payload, like a full shadow snapshot.
IPCMessage large_event() {
    // Each item is an object with four fields; 318 of them bring the payload near the 16 KB named
    // above.
    json payload = json::object();
    json list = json::array();
    for (int i = 0; i < 318; ++i)
        list.push_back({{"id", i}, {"name", "slot-" + std::to_string(i)}, {"temp", 215.5 + i}, {"ok", i % 2 == 0}});
    payload["items"] = std::move(list);
    payload["route_key"] = "dev:01P00A123456789:shadow";
    return make_event("device_shadow_updated", std::move(payload), 12345);
}

// Drops the kFrameHeaderSize header bytes and keeps only the body. All four benchmarks therefore
// count bytes over the same length, and their throughputs compare directly.
std::string body_of(const IPCMessage& m) {
    const Frame f = encode_frame(m);
    return std::string(f.begin() + kFrameHeaderSize, f.end());
}

void run_encode(benchmark::State& state, const IPCMessage& m) {
    // DoNotOptimize keeps the encoded frame from being discarded as unused.
    for (auto _ : state) benchmark::DoNotOptimize(encode_frame(m));
    // body_of encodes once more after the loop, outside timing, only to get the length.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_of(m).size()));
}

void run_dump(benchmark::State& state, const IPCMessage& m) {
    // What a plain serializer of the same object would do: build it, dump it.
    for (auto _ : state) {
        // The baseline starts from the same IPCMessage and includes building the json tree, since
        // encode_frame also starts from the message.
        json j = {{"action", m.action}, {"payload", m.payload}, {"type", to_string(m.type)}, {"version", m.version}};
        if (!m.request_id.empty()) j["request_id"] = m.request_id;
        if (m.type == MessageType::event) j["sequence"] = m.sequence;
        benchmark::DoNotOptimize(j.dump());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_of(m).size()));
}

void run_decode(benchmark::State& state, const IPCMessage& m) {
    // The body is prepared once, before the loop, so only decoding is timed.
    const std::string body = body_of(m);
    for (auto _ : state) {
        // out and error are fresh each iteration, so no state carries over between decodes.
        IPCMessage out;
        std::string error;
        benchmark::DoNotOptimize(decode_body(body.data(), body.size(), out, error));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void run_parse(benchmark::State& state, const IPCMessage& m) {
    const std::string body = body_of(m);
    // nlohmann's parse with no callback, exceptions off (a failed parse returns a discarded value
    // instead of throwing) and comments not allowed.
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(body, nullptr, false, false));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The message is built before the benchmark loop runs and lives for the whole call, so its
// construction is not timed.
void BM_EncodeRequest200(benchmark::State& s) { run_encode(s, small_request()); }
void BM_DumpRequest200(benchmark::State& s) { run_dump(s, small_request()); }
void BM_DecodeRequest200(benchmark::State& s) { run_decode(s, small_request()); }
void BM_ParseRequest200(benchmark::State& s) { run_parse(s, small_request()); }
void BM_EncodeEvent16K(benchmark::State& s) { run_encode(s, large_event()); }
void BM_DumpEvent16K(benchmark::State& s) { run_dump(s, large_event()); }
void BM_DecodeEvent16K(benchmark::State& s) { run_decode(s, large_event()); }
void BM_ParseEvent16K(benchmark::State& s) { run_parse(s, large_event()); }

BENCHMARK(BM_EncodeRequest200);
BENCHMARK(BM_DumpRequest200);
BENCHMARK(BM_DecodeRequest200);
BENCHMARK(BM_ParseRequest200);
BENCHMARK(BM_EncodeEvent16K);
BENCHMARK(BM_DumpEvent16K);
BENCHMARK(BM_DecodeEvent16K);
BENCHMARK(BM_ParseEvent16K);

}  // namespace
