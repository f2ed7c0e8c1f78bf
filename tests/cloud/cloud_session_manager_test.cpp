// The cloud session manager against a real broker: one connection per
// account, exactly the account's printer topics, inbound routing to the
// hooks and the slicer's events, recovery after the broker dies, deferral,
// the back-off, and the token cache actions.

#include "cloud/cloud_session_manager.hpp"

#include <future>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "cloud_session_fixture.hpp"

using namespace std::chrono_literals;
using brenvik_test::CloudSessionFixture;
using nlohmann::json;

namespace {

constexpr const char* kV1P1 = "brenvik/brenvikCloud/v1/printer/public/M1/P1/#";

class CloudSessionTest : public CloudSessionFixture {
protected:
    // Reads the session's frames for a short while; the names of the events seen.
    static std::vector<std::string> drain_events(brenvik_test::IpcClient& c, std::chrono::milliseconds span = 300ms) {
        while (c.read_frame(span)) {
        }
        std::vector<std::string> names;
        for (const auto& e : c.events) names.push_back(e.value("action", ""));
        c.events.clear();
        return names;
    }

    static void expect_state(brenvik_test::IpcClient& w, const std::string& state, const std::string& user) {
        auto e = w.wait_event("cloud_state");
        ASSERT_TRUE(e) << "no cloud_state " << state;
        EXPECT_EQ((*e)["payload"]["state"], state) << e->dump();
        EXPECT_EQ((*e)["payload"]["user_id"], user) << e->dump();
    }

