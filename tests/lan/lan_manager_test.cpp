// The LAN link manager against a real broker and a printer client on it:
// the three IPC actions, the handshake outcomes, restore, the link's edges
// and back-off, and the initial queries.

#include "lan/lan_manager_daemon.hpp"

#include <chrono>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "net/mqtt_client.hpp"
#include "support/loopback_listener.hpp"
#include "support/test_certs.hpp"

#include "lan_link_fixture.hpp"

using namespace std::chrono_literals;
using brenvik_test::PrinterMqtt;
using nlohmann::json;

namespace {

constexpr const char* kIp = "127.0.0.21";
constexpr const char* kDevice = "DEV-A1";
constexpr const char* kIpRequired = "lan_connect requires a non-empty string field 'ip' of a discovered device";

class LanManagerTest : public brenvik_test::LanLinkFixture {
protected:
    std::unique_ptr<PrinterMqtt> printer(const std::string& device_id = kDevice, const std::string& model = "M1") {
        auto p = std::make_unique<PrinterMqtt>(broker.plain_uri(), broker.options().user, broker.options().password,
                                               model, device_id);
        EXPECT_TRUE(p->start());
        return p;
    }

    static std::vector<std::string> event_names(const std::vector<json>& events) {
        std::vector<std::string> names;
        for (const auto& e : events) names.push_back(e.value("action", ""));
        return names;
    }
};

TEST_F(LanManagerTest, ConnectSubscribesAndSendsTheInitialQueriesOncePerGrant) {
    auto p = printer();
    script(kIp, {printer_result(kDevice)});
    auto c = watcher(kDevice);

    auto reply = c->call("lan_connect", {{"ip", kIp}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"], (json{{"device_id", kDevice}, {"broker", "connecting"}, {"connected", false},
                                         {"reused", false}}));
    auto state = c->wait_event("lan_state");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["payload"]["state"], "connected");

    // Two grants, the whole set of fourteen per grant, byte for byte.
    const auto queries = BrenvikDaemon::lan_initial_queries("M1", kDevice);
    ASSERT_EQ(queries.size(), 14u);
    EXPECT_EQ(queries[0].first, "v2/down/M1/DEV-A1/property/read");
    EXPECT_EQ(queries[0].second.size(), 226u);
    EXPECT_EQ(queries[1].second.size(), 96u);
    EXPECT_EQ(queries[2].first, "brenvik/brenvikCloud/v1/pcf/printer/M1/DEV-A1/info");
    EXPECT_EQ(queries[2].second, R"({"type":"info","action":"query","msgid":"daemon-init","timestamp":0,"data":null})");
    ASSERT_TRUE(p->wait_commands(28));
    const auto got = p->commands();
    ASSERT_EQ(got.size(), 28u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].topic, queries[i % 14].first) << i;
        EXPECT_EQ(got[i].payload, queries[i % 14].second) << i;
    }

    // The same address again: the link is reused; the state reads connected.
    reply = c->call("lan_connect", {{"ip", kIp}});
    EXPECT_EQ((*reply)["payload"], (json{{"device_id", kDevice}, {"broker", "connected"}, {"connected", true},
                                         {"reused", true}}));
    EXPECT_EQ(fetches(kIp), 1);
    reply = c->call("lan_state_get", {{"device_id", kDevice}});
    EXPECT_EQ((*reply)["payload"], (json{{"device_id", kDevice}, {"broker", "connected"}}));

    // One printer report: the state word, then the business event, then the raw text.
    settle(*c);
    const std::string raw = R"({"type":"status","action":"report","state":"busy","timestamp":7,"data":{"x":1}})";
    ASSERT_TRUE(p->publish(p->v1_report_topic("status"), raw));
    auto msg = c->wait_event("lan_message");
    ASSERT_TRUE(msg);
    EXPECT_EQ((*msg)["payload"]["payload"], raw);
    EXPECT_EQ((*msg)["payload"]["topic"], p->v1_report_topic("status"));
    ASSERT_EQ(event_names(c->events), (std::vector<std::string>{"lan_state", "device_business_event"}));
    const json& biz = c->events[1]["payload"];
    EXPECT_EQ(biz["type"], "status");
    EXPECT_EQ(biz["origin"], "push");
    EXPECT_EQ(biz["device_id"], kDevice);
    EXPECT_EQ(biz["data"], (json{{"x", 1}}));
    EXPECT_GE(biz["seq"].get<int>(), 1);
    EXPECT_EQ(c->events[0]["payload"]["state"], "busy");

    // Disconnect: "removed", the link and its state are gone.
    c->events.clear();
    reply = c->call("lan_disconnect", {{"device_id", kDevice}});
    EXPECT_EQ((*reply)["payload"], (json{{"device_id", kDevice}}));
    state = c->wait_event("lan_state");
    EXPECT_EQ((*state)["payload"]["state"], "removed");
    EXPECT_EQ(link_state(kDevice), "disconnected");
}

