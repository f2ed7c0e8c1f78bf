/*
 * Tests the MQTT client's C-style API against a real Mosquitto broker that each test starts:
 * connecting, subscribing, publishing, order of delivery, payload limits, reconnects, keep-alive,
 * TLS settings and proxying. Each test builds an MQTTConfig from config(), creates a client
 * through make() with a RecordingSink, and then waits on that sink, because outcomes arrive
 * asynchronously as events and messages. The connect() and subscribe() helpers count the events
 * already recorded, so each wait looks for a new one. Receivers run on a worker thread named
 * "th_mqsink" by default, or on the library's own thread when deliver_on_library_thread is set.
 */
#include "net/mqtt_client.hpp"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/proxy_env.hpp"
#include "net/mqtt_client_impl.hpp"
#include "net/mqtt_test_sink.hpp"
#include "support/connect_proxy.hpp"
#include "support/held_relay.hpp"
#include "support/log_capture.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/temp_dir.hpp"

using namespace Brenvik::MQTT;
using brenvik_test::MqttRecord;
using brenvik_test::RecordingSink;
using namespace std::chrono_literals;

namespace {

// Lets unique_ptr free a client through mqtt_destroy_client, so a client is still destroyed when
// an ASSERT leaves a test early.
struct ClientDeleter {
    void operator()(MQTTClient* client) const { mqtt_destroy_client(client); }
};
using Client = std::unique_ptr<MQTTClient, ClientDeleter>;

// Reports which thread runs a receiver hook. Worker delivery is recognised by the name
// "th_mqsink".
std::string thread_name() {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    return buffer;
}

class MqttClientTest : public ::testing::Test {
protected:
    // These ASSERTs stop the test before its body runs if the broker cannot start or the library
    // cannot be set up with a pem folder inside the temporary directory.
    void SetUp() override {
        ASSERT_TRUE(broker.start()) << broker.last_error();
        ASSERT_TRUE(mqtt_init_client("", (dir / "pem").c_str()));
        uri = broker.plain_uri();
    }
    // set_builtin_ca_pem takes no client, so the value left by the last TLS case is cleared here,
    // before the next test starts.
    void TearDown() override { set_builtin_ca_pem(""); }

    // A plain connection with the test user; tests change what they need.
    MQTTConfig config(const char* client_id) {
        MQTTConfig c;
        // MQTTConfig holds raw pointers into uri and the broker's options. Every string it points
        // to must outlive the client, which is why tests keep URIs such as via_relay and tls in
        // locals for the whole test.
        c.server_uri = uri.c_str();
        c.client_id = client_id;
        c.username = broker.options().user.c_str();
        c.password = broker.options().password.c_str();
        c.features = MQTT_FEATURE_CLEAN_SESSION;
        c.keepalive = 10;
        // Only a connect that never completes waits this out; a TLS handshake
        // under the sanitizers on a busy machine can take seconds. Below the
        // sink's 10 s wait, so a connect that fails is still seen failing.
        c.connect_timeout = 8;
        return c;
    }

    // The sink is built from rec. The records of this client land in rec, so rec must outlive the
    // client; the flood test resets the receiver before its sink for this reason.
    Client make(const MQTTConfig& c, RecordingSink& rec) {
        const Sink s = rec.sink();
        return Client(mqtt_create_client(&c, &s));
    }

    // Connects and waits for the outcome; true when it succeeded.
    static bool connect(const Client& client, RecordingSink& rec) {
        // Counting first means an earlier CONNECTED cannot satisfy the wait. For example, on a
        // second attempt before is 1, so the helper waits for 2 and reads the newest event's ok.
        const std::size_t before = rec.events(CONNECTED).size();
        // A non-zero return means no event will follow, so the helper returns false without
        // waiting.
        if (mqtt_connect_to_broker(client.get()) != 0) return false;
        if (!rec.wait_events(CONNECTED, before + 1)) return false;
        return rec.events(CONNECTED).back().ok;
    }

    static bool subscribe(const Client& client, RecordingSink& rec, const std::string& topic) {
        // The same pattern as connect(): only a new SUBCRIBE event counts, and its ok flag gives
        // the result.
        const std::size_t before = rec.events(SUBCRIBE).size();
        if (mqtt_subscribe(client.get(), topic.c_str()) != 0) return false;
        return rec.wait_events(SUBCRIBE, before + 1) && rec.events(SUBCRIBE).back().ok;
    }