    std::size_t grants_of(const std::string& device) {
        return on_loop([&] {
            return static_cast<std::size_t>(std::count(fake.grants.begin(), fake.grants.end(), device));
        });
    }
};

TEST_F(CloudSessionTest, SessionsOfOneAccountShareOneConnectionUntilTheLastLeaves) {
    on_loop([&] { fake.credentials["u1"] = plain_credentials("u1"); });
    auto w = watcher();
    std::uint64_t sid_a = 0, sid_b = 0;
    auto a = bound("u1", &sid_a);
    expect_state(*w, "connected", "u1");
    auto b = bound("u1", &sid_b);
    EXPECT_EQ(logs.count("cloud: session joined account connection (user=u1, sid=" + std::to_string(sid_b) +
                         ", refs=2)"),
              1u);
    // Binding the same session again keeps one entry for it.
    ASSERT_TRUE(a->call("test_bind", {{"user_id", "u1"}}));
    EXPECT_EQ(on_loop([&] { return manager->find_conn("u1")->session_ids.size(); }), 2u);
    EXPECT_EQ(on_loop([&] { return manager->connection_count(); }), 1u);
    EXPECT_EQ(on_loop([&] { return fake.credential_asks; }), 1);

    a.reset();
    ASSERT_TRUE(on_loop_eventually([&] { return manager->find_conn("u1")->session_ids.size() == 1; }));
    EXPECT_TRUE(live("u1"));

    // The last one closes the connection without a word to the slicer.
    b.reset();
    ASSERT_TRUE(on_loop_eventually([&] { return manager->connection_count() == 0; }));
    EXPECT_EQ(logs.count("cloud: last session left account, closing idle connection (user=u1)"), 1u);
    EXPECT_TRUE(drain_events(*w).empty());

    // A new binding is a new connection with freshly asked credentials.
    auto c = bound("u1");
    expect_state(*w, "connected", "u1");
    EXPECT_EQ(on_loop([&] { return fake.credential_asks; }), 2);

    // A session bound to nothing closing changes nothing.
    auto idle = client();
    idle.reset();
    auto other = client();
    EXPECT_TRUE(live("u1"));
}

TEST_F(CloudSessionTest, SubscribesTheAccountsPrintersAndRoutesTheirMessages) {
    on_loop([&] {
        fake.credentials["u1"] = plain_credentials("u1");
        fake.v1["u1"] = {{"P1", "M1"}};
        fake.v2["u1"] = {{"P2", "M2"}, {"bad+id", "M2"}};
    });
    auto w = watcher();
    auto a = bound("u1");
    expect_state(*w, "connected", "u1");
    ASSERT_TRUE(on_loop_eventually([&] {
        return manager->is_device_v1_subscribed("u1", "P1") && manager->is_device_v2_subscribed("u1", "P2");
    }));
    EXPECT_EQ(logs.count("cloud: subscribe v1 device (user=u1, device=P1, topic=" + std::string(kV1P1) + ")"), 1u);
    EXPECT_EQ(logs.count("cloud: subscribe notify device (user=u1, device=P1, topic=notify/M1/P1/changed)"), 1u);
    EXPECT_EQ(logs.count("cloud: subscribe v2 device (user=u1, device=P2, topic=v2/up/M2/P2/public/#)"), 1u);
    EXPECT_EQ(logs.count_containing("unusable topic id"), 1u);
    EXPECT_FALSE(on_loop([&] { return manager->is_device_v2_subscribed("u1", "bad+id"); }));

    auto pub = publisher();
    // A v2 report: the v2 hook, never a business event.
    ASSERT_TRUE(pub->publish("v2/up/M2/P2/public/property/report", R"({"params":{"fan":{"speed":3}}})"));
    ASSERT_TRUE(on_loop_eventually([&] { return fake.messages.size() == 1; }));
    // A v1 business frame: the slicer's business event and the v1 hook, one sequence.
    ASSERT_TRUE(pub->publish("brenvik/brenvikCloud/v1/printer/public/M1/P1/status",
                             R"({"type":"status","action":"workReport","msgid":"m-1","data":{"x":1}})"));
    auto biz = w->wait_event("cloud_business_event");
    ASSERT_TRUE(biz);
    const json& frame = (*biz)["payload"];
    EXPECT_EQ(frame["type"], "status");
    EXPECT_EQ(frame["action"], "workReport");
    EXPECT_EQ(frame["seq"], 2);
    EXPECT_EQ(frame["origin"], "push");
    EXPECT_EQ(frame["topic"], "brenvik/brenvikCloud/v1/printer/public/M1/P1/status");
    EXPECT_EQ(frame["data"], (json{{"x", 1}}));
    // A change notification: the protocol hook, no sequence number used.
    ASSERT_TRUE(pub->publish("notify/M1/P1/changed", R"({"protocol":"v2"})"));
    // A printer of another account: its topic is not subscribed.
    ASSERT_TRUE(pub->publish("v2/up/M3/P3/public/property/report", R"({"params":{}})"));
    ASSERT_TRUE(pub->publish("v2/up/M2/P2/public/event", R"({"marker":true})"));
    ASSERT_TRUE(on_loop_eventually([&] { return fake.messages.size() == 4; }));

    const auto got = on_loop([&] { return fake.messages; });
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].kind, "v2");
    EXPECT_EQ(got[0].user, "u1");
    EXPECT_EQ(got[0].device, "P2");
    EXPECT_EQ(got[0].seq, 1u);
    EXPECT_EQ(got[0].payload["params"]["fan"]["speed"], 3);
    EXPECT_EQ(got[1].kind, "v1");
    EXPECT_EQ(got[1].device, "P1");
    EXPECT_EQ(got[1].seq, 2u);
    EXPECT_EQ(got[2].kind, "notify");
    EXPECT_EQ(got[2].device, "P1");
    EXPECT_EQ(got[2].payload, (json{{"protocol", "v2"}}));
    EXPECT_EQ(got[3].device, "P2");
    EXPECT_EQ(got[3].seq, 3u);
    EXPECT_EQ(messages_of("P3"), 0u);

    // Every message also went to the slicer raw.
    std::size_t raw = 0;
    while (auto m = w->wait_event("cloud_message", 1000ms)) {
        EXPECT_EQ((*m)["payload"]["user_id"], "u1");
        EXPECT_TRUE((*m)["payload"]["payload"].is_string());
        if (++raw == 4) break;
    }
    EXPECT_EQ(raw, 4u);

    // Outbound: only on a live connection.
    EXPECT_EQ(on_loop([&] { return manager->publish("u1", "v2/down/PM/PUB/property/set", "{}"); }), 0);
    EXPECT_TRUE(pub->wait_commands(1));
    EXPECT_EQ(on_loop([&] { return manager->publish("nobody", "t", "{}"); }), 4);
    EXPECT_EQ(logs.count("cloud: publish rejected, connection not live (user=nobody, topic=t)"), 1u);
}

