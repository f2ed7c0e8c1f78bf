/*
 * Checks the event dispatcher through sinks that record every call into one vector owned by the
 * fixture. Each test subscribes sinks to route keys and publishes. It then reads the recorded sink
 * ids, sequence numbers, payloads and frames, along with the dispatcher's public sequence counter
 * and subscription count. Together the tests pin down which publishes spend a sequence number, the
 * ascending sink-id order of the fan-out, how payloads are reshaped, the sharing of one encoded
 * frame, the purging of expired sinks, and changes to subscriptions made from inside a delivery.
 */
#include "daemon/event_dispatcher.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace {

using BrenvikDaemon::EventDispatcher;
using BrenvikDaemon::IEventSink;
using json = nlohmann::json;

// One recorded call: sink is the receiving sink's id and seq is the number the dispatcher gave the
// event.
struct Delivery {
    std::uint64_t sink;
    std::string event;
    json payload;
    std::uint64_t seq;
    Brenvik::IPC::SharedFrame frame;  // null when it came through deliver_event
};

// Records what reaches it, in one log shared by all sinks of a test so the
// order across sinks shows.
class RecordingSink : public IEventSink {
public:
    // takes_frames false makes the sink act like one that never overrode deliver_encoded_event.
    RecordingSink(std::uint64_t id, std::vector<Delivery>& log, bool takes_frames = true)
        : id(id), log(log), takes_frames(takes_frames) {}
    std::uint64_t sink_id() const override { return id; }
    void deliver_event(const std::string& event, const json& payload, std::uint64_t seq) override {
        log.push_back({id, event, payload, seq, nullptr});
    }
    void deliver_encoded_event(const std::string& event, const json& payload, std::uint64_t seq,
                               const Brenvik::IPC::SharedFrame& frame) override {
        // Handing the call to the base class shows what the default does with a framed delivery;
        // the second test expects it to end in deliver_event, recorded with a null frame.
        if (!takes_frames) return IEventSink::deliver_encoded_event(event, payload, seq, frame);
        log.push_back({id, event, payload, seq, frame});
    }

private:
    std::uint64_t id;
    // Refers to the fixture's vector, so every sink of a test appends to the same sequence and the
    // order across sinks can be checked.
    std::vector<Delivery>& log;
    bool takes_frames;
};

class DispatcherTest : public testing::Test {
protected:
    std::shared_ptr<RecordingSink> sink(std::uint64_t id, bool takes_frames = true) {
        return std::make_shared<RecordingSink>(id, deliveries, takes_frames);
    }

    EventDispatcher dispatcher;
    std::vector<Delivery> deliveries;
};

// Sinks 2 and 1 subscribe in that order, yet deliveries come 1 then 2. A publish to a route with
// no subscribers returns 0 and leaves sequence at 0. The first routed publish takes number 1 for
// both sinks and the second takes 2, so the unrouted publish between them leaves no gap.
TEST_F(DispatcherTest, NumbersOnlyWhatHasARouteAndDeliversInIdOrder) {
    const auto a = sink(2);
    const auto b = sink(1);
    dispatcher.subscribe("auth", a);
    dispatcher.subscribe("auth", b);

    EXPECT_EQ(dispatcher.publish("nobody", "x", {{"k", 1}}), 0u);
    EXPECT_EQ(dispatcher.sequence, 0u);
    EXPECT_EQ(dispatcher.publish("auth", "login_state_changed", {{"logged_in", true}}), 2u);
    EXPECT_EQ(dispatcher.publish("nobody", "x", json::object()), 0u);
    EXPECT_EQ(dispatcher.publish("auth", "login_state_changed", json::object()), 2u);

    ASSERT_EQ(deliveries.size(), 4u);
    // The published {logged_in: true} arrives with route_key added from the route it went out on.
    const json first = {{"logged_in", true}, {"route_key", "auth"}};
    EXPECT_EQ(deliveries[0].sink, 1u);
    EXPECT_EQ(deliveries[1].sink, 2u);
    for (int i : {0, 1}) {
        EXPECT_EQ(deliveries[i].seq, 1u);
        EXPECT_EQ(deliveries[i].event, "login_state_changed");
        EXPECT_EQ(deliveries[i].payload, first);
    }
    EXPECT_EQ(deliveries[2].seq, 2u);
    EXPECT_EQ(deliveries[3].seq, 2u);
}