    brenvik_test::MosquittoBroker broker;
    brenvik_test::TempDir dir;
    std::string uri;
};

}  // namespace

TEST_F(MqttClientTest, ConnectSubscribePublishRoundTrip) {
    // The broker's answer to the connect waits until the checks below are done.
    brenvik_test::HeldRelay relay(broker.plain_port());
    // The client dials the relay rather than the broker, so the broker's reply to the connect is
    // held back until relay.release().
    const std::string via_relay = "mqtt://127.0.0.1:" + std::to_string(relay.port());
    MQTTConfig c = config("round-trip");
    c.server_uri = via_relay.c_str();
    RecordingSink rec;
    auto client = make(c, rec);
    EXPECT_FALSE(mqtt_is_connected(client.get()));
    ASSERT_EQ(mqtt_connect_to_broker(client.get()), 0);
    // Still connecting: a second connect is busy, sends are refused and the
    // topic is not remembered.
    EXPECT_EQ(mqtt_connect_to_broker(client.get()), 18);
    EXPECT_EQ(mqtt_publish(client.get(), "t", "x", 1), -1);
    EXPECT_EQ(mqtt_subscribe(client.get(), "early/topic"), -1);
    EXPECT_FALSE(mqtt_is_connected(client.get()));
    EXPECT_TRUE(rec.events(CONNECTED).empty());
    // Only after the checks made while connecting does the connect complete.
    relay.release();
    ASSERT_TRUE(rec.wait_events(CONNECTED, 1));
    const auto connected = rec.events(CONNECTED)[0];
    EXPECT_TRUE(connected.ok);
    EXPECT_EQ(connected.data, "success on CONNECTED");
    EXPECT_TRUE(mqtt_is_connected(client.get()));
    // A connected client also answers 18 to another connect, the same as while it is connecting.
    EXPECT_EQ(mqtt_connect_to_broker(client.get()), 18);
    // The subscribe refused while connecting left no count, so a later resubscription would not
    // send it.
    EXPECT_EQ(client->impl().topic_count("early/topic"), 0);

    ASSERT_TRUE(subscribe(client, rec, "dev/+/report"));
    EXPECT_EQ(rec.events(SUBCRIBE)[0].data, "topic=dev/+/report");

    // The explicit length of 12 keeps the embedded NULs. The message must arrive byte for byte,
    // not cut at the first NUL.
    const std::string with_nul("{\"a\":\0\"b\"}\0", 12);
    const std::string big(1024 * 1024, 'z');
    ASSERT_EQ(mqtt_publish(client.get(), "dev/1/report", with_nul.data(), 12), 0);
    // A 1 MiB payload. It stays within whatever limit applies here, since this config sets no
    // max_payload.
    ASSERT_EQ(mqtt_publish(client.get(), "dev/2/report", big.data(), static_cast<std::uint32_t>(big.size())), 0);
    // A null pointer with length 0 is accepted and arrives as an empty payload.
    ASSERT_EQ(mqtt_publish(client.get(), "dev/3/report", nullptr, 0), 0);
    ASSERT_TRUE(rec.wait_messages(3));
    const auto messages = rec.messages();
    EXPECT_EQ(messages[0].topic, "dev/1/report");
    EXPECT_EQ(messages[0].data, with_nul);
    EXPECT_EQ(messages[1].data, big);
    EXPECT_EQ(messages[2].topic, "dev/3/report");
    EXPECT_EQ(messages[2].data, "");

    std::string worker;
    // The hook records the thread that runs the receiver for the UNSUBCRIBE event.
    rec.hook = [&](const MqttRecord&) { worker = thread_name(); };
    ASSERT_EQ(mqtt_unsubscribe(client.get(), "dev/+/report"), 0);
    ASSERT_TRUE(rec.wait_events(UNSUBCRIBE, 1));
    EXPECT_EQ(rec.events(UNSUBCRIBE)[0].data, "topic=dev/+/report");
    EXPECT_EQ(worker, "th_mqsink");

    // A disconnect drops the link quietly: no event follows.
    EXPECT_EQ(mqtt_disconnect(client.get()), 0);
    // Gives any wrong CONNECTION_LOST time to arrive before the check.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(rec.events(CONNECTION_LOST).empty());
}