// An account's connection flooded past its backlog: the surplus is dropped
// with one warning giving the count; a message too large for any session is
// refused by the MQTT layer before it is copied, with one warning; the
// connection stays live and what came later still arrives.
TEST_F(CloudSessionTest, AFloodBeyondTheBacklogAndAnOversizedMessageAreDropped) {
    on_loop([&] {
        fake.credentials["u1"] = plain_credentials("u1");
        fake.v2["u1"] = {{"P2", "M2"}};
    });
    auto w = watcher();
    auto a = bound("u1");
    expect_state(*w, "connected", "u1");
    ASSERT_TRUE(on_loop_eventually([&] { return manager->is_device_v2_subscribed("u1", "P2"); }));
    const std::string topic = "v2/up/M2/P2/public/property/report";
    // The connection's receiver, called here as the MQTT library's thread would.
    Manager::SinkContext* context = on_loop([&] { return manager->find_conn("u1")->sink_context.get(); });
    logs.clear();
    std::promise<void> release;
    boost::asio::post(io, [done = release.get_future().share()] { done.wait(); });
    for (int i = 0; i < 1200; ++i) {
        const std::string payload = json{{"n", i}}.dump();
        context->on_message(topic.c_str(), payload.data(), static_cast<std::uint32_t>(payload.size()));
    }
    release.set_value();

    auto pub = publisher();
    const std::string over(Brenvik::IPC::kMaxFrameBodySize + 1, 'o');
    ASSERT_TRUE(pub->publish(topic, over));
    ASSERT_TRUE(pub->publish(topic, R"({"marker":true})"));
    ASSERT_TRUE(on_loop_eventually([&] { return !fake.messages.empty() && fake.messages.back().payload.contains("marker"); },
                                   10000ms));
    EXPECT_EQ(messages_of("P2"), 1001u);
    EXPECT_EQ(logs.count_containing_at(
                  "cloud: dropped 200 messages (user=u1): more than 1000 messages or 16 MiB were waiting",
                  boost::log::trivial::warning),
              1u);
    EXPECT_EQ(logs.count_containing("cloud: dropped "), 1u);
    EXPECT_EQ(logs.count_containing_at("mqtt: dropping a message of 8388609 bytes on " + topic + " from " +
                                           broker.plain_uri() + ": larger than 8388608 bytes",
                                       boost::log::trivial::warning),
              1u);
    EXPECT_TRUE(live("u1"));
}

TEST_F(CloudSessionTest, ListChangesMoveSubscriptions) {
    on_loop([&] {
        fake.credentials["u1"] = plain_credentials("u1");
        fake.v1["u1"] = {{"P1", "M1"}};
        fake.v2["u1"] = {{"P2", "M2"}};
    });
    auto a = bound("u1");
    ASSERT_TRUE(on_loop_eventually([&] {
        return manager->is_device_v1_subscribed("u1", "P1") && manager->is_device_v2_subscribed("u1", "P2");
    }));
    logs.clear();
    // P2 leaves the account; P1 reports another model.
    on_loop([&] {
        fake.v1["u1"] = {{"P1", "M9"}};
        fake.v2["u1"] = {};
        manager->sync_account_devices("u1");
    });
    const std::vector<std::string> expected = {
        "cloud: unsubscribe v1 device (user=u1, device=P1, topic=" + std::string(kV1P1) + ")",
        "cloud: subscribe v1 device (user=u1, device=P1, topic=brenvik/brenvikCloud/v1/printer/public/M9/P1/#)",
        "cloud: unsubscribe v2 device (user=u1, device=P2, topic=v2/up/M2/P2/public/#)",
        "cloud: unsubscribe notify device (user=u1, device=P1, topic=notify/M1/P1/changed)",
        "cloud: subscribe notify device (user=u1, device=P1, topic=notify/M9/P1/changed)",
    };
    std::vector<std::string> seen;
    for (const auto& line : logs.lines()) {
        if (line.rfind("cloud: subscribe", 0) == 0 || line.rfind("cloud: unsubscribe", 0) == 0) seen.push_back(line);
    }
    EXPECT_EQ(seen, expected);
    // The new topic's grant is not taken back by the old topic's answer.
    ASSERT_TRUE(eventually([&] { return grants_of("P1") >= 2; }));
    ASSERT_TRUE(on_loop_eventually([&] { return !manager->is_device_v2_subscribed("u1", "P2"); }));
    EXPECT_TRUE(on_loop([&] { return manager->is_device_v1_subscribed("u1", "P1"); }));

    auto pub = publisher();
    ASSERT_TRUE(pub->publish("v2/up/M2/P2/public/property/report", R"({"params":{}})"));
    ASSERT_TRUE(pub->publish("brenvik/brenvikCloud/v1/printer/public/M1/P1/status",
                             R"({"type":"status","action":"old","data":{}})"));
    ASSERT_TRUE(pub->publish("brenvik/brenvikCloud/v1/printer/public/M9/P1/status",
                             R"({"type":"status","action":"new","data":{}})"));
    ASSERT_TRUE(on_loop_eventually([&] { return !fake.messages.empty(); }));
    const auto got = on_loop([&] { return fake.messages; });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, "brenvik/brenvikCloud/v1/printer/public/M9/P1/status");
    EXPECT_EQ(messages_of("P2"), 0u);

    // While the connection is down, a list change is not applied.
    on_loop([&] {
        manager->find_conn("u1")->live = false;
        fake.v2["u1"] = {{"P5", "M5"}};
        manager->sync_account_devices("u1");
        manager->find_conn("u1")->live = true;
    });
    EXPECT_TRUE(on_loop([&] { return manager->find_conn("u1")->subscribed_v2.empty(); }));
}

