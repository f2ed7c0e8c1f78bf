#pragma once

// The LAN link manager in-process: a real IPC server and slicer clients, a
// real mosquitto as the printer's broker with a printer client on it, a
// scripted parameter fetch in place of the printer's HTTP handshake, and
// timings in milliseconds.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "daemon/ipc_server_fixture.hpp"
#include "lan/lan_manager_daemon.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/printer_mqtt.hpp"

namespace brenvik_test {

inline BrenvikDaemon::LanTimings fast_lan_timings() {
    BrenvikDaemon::LanTimings t;
    t.connect_timeout = std::chrono::milliseconds(400);
    t.restore_retry = std::chrono::milliseconds(150);
    t.connect_watchdog = std::chrono::milliseconds(120);
    t.debounce = std::chrono::milliseconds(200);
    t.backoff_unit = std::chrono::milliseconds(25);
    t.backoff_cap = std::chrono::milliseconds(300);
    t.reply_timeout = std::chrono::milliseconds(300);
    return t;
}

class LanLinkFixture : public IpcServerFixture {
protected:
    using Manager = BrenvikDaemon::LanManagerDaemon;

    // How the scripted handshake answers one address; `hold` keeps the
    // completion until release() is called.
    struct FetchScript {
        BrenvikDaemon::LanFetchResult result;
        std::chrono::milliseconds delay{0};
        bool hold = false;
    };

    void SetUp() override {
        ASSERT_TRUE(broker.start()) << broker.last_error();
        manager = std::make_unique<Manager>(io, dispatcher, timings);
        std::string error;
        ASSERT_TRUE(manager->init(pem_folder().string(), error)) << error;
        manager->device_lookup = [](const std::string&) { return std::optional<nlohmann::json>{}; };
        manager->param_fetcher = [this](const std::string& ip, std::function<void(BrenvikDaemon::LanFetchResult&&)> done) {
            fetch(ip, std::move(done));
        };
        server = make_server(fast_timings());
        ASSERT_TRUE(server->start(error)) << error;
        manager->register_actions(*server);
        run_loop();
    }

    // The MQTT layer's key-file folder.
    virtual std::filesystem::path pem_folder() { return dir / "pem"; }

    void TearDown() override {
        if (loop.joinable()) on_loop([this] { end_manager(); });
    }

    // Destroys the manager; on the loop. Fetches it started complete to nothing.
    void end_manager() {
        manager_gone = true;
        manager.reset();
    }

    // A good fetch result for a printer on the test broker.
    BrenvikDaemon::LanFetchResult printer_result(const std::string& device_id, const std::string& model_id = "M1") {
        BrenvikDaemon::LanFetchResult r;
        r.ok = true;
        r.device_id = device_id;
        r.identity.model_id = model_id;
        r.broker_url = broker.plain_uri();
        r.username = broker.options().user;
        r.password = broker.options().password;
        return r;
    }

    void script(const std::string& ip, FetchScript s) {
        std::lock_guard lock(fetch_mutex);
        scripts[ip] = std::move(s);
    }

    int fetches(const std::string& ip) {
        std::lock_guard lock(fetch_mutex);
        return fetch_counts[ip];
    }

    // Completes every held fetch of the address with its current script.
    void release(const std::string& ip) {
        on_loop([this, ip] {
            std::vector<std::function<void(BrenvikDaemon::LanFetchResult&&)>> done;
            BrenvikDaemon::LanFetchResult result;
            {
                std::lock_guard lock(fetch_mutex);
                done.swap(held[ip]);
                result = scripts[ip].result;
            }
            for (auto& d : done) {
                auto copy = result;
                d(std::move(copy));
            }
        });
    }

    // A session subscribed to the three LAN routes of the device.
    std::unique_ptr<IpcClient> watcher(const std::string& device_id) {
        auto c = client();
        for (const char* suffix : {":state", ":biz", ":msg"}) {
            auto reply = c->call("subscribe", {{"route_key", "lan:" + device_id + suffix}});
            EXPECT_TRUE(reply && (*reply)["error_code"] == 0);
        }
        return c;
    }

    // Connects the address through "lan_connect" and waits for "connected".
    void connect_printer(IpcClient& c, const std::string& ip, const std::string& device_id) {
        auto reply = c.call("lan_connect", {{"ip", ip}});
        ASSERT_TRUE(reply);
        ASSERT_EQ((*reply)["error_code"], 0) << reply->dump();
        ASSERT_EQ((*reply)["payload"]["device_id"], device_id);
        auto state = c.wait_event("lan_state");
        ASSERT_TRUE(state);
        ASSERT_EQ((*state)["payload"]["state"], "connected") << state->dump();
    }

    // Reads what the session still has coming (the printer's answers to the
    // initial queries) until it is quiet, and forgets it.
    static void settle(IpcClient& c) {
        while (c.read_frame(std::chrono::milliseconds(300))) {
        }
        c.events.clear();
        c.others.clear();
    }

    std::string link_state(const std::string& device_id) {
        return on_loop([&] { return std::string(Manager::link_state_to_string(manager->link_state_of(device_id))); });
    }

    BrenvikDaemon::LanTimings timings = fast_lan_timings();
    MosquittoBroker broker;
    std::unique_ptr<Manager> manager;

private:
    void fetch(const std::string& ip, std::function<void(BrenvikDaemon::LanFetchResult&&)> done) {
        FetchScript s;
        {
            std::lock_guard lock(fetch_mutex);
            ++fetch_counts[ip];
            const auto it = scripts.find(ip);
            if (it == scripts.end()) {
                s.result.error = "no printer at " + ip;
            } else {
                s = it->second;
            }
            if (s.hold) {
                held[ip].push_back(std::move(done));
                return;
            }
        }
        auto timer = std::make_shared<boost::asio::steady_timer>(io, s.delay);
        timer->async_wait([this, timer, done = std::move(done), result = s.result](const boost::system::error_code&) mutable {
            if (!manager_gone) done(std::move(result));
        });
    }

    bool manager_gone = false;  // loop thread only
    std::mutex fetch_mutex;
    std::map<std::string, FetchScript> scripts;
    std::map<std::string, int> fetch_counts;
    std::map<std::string, std::vector<std::function<void(BrenvikDaemon::LanFetchResult&&)>>> held;
};

}  // namespace brenvik_test
