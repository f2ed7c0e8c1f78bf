/*
 * The constructor builds the services in the order they need each other: the track service before
 * the IPC server that takes it by reference, the LAN manager before the device service that keeps
 * its pointer, and the shadows before the data-center hooks that read them through this. The
 * session comes last, tied to the counting transport and the server. Members are destroyed in
 * reverse order of declaration, so the session and the service go before the shadows, the LAN
 * manager and the io_context they refer to.
 */
#pragma once

// The device command service for fuzz targets: a LAN link manager holding a
// link to a broker that is not there (commands are built, then refused by
// the link), a small table of shadows in place of the data center, and a
// slicer session whose transport counts the answers it is given.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>

#include "daemon/client_session.hpp"
#include "daemon/event_dispatcher.hpp"
#include "daemon/ipc_server.hpp"
#include "datacenter/rules/v2_property_modules.hpp"
#include "device/device_service.hpp"
#include "lan/device_lease.hpp"
#include "lan/lan_manager_daemon.hpp"
#include "report/track_service.hpp"

namespace brenvik_fuzz {

struct CountingTransport : Brenvik::IPC::IPCTransport {
    bool is_open() const override { return true; }
    void async_send(const Brenvik::IPC::IPCMessage& message) override {
        // What a real transport does first: encode. A reply it cannot encode is a bug.
        (void)Brenvik::IPC::encode_frame(message);
        // Every message is encoded, but only responses add to the count; events and other types
        // pass uncounted.
        if (message.type == Brenvik::IPC::MessageType::response) ++answers;
    }
    // No reads start here, so no message ever arrives through this transport and its handlers are
    // dropped.
    void start_receive(MessageHandler, ErrorHandler) override {}
    void close() override {}
    std::uint64_t answers = 0;
};

struct DeviceHarness {
    static constexpr const char* kV2 = "FUZZ-V2";
    static constexpr const char* kV1 = "FUZZ-V1";

    boost::asio::io_context io;
    BrenvikDaemon::EventDispatcher dispatcher;
    std::unique_ptr<BrenvikDaemon::report::TrackService> track;
    std::unique_ptr<BrenvikDaemon::IPCServer> server;
    BrenvikDaemon::DeviceArbitrator arbiter;
    std::unique_ptr<BrenvikDaemon::LanManagerDaemon> lan;
    std::map<std::string, BrenvikDaemon::dc::DeviceShadow> shadows;
    std::unique_ptr<BrenvikDaemon::DeviceService> service;
    // Initialised at declaration, so it already exists when the constructor body builds the
    // session from it.
    std::shared_ptr<CountingTransport> transport = std::make_shared<CountingTransport>();
    std::shared_ptr<BrenvikDaemon::ClientSession> session;

    DeviceHarness() {
        // The folder has a fixed name, so each harness in the process uses the same track, socket
        // and pem paths.
        const auto folder = std::filesystem::temp_directory_path() / "fuzz_device";
        track = std::make_unique<BrenvikDaemon::report::TrackService>(io, "pc-fuzz", folder / "track",
                                                                     nlohmann::json::object());
        server = std::make_unique<BrenvikDaemon::IPCServer>(io, dispatcher, *track, (folder / "sock").string(), "0",
                                                            [] {});
        lan = std::make_unique<BrenvikDaemon::LanManagerDaemon>(io, dispatcher);
        std::string error;
        // A failed init aborts at once instead of fuzzing a half-built manager.
        if (!lan->init((folder / "pem").string(), error)) std::abort();
        lan->param_fetcher = [](const std::string& ip, std::function<void(BrenvikDaemon::LanFetchResult&&)> done) {
            BrenvikDaemon::LanFetchResult r;
            r.ok = true;
            r.device_id = ip == "127.0.0.2" ? kV1 : kV2;
            r.identity.model_id = "FZ";
            // Port 1 on loopback, where the broker the link dials is not there.
            r.broker_url = "mqtt://127.0.0.1:1";
            done(std::move(r));
        };
        // The addresses match the fetcher's mapping, so each restored link gets back the id it was
        // restored under.
        lan->restore_connection(kV2, "127.0.0.1", true);
        lan->restore_connection(kV1, "127.0.0.2", true);
        for (const auto& [id, protocol] : {std::pair{kV2, "v2"}, std::pair{kV1, "v1"}}) {
            auto& s = shadows[id];
            s.identity.device_id = id;
            s.identity.model_id = "FZ";
            s.source = "lan";
            s.protocol = protocol;
            s.lan.ip = "127.0.0.1";
            s.print.task_id = "T-FUZZ";
            s.info.file_upload_url = "http://127.0.0.1:1/upload?s=t";
        }
        BrenvikDaemon::DeviceDataCenter dc;
        // A miss returns a default LocatedDevice; a hit points into the map, which keeps its
        // elements' addresses while other entries are added.
        dc.locate_device = [this](const std::string& id) {
            BrenvikDaemon::dc::LocatedDevice found;
            const auto it = shadows.find(id);
            if (it == shadows.end()) return found;
            found = {true, "lan", "", it->second.identity.model_id, 0, it->second.protocol, &it->second};
            return found;
        };
        dc.apply_v2_read_result = [this](const std::string&, const std::string& id, BrenvikDaemon::dc::BizSource,
                                         const nlohmann::json& reply, BrenvikDaemon::dc::V2ReadKind kind,
                                         const std::string& hint) {
            // An unknown id returns false without calling apply_v2_read.
            const auto it = shadows.find(id);
            return it != shadows.end() && BrenvikDaemon::dc::apply_v2_read(it->second, reply, kind, hint, true);
        };
        // Uploads go to the printer's address only, never through a proxy.
        BrenvikDaemon::HttpClientSettings http;
        // No URL is given a proxy endpoint.
        http.proxy_for = [](const std::string&, bool) { return std::optional<BrenvikDaemon::proxy_env::Endpoint>{}; };
        service = std::make_unique<BrenvikDaemon::DeviceService>(io, std::move(dc), arbiter, lan.get(), dispatcher,
                                                                 BrenvikDaemon::DeviceTimings{}, std::move(http));
        session = std::make_shared<BrenvikDaemon::ClientSession>(1, transport, *server);
    }
};

// Turns off every Boost.Log record in the process, not only the harness's.
inline void quiet_logs() { boost::log::core::get()->set_logging_enabled(false); }

}  // namespace brenvik_fuzz