TEST_F(MqttClientTest, ThousandNumberedMessagesArriveInOrder) {
    RecordingSink rec;
    auto receiver = make(config("in-order-rx"), rec);
    ASSERT_TRUE(connect(receiver, rec));
    ASSERT_TRUE(subscribe(receiver, rec, "seq/#"));
    RecordingSink tx_rec;
    auto sender = make(config("in-order-tx"), tx_rec);
    ASSERT_TRUE(connect(sender, tx_rec));
    for (int i = 0; i < 1000; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_EQ(mqtt_publish(sender.get(), "seq/n", n.data(), static_cast<std::uint32_t>(n.size())), 0);
    }
    // The sender and the receiver are separate clients. Each index i must hold the text of i, so
    // any reordering or loss fails the test.
    ASSERT_TRUE(rec.wait_messages(1000, 10s));
    const auto messages = rec.messages();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(messages[i].data, std::to_string(i));
}

// Direct delivery: the receivers run on the library's thread, still one at
// a time and in order, and events still arrive.
TEST_F(MqttClientTest, DirectDeliveryKeepsTheOrderWithoutAWorker) {
    RecordingSink rec;
    std::mutex names_mutex;
    std::set<std::string> names;
    // Guarded by a mutex because in direct mode the hook may run on library threads other than the
    // test's own thread.
    rec.hook = [&](const MqttRecord&) {
        std::lock_guard lock(names_mutex);
        names.insert(thread_name());
    };
    MQTTConfig c = config("direct-rx");
    c.deliver_on_library_thread = true;
    auto receiver = make(c, rec);
    ASSERT_TRUE(connect(receiver, rec));
    ASSERT_TRUE(subscribe(receiver, rec, "seq/#"));
    RecordingSink tx_rec;
    auto sender = make(config("direct-tx"), tx_rec);
    ASSERT_TRUE(connect(sender, tx_rec));
    const std::string with_nul("a\0b", 3);
    ASSERT_EQ(mqtt_publish(sender.get(), "seq/nul", with_nul.data(), 3), 0);
    ASSERT_EQ(mqtt_publish(sender.get(), "seq/empty", nullptr, 0), 0);
    for (int i = 0; i < 1000; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_EQ(mqtt_publish(sender.get(), "seq/n", n.data(), static_cast<std::uint32_t>(n.size())), 0);
    }
    ASSERT_TRUE(rec.wait_messages(1002, 10s));
    const auto messages = rec.messages();
    EXPECT_EQ(messages[0].data, with_nul);
    EXPECT_EQ(messages[1].topic, "seq/empty");
    EXPECT_EQ(messages[1].data, "");
    // The offset of 2 skips the NUL and empty messages, which were published first.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(messages[i + 2].data, std::to_string(i));
    std::lock_guard lock(names_mutex);
    // No receiver ran on the worker, so direct delivery bypasses it for messages and events alike.
    EXPECT_EQ(names.count("th_mqsink"), 0u);
}

// A payload over the configured limit reaches no receiver, in either way of
// delivery, with one warning; the connection stays up for the next one.
TEST_F(MqttClientTest, PayloadOverTheLimitIsDroppedBeforeAnyReceiver) {
    // Runs the same check for worker delivery and for direct delivery.
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "worker");
        brenvik_test::LogCapture logs;
        RecordingSink rec;
        MQTTConfig c = config(direct ? "limit-direct" : "limit-worker");
        c.deliver_on_library_thread = direct;
        c.max_payload = 1024 * 1024;
        auto receiver = make(c, rec);
        ASSERT_TRUE(connect(receiver, rec));
        ASSERT_TRUE(subscribe(receiver, rec, "big/#"));
        RecordingSink tx_rec;
        auto sender = make(config(direct ? "limit-direct-tx" : "limit-worker-tx"), tx_rec);
        ASSERT_TRUE(connect(sender, tx_rec));
        const std::string at_limit(1024 * 1024, 'a');
        const std::string over(1024 * 1024 + 1, 'o');
        // The oversized message is published first. Because order holds, finding at_limit as the
        // first message shows that the 1048577-byte one was dropped, not merely delayed.
        for (const auto* p : {&over, &at_limit}) {
            ASSERT_EQ(mqtt_publish(sender.get(), "big/t", p->data(), static_cast<std::uint32_t>(p->size())), 0);
        }
        ASSERT_TRUE(rec.wait_messages(1));
        EXPECT_EQ(rec.messages()[0].data, at_limit);
        // Exactly one warning names the size, the topic, the URI and the limit; its count is
        // checked at warning level.
        EXPECT_EQ(logs.count_containing_at("mqtt: dropping a message of 1048577 bytes on big/t from " + uri +
                                               ": larger than 1048576 bytes",
                                           boost::log::trivial::warning),
                  1u);
        // The drop leaves the link up, and no loss is reported.
        EXPECT_TRUE(mqtt_is_connected(receiver.get()));
        EXPECT_TRUE(rec.events(CONNECTION_LOST).empty());
    }
}