// Both frame-taking sinks receive the same SharedFrame pointer. Its bytes match encode_frame of
// the event built from the name, the reshaped payload and sequence 1, so the dispatcher encodes
// once per publish.
TEST_F(DispatcherTest, OneSharedFrameHoldsExactlyTheEvent) {
    const auto a = sink(1);
    const auto b = sink(2);
    dispatcher.subscribe("cloud", a);
    dispatcher.subscribe("cloud", b);
    dispatcher.publish("cloud", "cloud_state", {{"state", "up"}, {"user_id", "u"}});

    ASSERT_EQ(deliveries.size(), 2u);
    ASSERT_TRUE(deliveries[0].frame);
    EXPECT_EQ(deliveries[0].frame, deliveries[1].frame);
    const Brenvik::IPC::Frame expected = Brenvik::IPC::encode_frame(
        Brenvik::IPC::make_event("cloud_state", {{"route_key", "cloud"}, {"state", "up"}, {"user_id", "u"}}, 1));
    EXPECT_EQ(*deliveries[0].frame, expected);

    // A sink that only knows deliver_event still gets the event.
    deliveries.clear();
    const auto plain = sink(3, false);
    dispatcher.subscribe("cloud", plain);
    dispatcher.publish("cloud", "cloud_state", json::object());
    ASSERT_EQ(deliveries.size(), 3u);
    // Sink 3 sorts last and so sits at index 2; its null frame shows the event reached it through
    // deliver_event.
    EXPECT_FALSE(deliveries[2].frame);
    EXPECT_EQ(deliveries[2].payload, json({{"route_key", "cloud"}}));
    EXPECT_EQ(deliveries[2].seq, 2u);
}

TEST_F(DispatcherTest, PayloadBecomesAnObjectWithTheRouteKey) {
    const auto s = sink(1);
    dispatcher.subscribe("ssdp", s);
    // Null, array, string and number payloads are each replaced by an object holding only
    // route_key, and a payload's own route_key is overwritten with the real route.
    const json kPayloads[] = {nullptr, json::array({1}), "text", 5, {{"route_key", "forged"}}};
    for (const auto& p : kPayloads) dispatcher.publish("ssdp", "device_discovered", p);
    ASSERT_EQ(deliveries.size(), std::size(kPayloads));
    for (const auto& d : deliveries) EXPECT_EQ(d.payload, json({{"route_key", "ssdp"}}));
}

// Sink 1 is subscribed to two routes and sink 2 to one, giving three subscriptions before sink 1's
// last owner lets go.
TEST_F(DispatcherTest, DeadSinksUseANumberAndArePurged) {
    auto gone = sink(1);
    const auto live = sink(2);
    dispatcher.subscribe("lan:D:state", gone);
    dispatcher.subscribe("user:7", gone);
    dispatcher.subscribe("user:7", live);
    EXPECT_EQ(dispatcher.subscription_count(), 3u);
    gone.reset();

    // Only the expired sink is on this route, so the publish still spends number 1, reaches no
    // one, and drops that subscription and with it the route.
    EXPECT_EQ(dispatcher.publish("lan:D:state", "lan_state", json::object()), 0u);
    EXPECT_EQ(dispatcher.sequence, 1u);
    EXPECT_EQ(dispatcher.subscription_count(), 2u);
    // The route is gone: the next publish there uses no number.
    EXPECT_EQ(dispatcher.publish("lan:D:state", "lan_state", json::object()), 0u);
    EXPECT_EQ(dispatcher.sequence, 1u);

    // Sink 1's expired entry on user:7 is dropped here while sink 2 receives number 2, leaving one
    // subscription.
    EXPECT_EQ(dispatcher.publish("user:7", "user_storage_updated", json::object()), 1u);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].sink, 2u);
    EXPECT_EQ(deliveries[0].seq, 2u);  // the gap shows
    EXPECT_EQ(dispatcher.subscription_count(), 1u);
}