TEST_F(CloudSessionTest, BrokerLossIsRecoveredAndDroppedTopicsStayDropped) {
    on_loop([&] {
        fake.credentials["u1"] = plain_credentials("u1");
        fake.v2["u1"] = {{"P2", "M2"}, {"P4", "M4"}};
    });
    auto w = watcher();
    auto a = bound("u1");
    expect_state(*w, "connected", "u1");
    ASSERT_TRUE(on_loop_eventually([&] { return manager->is_device_v2_subscribed("u1", "P4"); }));

    broker.kill();
    expect_state(*w, "disconnected", "u1");
    EXPECT_EQ(on_loop([&] { return fake.disconnects; }), std::vector<std::string>{"u1"});
    EXPECT_FALSE(on_loop([&] { return manager->is_device_v2_subscribed("u1", "P4"); }));
    ASSERT_TRUE(broker.start()) << broker.last_error();
    expect_state(*w, "connected", "u1");
    ASSERT_TRUE(on_loop_eventually([&] { return manager->is_device_v2_subscribed("u1", "P4"); }));
    EXPECT_EQ(on_loop([&] { return fake.reconnects; }), std::vector<std::string>{"u1"});

    // P2 leaves while live; after one more loss it must not come back.
    on_loop([&] {
        fake.v2["u1"] = {{"P4", "M4"}};
        manager->sync_account_devices("u1");
    });
    broker.kill();
    expect_state(*w, "disconnected", "u1");
    ASSERT_TRUE(broker.start()) << broker.last_error();
    expect_state(*w, "connected", "u1");
    ASSERT_TRUE(on_loop_eventually([&] { return manager->is_device_v2_subscribed("u1", "P4"); }));
    EXPECT_EQ(on_loop([&] { return fake.reconnects.size(); }), 2u);

    auto pub = publisher();
    ASSERT_TRUE(pub->publish("v2/up/M2/P2/public/property/report", R"({"params":{}})"));
    ASSERT_TRUE(pub->publish("v2/up/M4/P4/public/property/report", R"({"params":{}})"));
    ASSERT_TRUE(eventually([&] { return messages_of("P4") == 1; }));
    EXPECT_EQ(messages_of("P2"), 0u);
    // The sequence lives as long as the connection.
    EXPECT_EQ(on_loop([&] { return fake.messages.back().seq; }), 1u);
}

TEST_F(CloudSessionTest, DeferredAccountAsksAgainAndStaysIdleUntilComplete) {
    on_loop([&] {
        BrenvikDaemon::CloudCredentials partial;
        partial.broker_uri = broker.plain_uri();
        fake.credentials["u1"] = partial;
    });
    auto w = watcher();
    auto a = bound("u1");
    EXPECT_EQ(logs.count("cloud: credentials not derivable yet, connection deferred (user=u1)"), 1u);
    on_loop([&] { manager->attempt_connect("u1"); });
    EXPECT_EQ(logs.count("cloud: credentials still not derivable, connection stays deferred (user=u1)"), 1u);
    EXPECT_EQ(on_loop([&] { return fake.credential_asks; }), 2);
    EXPECT_TRUE(on_loop([&] {
        const auto* conn = manager->find_conn("u1");
        return conn->client == nullptr && !conn->reconnect_timer && conn->attempts == 0;
    }));

    // Once the login completes, the next attempt connects.
    on_loop([&] {
        fake.credentials["u1"] = plain_credentials("u1");
        manager->attempt_connect("u1");
    });
    expect_state(*w, "connected", "u1");
    EXPECT_EQ(on_loop([&] { return fake.credential_asks; }), 3);

    // Without the MQTT layer nothing is even asked for.
    on_loop([&] {
        manager->mqtt_available = false;
        fake.credentials["u2"] = plain_credentials("u2");
    });
    auto b = bound("u2");
    EXPECT_EQ(logs.count("cloud: mqtt stack unavailable, deferring connection (user=u2)"), 1u);
    on_loop([&] { manager->attempt_connect("u2"); });
    EXPECT_EQ(on_loop([&] { return fake.credential_asks; }), 3);
    EXPECT_TRUE(on_loop([&] { return manager->find_conn("u2")->client == nullptr; }));

    // No provider at all.
    on_loop([&] {
        manager->mqtt_available = true;
        manager->credentials_provider = nullptr;
    });
    auto c = bound("u3");
    EXPECT_EQ(logs.count("cloud: no credential provider set, cannot connect (user=u3)"), 1u);
    // An empty user id never makes a connection.
    on_loop([&] { manager->ensure_account_connection("", 77); });
    EXPECT_EQ(on_loop([&] { return manager->connection_count(); }), 3u);
}