TEST_F(MqttClientTest, RefusedConnectReportsOnceAndLeavesTheClientIdle) {
    RecordingSink rec;
    MQTTConfig c = config("bad-password");
    c.password = "wrong";
    auto client = make(c, rec);
    // A wrong password makes the broker refuse the connect, which yields one failed CONNECTED
    // event.
    EXPECT_FALSE(connect(client, rec));
    const auto events = rec.events(CONNECTED);
    ASSERT_EQ(events.size(), 1u);
    // rfind with position 0 tests whether the text starts with "rc=".
    EXPECT_EQ(events[0].data.rfind("rc=", 0), 0u) << events[0].data;
    EXPECT_FALSE(mqtt_is_connected(client.get()));
    // Idle again: a new connect starts at once.
    EXPECT_FALSE(connect(client, rec));
    for (const auto& e : rec.events(CONNECTED)) EXPECT_FALSE(e.ok);
}

TEST_F(MqttClientTest, DeniedTopicDeliversNothingAndTheLinkStaysUp) {
    // This broker acknowledges a denied subscription of an MQTT 3.1.1
    // client and then withholds the topic's messages.
    RecordingSink rec;
    auto client = make(config("acl"), rec);
    ASSERT_TRUE(connect(client, rec));
    ASSERT_EQ(mqtt_subscribe(client.get(), "denied/x"), 0);
    ASSERT_TRUE(subscribe(client, rec, "open/x"));
    // Index 0 is the acknowledgement of denied/x because it was subscribed first; only its prefix
    // is checked.
    EXPECT_EQ(rec.events(SUBCRIBE)[0].data.rfind("topic=denied/x", 0), 0u);
    ASSERT_EQ(mqtt_publish(client.get(), "denied/x", "no", 2), 0);
    ASSERT_EQ(mqtt_publish(client.get(), "open/x", "yes", 3), 0);
    ASSERT_TRUE(rec.wait_messages(1));
    // denied/x was published first. If its message had been delivered, it would come before
    // open/x.
    EXPECT_EQ(rec.messages()[0].topic, "open/x");
    EXPECT_TRUE(mqtt_is_connected(client.get()));
}

TEST_F(MqttClientTest, TopicsAreCountedForResubscription) {
    RecordingSink rec;
    auto client = make(config("counts"), rec);
    ASSERT_TRUE(connect(client, rec));
    auto& impl = client->impl();
    ASSERT_EQ(mqtt_subscribe(client.get(), "a/b"), 0);
    ASSERT_EQ(mqtt_subscribe(client.get(), "a/b"), 0);
    // Each subscribe of the same topic adds one to its count, and each unsubscribe takes one away.
    EXPECT_EQ(impl.topic_count("a/b"), 2);
    ASSERT_EQ(mqtt_unsubscribe(client.get(), "a/b"), 0);
    EXPECT_EQ(impl.topic_count("a/b"), 1);
    ASSERT_EQ(mqtt_unsubscribe(client.get(), "a/b"), 0);
    EXPECT_EQ(impl.topic_count("a/b"), 0);
    // Unsubscribing a topic never subscribed still returns 0 and leaves its count at 0. It also
    // yields the third UNSUBCRIBE event awaited below.
    ASSERT_EQ(mqtt_unsubscribe(client.get(), "never/subscribed"), 0);
    EXPECT_EQ(impl.topic_count("never/subscribed"), 0);
    EXPECT_TRUE(rec.wait_events(UNSUBCRIBE, 3));
}

