#include "net/mqtt_backlog.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace Brenvik::MQTT;
using namespace std::chrono_literals;

namespace {

bool push(InboundBacklog& b, const std::string& topic, const std::string& payload) {
    return b.push_message(topic, payload.data(), static_cast<std::uint32_t>(payload.size()));
}

}  // namespace

TEST(MqttInboundBacklog, CapsInMessagesAndBytesDropTheNewestAndKeepEventsInOrder) {
    const struct {
        const char* what;
        BacklogLimits caps;
        std::size_t payload_bytes;
        std::size_t sent;
        std::size_t kept;
    } kCases[] = {
        {"message cap", {3, 1u << 20}, 10, 5, 3},
        // A message's topic counts too: "t" + 99 bytes, three fit in 300.
        {"byte cap", {100, 300}, 99, 5, 3},
        {"under both", {10, 1u << 20}, 10, 4, 4},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        InboundBacklog b(c.caps);
        std::size_t drains = 0;
        for (std::size_t i = 0; i < c.sent; ++i) {
            drains += push(b, "t", std::to_string(i) + std::string(c.payload_bytes - 1, 'x')) ? 1 : 0;
            // Events pass the caps, in place.
            if (i == 1) drains += b.push_event(CONNECTION_LOST, false, "gone") ? 1 : 0;
        }
        EXPECT_EQ(drains, 1u);  // one drain for the whole burst

        auto batch = b.take();
        ASSERT_EQ(batch.entries.size(), c.kept + 1);
        EXPECT_EQ(batch.entries[0].data[0], '0');
        EXPECT_EQ(batch.entries[1].data[0], '1');
        EXPECT_TRUE(batch.entries[2].is_event);
        EXPECT_EQ(batch.entries[2].event, CONNECTION_LOST);
        EXPECT_EQ(batch.entries[2].data, "gone");
        EXPECT_EQ(batch.entries.back().data[0], static_cast<char>('0' + c.kept - 1));
        const bool dropped_some = c.sent > c.kept;
        // The burst is reported once a take finds no new drop.
        EXPECT_EQ(batch.dropped, 0u);
        EXPECT_EQ(batch.again, dropped_some);
        if (dropped_some) {
            EXPECT_FALSE(push(b, "t", "late"));  // that drain is still to come
            batch = b.take();
            EXPECT_EQ(batch.entries.size(), 1u);
            EXPECT_EQ(batch.dropped, c.sent - c.kept);
            EXPECT_FALSE(batch.again);
        }
        // Emptied: the next message asks for a drain again.
        EXPECT_TRUE(push(b, "t", "next"));
    }
}

TEST(MqttInboundBacklog, ABurstThatGoesOnIsReportedEveryPeriodAndOnceAtItsEnd) {
    InboundBacklog b({1, 1u << 20, 0ms});
    for (int round = 0; round < 3; ++round) {
        push(b, "t", "a");
        push(b, "t", "b");
        const auto batch = b.take();
        EXPECT_EQ(batch.dropped, 1u);  // the period is over at every take
        EXPECT_TRUE(batch.again);
    }
    const auto last = b.take();
    EXPECT_EQ(last.dropped, 0u);
    EXPECT_FALSE(last.again);
}

// The loop takes a slice at a time: the oldest first, a message counts
// against the caps until taken, and a burst is reported once, at the take
// that has caught up.
TEST(MqttInboundBacklog, SlicesTakeTheOldestAndABurstEndsWhenTheLoopHasCaughtUp) {
    InboundBacklog b({4, 1u << 20});
    EXPECT_TRUE(push(b, "t", "0"));
    for (int i = 1; i < 6; ++i) EXPECT_FALSE(push(b, "t", std::to_string(i)));  // 4 and 5 dropped
    b.push_event(CONNECTED, true, "");

    auto batch = b.take(3);
    ASSERT_EQ(batch.entries.size(), 3u);
    EXPECT_EQ(batch.entries[0].data, "0");
    EXPECT_EQ(batch.entries[2].data, "2");
    EXPECT_TRUE(batch.again);
    EXPECT_EQ(batch.dropped, 0u);
    // Three places are free again, no more.
    for (const char* n : {"6", "7", "8", "9"}) EXPECT_FALSE(push(b, "t", n));  // 9 dropped

    batch = b.take(3);
    ASSERT_EQ(batch.entries.size(), 3u);
    EXPECT_EQ(batch.entries[0].data, "3");
    EXPECT_TRUE(batch.entries[1].is_event);
    EXPECT_EQ(batch.entries[2].data, "6");
    EXPECT_TRUE(batch.again);
    EXPECT_EQ(batch.dropped, 0u);
    // No new drop, but more is queued: the burst goes on.
    batch = b.take(1);
    EXPECT_EQ(batch.entries.size(), 1u);
    EXPECT_TRUE(batch.again);
    EXPECT_EQ(batch.dropped, 0u);
    batch = b.take(3);
    ASSERT_EQ(batch.entries.size(), 1u);
    EXPECT_EQ(batch.entries[0].data, "8");
    EXPECT_FALSE(batch.again);
    EXPECT_EQ(batch.dropped, 3u);
    EXPECT_TRUE(push(b, "t", "next"));

    // The byte budget ends a slice once reached, and a slice holds at least one.
    InboundBacklog big({10, 1u << 20});
    for (const std::size_t size : {300u, 300u, 500u, 10u}) push(big, "t", std::string(size, 'x'));
    EXPECT_EQ(big.take(10, 400).entries.size(), 2u);
    EXPECT_EQ(big.take(10, 100).entries.size(), 1u);
    batch = big.take(10, 400);
    EXPECT_EQ(batch.entries.size(), 1u);
    EXPECT_FALSE(batch.again);
}

// A library thread pushing while the loop takes, whole or in slices: nothing
// is lost below the caps, nothing is seen twice, order holds, and the
// burst's drops add up.
TEST(MqttInboundBacklog, ALibraryThreadAndTheLoopShareIt) {
    for (const std::size_t slice : {std::numeric_limits<std::size_t>::max(), std::size_t{7}}) {
        SCOPED_TRACE(slice);
        InboundBacklog b({64, 1u << 20});
        constexpr int kSent = 20000;
        std::atomic<bool> done{false};
        std::thread library([&] {
            for (int i = 0; i < kSent; ++i) push(b, "t", std::to_string(i));
            done = true;
        });
        int seen = 0;
        int last = -1;
        std::uint64_t dropped = 0;
        auto take = [&] {
            auto batch = b.take(slice);
            dropped += batch.dropped;
            for (const auto& e : batch.entries) {
                const int n = std::stoi(e.data);
                EXPECT_GT(n, last);
                last = n;
                ++seen;
            }
            return batch.again;
        };
        while (!done) take();
        library.join();
        while (take()) {
        }
        EXPECT_EQ(seen + static_cast<int>(dropped), kSent);
    }
}
