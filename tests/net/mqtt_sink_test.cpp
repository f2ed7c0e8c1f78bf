/*
 * Tests how the MQTT client delivers to receivers. It covers the feature-bit helpers and event
 * names, and MultiSink, which tells receivers apart by their user pointer. It also covers
 * ThreadPoolSink, which delivers in order on its own thread and stops at close, and log_sink,
 * which opens only regular files and writes redacted, owner-only lines. RecordingSink stores each
 * delivery for the checks. The log test uses the process-wide MqttClientImpl::log_sink_, so it
 * needs no other test to have opened that log.
 */
#include "net/mqtt_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "net/mqtt_client.hpp"
#include "net/mqtt_client_impl.hpp"
#include "net/mqtt_test_sink.hpp"
#include "support/env_override.hpp"
#include "support/temp_dir.hpp"

using namespace Brenvik::MQTT;
using brenvik_test::RecordingSink;

TEST(MqttRecords, FeatureBitsCombineAndEventNames) {
    MQTTConfig config;
    mqtt_enable_feature(&config, MQTT_FEATURE_CLEAN_SESSION);
    mqtt_enable_feature(&config, MQTT_FEATURE_LAN);
    // CLEAN_SESSION and LAN together give 0x9, so they are the bits 0x1 and 0x8. Disabling
    // CLEAN_SESSION clears only 0x1 and leaves 0x8.
    EXPECT_EQ(config.features, 0x9u);
    mqtt_disable_feature(&config, MQTT_FEATURE_CLEAN_SESSION);
    EXPECT_EQ(config.features, 0x8u);

    const struct {
        int event;
        const char* name;
    } kCases[] = {{1, "CONNECTED"},       {2, "DISCONNECTED"}, {3, "RECONNECTED"}, {4, "CONNECTION_LOST"},
                  {5, "SUBCRIBE"},        {6, "UNSUBCRIBE"},   {7, "PUBLISH"},     {0, "unknown event"},
                  {8, "unknown event"}, {-1, "unknown event"}};
    // Events 1 to 7 have names. Any value below or above that range, such as 0, 8 or -1, gives
    // "unknown event".
    for (const auto& c : kCases) EXPECT_STREQ(event_to_string(c.event), c.name) << c.event;
}

TEST(MqttMultiSink, ReceiversAreIdentifiedByTheirUser) {
    MultiSink sinks;
    RecordingSink a;
    RecordingSink b;
    const Sink sa = a.sink();
    const Sink sb = b.sink();
    EXPECT_TRUE(sinks.AddSink(nullptr));
    EXPECT_TRUE(sinks.AddSink(&sa));
    EXPECT_FALSE(sinks.AddSink(&sa));
    // Same user pointer as sa but no callbacks. It is still refused as a duplicate, so a
    // receiver's identity is its user pointer.
    Sink same_user{&a, nullptr, nullptr};
    EXPECT_FALSE(sinks.AddSink(&same_user));
    // One recorded message shows that neither duplicate was stored.
    sinks.on_message("t", "x", 1);
    EXPECT_EQ(a.messages().size(), 1u);

    EXPECT_FALSE(sinks.RemoveSink(&sb));
    EXPECT_TRUE(sinks.AddSink(&sb));
    EXPECT_EQ(sinks.size(), 2u);
    // Removing nullptr clears every receiver, taking the size from 2 to 0.
    EXPECT_TRUE(sinks.RemoveSink(nullptr));
    EXPECT_EQ(sinks.size(), 0u);
}

TEST(MqttThreadPoolSink, KeepsOrderAcrossLibraryThreadsAndCopiesWholePayloads) {
    // Producers on several threads take one shared sequence under a lock and
    // push under it, as the library's threads hand over in turn.
    ThreadPoolSink stage([] {});
    RecordingSink rec;
    const Sink s = rec.sink();
    stage.AddSink(&s);
    std::mutex order;
    int next = 0;
    constexpr int kPerThread = 500;
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Holding the lock while taking the number and pushing makes the queue order equal
                // the number order. The loop after the joins then checks that record i carries the
                // text of i, over all 1500 items.
                std::lock_guard lock(order);
                const std::string n = std::to_string(next++);
                // (i + t) % 5 == 0 turns about a fifth of the items into events. Their text
                // carries the number, so the order check covers events and messages together.
                if ((i + t) % 5 == 0) stage.on_event(CONNECTED, true, n.c_str());
                else stage.on_message("seq", n.data(), static_cast<std::uint32_t>(n.size()));
            }
        });
    }
    for (auto& p : producers) p.join();
    ASSERT_TRUE(rec.wait([](const auto& r) { return r.size() == 3 * kPerThread; }));
    const auto all = rec.records();
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].data, std::to_string(i));

    const std::string with_nul("a\0b\0\0c", 6);
    // The topic view is 10 bytes with a NUL after "topic". The recorded topic ends at the first
    // NUL, while the payload's 6 bytes arrive whole, NULs included.
    stage.on_message(std::string_view("topic\0junk", 10), with_nul.data(), 6);
    ASSERT_TRUE(rec.wait([](const auto& r) { return r.size() == 3 * kPerThread + 1; }));
    const auto last = rec.records().back();
    EXPECT_EQ(last.topic, "topic");
    EXPECT_EQ(last.data, with_nul);
    // Delivery runs on the stage's own thread, not on the caller's thread.
    EXPECT_NE(last.thread, std::this_thread::get_id());
}