TEST_F(CloudSessionTest, FailedConnectsBackOffAndLogoutAnnouncesRemoval) {
    const BrenvikDaemon::CloudSessionManager defaults(io, dispatcher);
    const struct {
        int attempts;
        long long ms;
    } kDelays[] = {{0, 1000}, {1, 2000}, {2, 4000}, {3, 8000}, {4, 16000}, {5, 30000}, {6, 30000}, {40, 30000}};
    for (const auto& d : kDelays) EXPECT_EQ(defaults.reconnect_delay(d.attempts).count(), d.ms) << d.attempts;

    on_loop([&] {
        auto c = plain_credentials("u1");
        c.broker_uri = "mqtt://127.0.0.1:" + std::to_string(brenvik_test::pick_free_port());
        fake.credentials["u1"] = c;
    });
    auto w = watcher();
    auto a = bound("u1");
    ASSERT_TRUE(on_loop_eventually([&] { return manager->find_conn("u1")->attempts >= 3; }));
    EXPECT_GE(logs.count_containing("cloud: CONNECTED reported failure (user=u1)"), 2u);
    // A failed connect announces nothing; losses while down call the hook.
    EXPECT_TRUE(drain_events(*w, 100ms).empty());

    on_loop([&] { manager->disconnect_account("nobody"); });
    on_loop([&] { manager->disconnect_account("u1"); });
    EXPECT_EQ(logs.count("cloud: account logout, tearing down connection (user=u1)"), 1u);
    expect_state(*w, "removed", "u1");
    EXPECT_EQ(on_loop([&] { return manager->connection_count(); }), 0u);
    EXPECT_TRUE(drain_events(*w, 100ms).empty());

    // After stop nothing connects.
    on_loop([&] {
        manager->stop();
        manager->ensure_account_connection("u1", 5);
        manager->attempt_connect("u1");
    });
    EXPECT_EQ(on_loop([&] { return manager->connection_count(); }), 0u);
}

