// Device commands: the LAN command round trip (slicer request, printer
// receives, printer answers, slicer answer) through the IPC server, the LAN
// link manager and the device service, beside a bare MQTT request/echo round
// trip through the same mosquitto; and a 200 MB upload through the service
// beside the HTTP client's own upload of the same file to the same printer.

#include <benchmark/benchmark.h>

// Needs the test helpers (broker, printer client, IPC client, fake printer).
#if __has_include("support/mosquitto_broker.hpp")

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/log/core.hpp>

#include "daemon/event_dispatcher.hpp"
#include "daemon/ipc_server.hpp"
#include "device/device_service.hpp"
#include "device/upload_form.hpp"
#include "lan/device_lease.hpp"
#include "lan/lan_manager_daemon.hpp"
#include "net/http_client.hpp"
#include "net/mqtt_client.hpp"
#include "report/track_service.hpp"
#include "support/fake_printer.hpp"
#include "support/ipc_client.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/printer_mqtt.hpp"
#include "support/temp_dir.hpp"
#include "support/loop_task.hpp"

namespace {

using nlohmann::json;
constexpr const char* kDevice = "BENCH-DEV";

// The service with its neighbours on a loop thread of its own, one printer
// linked over mosquitto and a fake printer's upload endpoint.
struct Rig {
    brenvik_test::TempDir dir;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    BrenvikDaemon::EventDispatcher dispatcher;
    BrenvikDaemon::report::TrackService track{io, "pc-bench", dir / "track", json::object()};
    BrenvikDaemon::IPCServer server{io, dispatcher, track, (dir / "d.sock").string(), "0", [] {}};
    BrenvikDaemon::DeviceArbitrator arbiter;
    BrenvikDaemon::LanManagerDaemon lan{io, dispatcher};
    BrenvikDaemon::dc::DeviceShadow shadow;
    std::unique_ptr<BrenvikDaemon::DeviceService> service;
    brenvik_test::MosquittoBroker broker;
    std::unique_ptr<brenvik_test::PrinterMqtt> printer;
    brenvik_test::FakePrinter upload_printer{71};
    brenvik_test::IpcClient slicer;
    std::thread loop;
    std::string error;