TEST_F(LanManagerTest, RefusesAnythingButAnIpv4Address) {
    auto c = client();
    const json kPayloads[] = {json::object(), {{"ip", 42}}, {{"ip", ""}}, {{"ip", "printer.local"}},
                              {{"ip", "127.0.0.1:18910"}}, {{"ip", "127.0.0.1/info"}}, {{"ip", "::1"}}, json::array()};
    for (const auto& payload : kPayloads) {
        SCOPED_TRACE(payload.dump());
        expect_error(c->call("lan_connect", payload), 1, kIpRequired);
    }
    EXPECT_EQ(on_loop([this] { return manager->pending_connect_count(); }), 0u);
}

TEST_F(LanManagerTest, FailedHandshakesAnswerEveryWaiter) {
    auto bad = [this](auto change) {
        auto r = printer_result("DEV-B");
        change(r);
        return r;
    };
    const struct {
        const char* ip;
        BrenvikDaemon::LanFetchResult result;
        const char* error;
    } kCases[] = {
        {"127.0.0.31", bad([](auto& r) { r.ok = false, r.error = "HTTP 500"; }),
         "fetching device connection parameters failed: HTTP 500"},
        {"127.0.0.32", bad([](auto& r) { r.device_id.clear(); }),
         "param fetch returned no deviceId; lan_connect cannot complete"},
        {"127.0.0.33", bad([](auto& r) { r.device_id = "#"; }),
         "fetching device connection parameters failed: printer reported a device id that cannot be used in MQTT topics"},
        {"127.0.0.34", bad([](auto& r) { r.identity.model_id = "M/+"; }),
         "fetching device connection parameters failed: printer reported a model id that cannot be used in MQTT topics"},
    };
    auto c = client();
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.ip);
        script(k.ip, {k.result});
        expect_error(c->call("lan_connect", {{"ip", k.ip}}), 10, k.error);
    }
    EXPECT_EQ(on_loop([this] { return manager->connection_count(); }), 0u);
}

TEST_F(LanManagerTest, TwoAddressesClaimingOneDevice) {
    auto p = printer();
    script(kIp, {printer_result(kDevice)});
    script("127.0.0.22", {printer_result(kDevice)});
    auto c = watcher(kDevice);
    connect_printer(*c, kIp, kDevice);
    expect_error(c->call("lan_connect", {{"ip", "127.0.0.22"}}), 10,
                 "device DEV-A1 is already connected from another ip; retry after it is released");
    // The first address still leads to the link.
    auto reply = c->call("lan_connect", {{"ip", kIp}});
    EXPECT_EQ((*reply)["payload"]["reused"], true);
}

TEST_F(LanManagerTest, ConcurrentConnectsShareOneFetchAndSlowFetchesTimeOut) {
    auto p = printer();
    script(kIp, {printer_result(kDevice), 0ms, true});
    auto a = client();
    auto b = client();
    const std::string ra = a->send_request("lan_connect", {{"ip", kIp}});
    ASSERT_TRUE(eventually([&] { return fetches(kIp) == 1; }));
    const std::string rb = b->send_request("lan_connect", {{"ip", kIp}});
    ASSERT_TRUE(eventually([&] { return on_loop([this] { return manager->pending_connect_count(); }) == 1; }));
    std::this_thread::yield();
    release(kIp);
    auto reply_a = a->wait_response(ra);
    auto reply_b = b->wait_response(rb);
    ASSERT_TRUE(reply_a && reply_b);
    EXPECT_EQ((*reply_a)["payload"]["device_id"], kDevice);
    EXPECT_EQ((*reply_b)["payload"]["device_id"], kDevice);
    EXPECT_EQ(fetches(kIp), 1);

    // A printer whose handshake never finishes: TIMEOUT, and its late result creates nothing.
    script("127.0.0.23", {printer_result("DEV-SLOW"), 0ms, true});
    expect_error(a->call("lan_connect", {{"ip", "127.0.0.23"}}), 5,
                 "lan_connect timed out while fetching device connection parameters");
    release("127.0.0.23");
    EXPECT_TRUE(eventually([&] { return logs.count_containing("arrived after it was aborted; ignored") > 0; }));
    EXPECT_EQ(link_state("DEV-SLOW"), "disconnected");
}