TEST_F(CloudSessionTest, ConnectionEventsMoveStateAndCallTheHooks) {
    // A deferred connection (no client) takes the events as they come.
    on_loop([&] { fake.credentials["u1"] = {}; });
    auto a = bound("u1");
    record_events();
    using Brenvik::MQTT::Event;
    on_loop([&] {
        manager->handle_mqtt_event("u1", Event::CONNECTED, true, "");
        manager->handle_mqtt_event("u1", Event::CONNECTED, true, "");
    });
    EXPECT_EQ(logs.count("cloud: connected (user=u1)"), 1u);
    EXPECT_EQ(on_loop([&] { return events->events.size(); }), 1u);
    EXPECT_TRUE(on_loop([&] { return fake.reconnects.empty(); }));  // a first connect is no resync

    const std::string v1 = "topic=brenvik/brenvikCloud/v1/printer/public/M1/D7/#";
    const struct {
        Event event;
        bool ok;
        std::string text;
        bool granted;
        std::size_t grants;
    } kAcks[] = {
        {Event::SUBCRIBE, true, v1, true, 1},
        {Event::SUBCRIBE, true, v1, true, 2},  // every grant calls the hook
        {Event::SUBCRIBE, false, v1 + " rc=128", false, 2},
        {Event::SUBCRIBE, true, v1, true, 3},
        {Event::UNSUBCRIBE, true, v1, false, 3},
        {Event::SUBCRIBE, true, v1, true, 4},
        {Event::SUBCRIBE, true, "success on SUBCRIBE", true, 4},  // no topic: nothing changes
        {Event::SUBCRIBE, true, "topic=notify/M1/D7/changed", true, 4},
        {Event::PUBLISH, true, "", true, 4},
    };
    for (const auto& c : kAcks) {
        SCOPED_TRACE(c.text);
        on_loop([&] { manager->handle_mqtt_event("u1", c.event, c.ok, c.text); });
        EXPECT_EQ(on_loop([&] { return manager->is_device_v1_subscribed("u1", "D7"); }), c.granted);
        EXPECT_EQ(grants_of("D7"), c.grants);
    }
    EXPECT_EQ(logs.count("cloud: SUBSCRIBE denied (user=u1): " + v1 + " rc=128"), 1u);

    // Lost while live: announced; then lost again while down: not announced,
    // but counted, the hook called and a reconnect armed.
    on_loop([&] { manager->handle_mqtt_event("u1", Event::CONNECTION_LOST, false, "gone"); });
    EXPECT_EQ(logs.count("cloud: CONNECTION_LOST (user=u1): gone"), 1u);
    EXPECT_FALSE(on_loop([&] { return manager->is_device_v1_subscribed("u1", "D7"); }));
    on_loop([&] { manager->handle_mqtt_event("u1", Event::DISCONNECTED, false, ""); });
    EXPECT_EQ(logs.count_containing("cloud: DISCONNECTED"), 0u);
    EXPECT_EQ(on_loop([&] { return fake.disconnects.size(); }), 2u);
    EXPECT_TRUE(on_loop([&] {
        const auto* conn = manager->find_conn("u1");
        return conn->attempts == 2 && conn->resync_pending && conn->reconnect_timer != nullptr;
    }));
    on_loop([&] { manager->handle_mqtt_event("u1", Event::RECONNECTED, true, ""); });
    EXPECT_EQ(on_loop([&] { return fake.reconnects; }), std::vector<std::string>{"u1"});
    const auto states = on_loop([&] {
        std::vector<std::string> out;
        for (const auto& [name, payload] : events->events) out.push_back(payload.value("state", ""));
        return out;
    });
    EXPECT_EQ(states, (std::vector<std::string>{"connected", "disconnected", "connected"}));
    EXPECT_EQ(on_loop([&] { return manager->find_conn("u1")->attempts; }), 0);

    // An event for an account without a connection is dropped.
    on_loop([&] { manager->handle_mqtt_event("ghost", static_cast<Event>(42), true, ""); });
    EXPECT_EQ(logs.count("cloud: dropping UNKNOWN event, no connection (user=ghost)"), 1u);
}