TEST_F(MqttClientTest, ReceiverMaySubscribeWhenConnected) {
    RecordingSink rec;
    auto client = make(config("subscribe-on-connect"), rec);
    // Starts at 99, so a hook that never ran leaves a value that fails the check against 0.
    std::atomic<int> rc{99};
    MQTTClient* raw = client.get();
    rec.hook = [&](const MqttRecord& r) {
        // Calls the client from inside its own CONNECTED receiver, which must return 0.
        if (r.is_event && r.event == CONNECTED && r.ok) rc = mqtt_subscribe(raw, "from/receiver");
    };
    ASSERT_TRUE(connect(client, rec));
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(rec.wait_events(SUBCRIBE, 1));
}

TEST_F(MqttClientTest, KilledBrokerIsReportedOnceAndFiltersComeBackAfterANewConnect) {
    brenvik_test::LogCapture logs;
    RecordingSink rec;
    auto client = make(config("restart"), rec);
    ASSERT_TRUE(connect(client, rec));
    ASSERT_TRUE(subscribe(client, rec, "x/1"));
    ASSERT_TRUE(subscribe(client, rec, "x/2"));
    // x/2 is subscribed twice, so its count becomes 2.
    ASSERT_TRUE(subscribe(client, rec, "x/2"));

    broker.kill();
    ASSERT_TRUE(rec.wait_events(CONNECTION_LOST, 1));
    EXPECT_FALSE(mqtt_is_connected(client.get()));
    ASSERT_TRUE(broker.start()) << broker.last_error();
    std::this_thread::sleep_for(50ms);  // room for a wrong second report
    EXPECT_EQ(rec.events(CONNECTION_LOST).size(), 1u);
    // Without MQTT_FEATURE_SELF_RECONNECT or auto-reconnect, the client logs once that the owner
    // drives the reconnect.
    EXPECT_EQ(logs.count("mqtt: self reconnect disabled for " + uri + " (owner-driven reconnect)"), 1u);

    // Clears old events so the resubscription acknowledgements can be counted from zero.
    rec.clear();
    ASSERT_TRUE(connect(client, rec));
    ASSERT_TRUE(rec.wait_events(SUBCRIBE, 2));
    std::vector<std::string> texts;
    for (const auto& e : rec.events(SUBCRIBE)) texts.push_back(e.data);
    // After the new connect, each remembered topic is sent once, in order, even though x/2 counts
    // 2.
    EXPECT_EQ(texts, (std::vector<std::string>{"topic=x/1", "topic=x/2"}));
    EXPECT_EQ(client->impl().topic_count("x/2"), 2);
    ASSERT_EQ(mqtt_publish(client.get(), "x/2", "again", 5), 0);
    ASSERT_TRUE(rec.wait_messages(1));
}

// With direct delivery too: the reconnect still runs on a worker, and its
// connect, when it cannot start, reports on that worker at once.
TEST_F(MqttClientTest, SelfReconnectTriesAtOnceAfterALoss) {
    // Runs once with worker delivery and once with direct delivery.
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct);
        RecordingSink rec;
        MQTTConfig c = config(direct ? "self-reconnect-direct" : "self-reconnect");
        c.features |= MQTT_FEATURE_SELF_RECONNECT;
        c.deliver_on_library_thread = direct;
        auto client = make(c, rec);
        ASSERT_TRUE(connect(client, rec));
        broker.kill();
        // The lost link, then the immediate try, which finds no broker.
        ASSERT_TRUE(rec.wait_events(CONNECTED, 2));
        const auto all = rec.records();
        ASSERT_GE(all.size(), 3u);
        EXPECT_EQ(all[1].event, CONNECTION_LOST);
        EXPECT_EQ(all[2].event, CONNECTED);
        EXPECT_FALSE(all[2].ok);
        ASSERT_TRUE(broker.start()) << broker.last_error();
        // With the broker back, a connect made by the owner succeeds after the failed retry.
        EXPECT_TRUE(connect(client, rec));
    }
}

TEST_F(MqttClientTest, LibraryReconnectEndsConnected) {
    RecordingSink rec;
    MQTTConfig c = config("auto-reconnect");
    c.features |= MQTT_FEATURE_AUTO_RECONNECT;
    auto client = make(c, rec);
    ASSERT_TRUE(connect(client, rec));
    ASSERT_TRUE(subscribe(client, rec, "auto/t"));
    broker.kill();
    ASSERT_TRUE(rec.wait_events(CONNECTION_LOST, 1));
    ASSERT_TRUE(broker.start()) << broker.last_error();
    // The library's own reconnect must end in a successful second CONNECTED event within 10 s.
    ASSERT_TRUE(rec.wait_events(CONNECTED, 2, 10s));
    EXPECT_TRUE(rec.events(CONNECTED)[1].ok);
    EXPECT_TRUE(mqtt_is_connected(client.get()));
    // A second SUBCRIBE shows that auto/t was subscribed again after the reconnect.
    EXPECT_TRUE(rec.wait_events(SUBCRIBE, 2));
}

