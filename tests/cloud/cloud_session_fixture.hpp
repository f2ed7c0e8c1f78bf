#pragma once

// The cloud session manager in-process: a real IPC server and slicer
// clients, a real mosquitto as the cloud broker, an in-test stand-in for the
// data center and account manager behind the hooks, and timings in
// milliseconds. A test action "test_bind" binds the calling session to an
// account as a login would.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_session_manager.hpp"
#include "daemon/ipc_server_fixture.hpp"
#include "net/mqtt_client.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/printer_mqtt.hpp"

namespace brenvik_test {

inline BrenvikDaemon::CloudSessionTimings fast_cloud_timings() {
    BrenvikDaemon::CloudSessionTimings t;
    t.backoff_unit = std::chrono::milliseconds(20);
    t.backoff_cap = std::chrono::milliseconds(150);
    t.busy_retry = std::chrono::milliseconds(60);
    t.connect_timeout_s = 3;
    return t;
}

// What the data center and the account manager would answer and record.
// Touched on the event loop only; tests read it through on_loop.
struct FakeCloudSide {
    struct Message {
        std::string kind;  // "v1", "v2", "notify"
        std::string user;
        std::string device;
        std::string topic;
        nlohmann::json payload;
        std::uint64_t seq = 0;
    };
    std::map<std::string, BrenvikDaemon::CloudCredentials> credentials;
    std::map<std::string, BrenvikDaemon::CloudSessionManager::DeviceMap> v1;
    std::map<std::string, BrenvikDaemon::CloudSessionManager::DeviceMap> v2;
    std::map<std::string, std::pair<int, int>> pages;
    std::vector<Message> messages;
    std::vector<std::string> grants;
    std::vector<std::string> disconnects;
    std::vector<std::string> reconnects;
    int credential_asks = 0;
};

// Records every event published on the routes it is subscribed to.
struct RecordingEvents : BrenvikDaemon::IEventSink {
    std::uint64_t sink_id() const override { return 990001; }
    void deliver_event(const std::string& event, const nlohmann::json& payload, std::uint64_t) override {
        events.emplace_back(event, payload);
    }
    std::vector<std::pair<std::string, nlohmann::json>> events;
};

class CloudSessionFixture : public IpcServerFixture {
protected:
    using Manager = BrenvikDaemon::CloudSessionManager;

    void SetUp() override {
        ASSERT_TRUE(broker.start()) << broker.last_error();
        ASSERT_TRUE(mqtt_init_client("", (dir / "pem").c_str()));
        manager = std::make_unique<Manager>(io, dispatcher, fast_cloud_timings());
        manager->mqtt_available = true;
        bind_hooks(*manager);
        std::string error;
        server = make_server(fast_timings());
        ASSERT_TRUE(server->start(error)) << error;
        manager->register_actions(*server);
        server->add_session_closed_listener([this](std::uint64_t id) {
            if (manager) manager->on_session_closed(id);
        });
        server->register_action("test_bind", [this](const std::shared_ptr<BrenvikDaemon::ClientSession>& session,
                                                    Brenvik::IPC::IPCMessage&& request) {
            const std::string user = request.payload.value("user_id", "");
            session->user_id = user;
            manager->ensure_account_connection(user, session->sink_id());
            session->transport->async_send(
                Brenvik::IPC::make_response(request, {{"sid", session->sink_id()}}));
        });
        run_loop();
    }

    // The loop stops here, before this fixture's members go: a session that
    // closes late calls the listener above, which reads `manager`.
    void TearDown() override {
        if (!loop.joinable()) return;
        on_loop([this] {
            if (events) dispatcher.remove_sink(events->sink_id());
            if (server) server->stop();
        });
        on_loop([] {});
        on_loop([this] { manager.reset(); });
        io.stop();
        loop.join();
    }