TEST_F(CloudSessionTest, InboundMessagesAreRoutedByTopic) {
    on_loop([&] {
        fake.credentials["u1"] = {};
        fake.pages["P1"] = {2, 10};
        fake.pages["P3"] = {1, 30};
    });
    auto a = bound("u1");
    record_events();
    json records = json::array();
    for (int i = 0; i < 25; ++i) records.push_back({{"filename", "f" + std::to_string(i) + ".gcode"}});
    const auto list = [&](const char* action) {
        return json{{"type", "file"}, {"action", action}, {"data", {{"records", records}}}}.dump();
    };
    const std::string v1 = "brenvik/brenvikCloud/v1/printer/public/M1/";
    const struct {
        const char* name;
        std::string topic;
        std::string payload;
        std::size_t biz_events;       // "cloud_business_event"s
        std::size_t hook_calls;       // any hook
        int records;                  // records the v1 hook saw; -1: not looked at
        bool normalised;
        const char* log;
    } kCases[] = {
        {"paged list", v1 + "P1/file", list("listLocal"), 1, 1, 10, true,
         "cloud: [filelist-5291] paginate file/listLocal dev=P1 topic=brenvik/brenvikCloud/v1/printer/public/M1/P1/file "
         "page_num=2 page_size=10 records(before)=25"},
        {"list within the page", v1 + "P3/file", list("listUdisk"), 1, 1, 25, true,
         "cloud: [filelist-5291] passthrough(records<=page_size) file/listUdisk dev=P3 page_size=30 records=25"},
        {"no page asked", v1 + "P4/file", list("listLocal"), 1, 1, 25, true, nullptr},
        {"video list paged, not normalised", v1 + "P1/file", list("listVideo"), 1, 1, 10, false,
         "cloud: [filelist-5291] paginate file/listVideo dev=P1 topic=brenvik/brenvikCloud/v1/printer/public/M1/P1/file "
         "page_num=2 page_size=10 records(before)=25"},
        {"not json", v1 + "P1/x", "{{{", 0, 0, -1, false, nullptr},
        {"json array", v1 + "P1/x", "[1,2]", 0, 0, -1, false, nullptr},
        {"type not a text", v1 + "P1/x", R"({"type":5,"action":"a"})", 0, 0, -1, false, nullptr},
        {"not a business frame", v1 + "P1/x", R"({"hello":1})", 0, 0, -1, false, nullptr},
        {"v2 never a business frame", "v2/up/M2/P2/public/x", R"({"type":"status","action":"a"})", 0, 1, -1, false,
         nullptr},
        {"v2 topic naming no device", "v2/up/M2", R"({"type":"status","action":"a"})", 0, 0, -1, false, nullptr},
        {"bad notify", "notify/changed", R"({"type":"status","action":"a"})", 0, 0, -1, false, nullptr},
        {"too deep", v1 + "P1/x", std::string(600, '[') + std::string(600, ']'), 0, 0, -1, false, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        on_loop([&] {
            events->events.clear();
            fake.messages.clear();
            manager->handle_mqtt_message("u1", c.topic, c.payload);
        });
        const auto got = on_loop([&] { return events->events; });
        ASSERT_GE(got.size(), 1u);
        EXPECT_EQ(got[0].first, "cloud_message");
        EXPECT_EQ(got[0].second["payload"], c.payload);
        EXPECT_EQ(got.size() - 1, c.biz_events);
        const auto hooks = on_loop([&] { return fake.messages; });
        EXPECT_EQ(hooks.size(), c.hook_calls);
        if (c.records >= 0) {
            ASSERT_EQ(hooks.size(), 1u);
            EXPECT_EQ(hooks[0].payload["data"]["records"].size(), static_cast<std::size_t>(c.records));
            // The hook gets the frame as cut, not as normalised for the slicer.
            EXPECT_FALSE(hooks[0].payload["data"]["records"][0].contains("fileKey"));
            ASSERT_EQ(got.size(), 2u);
            const json& frame = got[1].second;
            EXPECT_EQ(frame["seq"], hooks[0].seq);
            EXPECT_EQ(frame["data"]["records"].size(), static_cast<std::size_t>(c.records));
            EXPECT_EQ(frame["data"]["records"][0].contains("fileKey"), c.normalised) << frame.dump();
        }
        if (c.log) EXPECT_EQ(logs.count(c.log), 1u);
        else EXPECT_EQ(logs.count_containing("[filelist-5291]"), 0u);
    }
    // Messages for an account without a connection go nowhere.
    on_loop([&] {
        events->events.clear();
        manager->handle_mqtt_message("ghost", v1 + "P1/x", R"({"type":"a","action":"b"})");
    });
    EXPECT_TRUE(on_loop([&] { return events->events.empty(); }));
}

TEST_F(CloudSessionTest, PayloadsThatAreNotUtf8ReachTheSlicerWithReplacements) {
    on_loop([&] { fake.credentials["u1"] = {}; });
    auto a = bound("u1");
    auto w = watcher();
    const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
    const std::string v1 = "brenvik/brenvikCloud/v1/printer/public/M1/P1/x";
    const struct {
        const char* name;
        std::string payload;
        std::string expected;
    } kCases[] = {
        {"stray byte between texts", "ok\xFFok", "ok" + bad + "ok"},
        {"sequence cut at the end", "done \xC3", "done " + bad},
        {"sequence cut in the middle", "a\xE2\x82z", "a" + bad + "z"},
        {"overlong slash", "\xC0\xAF", bad + bad},
        {"surrogate", "\xED\xA0\x80", bad + bad + bad},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", bad + bad + bad + bad},
        {"bad byte inside a json frame", "{\"type\":\"status\",\"action\":\"workReport\",\"n\":\"\xFE\"}",
         "{\"type\":\"status\",\"action\":\"workReport\",\"n\":\"" + bad + "\"}"},
        {"valid multi-byte text untouched", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"nul byte kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        on_loop([&] {
            fake.messages.clear();
            manager->handle_mqtt_message("u1", v1, c.payload);
        });
        auto e = w->wait_event("cloud_message");
        ASSERT_TRUE(e);
        EXPECT_EQ((*e)["payload"]["payload"], c.expected);
        EXPECT_EQ((*e)["payload"]["topic"], v1);
        EXPECT_EQ(logs.count_containing("cloud: dropping message"), 0u);
        // Not JSON as received: nothing is routed further.
        EXPECT_TRUE(on_loop([&] { return fake.messages.empty(); }));
    }
    EXPECT_EQ(drain_events(*w), std::vector<std::string>{});
}