TEST_F(MqttClientTest, StoppedBrokerIsLostByKeepAlive) {
    RecordingSink rec;
    MQTTConfig c = config("keepalive");
    // A 1-second keep-alive, so a broker that stops answering is noticed quickly.
    c.keepalive = 1;
    auto client = make(c, rec);
    ASSERT_TRUE(connect(client, rec));
    // A paused broker keeps the socket open but answers nothing, so only keep-alive can detect the
    // loss.
    ASSERT_TRUE(broker.pause());
    const bool lost = rec.wait_events(CONNECTION_LOST, 1, 10s);
    // Resumed before the check, so a failed wait does not leave the broker paused for TearDown.
    broker.resume();
    EXPECT_TRUE(lost);
    EXPECT_FALSE(mqtt_is_connected(client.get()));
}

TEST_F(MqttClientTest, NoReceiverRunsAfterDestroyDuringAFlood) {
    RecordingSink tx_rec;
    auto sender = make(config("flood-tx"), tx_rec);
    ASSERT_TRUE(connect(sender, tx_rec));
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const std::string payload(200, 'f');
        // Short bursts, so that the library's send queue does not grow
        // without end on a busy machine.
        while (!stop) {
            for (int i = 0; i < 5; ++i) {
                mqtt_publish(sender.get(), "flood/t", payload.data(), static_cast<std::uint32_t>(payload.size()));
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    // Declared after flood and sender, so it is destroyed first: it stops and joins the publisher
    // while sender is still alive, even when an ASSERT returns early.
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner() {
            stop = true;
            thread.join();
        }
    } joiner{stop, flood};

    // Even rounds hand over to a worker, odd ones deliver directly.
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        auto rec = std::make_unique<RecordingSink>();
        std::atomic<bool> destroyed{false};
        std::atomic<int> late{0};
        rec->hook = [&](const MqttRecord&) {
            if (destroyed) ++late;
        };
        const std::string id = "flood-rx-" + std::to_string(round);
        MQTTConfig c = config(id.c_str());
        // Odd rounds deliver directly and even rounds use the worker, giving three rounds of each.
        c.deliver_on_library_thread = round % 2 == 1;
        auto receiver = make(c, *rec);
        ASSERT_TRUE(connect(receiver, *rec));
        ASSERT_TRUE(subscribe(receiver, *rec, "flood/#"));
        ASSERT_TRUE(rec->wait_messages(100));
        // The client is destroyed while messages are still arriving. Any hook that runs after
        // destroyed is set counts as late.
        receiver.reset();
        destroyed = true;
        // Leaves 20 ms in which a late receiver would have run.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(late, 0);
        rec.reset();  // the owner frees its receiver right after
    }
}

