// Commands to cloud printers of protocol v1: the send-order round trip
// (slicer request, order built, signed and posted to the fake cloud over
// HTTPS, slicer answer) through the IPC server and the device service,
// beside the HTTP client's own signed POST of the same order to the same
// fake cloud.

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
// kDevice is the only id locate_device reports as found, and kUser is the only account with auth.
constexpr const char* kDevice = "BENCH-CLOUD";
constexpr const char* kUser = "bench-user";

// Starts from the direct HTTP settings and adds the fake cloud's CA file, so HTTPS to it verifies.
BrenvikDaemon::HttpClientSettings trusting(const brenvik_test::FakeCloud& cloud) {
    auto s = brenvik_test::direct_http_settings();
    s.extra_ca_file = cloud.ca_file().string();
    return s;
}

// The service on a loop thread of its own, one cloud v1 printer of the
// account, and a slicer session bound to that account.
struct Rig {
    // Members initialise in declaration order. cloud uses dir, and work, track and server use io,
    // so this order must be kept.
    brenvik_test::TempDir dir;
    brenvik_test::FakeCloud cloud{dir.path()};
    boost::asio::io_context io;
    // Keeps io.run on the loop thread from returning while nothing is queued.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    BrenvikDaemon::EventDispatcher dispatcher;
    BrenvikDaemon::report::TrackService track{io, "pc-bench", dir / "track", json::object()};
    BrenvikDaemon::IPCServer server{io, dispatcher, track, (dir / "d.sock").string(), "0", [] {}};
    BrenvikDaemon::DeviceArbitrator arbiter;
    BrenvikDaemon::dc::DeviceShadow shadow;
    BrenvikDaemon::dc::UserAuth auth;
    std::unique_ptr<BrenvikDaemon::DeviceService> service;
    brenvik_test::IpcClient slicer;
    std::thread loop;
    std::string error;

    // Failures are recorded in error and not thrown, and each benchmark checks error before
    // timing.
    Rig() {
        boost::log::core::get()->set_logging_enabled(false);
        // The fake cloud answers every sendOrder post with a code-1 "success" envelope.
        cloud.answer("/work/operation/sendOrder", {200, brenvik_test::FakeCloud::envelope(1, "success")});
        auth.logged_in = true;
        auth.login_token = "bench-token";
        auth.base_url = cloud.base_url();
        auth.headers.xx_is_cn = "0";
        auth.headers.xx_device_type = "pcf";
        shadow.identity.model_id = "BM";
        shadow.source = "cloud";
        shadow.protocol = "v1";
        BrenvikDaemon::DeviceDataCenter dc;
        // For kDevice this returns a found cloud v1 device of account kUser with printer id 4242
        // and the rig's shadow. Any other id gets a default LocatedDevice.
        dc.locate_device = [this](const std::string& id) {
            BrenvikDaemon::dc::LocatedDevice d;
            if (id == kDevice) d = {true, "cloud", kUser, "BM", 4242, "v1", &shadow};
            return d;
        };
        dc.user_auth = [this](const std::string& user) { return user == kUser ? &auth : nullptr; };
        service = std::make_unique<BrenvikDaemon::DeviceService>(io, dc, arbiter, nullptr, dispatcher,
                                                                 BrenvikDaemon::DeviceTimings{}, trusting(cloud));
        // On a failed start the constructor returns before the loop thread exists. The destructor
        // then skips the loop shutdown because loop is not joinable.
        if (!server.start(error)) return;
        service->register_actions(server);
        // Binds the calling session to kUser, so later commands on it run under that account. It
        // answers with an empty object.
        server.register_action("bench_bind", [](const std::shared_ptr<BrenvikDaemon::ClientSession>& session,
                                                Brenvik::IPC::IPCMessage&& request) {
            session->user_id = kUser;
            session->transport->async_send(Brenvik::IPC::make_response(request, json::object()));
        });
        // The loop starts only after all actions are registered, so no request can arrive before
        // its handler exists.
        loop = std::thread([this] { io.run(); });
        if (!slicer.connect(server.endpoint_path()) || !slicer.hello() || !slicer.call("bench_bind")) {
            fail("slicer did not connect");
        }
    }

    // The server and service are stopped and destroyed on the loop thread, where they run. A no-op
    // round trip follows before io is stopped and the thread joined.
    ~Rig() {
        slicer.close();
        if (loop.joinable()) {
            on_loop([this] {
                server.stop();
                service.reset();
            });
            on_loop([] { return 0; });
            io.stop();
            loop.join();
        }
    }

    // Returns f's result, so the caller waits until f has run on the loop thread.
    template <typename F>
    auto on_loop(F f) -> decltype(f()) {
        return brenvik_test::run_on_loop(io, std::move(f));
    }

    void fail(std::string text) { error = std::move(text); }
};

// Each iteration is one "print_stop" for kDevice with task 9. A missing reply or a non-zero
// error_code ends the run as skipped.
void BM_CloudV1OrderRoundTrip(benchmark::State& state) {
    Rig rig;
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    const json payload{{"device_id", kDevice}, {"task_id", 9}};
    for (auto _ : state) {
        const auto reply = rig.slicer.call("print_stop", payload);
        if (!reply || (*reply)["error_code"] != 0) return state.SkipWithError("command failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CloudV1OrderRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SignedPostRawHttpClient(benchmark::State& state) {
    Rig rig;
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    // The client is created, used and destroyed only on the loop thread.
    auto http = rig.on_loop([&] { return std::make_unique<BrenvikDaemon::HttpClient>(rig.io, trusting(rig.cloud)); });
    const std::string body = json{{"order_id", 44}, {"printer_id", 4242}, {"project_id", 9}}.dump();
    for (auto _ : state) {
        // A fresh promise per iteration. The benchmark thread blocks on its future until the
        // response callback sets the status.
        std::promise<int> status;
        rig.on_loop([&] {
            BrenvikDaemon::HttpRequest request;
            request.method = "POST";
            request.url = BrenvikDaemon::join_url(rig.auth.base_url, "/work/operation/sendOrder");
            request.headers = BrenvikDaemon::to_http_headers(BrenvikDaemon::sign::build_signed_headers(rig.auth, ""));
            request.headers["Content-Type"] = "application/json";
            request.body = body;
            // No retries, so each iteration is exactly one POST.
            request.max_retries = 0;
            http->async_request(std::move(request),
                               [&status](BrenvikDaemon::HttpResponse r) { status.set_value(r.status); });
            return 0;
        });
        // Any status other than 200 skips the run. The client is first destroyed on the loop
        // thread, as on the normal exit path.
        if (status.get_future().get() != 200) {
            rig.on_loop([&] { http.reset(); });
            return state.SkipWithError("post failed");
        }
    }
    rig.on_loop([&] { http.reset(); });
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignedPostRawHttpClient)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

#endif
