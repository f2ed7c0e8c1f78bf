// One forwarded cloud call from the slicer's request to its answer: a
// "cloud_rest" GET signed for the session's account, sent over plain HTTP on
// loopback to an in-process server whose envelope carries a list of n
// printers, the envelope parsed and the answer encoded for the session.
// Beside it the same GET through HttpClient alone, so the difference is what
// the forwarding adds (signing, parsing, the answer). And the catalogue's
// payload builder on its own.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>
#include <nlohmann/json.hpp>

#include "cloud/cloud_api_catalog.hpp"
#include "cloud/cloud_device_api.hpp"
#include "daemon/event_dispatcher.hpp"
#include "daemon/ipc_server.hpp"
#include "net/http_client.hpp"
#include "report/track_service.hpp"
#include "support/http_test_server.hpp"
#include "support/memory_session.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace BrenvikDaemon;
using nlohmann::json;

// Builds the reply envelope with code 1, msg "ok" and n printers under data.printers. For i = 0
// the printer is SN-BENCH-10000 with id 900000, model_id 40 and device_status 1. model_id cycles
// 40, 41, 42 and device_status alternates 1, 2.
std::string envelope_of(int printers) {
    json list = json::array();
    for (int i = 0; i < printers; ++i)
        list.push_back({{"key", "SN-BENCH-" + std::to_string(10000 + i)}, {"name", "Printer " + std::to_string(i)},
                        {"id", 900000 + i}, {"model_id", 40 + i % 3}, {"device_status", 1 + i % 2}});
    return json{{"code", 1}, {"msg", "ok"}, {"data", {{"printers", list}}}}.dump();
}

// Runs handlers one at a time until the callback sets done. When io runs out of work it is marked
// stopped, and later run_one calls return at once until restart(), so the loop restarts it first.
void run_until(boost::asio::io_context& io, const bool& done) {
    while (!done) {
        if (io.stopped()) io.restart();
        io.run_one();
    }
}

// The argument is the printer count in the envelope. Each iteration sends one "cloud_rest" request
// and pumps io until the session holds an answer for that request id.
void BM_CloudRestForward(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    const std::string body = envelope_of(static_cast<int>(state.range(0)));
    // The handler captures body by reference, and body is declared first, so it outlives the
    // server.
    brenvik_test::HttpTestServer server([&body](const brenvik_test::RecordedRequest&) {
        return brenvik_test::ServerReply{brenvik_test::HttpTestServer::response(200, body)};
    });
    brenvik_test::TempDir dir;
    boost::asio::io_context io;
    EventDispatcher dispatcher;
    report::TrackService track(io, "pc-bench", dir / "track", json::object());
    IPCServer ipc(io, dispatcher, track, (dir / "d.sock").string(), "9.8.7", [] {});
    dc::UserAuth auth;
    auth.logged_in = true;
    // The forwarded path v5/printer/list lands under /api, the same URL that
    // BM_HttpClientGetSameReply requests directly.
    auth.base_url = server.url("/api");
    auth.login_token = "tok-bench";
    auth.headers.xx_device_type = "pcf";
    CloudForwardServices services;
    // Every account name resolves to this one logged-in auth, so the forward never fails on a
    // missing login.
    services.user_auth = [&auth](const std::string&) { return &auth; };
    CloudDeviceApi api(io, services);
    // Registers the handler that "cloud_rest" requests from the session are routed to.
    api.register_actions(ipc);
    brenvik_test::MemorySession session(ipc, "en");
    const json payload{{"method", "GET"}, {"path", "v5/printer/list"}, {"query", {{"page", 1}, {"limit", 50}}}};
    for (auto _ : state) {
        const std::string id = session.send("cloud_rest", payload);
        bool done = false;
        // Runs io one handler at a time and checks for the answer after each, so the loop ends as
        // soon as the reply is encoded.
        while (!done) {
            io.run_one();
            done = session.answer(id).has_value();
        }
        // Dropping the recorded outgoing frames keeps the session's buffer from growing across
        // iterations.
        session.transport->sent.clear();
    }
    state.SetLabel(std::to_string(body.size()) + " B envelope");
}
// Real time is used because most of each iteration is waiting on loopback I/O, not CPU on this
// thread.
BENCHMARK(BM_CloudRestForward)->Arg(1)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HttpClientGetSameReply(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    const std::string body = envelope_of(static_cast<int>(state.range(0)));
    brenvik_test::HttpTestServer server([&body](const brenvik_test::RecordedRequest&) {
        return brenvik_test::ServerReply{brenvik_test::HttpTestServer::response(200, body)};
    });
    boost::asio::io_context io;
    HttpClient client(io);
    const std::string url = server.url("/api/v5/printer/list?limit=50&page=1");
    for (auto _ : state) {
        bool done = false;
        // No extra headers are sent and the response is ignored, so only the transport and HTTP
        // handling are timed.
        client.async_get(url, {}, [&done](HttpResponse) { done = true; });
        run_until(io, done);
    }
}
BENCHMARK(BM_HttpClientGetSameReply)->Arg(1)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Builds one payload for every catalogue spec on each iteration. Items processed is iterations
// times the number of specs.
void BM_CatalogForwardPayload(benchmark::State& state) {
    // The parameters mix a number, a nested header object, paging fields and an array, so each
    // spec can pick what it needs.
    const json params{{"printer_id", 5}, {"headers", {{"X-A", "1"}}}, {"page", 1}, {"limit", 20},
                      {"ids", {1, 2, 3}}};
    for (auto _ : state) {
        for (const auto& spec : kCloudApiCatalogSpecs)
            benchmark::DoNotOptimize(build_catalog_forward_payload(spec, params));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCloudApiCatalogSpecs.size()));
}
BENCHMARK(BM_CatalogForwardPayload);

}  // namespace

BENCHMARK_MAIN();