TEST_F(LanManagerTest, RestoreRetriesUntilThePrinterAnswersAndJoinersGetTheirOwnDeadline) {
    on_loop([this] { manager->restore_connection(kDevice, kIp, true); });
    ASSERT_TRUE(eventually([&] { return fetches(kIp) >= 3; }));  // off: asked again and again

    // A slicer asking meanwhile is answered at its own deadline; the restore goes on.
    auto c = watcher(kDevice);
    expect_error(c->call("lan_connect", {{"ip", kIp}}), 5,
                 "lan_connect timed out while fetching device connection parameters");
    EXPECT_EQ(on_loop([this] { return manager->pending_connect_count(); }), 1u);

    auto p = printer();
    script(kIp, {printer_result(kDevice)});
    auto state = c->wait_event("lan_state");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["payload"]["state"], "connected");
    EXPECT_EQ(on_loop([this] { return manager->pending_connect_count(); }), 0u);

    // Stored addresses that are not IPv4 are never fetched.
    on_loop([this] { manager->restore_connection("DEV-X", "printer.local", true); });
    EXPECT_EQ(fetches("printer.local"), 0);
}

TEST_F(LanManagerTest, DisconnectEndsTheRestoreOfThatPrinter) {
    on_loop([this] { manager->restore_connection(kDevice, kIp, true); });
    ASSERT_TRUE(eventually([&] { return fetches(kIp) >= 1; }));
    auto c = client();
    c->call("lan_disconnect", {{"device_id", kDevice}});
    EXPECT_EQ(on_loop([this] { return manager->pending_connect_count(); }), 0u);
    const int asked = fetches(kIp);
    script(kIp, {printer_result(kDevice)});
    std::this_thread::sleep_for(timings.restore_retry * 3);
    EXPECT_EQ(fetches(kIp), asked);
    EXPECT_EQ(link_state(kDevice), "disconnected");
}

TEST_F(LanManagerTest, BrokerLossIsDebouncedThenBacksOffAndRecovers) {
    auto p = printer();
    script(kIp, {printer_result(kDevice)});
    auto c = watcher(kDevice);
    connect_printer(*c, kIp, kDevice);
    ASSERT_TRUE(p->wait_commands(28));

    const auto lost_at = std::chrono::steady_clock::now();
    broker.kill();
    auto state = c->wait_event("lan_state");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["payload"]["state"], "disconnected");
    EXPECT_GE(std::chrono::steady_clock::now() - lost_at, timings.debounce);
    EXPECT_EQ(link_state(kDevice), "connecting");

    // Back on the same ports: the link returns on its own and is granted
    // four subscriptions (the client's two remembered filters and the two of
    // the up edge), each followed by the whole query set.
    const std::string granted = "lan: SUBCRIBE granted (device=DEV-A1)";
    ASSERT_EQ(logs.count_containing(granted), 2u);
    ASSERT_TRUE(broker.start()) << broker.last_error();
    p = printer();
    state = c->wait_event("lan_state", 10s);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["payload"]["state"], "connected");
    EXPECT_TRUE(eventually([&] { return logs.count_containing(granted) == 6; }));
    EXPECT_TRUE(eventually([&] { return logs.count_containing("lan: send_initial_queries device=DEV-A1") == 6; }));
    ASSERT_TRUE(p->wait_commands(14));
}