// A repeated subscribe of the same sink to the same route is logged again but counted once, so the
// three subscriptions are s1 on auth, s1 on cloud and s2 on cloud.
TEST_F(DispatcherTest, SubscribeUnsubscribeAndRemoveSink) {
    brenvik_test::LogCapture log;
    const auto s1 = sink(1);
    const auto s2 = sink(2);
    dispatcher.subscribe("auth", s1);
    dispatcher.subscribe("auth", s1);
    dispatcher.subscribe("cloud", s1);
    dispatcher.subscribe("cloud", s2);
    EXPECT_EQ(log.count("dispatcher: client 1 subscribed to 'auth'"), 2u);
    EXPECT_EQ(dispatcher.subscription_count(), 3u);

    log.clear();
    // unsubscribe returns true only when it removed something, and it logs only then, as the
    // single log line shows.
    EXPECT_TRUE(dispatcher.unsubscribe("auth", 1));
    EXPECT_FALSE(dispatcher.unsubscribe("auth", 1));
    EXPECT_FALSE(dispatcher.unsubscribe("never", 1));
    EXPECT_FALSE(dispatcher.unsubscribe("cloud", 9));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"dispatcher: client 1 unsubscribed from 'auth'"});
    EXPECT_EQ(dispatcher.publish("auth", "x", json::object()), 0u);

    // Removing a route ends every subscription to it, logged per client.
    dispatcher.subscribe("user:7", s2);
    dispatcher.subscribe("user:7", s1);
    log.clear();
    // remove_route lists the ids in ascending order even though sink 2 subscribed first, and a
    // second call finds nothing; the count falls back to the two cloud subscriptions.
    EXPECT_EQ(dispatcher.remove_route("user:7"), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(dispatcher.remove_route("user:7").empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"dispatcher: client 1 unsubscribed from 'user:7'",
                                                     "dispatcher: client 2 unsubscribed from 'user:7'"}));
    EXPECT_EQ(dispatcher.publish("user:7", "x", json::object()), 0u);
    EXPECT_EQ(dispatcher.subscription_count(), 2u);

    log.clear();
    dispatcher.subscribe("auth", s2);
    // remove_sink drops sink 2 from auth and cloud without logging, leaving only s1 on cloud.
    dispatcher.remove_sink(2);
    EXPECT_EQ(log.lines().size(), 1u);  // the subscribe line only
    EXPECT_EQ(dispatcher.subscription_count(), 1u);
    EXPECT_EQ(dispatcher.publish("auth", "x", json::object()), 0u);
    EXPECT_EQ(dispatcher.publish("cloud", "x", json::object()), 1u);
    EXPECT_EQ(deliveries.back().sink, 1u);
}

// The 0xFF byte is not valid UTF-8, so publish throws json::type_error and no sink is called.
// Number 1 is spent anyway, and the next publish gets 2.
TEST_F(DispatcherTest, UnencodableEventReachesNoSinkAndKeepsItsNumber) {
    const auto a = sink(1);
    const auto b = sink(2);
    dispatcher.subscribe("cloud", a);
    dispatcher.subscribe("cloud", b);
    EXPECT_THROW(dispatcher.publish("cloud", "cloud_message", {{"payload", "bad \xFF byte"}}), json::type_error);
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(dispatcher.sequence, 1u);
    EXPECT_EQ(dispatcher.publish("cloud", "cloud_message", {{"payload", "ok"}}), 2u);
    EXPECT_EQ(deliveries[0].seq, 2u);
}

// The first sink, id 1, removes both sinks during its own delivery. Sink 2 still receives the
// event already being fanned out, publish reports 2, and afterwards no subscription remains.
TEST_F(DispatcherTest, SinkMayChangeSubscriptionsWhileReceiving) {
    // A session that unsubscribes (or closes) from inside its delivery must
    // not upset the fan-out in progress.
    class Unsubscriber : public RecordingSink {
    public:
        Unsubscriber(EventDispatcher& d, std::vector<Delivery>& log) : RecordingSink(1, log), d(d) {}
        void deliver_encoded_event(const std::string& e, const json& p, std::uint64_t s,
                                   const Brenvik::IPC::SharedFrame& f) override {
            RecordingSink::deliver_encoded_event(e, p, s, f);
            d.remove_sink(1);
            d.remove_sink(2);
        }
        EventDispatcher& d;
    };
    const auto first = std::make_shared<Unsubscriber>(dispatcher, deliveries);
    const auto second = sink(2);
    dispatcher.subscribe("auth", first);
    dispatcher.subscribe("auth", second);
    EXPECT_EQ(dispatcher.publish("auth", "x", json::object()), 2u);
    EXPECT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(dispatcher.subscription_count(), 0u);
}

}  // namespace