TEST_F(MqttClientTest, TlsSettings) {
    const auto& certs = broker.certs();
    const std::string ca_file = (broker.folder() / "ca.pem").string();
    const std::string tls = broker.tls_uri();
    const std::string mtls = broker.mtls_uri();
    // Each case sets the CA text, client cert and key, built-in CA, host check and CA file, and
    // states whether the connect should succeed. A CA path given as text fails, while the same
    // path given as ca_file works. A null CA connects without verification, and an empty CA falls
    // back to the built-in one.
    const struct {
        const char* name;
        const std::string* uri;
        const char* ca;
        const char* cert;
        const char* key;
        const char* builtin;
        bool verify_host;
        const char* ca_file;
        bool connects;
    } kCases[] = {
        {"test CA", &tls, certs.ca_pem.c_str(), nullptr, nullptr, "", false, nullptr, true},
        {"test CA, host checked", &tls, certs.ca_pem.c_str(), nullptr, nullptr, "", true, nullptr, true},
        {"wrong CA", &tls, certs.other_ca_pem.c_str(), nullptr, nullptr, "", false, nullptr, false},
        {"no CA: not verified", &tls, nullptr, nullptr, nullptr, "", false, nullptr, true},
        {"empty CA: built-in", &tls, "", nullptr, nullptr, certs.ca_pem.c_str(), false, nullptr, true},
        {"empty CA, wrong built-in", &tls, "", nullptr, nullptr, certs.other_ca_pem.c_str(), false, nullptr, false},
        {"empty CA, no built-in", &tls, "", nullptr, nullptr, "", false, nullptr, false},
        {"empty cert and key: none", &tls, certs.ca_pem.c_str(), "", "", "", false, nullptr, true},
        {"CA path as text", &tls, ca_file.c_str(), nullptr, nullptr, "", false, nullptr, false},
        {"CA file from configuration", &tls, nullptr, nullptr, nullptr, "", false, ca_file.c_str(), true},
        {"client certificate", &mtls, certs.ca_pem.c_str(), certs.client_pem.c_str(), certs.client_key_pem.c_str(), "",
         false, nullptr, true},
        {"client certificate missing", &mtls, certs.ca_pem.c_str(), nullptr, nullptr, "", false, nullptr, false},
        {"plain URI ignores TLS texts", &uri, certs.other_ca_pem.c_str(), certs.client_pem.c_str(), "", "", false,
         nullptr, true},
    };
    // Numbers the cases so that every client gets its own client id.
    int n = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Empty means no built-in CA for this case.
        set_builtin_ca_pem(c.builtin);
        const std::string id = "tls-" + std::to_string(n++);
        MQTTConfig cfg = config(id.c_str());
        cfg.server_uri = c.uri->c_str();
        cfg.ca = c.ca;
        cfg.cert = c.cert;
        cfg.key = c.key;
        cfg.verify_host = c.verify_host;
        cfg.ca_file = c.ca_file;
        // mTLS cases connect without a username or password.
        if (c.uri == &mtls) cfg.username = cfg.password = nullptr;
        RecordingSink rec;
        auto client = make(cfg, rec);
        EXPECT_EQ(connect(client, rec), c.connects);
        // Whether or not the connect works, exactly one CONNECTED event is reported.
        EXPECT_EQ(rec.events(CONNECTED).size(), 1u);
        if (c.connects) {
            EXPECT_TRUE(subscribe(client, rec, "tls/t"));
        }
    }
}

TEST_F(MqttClientTest, UnverifiedBrokerIsWarnedOncePerClient) {
    brenvik_test::LogCapture logs;
    const std::string tls = broker.tls_uri();
    MQTTConfig c = config("unverified");
    c.server_uri = tls.c_str();
    RecordingSink rec;
    auto client = make(c, rec);
    ASSERT_TRUE(connect(client, rec));
    // Forces a second connect, so the check below covers two connects by one client.
    broker.kill();
    ASSERT_TRUE(rec.wait_events(CONNECTION_LOST, 1));
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(connect(client, rec));
    // The warning about the unauthenticated broker appears once across both connects.
    EXPECT_EQ(logs.count("mqtt: no CA for " + tls + ", the broker is not authenticated"), 1u);
}

TEST_F(MqttClientTest, ConnectsThroughTheConfiguredProxy) {
    brenvik_test::LogCapture logs;
    brenvik_test::ConnectProxy proxy;
    // The proxy sends this unresolvable name to loopback, so only a connection through the proxy
    // can reach the broker.
    proxy.route_to_loopback("broker.brenvik.invalid");
    BrenvikDaemon::proxy_env::Snapshot snap;
    snap.http_proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
    // A name that resolves nowhere: only the proxy can reach the broker.
    const std::string via_name = "mqtt://broker.brenvik.invalid:" + std::to_string(broker.plain_port());
    MQTTConfig c = config("proxied");
    c.server_uri = via_name.c_str();
    c.proxy = &snap;
    RecordingSink rec;
    auto client = make(c, rec);
    ASSERT_TRUE(connect(client, rec));
    ASSERT_TRUE(subscribe(client, rec, "proxied/t"));
    ASSERT_EQ(mqtt_publish(client.get(), "proxied/t", "hi", 2), 0);
    ASSERT_TRUE(rec.wait_messages(1));
    // Exactly one CONNECT request was made, with the broker's host and port as its target.
    const auto asked = proxy.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "CONNECT");
    EXPECT_EQ(asked[0].target, "broker.brenvik.invalid:" + std::to_string(broker.plain_port()));
    EXPECT_EQ(logs.count("cloud mqtt: using proxy for broker broker.brenvik.invalid"), 1u);
}