    void bind_hooks(Manager& m) {
        m.credentials_provider = [this](const std::string& user) {
            ++fake.credential_asks;
            auto it = fake.credentials.find(user);
            return it == fake.credentials.end() ? BrenvikDaemon::CloudCredentials{} : it->second;
        };
        m.v1_device_topics_provider = [this](const std::string& user) { return fake.v1[user]; };
        m.v2_device_topics_provider = [this](const std::string& user) { return fake.v2[user]; };
        m.cloud_v2_message_handler = [this](const std::string& user, const std::string& device, const std::string& topic,
                                      const nlohmann::json& payload, std::uint64_t seq) {
            fake.messages.push_back({"v2", user, device, topic, payload, seq});
        };
        m.cloud_v1_message_handler = [this](const std::string& user, const std::string& device, const std::string& topic,
                                      const nlohmann::json& payload, std::uint64_t seq) {
            fake.messages.push_back({"v1", user, device, topic, payload, seq});
        };
        m.protocol_changed_handler = [this](const std::string& user, const std::string& device,
                                            const nlohmann::json& payload) {
            fake.messages.push_back({"notify", user, device, "", payload, 0});
        };
        m.file_list_page_provider = [this](const std::string& device, int& page, int& limit) {
            auto it = fake.pages.find(device);
            if (it == fake.pages.end()) return false;
            page = it->second.first;
            limit = it->second.second;
            return true;
        };
        m.device_subscribed_handler = [this](const std::string& device) { fake.grants.push_back(device); };
        m.account_disconnected_handler = [this](const std::string& user) { fake.disconnects.push_back(user); };
        m.account_reconnected_handler = [this](const std::string& user) { fake.reconnects.push_back(user); };
    }

    // Credentials the plain test broker accepts.
    BrenvikDaemon::CloudCredentials plain_credentials(const std::string& user) const {
        BrenvikDaemon::CloudCredentials c;
        c.broker_uri = broker.plain_uri();
        c.client_id = "cid-" + user;
        c.username = broker.options().user;
        c.password = broker.options().password;
        return c;
    }

    // A slicer session bound to the account; its session id in `sid`.
    std::unique_ptr<IpcClient> bound(const std::string& user, std::uint64_t* sid = nullptr) {
        auto c = client();
        auto reply = c->call("test_bind", {{"user_id", user}});
        EXPECT_TRUE(reply && (*reply)["error_code"] == 0);
        if (reply && sid) *sid = (*reply)["payload"]["sid"].get<std::uint64_t>();
        return c;
    }

    // A session subscribed to "cloud" and "cloud:biz", bound to nothing.
    std::unique_ptr<IpcClient> watcher() {
        auto c = client();
        for (const char* route : {"cloud", "cloud:biz"}) {
            auto reply = c->call("subscribe", {{"route_key", route}});
            EXPECT_TRUE(reply && (*reply)["error_code"] == 0);
        }
        return c;
    }

    // An in-process recorder of the two routes, read on the loop.
    void record_events() {
        on_loop([this] {
            events = std::make_shared<RecordingEvents>();
            dispatcher.subscribe("cloud", events);
            dispatcher.subscribe("cloud:biz", events);
        });
    }

    // A client on the broker that publishes what the cloud would relay from printers.
    std::unique_ptr<PrinterMqtt> publisher(const std::string& model = "PM", const std::string& device = "PUB") {
        auto p = std::make_unique<PrinterMqtt>(broker.plain_uri(), broker.options().user, broker.options().password,
                                               model, device);
        EXPECT_TRUE(p->start());
        return p;
    }

    // True once `pred` holds on the loop. The default wait covers a TLS link
    // to the broker made by a sanitizer build on a loaded machine.
    template <typename Pred>
    bool on_loop_eventually(Pred pred, ms timeout = ms(20000)) {
        return eventually([&] { return on_loop([&] { return static_cast<bool>(pred()); }); }, timeout);
    }

    std::size_t messages_of(const std::string& device) {
        return on_loop([&] {
            std::size_t n = 0;
            for (const auto& m : fake.messages) n += m.device == device ? 1 : 0;
            return n;
        });
    }

    bool live(const std::string& user) {
        return on_loop([&] { return manager->is_account_connected(user); });
    }

    // An RSA CA: the cloud login encrypts with the CA's public key.
    MosquittoBroker broker{[] {
        BrokerOptions o;
        o.certs = &rsa_test_certs();
        return o;
    }()};
    std::unique_ptr<Manager> manager;
    FakeCloudSide fake;
    std::shared_ptr<RecordingEvents> events;
};

}  // namespace brenvik_test