// Reports the MQTT layer cannot order against each other: a publish that
// finds the connection gone before its loss was reported, and a connect
// report that arrives when the connection is already gone again.
TEST_F(LanManagerTest, ADeadLinkNeverShowsAsConnected) {
    auto p = printer();
    script(kIp, {printer_result(kDevice)});
    auto c = watcher(kDevice);
    connect_printer(*c, kIp, kDevice);
    ASSERT_TRUE(p->wait_commands(28));
    settle(*c);

    // One turn of the loop: the broker dies and the client notices before
    // the loss report can run; a call published now is refused at once.
    bool called = false;
    const auto refused = on_loop([&] {
        broker.kill();
        Manager::DeviceConnection* link = manager->find_connection(kDevice);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (mqtt_is_connected(link->client) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return manager->send_downlink({kDevice, "v2/down/M1/DEV-A1/service/call", "{}", "daemon-1", 5000},
                                      [&](Manager::DownlinkReply&&) { called = true; });
    });
    EXPECT_EQ(refused, Brenvik::IPC::ErrorCode::INTERNAL_ERROR);
    auto state = c->wait_event("lan_state");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["payload"]["state"], "disconnected");
    EXPECT_FALSE(on_loop([&] { return called; }));
    EXPECT_EQ(on_loop([this] { return manager->pending_call_count(kDevice); }), 0u);

    // A late "connected" for a connection that is gone: the link stays down.
    on_loop([&] { manager->handle_mqtt_event(kDevice, Brenvik::MQTT::CONNECTED, true, ""); });
    EXPECT_EQ(logs.count_containing("reported connected but the connection is already gone"), 1u);
    EXPECT_EQ(link_state(kDevice), "connecting");
    EXPECT_FALSE(c->wait_event("lan_state", 100ms));

    ASSERT_TRUE(broker.start()) << broker.last_error();
    state = c->wait_event("lan_state", 10s);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["payload"]["state"], "connected");
}

