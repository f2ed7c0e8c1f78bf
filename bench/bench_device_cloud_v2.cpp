// Device commands for a v2 printer reached through the cloud: the round trip
// of a slicer command (IPC request over the socket, the device service's
// signed POST to the fake cloud over HTTPS, the shaped answer) beside the
// HTTP client's own signed POST of the same body to the same endpoint.

#include <benchmark/benchmark.h>

// Needs the test helpers (fake cloud, IPC client).
#if __has_include("support/fake_cloud.hpp")

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/log/core.hpp>

#include "daemon/event_dispatcher.hpp"
#include "daemon/ipc_server.hpp"
#include "datacenter/data_center_store.hpp"
#include "datacenter_manager/data_center_manager.hpp"
#include "device/device_service.hpp"
#include "lan/device_lease.hpp"
#include "net/http_client.hpp"
#include "net/signing.hpp"
#include "net/url_helpers.hpp"
#include "report/track_service.hpp"
#include "support/fake_cloud.hpp"
#include "support/ipc_client.hpp"
#include "support/temp_dir.hpp"
#include "support/loop_task.hpp"

namespace {

using nlohmann::json;
constexpr const char* kDevice = "BENCH-CLOUD";

// Starts from the test support's direct HTTP settings and adds the fake cloud's CA file. Both the
// device service and the bare HttpClient below are given these settings, so both benchmarks reach
// the same HTTPS endpoint with the same trust setup.
BrenvikDaemon::HttpClientSettings trusting(const brenvik_test::FakeCloud& cloud) {
    auto s = brenvik_test::direct_http_settings();
    s.extra_ca_file = cloud.ca_file().string();
    return s;
}

// The service, the data center holding one logged-in user with one cloud
// printer, and the IPC server on a loop thread of their own.
struct Rig {
    // Members are built in declaration order, so dir exists before the cloud, track, server and
    // store take paths inside it, and io exists before everything that is bound to it.
    brenvik_test::TempDir dir;
    brenvik_test::FakeCloud cloud{dir.path()};
    boost::asio::io_context io;
    // The guard keeps io.run() on the loop thread from returning while no work is queued. It is
    // never reset, so the destructor ends the loop with io.stop().
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    BrenvikDaemon::EventDispatcher dispatcher;
    BrenvikDaemon::report::TrackService track{io, "pc-bench", dir / "track", json::object()};
    BrenvikDaemon::IPCServer server{io, dispatcher, track, (dir / "d.sock").string(), "0", [] {}};
    BrenvikDaemon::DataCenterStore store{dir / "shadow"};
    BrenvikDaemon::DataCenterManager data_center{io, dispatcher, store};
    BrenvikDaemon::DeviceArbitrator arbiter;
    std::unique_ptr<BrenvikDaemon::DeviceService> service;
    BrenvikDaemon::dc::UserAuth auth;
    brenvik_test::IpcClient slicer;
    std::thread loop;
    std::string error;