TEST(MqttThreadPoolSink, ConnectionLostReachesEveryReceiverBeforeTheHook) {
    RecordingSink a;
    RecordingSink b;
    std::atomic<std::size_t> seen_by_hook{0};
    // The hook stores how many records both receivers held when it ran. The check for 2 shows that
    // it runs only after every receiver got CONNECTION_LOST.
    ThreadPoolSink stage([&] { seen_by_hook = a.records().size() + b.records().size(); });
    const Sink sa = a.sink();
    const Sink sb = b.sink();
    stage.AddSink(&sa);
    stage.AddSink(&sb);
    stage.on_event(CONNECTION_LOST, false, nullptr);
    ASSERT_TRUE(b.wait_events(CONNECTION_LOST, 1));
    stage.close();
    // The check right after close relies on close returning only after the hook has run.
    EXPECT_EQ(seen_by_hook, 2u);
    // A null event text reaches the receiver as an empty string.
    EXPECT_EQ(a.records()[0].data, "");
}

TEST(MqttThreadPoolSink, NothingIsDeliveredAfterClose) {
    // Repeats 20 times to give the race between the flood thread and close more chances to show.
    for (int round = 0; round < 20; ++round) {
        auto stage = std::make_unique<ThreadPoolSink>([] {});
        std::atomic<bool> closed{false};
        std::atomic<int> late{0};
        std::atomic<int> delivered{0};
        RecordingSink rec;
        rec.hook = [&](const auto&) {
            if (closed) ++late;
            ++delivered;
        };
        const Sink s = rec.sink();
        stage->AddSink(&s);
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            while (!stop) stage->on_message("f", "x", 1);
        });
        while (delivered < 50) std::this_thread::yield();
        stage->close();
        // Set after close returns, so only deliveries that start after close are counted as late.
        closed = true;
        // Gives any late delivery 2 ms to show up before the flood stops.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop = true;
        flood.join();
        EXPECT_EQ(late, 0) << "round " << round;
    }
}

TEST(MqttLogSink, OpensOnlyRegularFiles) {
    brenvik_test::TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader, so that a writer's open cannot block the test.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::filesystem::create_symlink(dir / "target.log", dir / "link.log");
    // A FIFO, a symlink and a path in a missing folder are each refused.
    for (const auto& path : {fifo.string(), (dir / "link.log").string(), (dir / "missing" / "x.log").string()}) {
        SCOPED_TRACE(path);
        log_sink log;
        EXPECT_FALSE(log.set_path(path));
    }
    ::close(reader);
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    // The FIFO keeps its mode of 0600, so the refusal left it unchanged.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The symlink's target was not created through the link.
    EXPECT_FALSE(std::filesystem::exists(dir / "target.log"));
}

TEST(MqttLogSink, WritesOwnerOnlyLinesWithSecretsRedacted) {
    brenvik_test::TempDir dir;
    const auto path = dir / "mqtt.log";
    {
        // Without the code no client opens the log.
        brenvik_test::EnvOverride var("MQTT_LOG_VAR", "wrong");
        brenvik_test::EnvOverride file("MQTT_LOG", path.string());
        MQTTConfig config;
        config.server_uri = "mqtt://127.0.0.1:1";
        config.client_id = "client-7";
        auto* client = mqtt_create_client(&config, nullptr);
        mqtt_destroy_client(client);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    ASSERT_FALSE(MqttClientImpl::log_sink_.is_open()) << "another test opened the process-wide log";
    // A file that already exists with mode 0644 and old text. The checks below show that it ends
    // up at 0600 and that the old text is gone.
    brenvik_test::write_text(path, "old content\n");
    ::chmod(path.c_str(), 0644);
    brenvik_test::EnvOverride var("MQTT_LOG_VAR", BRENVIK_TEST_MQTT_LOG_CODE);
    brenvik_test::EnvOverride file("MQTT_LOG", path.string());
    MQTTConfig config;
    config.server_uri = "mqtt://127.0.0.1:1";
    config.client_id = "client-7";
    auto* first = mqtt_create_client(&config, nullptr);
    // A second client with another path writes into the first one's file.
    brenvik_test::EnvOverride other("MQTT_LOG", (dir / "other.log").string());
    // The log is process-wide, so this client's other path is ignored and other.log is never
    // created.
    auto* second = mqtt_create_client(&config, nullptr);
    mqtt_destroy_client(second);

    auto& log = MqttClientImpl::log_sink_;
    const std::string payload = R"({"password":"hunter2","n":1})";
    log.on_message("***redacted(8)***", "dev/1/report", payload.data(), static_cast<std::uint32_t>(payload.size()));
    log.on_message("***redacted(8)***", "dev/1/raw", "not json", 8);
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');  // valid JSON
    log.on_message("***redacted(8)***", "dev/1/deep", deep.data(), static_cast<std::uint32_t>(deep.size()));
    log.on_event("***redacted(8)***", SUBCRIBE, false, "rc=128");
    mqtt_destroy_client(first);

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir / "other.log"));
    // Each created client adds a line with its URI and its id redacted to its length: "client-7"
    // has 8 characters, giving redacted(8). JSON payloads are printed again with sorted keys, and
    // "hunter2" becomes redacted(7). Text that is not JSON is logged as it is. The 100000 '[' and
    // 100000 ']' make a 200000-byte payload that is reported by its size instead of printed.
    EXPECT_EQ(brenvik_test::read_file(path),
              "mqtt://127.0.0.1:1 ***redacted(8)***\n"
              "mqtt://127.0.0.1:1 ***redacted(8)***\n"
              "***redacted(8)*** received\tdev/1/report : {\"n\":1,\"password\":\"***redacted(7)***\"}\n"
              "***redacted(8)*** received\tdev/1/raw : not json\n"
              "***redacted(8)*** received\tdev/1/deep : (payload of 200000 bytes nested too deep to log)\n"
              "***redacted(8)*** event: SUBCRIBE\tfalse\trc=128\n");
}