// A broker that refuses every connect: each attempt waits twice as long as
// the one before, up to the cap, and no state is ever published.
TEST_F(LanManagerTest, RefusedConnectsBackOffDoublingUpToTheCap) {
    auto r = printer_result(kDevice);
    r.broker_url = "mqtt://127.0.0.1:" + std::to_string(brenvik_test::unused_loopback_port());
    script(kIp, {r});
    auto c = watcher(kDevice);
    auto reply = c->call("lan_connect", {{"ip", kIp}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"]["broker"], "connecting");
    const std::string failed = "lan: device DEV-A1\" url=";
    ASSERT_TRUE(eventually([&] { return logs.count_containing(failed) >= 6; }, 10000ms));
    // Unit 25 ms: 2, 4, 8 units, then the 300 ms cap.
    const std::chrono::milliseconds kDelays[] = {50ms, 100ms, 200ms, 300ms, 300ms};
    const auto times = logs.times_containing(failed);
    for (std::size_t i = 0; i < std::size(kDelays); ++i) {
        EXPECT_GE(times[i + 1] - times[i], kDelays[i]) << "after failure " << i + 1;
        EXPECT_EQ(logs.count_containing(failed + r.broker_url + " consecutive_failures=" + std::to_string(i)), 1u);
    }
    EXPECT_FALSE(c->wait_event("lan_state", 10ms));
    EXPECT_EQ(link_state(kDevice), "connecting");
}

// A retry whose timer falls due just before the manager goes has its handler
// queued with no error all the same: it must find the manager gone.
TEST_F(LanManagerTest, ARetryDueAsTheManagerGoesTouchesNothing) {
    auto r = printer_result(kDevice);
    r.broker_url = "mqtt://127.0.0.1:" + std::to_string(brenvik_test::unused_loopback_port());
    script(kIp, {r});
    auto c = watcher(kDevice);
    ASSERT_TRUE(c->call("lan_connect", {{"ip", kIp}}));
    ASSERT_TRUE(eventually([&] { return logs.count_containing("lan: device DEV-A1\" url=") >= 2; }, 10000ms));
    // Held past the longest back-off, the loop finds the retry due once it
    // is free, behind the manager's end that is already waiting.
    boost::asio::post(io, [] { std::this_thread::sleep_for(500ms); });
    on_loop([this] { end_manager(); });
    on_loop([] {});
    EXPECT_TRUE(c->call("ping"));
}

// The link timings as shipped.
class LanManagerShippedTimingsTest : public LanManagerTest {
protected:
    void SetUp() override {
        timings = BrenvikDaemon::LanTimings{};
        LanManagerTest::SetUp();
    }
};

// As shipped, a refused connect is retried 2 s later, each further refusal
// doubles the wait, and no wait is ever longer than 30 s. Each wait is read
// off the retry timer's deadline, against clock readings taken before and
// after the refusal was handled. The broker refuses the first attempt; the
// later refusals are handed to the link directly, so that nobody waits.
TEST_F(LanManagerShippedTimingsTest, RefusedConnectsWaitTwoSecondsDoublingToThirty) {
    using std::chrono::steady_clock;
    const auto expected_wait = [](int failures) -> std::chrono::milliseconds {
        switch (failures) {
            case 1: return 2s;
            case 2: return 4s;
            case 3: return 8s;
            case 4: return 16s;
            default: return 30s;
        }
    };
    const auto ms = [](steady_clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    auto r = printer_result(kDevice);
    r.broker_url = "mqtt://127.0.0.1:" + std::to_string(brenvik_test::unused_loopback_port());
    script(kIp, {r});
    auto c = client();
    auto reply = c->call("lan_connect", {{"ip", kIp}});
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["payload"]["broker"], "connecting") << reply->dump();
    const std::string failed = "lan: device DEV-A1\" url=";
    ASSERT_TRUE(eventually([&] { return logs.count_containing(failed) == 1; }, 10000ms));
    {
        // The broker's refusal was logged just before its retry was set.
        const auto refused_at = logs.times_containing(failed).at(0);
        const auto [failures, expiry, now] = on_loop([this] {
            const auto* link = manager->find_connection(kDevice);
            return std::tuple{link->consecutive_failures, link->retry_timer->expiry(), steady_clock::now()};
        });
        ASSERT_EQ(failures, 1);
        EXPECT_LE(ms(expiry - now), expected_wait(1).count());
        EXPECT_GE(ms(expiry - refused_at), expected_wait(1).count());
    }
    for (int i = 0; i < 6; ++i) {
        const auto [failures, expiry, before, after] = on_loop([this] {
            const auto before = steady_clock::now();
            manager->handle_mqtt_event(kDevice, Brenvik::MQTT::CONNECTED, false, "refused");
            const auto after = steady_clock::now();
            const auto* link = manager->find_connection(kDevice);
            return std::tuple{link->consecutive_failures, link->retry_timer->expiry(), before, after};
        });
        SCOPED_TRACE("after refusal " + std::to_string(failures));
        EXPECT_LE(ms(expiry - after), expected_wait(failures).count());
        EXPECT_GE(ms(expiry - before), expected_wait(failures).count());
    }
    EXPECT_EQ(link_state(kDevice), "connecting");
}

TEST_F(LanManagerTest, WrongPasswordPublishesNothingAndKeepsRetrying) {
    auto r = printer_result(kDevice);
    r.password = "wrong";
    script(kIp, {r});
    auto c = watcher(kDevice);
    auto reply = c->call("lan_connect", {{"ip", kIp}});
    EXPECT_EQ((*reply)["payload"]["broker"], "connecting");
    // The broker takes a few seconds to refuse each attempt: a second refused attempt shows the retry.
    EXPECT_TRUE(eventually([&] { return logs.count_containing("consecutive_failures=1") > 0; }, 10000ms));
    EXPECT_FALSE(c->wait_event("lan_state", 50ms));
    EXPECT_EQ(link_state(kDevice), "connecting");
}

// A cache folder where nothing can be created (a regular file stands where
// its parent should be; read-only folders do not stop root).
class LanManagerWithoutKeyFiles : public LanManagerTest {
protected:
    std::filesystem::path pem_folder() override {
        brenvik_test::write_text(dir / "blocked", "");
        return dir / "blocked" / "mqtt";
    }
};

TEST_F(LanManagerWithoutKeyFiles, PlainLinksComeUpAndOnlyTlsLinksWithKeyFilesFail) {
    auto p = printer();
    script(kIp, {printer_result(kDevice)});
    auto c = watcher(kDevice);
    auto reply = c->call("lan_connect", {{"ip", kIp}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error_code"], 0) << reply->dump();
    auto state = c->wait_event("lan_state");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["payload"]["state"], "connected");

    // A TLS printer with a client certificate cannot get its files: its link
    // fails with the reason, and keeps trying.
    constexpr const char* kTlsIp = "127.0.0.22";
    auto tls = printer_result("DEV-T1");
    tls.broker_url = broker.tls_uri();
    tls.ca_pem = brenvik_test::test_certs().ca_pem;
    tls.cert_pem = brenvik_test::test_certs().client_pem;
    tls.key_pem = brenvik_test::test_certs().client_key_pem;
    script(kTlsIp, {tls});
    reply = c->call("lan_connect", {{"ip", kTlsIp}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error_code"], 0) << reply->dump();
    EXPECT_TRUE(eventually([&] {
        return logs.count_containing("lan: mqtt_create_client for device DEV-T1: TLS key files unavailable: ") > 0;
    }));
    EXPECT_EQ(link_state(kDevice), "connected");
}

}  // namespace