TEST_F(CloudSessionTest, HooksThatThrowDoNotStopTheOthers) {
    on_loop([&] { fake.credentials["u1"] = {}; });
    auto a = bound("u1");
    record_events();
    on_loop([&] {
        manager->file_list_page_provider = [](const std::string&, int&, int&) -> bool {
            throw std::runtime_error("pages broke");
        };
        manager->cloud_v1_message_handler = [](const std::string&, const std::string&, const std::string&, const json&,
                                         std::uint64_t) { throw std::runtime_error("v1 broke"); };
        manager->handle_mqtt_message("u1", "brenvik/brenvikCloud/v1/printer/public/M1/P1/file",
                                     R"({"type":"file","action":"listLocal","data":{"records":[]}})");
    });
    EXPECT_EQ(on_loop([&] { return events->events.size(); }), 2u);
    EXPECT_EQ(logs.count("cloud: v1 message handler threw for topic brenvik/brenvikCloud/v1/printer/public/M1/P1/file: "
                         "v1 broke"),
              1u);
}

TEST_F(CloudSessionTest, TokenCacheIsAMailboxBetweenSessions) {
    auto w = watcher();
    auto a = client();
    auto b = client();
    auto expect_login_state = [&](bool logged_in, const std::string& info) {
        auto e = w->wait_event("cloud_login_state");
        ASSERT_TRUE(e);
        EXPECT_EQ((*e)["payload"]["logged_in"], logged_in);
        EXPECT_EQ((*e)["payload"]["user_info"], info);
    };

    expect_error(a->call("cloud_token_set", {{"token", 5}}), 1, "cloud_token_set requires a token");
    expect_error(a->call("cloud_token_set", {{"refresh_token", "R"}}), 1, "cloud_token_set requires a token");
    EXPECT_TRUE(drain_events(*w, 100ms).empty());

    auto r = a->call("cloud_token_set", {{"token", "T1"}, {"user_info", "{\"n\":1}"}, {"access_token", "AT1"},
                                         {"expiry", 7}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["payload"], (json{{"logged_in", true}}));
    expect_login_state(true, "{\"n\":1}");
    EXPECT_EQ(logs.count("cloud: login token cached (access_token length = 3), broadcasting logged-in state"), 1u);

    r = b->call("cloud_token_get");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["payload"], (json{{"logged_in", true}, {"has_token", true}, {"token", "T1"},
                                     {"user_info", "{\"n\":1}"}, {"access_token", "AT1"}}));

    // Without "access_token" the cached one stays; with null it is emptied.
    ASSERT_TRUE(b->call("cloud_token_set", {{"token", "T2"}}));
    expect_login_state(true, "");
    EXPECT_EQ((*a->call("cloud_token_get"))["payload"]["access_token"], "AT1");
    ASSERT_TRUE(b->call("cloud_token_set", {{"token", "T3"}, {"access_token", nullptr}}));
    expect_login_state(true, "");
    EXPECT_EQ((*a->call("cloud_token_get"))["payload"]["access_token"], "");

    r = a->call("cloud_status");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["payload"], (json{{"connected", false}, {"has_token", true}}));

    for (int i = 0; i < 2; ++i) {  // also when already empty
        r = a->call("cloud_token_clear");
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["payload"], (json{{"logged_in", false}}));
        expect_login_state(false, "");
    }
    r = b->call("cloud_token_get");
    EXPECT_EQ((*r)["payload"], (json{{"logged_in", false}, {"has_token", false}, {"token", ""}, {"user_info", ""},
                                     {"access_token", ""}}));
}

TEST_F(CloudSessionTest, CloudStatusFollowsTheBoundAccount) {
    on_loop([&] { fake.credentials["u1"] = plain_credentials("u1"); });
    auto w = watcher();
    auto a = bound("u1");
    expect_state(*w, "connected", "u1");
    auto r = a->call("cloud_status");
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["payload"]["connected"], true);
    EXPECT_EQ((*w->call("cloud_status"))["payload"]["connected"], false);
}

}  // namespace