    Rig() {
        boost::log::core::get()->set_logging_enabled(false);
        if (!broker.start()) { fail("broker: " + broker.last_error()); return; }
        printer = std::make_unique<brenvik_test::PrinterMqtt>(broker.plain_uri(), broker.options().user,
                                                              broker.options().password, "BM", kDevice);
        if (!printer->start()) { fail("printer client did not start"); return; }
        if (!lan.init((dir / "pem").string(), error)) return;
        lan.param_fetcher = [this](const std::string&, std::function<void(BrenvikDaemon::LanFetchResult&&)> done) {
            BrenvikDaemon::LanFetchResult r;
            r.ok = true;
            r.device_id = kDevice;
            r.identity.model_id = "BM";
            r.broker_url = broker.plain_uri();
            r.username = broker.options().user;
            r.password = broker.options().password;
            done(std::move(r));
        };
        shadow.identity.model_id = "BM";
        shadow.source = "lan";
        shadow.protocol = "v2";
        shadow.lan.ip = upload_printer.ip();
        shadow.info.file_upload_url = upload_printer.upload_url();
        BrenvikDaemon::DeviceDataCenter dc;
        dc.locate_device = [this](const std::string& id) {
            BrenvikDaemon::dc::LocatedDevice d;
            if (id == kDevice) d = {true, "lan", "", "BM", 0, "v2", &shadow};
            return d;
        };
        service = std::make_unique<BrenvikDaemon::DeviceService>(io, dc, arbiter, &lan, dispatcher,
                                                                 BrenvikDaemon::DeviceTimings{}, brenvik_test::direct_http_settings());
        if (!server.start(error)) return;
        service->register_actions(server);
        lan.restore_connection(kDevice, "127.0.0.1", true);
        loop = std::thread([this] { io.run(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (on_loop([this] { return lan.link_state_of(kDevice); }) != BrenvikDaemon::LanManagerDaemon::kConnected) {
            if (std::chrono::steady_clock::now() > deadline) { fail("link did not come up"); return; }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!slicer.connect(server.endpoint_path()) || !slicer.hello()) { fail("slicer did not connect"); return; }
        // Let the initial queries and their answers pass.
        while (slicer.read_frame(std::chrono::milliseconds(300))) {
        }
    }

    ~Rig() {
        slicer.close();
        if (loop.joinable()) {
            on_loop([this] {
                lan.stop();
                server.stop();
                service.reset();
            });
            // Let the close steps that stop posted run.
            on_loop([] { return 0; });
            io.stop();
            loop.join();
        }
    }

    template <typename F>
    auto on_loop(F f) -> decltype(f()) {
        return brenvik_test::run_on_loop(io, std::move(f));
    }

    void fail(std::string text) { error = std::move(text); }
};

// An MQTT client that publishes a request and waits for the echo.
struct Requester {
    std::mutex mutex;
    std::condition_variable changed;
    int connected = -1;
    int grants = 0;
    std::uint64_t replies = 0;
    Brenvik::MQTT::MQTTClient* client = nullptr;

    void on_message(const char*, const void*, std::uint32_t) {
        std::lock_guard lock(mutex);
        ++replies;
        changed.notify_all();
    }
    void on_event(Brenvik::MQTT::Event event, bool ok, const char*) {
        std::lock_guard lock(mutex);
        if (event == Brenvik::MQTT::CONNECTED) connected = ok ? 1 : 0;
        if (event == Brenvik::MQTT::SUBCRIBE && ok) ++grants;
        changed.notify_all();
    }
};

void BM_LanCommandRoundTrip(benchmark::State& state) {
    Rig rig;
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    const json call{{"device_id", kDevice}, {"module", "fan"}, {"fields", json::array({"speed"})}};
    for (auto _ : state) {
        const auto reply = rig.slicer.call("property_read", call);
        if (!reply || (*reply)["error_code"] != 0) return state.SkipWithError("command failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LanCommandRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_MqttEchoRoundTrip(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    brenvik_test::MosquittoBroker broker;
    if (!broker.start()) return state.SkipWithError("broker did not start");
    brenvik_test::PrinterMqtt printer(broker.plain_uri(), broker.options().user, broker.options().password, "BM",
                                      "BENCH-RAW");
    if (!printer.start()) return state.SkipWithError("printer client did not start");
    Requester requester;
    const std::string uri = broker.plain_uri();
    MQTTConfig config;
    config.server_uri = uri.c_str();
    config.client_id = "bench-requester";
    config.username = broker.options().user.c_str();
    config.password = broker.options().password.c_str();
    config.features = MQTT_FEATURE_CLEAN_SESSION;
    config.keepalive = 10;
    config.connect_timeout = 2;
    const auto sink = Brenvik::MQTT::SinkWrapper<Requester>::make(&requester);
    requester.client = mqtt_create_client(&config, &sink);
    if (!requester.client || mqtt_connect_to_broker(requester.client) != 0)
        return state.SkipWithError("requester did not connect");
    {
        std::unique_lock lock(requester.mutex);
        requester.changed.wait_for(lock, std::chrono::seconds(5), [&] { return requester.connected >= 0; });
    }
    mqtt_subscribe(requester.client, "v2/up/BM/BENCH-RAW/public/#");
    {
        std::unique_lock lock(requester.mutex);
        if (!requester.changed.wait_for(lock, std::chrono::seconds(5), [&] { return requester.grants >= 1; }))
            return state.SkipWithError("requester did not subscribe");
    }
    const std::string topic = "v2/down/BM/BENCH-RAW/property/read";
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::string payload =
            json{{"msgId", "raw-" + std::to_string(++n)}, {"timestamp", 0}, {"params", {{"fan", {"speed"}}}}}.dump();
        mqtt_publish(requester.client, topic.c_str(), payload.data(), static_cast<std::uint32_t>(payload.size()));
        std::unique_lock lock(requester.mutex);
        if (!requester.changed.wait_for(lock, std::chrono::seconds(5), [&] { return requester.replies >= n; }))
            return state.SkipWithError("no echo");
    }
    state.SetItemsProcessed(state.iterations());
    mqtt_destroy_client(requester.client);
}
BENCHMARK(BM_MqttEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

constexpr std::uint64_t kUploadBytes = 200ull * 1024 * 1024;

std::string upload_file(const brenvik_test::TempDir& dir) {
    const std::string path = (dir / "upload.gcode").string();
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'G');
    for (std::uint64_t i = 0; i < kUploadBytes / block.size(); ++i) out << block;
    return path;
}

void BM_UploadThroughService(benchmark::State& state) {
    Rig rig;
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    const std::string path = upload_file(rig.dir);
    for (auto _ : state) {
        rig.slicer.events.clear();
        const auto reply = rig.slicer.call("lan_upload_file", {{"device_id", kDevice}, {"file_path", path}});
        if (!reply || (*reply)["error_code"] != 0) return state.SkipWithError("upload refused");
        for (;;) {
            const auto event = rig.slicer.wait_event("upload_progress", std::chrono::seconds(60));
            if (!event) return state.SkipWithError("no final event");
            if ((*event)["payload"]["state"] == "uploading") continue;
            if ((*event)["payload"]["state"] != "done") return state.SkipWithError("upload failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadBytes));
}
BENCHMARK(BM_UploadThroughService)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UploadRawHttpClient(benchmark::State& state) {
    Rig rig;
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    const std::string path = upload_file(rig.dir);
    BrenvikDaemon::HttpClient http(rig.io, brenvik_test::direct_http_settings());
    for (auto _ : state) {
        const std::string boundary = BrenvikDaemon::upload_boundary(0, 0);
        BrenvikDaemon::HttpRequest request;
        request.method = "POST";
        request.url = rig.upload_printer.upload_url();
        request.headers["Content-Type"] = "multipart/form-data; boundary=" + boundary;
        request.headers["Authorization"] = "Bearer " + rig.upload_printer.handshake().upload_token;
        request.file_body = BrenvikDaemon::FileBodySpec{BrenvikDaemon::multipart_head(boundary, "upload.gcode"), path,
                                                        kUploadBytes, BrenvikDaemon::multipart_tail(boundary), {}};
        request.timeout_ms = 60000;
        request.max_retries = 0;
        // The service's upload reports progress; so does this one.
        request.progress = [](std::uint64_t sent, std::uint64_t total) {
            benchmark::DoNotOptimize(BrenvikDaemon::upload_percent(sent, total));
        };
        std::promise<int> status;
        rig.on_loop([&] {
            http.async_request(std::move(request), [&](BrenvikDaemon::HttpResponse r) { status.set_value(r.status); });
            return 0;
        });
        if (status.get_future().get() != 200) return state.SkipWithError("upload failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadBytes));
}
BENCHMARK(BM_UploadRawHttpClient)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

#endif
