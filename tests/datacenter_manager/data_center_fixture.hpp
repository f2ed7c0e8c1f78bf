#pragma once

// The data center manager in-process, wired to its peers as the daemon wires
// it: the real LAN link manager on a real mosquitto, the real store on a
// temporary folder, fake printers that answer the HTTP handshake on 127.0.0.K
// and a printer client on the broker for each, slicer sessions on a real IPC
// server. Wall clock and save delay are the test's.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "datacenter/data_center_store.hpp"
#include "datacenter_manager/data_center_manager.hpp"
#include "lan/lan_device_api.hpp"
#include "lan/lan_link_fixture.hpp"
#include "support/fake_printer.hpp"
#include "support/printer_mqtt.hpp"

namespace brenvik_test {

class DataCenterFixture : public LanLinkFixture {
protected:
    struct Printer {
        std::string device_id;
        std::string model_id;
        std::unique_ptr<FakePrinter> http;
        std::unique_ptr<BrenvikDaemon::LanDeviceApi> api;
        std::unique_ptr<PrinterMqtt> mqtt;
    };

    void SetUp() override {
        // A real handshake, not a scripted one: give it time on a loaded machine.
        timings.connect_timeout = std::chrono::milliseconds(15000);
        LanLinkFixture::SetUp();
        if (HasFatalFailure()) return;
        on_loop([this] {
            // Once per server: it calls whichever manager is current.
            server->add_route_subscribed_listener(
                [this](const std::shared_ptr<BrenvikDaemon::ClientSession>& session, const std::string& route_key) {
                    // Stands in for the account manager binding a session.
                    if (route_key.rfind("test-bind:", 0) == 0) session->user_id = route_key.substr(10);
                    if (dcm) dcm->replay_shadow_on_subscribe(session, route_key);
                });
            manager->param_fetcher = [this](const std::string& ip,
                                            std::function<void(BrenvikDaemon::LanFetchResult&&)> done) {
                const auto it = printers.find(ip);
                if (it == printers.end()) {
                    BrenvikDaemon::LanFetchResult none;
                    none.error = "no printer at " + ip;
                    boost::asio::post(io, [done = std::move(done), none]() mutable { done(std::move(none)); });
                    return;
                }
                it->second.api->fetch(ip, [done = std::move(done)](BrenvikDaemon::LanFetchResult r) {
                    done(std::move(r));
                });
            };
        });
        ASSERT_TRUE(build_data_center());
    }

    void TearDown() override {
        if (loop.joinable()) {
            on_loop([this] {
                manager->stop();
                dcm.reset();
                for (auto& [ip, p] : printers) p.api.reset();
            });
        }
        LanLinkFixture::TearDown();
    }

    // A new manager on the same store, loaded: what a restart does.
    bool build_data_center() {
        return on_loop([this] {
            store = std::make_unique<BrenvikDaemon::DataCenterStore>(dir / "shadow");
            dcm = std::make_unique<BrenvikDaemon::DataCenterManager>(io, dispatcher, *store, dc_timings());
            dcm->register_actions(*server);
            dcm->lan_manager = manager.get();
            auto* d = dcm.get();
            manager->v2_message_handler = [d](const std::string& id, const std::string& topic,
                                              const nlohmann::json& payload, std::uint64_t seq) {
                d->on_v2_message("", id, topic, payload, BrenvikDaemon::dc::BizSource::Lan, seq);
            };
            manager->v1_message_handler = [d](const std::string& id, const std::string& topic,
                                              const nlohmann::json& payload, std::uint64_t seq) {
                d->on_v1_message("", id, topic, payload, BrenvikDaemon::dc::BizSource::Lan, seq);
            };
            manager->param_result_handler = [d](const std::string& id, const std::string& ip,
                                                const BrenvikDaemon::LanFetchResult& r) {
                d->on_lan_param_result(id, ip, r);
            };
            manager->device_forgotten_handler = [d](const std::string& id) { d->forget_lan_device(id); };
            manager->device_lost_handler = [d](const std::string& id) { d->apply_lan_device_lost(id); };
            manager->device_online_handler = [d](const std::string& id) { d->apply_lan_device_online(id); };
            dcm->lan_reconnect_hook = [this](const std::string& id, const std::string& ip) {
                ++restores;
                manager->restore_connection(id, ip, true);
            };
            std::string error;
            return dcm->load(error);
        });
    }

    BrenvikDaemon::DataCenterTimings dc_timings() {
        BrenvikDaemon::DataCenterTimings t;
        t.lan_save_delay = save_delay;
        t.unix_now = [this] { return now_s.load(); };
        return t;
    }

    // A printer at 127.0.0.k whose handshake names the test broker, and its
    // client on that broker. Its answers to the initial queries are off, so
    // that a test sees only the reports it publishes.
    Printer& add_printer(int k, const std::string& device_id, const std::string& model_id = "FX20") {
        Printer p;
        p.device_id = device_id;
        p.model_id = model_id;
        p.http = std::make_unique<FakePrinter>(k);
        p.http->update([&](FakePrinterHandshake& h) {
            h.payload["broker"] = broker.plain_uri();
            h.payload["deviceId"] = device_id;
            h.payload["username"] = broker.options().user;
            h.payload["password"] = broker.options().password;
            h.info["modelId"] = model_id;
        });
        BrenvikDaemon::LanFetchSettings settings;
        settings.port = p.http->port();
        settings.http_timeout = std::chrono::milliseconds(10000);
        p.api = on_loop([&] { return std::make_unique<BrenvikDaemon::LanDeviceApi>(io, "0123456789ABCDEF0123456789ABCDEF", settings); });
        p.mqtt = std::make_unique<PrinterMqtt>(broker.plain_uri(), broker.options().user, broker.options().password,
                                               model_id, device_id);
        EXPECT_TRUE(p.mqtt->start());
        p.mqtt->set_responder([](const PrinterCommand&) { return std::optional<PrinterCommand>{}; });
        const std::string ip = p.http->ip();
        return printers[ip] = std::move(p);
    }

    // A copy of the stored LAN shadow, or none.
    std::optional<BrenvikDaemon::dc::DeviceShadow> lan_shadow(const std::string& device_id) {
        return on_loop([&]() -> std::optional<BrenvikDaemon::dc::DeviceShadow> {
            const auto& m = dcm->model().lan_devices;
            const auto it = m.find(device_id);
            if (it == m.end()) return std::nullopt;
            return it->second;
        });
    }

    // A session that has subscribed to the given routes.
    std::unique_ptr<IpcClient> subscriber(std::initializer_list<std::string> routes) {
        auto c = client();
        for (const auto& r : routes) {
            auto reply = c->call("subscribe", {{"route_key", r}});
            EXPECT_TRUE(reply && (*reply)["error_code"] == 0);
        }
        return c;
    }

    std::chrono::milliseconds save_delay{40};
    std::atomic<std::uint64_t> now_s{1765800000};
    std::atomic<int> restores{0};
    std::map<std::string, Printer> printers;  // by ip
    std::unique_ptr<BrenvikDaemon::DataCenterStore> store;
    std::unique_ptr<BrenvikDaemon::DataCenterManager> dcm;
};

}  // namespace brenvik_test