    // The fake cloud answers the light call with code 200, and user u1 gets the cloud's base URL
    // and a token. The printer list then records kDevice as a protocol-version-2 FDM printer, and
    // the service locates devices and auth through the data center. Any failure is left in
    // `error`, and both benchmarks skip when it is non-empty.
    Rig() {
        boost::log::core::get()->set_logging_enabled(false);
        cloud.answer("/v5/devices/light/call",
                     {200, brenvik_test::FakeCloud::envelope(1, "ok", {{"code", 200}, {"msg_id", "m-1"}}), "", false});
        auth.base_url = cloud.base_url();
        auth.login_token = "tok-bench";
        auth.headers.xx_device_type = "pcf";
        data_center.set_user_auth("u1", {}, auth);
        data_center.apply_user_read_result(
            "u1",
            {{"printers",
              {{{"key", kDevice}, {"machine_type", "FDM"}, {"name", "Bench"}, {"model_id", 5}, {"id", 9},
                {"protocol_version", 2}}}}},
            BrenvikDaemon::dc::UserReadKind::PrinterList, nullptr, "");
        BrenvikDaemon::DeviceDataCenter hooks;
        hooks.locate_device = [this](const std::string& id) { return data_center.locate_device(id); };
        hooks.user_auth = [this](const std::string& id) { return data_center.user_auth(id); };
        service = std::make_unique<BrenvikDaemon::DeviceService>(io, hooks, arbiter, nullptr, dispatcher,
                                                                 BrenvikDaemon::DeviceTimings{}, trusting(cloud));
        // If the server fails to start, the loop thread is never started and `error` holds the
        // server's text. The destructor then skips its loop teardown, because `loop` is not
        // joinable.
        if (!server.start(error)) return;
        service->register_actions(server);
        // The bench_bind action sets the calling session's user_id to u1, the user whose auth and
        // printer were set above, and answers with an empty object.
        server.register_action("bench_bind", [](const std::shared_ptr<BrenvikDaemon::ClientSession>& session,
                                                Brenvik::IPC::IPCMessage&& request) {
            session->user_id = "u1";
            session->transport->async_send(Brenvik::IPC::make_response(request, json::object()));
        });
        // The loop thread starts only after every action is registered, so registration never runs
        // alongside io.run().
        loop = std::thread([this] { io.run(); });
        if (!slicer.connect(server.endpoint_path()) || !slicer.hello() || !slicer.call("bench_bind"))
            error = "slicer did not connect";
    }

    // The slicer's socket is closed first. Then the server is stopped and the service destroyed
    // through on_loop, on the thread that runs their handlers. After a second, empty on_loop call,
    // io is stopped and the thread joined.
    ~Rig() {
        slicer.close();
        if (loop.joinable()) {
            on_loop([this] {
                server.stop();
                service.reset();
                return 0;
            });
            on_loop([] { return 0; });
            io.stop();
            loop.join();
        }
    }

    // Hands f to run_on_loop on io and returns whatever f returns.
    template <typename F>
    auto on_loop(F f) -> decltype(f()) {
        return brenvik_test::run_on_loop(io, std::move(f));
    }
};

const json kCall{{"device_id", kDevice}, {"module", "light"}, {"identifier", "control"}, {"params", {{"on", 1}}}};

// Each iteration makes one full service_call round trip and fails the run on no answer or a
// nonzero error_code, including the reply in the message. Real time is used because the work
// happens on the loop thread and in the fake cloud, not on this thread.
void BM_CloudV2CommandRoundTrip(benchmark::State& state) {
    Rig rig;
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    for (auto _ : state) {
        const auto reply = rig.slicer.call("service_call", kCall);
        if (!reply || (*reply)["error_code"] != 0) {
            const std::string text = "command failed: " + (reply ? reply->dump() : std::string("no answer"));
            return state.SkipWithError(text.c_str());
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CloudV2CommandRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Posts the same light call straight through HttpClient, skipping IPC and the device service. Each
// iteration builds and signs a new request on the loop thread, so signing is part of the timed
// cost. The benchmark thread blocks until the completion handler passes back the status, and
// anything but 200 skips.
void BM_SignedHttpsPostRoundTrip(benchmark::State& state) {
    Rig rig;
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    BrenvikDaemon::HttpClient http(rig.io, trusting(rig.cloud));
    const std::string body = json{{"printer_id", 9}, {"identifier", "control"}, {"params", {{"on", 1}}}}.dump();
    for (auto _ : state) {
        // A new promise per iteration, since a promise can be set only once. Blocking on its
        // future below keeps `done` alive until the handler has set it.
        std::promise<int> done;
        boost::asio::post(rig.io, [&] {
            BrenvikDaemon::HttpRequest request;
            request.method = "POST";
            request.url = BrenvikDaemon::join_url(rig.auth.base_url, "/v5/devices/light/call");
            request.headers = BrenvikDaemon::to_http_headers(BrenvikDaemon::sign::build_signed_headers(rig.auth, "en"));
            request.headers["Content-Type"] = "application/json";
            request.body = body;
            http.async_request(std::move(request),
                               [&done](BrenvikDaemon::HttpResponse response) { done.set_value(response.status); });
        });
        if (done.get_future().get() != 200) return state.SkipWithError("post failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignedHttpsPostRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

#endif
