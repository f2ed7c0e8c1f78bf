// Downlink calls and what comes back: reply correlation against a printer
// client, file-list paging, and the inbound routing rules.

#include <future>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "lan/lan_manager_daemon.hpp"
#include "lan_link_fixture.hpp"

using namespace std::chrono_literals;
using brenvik_test::PrinterCommand;
using brenvik_test::PrinterMqtt;
using nlohmann::json;
using Manager = BrenvikDaemon::LanManagerDaemon;
using Brenvik::IPC::ErrorCode;

namespace {

constexpr const char* kIp = "127.0.0.41";
constexpr const char* kDevice = "DEV-C7";
const std::string kCall = "v2/down/M1/DEV-C7/service/call";

struct Outcome {
    std::string key;
    bool ok = false;
    ErrorCode code = ErrorCode::OK;
    std::string message;
    json payload;
};

class LanDownlinkTest : public brenvik_test::LanLinkFixture {
protected:
    void SetUp() override {
        LanLinkFixture::SetUp();
        printer = std::make_unique<PrinterMqtt>(broker.plain_uri(), broker.options().user,
                                                broker.options().password, "M1", kDevice);
        ASSERT_TRUE(printer->start());
        script(kIp, {printer_result(kDevice)});
        session = watcher(kDevice);
        connect_printer(*session, kIp, kDevice);
        ASSERT_TRUE(printer->wait_commands(28));
        printer->clear();
        settle(*session);
    }

    // Sends a call keyed `key` and records its outcome.
    ErrorCode send(const std::string& key, std::int32_t timeout_ms = 0, std::int32_t page_num = 0,
                   std::int32_t page_size = 0, std::string topic = kCall, std::string payload = {}) {
        if (payload.empty()) payload = json{{"msgId", key}, {"params", json::object()}}.dump();
        Manager::DownlinkRequest r{kDevice, topic, payload, key, timeout_ms, page_num, page_size};
        return on_loop([&] {
            return manager->send_downlink(r, [this, key](Manager::DownlinkReply&& reply) {
                std::lock_guard lock(mutex);
                outcomes.push_back({key, reply.ok, reply.code, reply.message, reply.payload});
            });
        });
    }

    std::vector<Outcome> done() {
        std::lock_guard lock(mutex);
        return outcomes;
    }
    bool wait_done(std::size_t n, std::chrono::milliseconds limit = 3000ms) {
        return eventually([&] { return done().size() >= n; }, limit);
    }

    std::unique_ptr<PrinterMqtt> printer;
    std::unique_ptr<brenvik_test::IpcClient> session;
    std::mutex mutex;
    std::vector<Outcome> outcomes;
};

TEST_F(LanDownlinkTest, RepliesAreMatchedByKeyOnce) {
    // Answered: the printer's reply comes back through the callback.
    ASSERT_EQ(send("daemon-1"), ErrorCode::OK);
    ASSERT_TRUE(wait_done(1));
    EXPECT_TRUE(done()[0].ok);
    EXPECT_EQ(done()[0].payload["msgId"], "daemon-1");

    // Answered twice: one completion.
    printer->set_responder([this](const PrinterCommand& c) -> std::optional<PrinterCommand> {
        auto answer = printer->echo_answer(c);
        if (answer) printer->publish(answer->topic, answer->payload);
        return answer;
    });
    ASSERT_EQ(send("daemon-2"), ErrorCode::OK);
    ASSERT_TRUE(wait_done(2));

    // Silent printer: TIMEOUT after the default; a late answer changes nothing.
    printer->set_responder([](const PrinterCommand&) { return std::optional<PrinterCommand>{}; });
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(send("daemon-3"), ErrorCode::OK);
    ASSERT_TRUE(wait_done(3));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, timings.reply_timeout);
    EXPECT_EQ(done()[2].code, ErrorCode::TIMEOUT);
    EXPECT_EQ(done()[2].message, "device did not answer within the downlink timeout");
    ASSERT_TRUE(printer->publish(printer->v2_report_topic("reply"), R"({"msgId":"daemon-3"})"));

    // A reused key fails the older call; the newer one gets the answer.
    ASSERT_EQ(send("daemon-4", 5000), ErrorCode::OK);
    ASSERT_EQ(send("daemon-4", 5000), ErrorCode::OK);
    ASSERT_TRUE(wait_done(4));
    EXPECT_EQ(done()[3].code, ErrorCode::INTERNAL_ERROR);
    EXPECT_EQ(done()[3].message, "reply key reused by a newer request");
    // A header of the wrong kind still completes its call.
    ASSERT_TRUE(printer->publish(printer->v1_report_topic("x"), R"({"type":5,"action":[],"msgid":"daemon-4"})"));
    ASSERT_TRUE(wait_done(5));
    EXPECT_TRUE(done()[4].ok);
    EXPECT_EQ(done()[4].key, "daemon-4");
    ASSERT_TRUE(session->wait_event("lan_message"));

    // The second and the late answer came on the same link before the last
    // one, and the link's messages are handled in order: neither completed
    // anything.
    EXPECT_EQ(done().size(), 5u);
    EXPECT_EQ(on_loop([this] { return manager->pending_call_count(kDevice); }), 0u);
}

TEST_F(LanDownlinkTest, RefusedRequestsNeverCallBack) {
    auto refuse = [&](Manager::DownlinkRequest r, bool with_callback) {
        return on_loop([&] {
            return manager->send_downlink(r, with_callback ? Manager::DownlinkCallback([](auto&&) { FAIL(); })
                                                           : Manager::DownlinkCallback());
        });
    };
    EXPECT_EQ(refuse({"", kCall, "{}", "k"}, true), ErrorCode::INVALID_MESSAGE);
    EXPECT_EQ(refuse({kDevice, "", "{}", "k"}, true), ErrorCode::INVALID_MESSAGE);
    EXPECT_EQ(refuse({"DEV-NONE", kCall, "{}", "k"}, true), ErrorCode::INVALID_MESSAGE);
    // Refused for lacking a callback, but the page is recorded all the same.
    EXPECT_EQ(refuse({kDevice, kCall, "{}", "k", 0, 2, 10}, false), ErrorCode::INTERNAL_ERROR);
    EXPECT_EQ(on_loop([this] { return manager->find_connection(kDevice)->file_list_page_size; }), 10);
    // Without a key nothing waits.
    EXPECT_EQ(refuse({kDevice, kCall, "{}", ""}, false), ErrorCode::OK);
    EXPECT_EQ(on_loop([this] { return manager->pending_call_count(kDevice); }), 0u);
}

TEST_F(LanDownlinkTest, LinkLossFailsWaitingCalls) {
    printer->set_responder([](const PrinterCommand&) { return std::optional<PrinterCommand>{}; });
    ASSERT_EQ(send("daemon-8", 10000), ErrorCode::OK);
    ASSERT_EQ(send("daemon-9", 10000), ErrorCode::OK);
    broker.kill();
    ASSERT_TRUE(wait_done(2));
    for (const auto& o : done()) {
        EXPECT_EQ(o.code, ErrorCode::DEVICE_UNAVAILABLE);
        EXPECT_EQ(o.message, "device DEV-C7 disconnected");
    }
    EXPECT_EQ(on_loop([this] { return manager->pending_call_count(kDevice); }), 0u);
    // While down, nothing is published.
    EXPECT_EQ(send("daemon-10"), ErrorCode::NOT_CONNECTED);
}

TEST_F(LanDownlinkTest, FileListsAreCutToTheRecordedPage) {
    json records = json::array();
    for (int i = 1; i <= 25; ++i) records.push_back({{"filename", "f" + std::to_string(i) + ".gcode"}});
    printer->set_responder([&](const PrinterCommand& c) -> std::optional<PrinterCommand> {
        const json body = json::parse(c.payload);
        return PrinterCommand{printer->v1_report_topic("file"),
                              json{{"type", "file"}, {"action", "listLocal"}, {"msgid", body["msgid"]},
                                   {"state", "done"}, {"data", {{"records", records}}}}
                                  .dump()};
    });
    const std::string topic = "brenvik/brenvikCloud/v1/pcf/printer/M1/DEV-C7/file";
    const std::string payload = R"({"type":"file","action":"listLocal","msgid":"daemon-20","data":{}})";
    ASSERT_EQ(send("daemon-20", 0, 2, 10, topic, payload), ErrorCode::OK);
    ASSERT_TRUE(wait_done(1));
    const auto outcome = done();
    const json& data = outcome[0].payload["data"];
    ASSERT_EQ(data["records"].size(), 10u);
    EXPECT_EQ(data["records"].front()["filename"], "f11.gcode");
    EXPECT_EQ(data["records"].back()["filename"], "f20.gcode");
    EXPECT_EQ(data["total"], 25);
    EXPECT_EQ(data["current"], 2);
    EXPECT_EQ(data["pages"], 3);
    EXPECT_EQ(data["size"], 10);
    // The raw message still carries the whole list.
    auto raw = session->wait_event("lan_message");
    ASSERT_TRUE(raw);
    EXPECT_EQ(json::parse((*raw)["payload"]["payload"].get<std::string>())["data"]["records"].size(), 25u);
}

// Inbound routing, fed straight into the manager on the loop.
TEST_F(LanDownlinkTest, InboundRoutingRules) {
    std::vector<std::string> calls;
    on_loop([&] {
        manager->v1_message_handler = [&](const std::string&, const std::string&, const json&, std::uint64_t n) {
            calls.push_back("v1:" + std::to_string(n));
            throw std::runtime_error("v1 hook fails");
        };
        manager->v2_message_handler = [&](const std::string&, const std::string&, const json&, std::uint64_t n) {
            calls.push_back("v2:" + std::to_string(n));
        };
    });
    auto feed = [&](const std::string& topic, const std::string& payload) {
        session->events.clear();
        on_loop([&] { manager->handle_mqtt_message(kDevice, topic, payload); });
        // The raw message is always the last event of one printer message.
        EXPECT_TRUE(session->wait_event("lan_message"));
    };

    // A business frame on a v2 topic takes two numbers; a failing v1 hook stops nothing.
    const std::uint64_t seq = on_loop([&] { return manager->find_connection(kDevice)->seq; });
    feed("v2/up/M1/DEV-C7/public/event", R"({"type":"info","action":"report","data":{"state":"busy"}})");
    EXPECT_EQ(calls, (std::vector<std::string>{"v1:" + std::to_string(seq + 1), "v2:" + std::to_string(seq + 2)}));
    ASSERT_EQ(session->events.size(), 2u);  // "busy", business event
    EXPECT_EQ(session->events[0]["payload"]["state"], "busy");

    // An "info" message's top-level word is not its state; the same word twice publishes once.
    auto states = [&] {
        std::vector<std::string> out;
        for (const auto& e : session->events)
            if (e["action"] == "lan_state") out.push_back(e["payload"]["state"]);
        return out;
    };
    feed("t", R"({"type":"info","state":"free"})");
    EXPECT_TRUE(states().empty());
    feed("t", R"({"type":"status","state":"free"})");
    EXPECT_EQ(states(), std::vector<std::string>{"free"});
    feed("t", R"({"type":"status","state":"free"})");
    EXPECT_TRUE(states().empty());

    // Bytes that are not UTF-8, not JSON, or nothing at all, and JSON nested
    // deep enough to overflow a recursive parser: only the raw message, made valid.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string deep_object = R"({"type":"print","action":"x","msgid":"k","data":)" +
                                    std::string(100000, '[') + std::string(100000, ']') + "}";
    const struct { std::string payload, expected; } kRaw[] = {
        {"\xff{bad", "\xef\xbf\xbd{bad"}, {"not json", "not json"}, {"", ""}, {deep, deep}, {deep_object, deep_object}};
    for (const auto& r : kRaw) {
        session->events.clear();
        on_loop([&] { manager->handle_mqtt_message(kDevice, "t", r.payload); });
        auto raw = session->wait_event("lan_message");
        ASSERT_TRUE(raw);
        EXPECT_EQ((*raw)["payload"]["payload"], r.expected);
        EXPECT_TRUE(session->events.empty());
    }

    // Nothing at all for a device without a link.
    on_loop([&] { manager->handle_mqtt_message("DEV-NONE", "t", "{}"); });
    EXPECT_EQ(logs.count_containing("dev=DEV-NONE"), 0u);
}

// A printer that sends faster than the loop takes its messages: beyond
// 1,000 messages or 16 MiB waiting, its further messages are dropped with
// one warning per burst giving the count. What was queued, and the link's
// events, are handled in the order they came, the link stays up.
TEST_F(LanDownlinkTest, AFloodBeyondTheBacklogIsDroppedWithOneWarningPerBurst) {
    int handled = 0;
    bool marker = false;
    on_loop([&] {
        manager->v2_message_handler = [&](const std::string&, const std::string&, const json& payload, std::uint64_t) {
            if (payload.contains("marker")) marker = true;
            else ++handled;
        };
    });
    // The link's receiver, called here as the MQTT library's thread would.
    Manager::SinkContext* context = on_loop([&] { return manager->find_connection(kDevice)->sink_context.get(); });
    const std::string topic = printer->v2_report_topic("property/report");
    const struct {
        const char* what;
        std::size_t count;
        std::size_t pad;
        int kept;
        std::string warning;
    } kCases[] = {
        {"messages", 1500, 0, 1000,
         "lan: dropped 500 messages of device DEV-C7: more than 1000 messages or 16 MiB were waiting"},
        // 15 of them and their topics fit in 16 MiB.
        {"bytes", 20, 1024 * 1024, 15,
         "lan: dropped 5 messages of device DEV-C7: more than 1000 messages or 16 MiB were waiting"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        on_loop([&] {
            handled = 0;
            marker = false;
        });
        // The loop is busy elsewhere while the flood comes in.
        std::promise<void> release;
        boost::asio::post(io, [done = release.get_future().share()] { done.wait(); });
        for (std::size_t i = 0; i < c.count; ++i) {
            const std::string payload = json{{"n", i}, {"pad", std::string(c.pad, 'x')}}.dump();
            context->on_message(topic.c_str(), payload.data(), static_cast<std::uint32_t>(payload.size()));
            // Events are never dropped, and keep their place.
            if (i + 1 == c.count) context->on_event(Brenvik::MQTT::UNSUBCRIBE, true, "topic=flood");
        }
        release.set_value();
        // Once what was kept is handled, a later report of the printer itself
        // still arrives: the link stays up. (Sent earlier, while the backlog
        // is still full, it would rightly be dropped with the rest.)
        ASSERT_TRUE(eventually([&] { return on_loop([&] { return handled >= c.kept; }); }, 20000ms));
        ASSERT_TRUE(printer->publish(topic, R"({"marker":1})"));
        ASSERT_TRUE(eventually([&] { return on_loop([&] { return marker; }); }, 20000ms));
        EXPECT_EQ(on_loop([&] { return handled; }), c.kept);
        EXPECT_EQ(logs.count_containing("event=UNSUBCRIBE"), 1u);
        EXPECT_EQ(logs.count_containing_at(c.warning, boost::log::trivial::warning), 1u);
        EXPECT_EQ(logs.count_containing("lan: dropped "), 1u);
        EXPECT_EQ(link_state(kDevice), "connected");
    }
}

// What waits is handled a slice at a time, in order: a task posted while the
// first messages are handled runs long before the last one.
TEST_F(LanDownlinkTest, AQueuedFloodLeavesTheLoopToOtherTasksBetweenSlices) {
    std::vector<int> order;
    int handled_when_other_task_ran = -1;
    on_loop([&] {
        manager->v2_message_handler = [&](const std::string&, const std::string&, const json& payload, std::uint64_t) {
            order.push_back(payload.value("n", -1));
            if (order.size() == 1)
                boost::asio::post(io, [&] { handled_when_other_task_ran = static_cast<int>(order.size()); });
        };
    });
    Manager::SinkContext* context = on_loop([&] { return manager->find_connection(kDevice)->sink_context.get(); });
    const std::string topic = printer->v2_report_topic("property/report");
    std::promise<void> release;
    boost::asio::post(io, [done = release.get_future().share()] { done.wait(); });
    constexpr int kQueued = 1000;  // the backlog's cap: nothing is dropped
    for (int i = 0; i < kQueued; ++i) {
        const std::string payload = json{{"n", i}}.dump();
        context->on_message(topic.c_str(), payload.data(), static_cast<std::uint32_t>(payload.size()));
    }
    release.set_value();
    ASSERT_TRUE(eventually([&] { return on_loop([&] { return order.size() == kQueued; }); }));
    on_loop([&] {
        EXPECT_GT(handled_when_other_task_ran, 0);
        EXPECT_LT(handled_when_other_task_ran, kQueued / 2);
        for (int i = 0; i < kQueued; ++i) ASSERT_EQ(order[i], i);
    });
    EXPECT_EQ(logs.count_containing("lan: dropped "), 0u);
}

// The raw message is made only for a session subscribed to the printer's
// "msg" route, and reaches it byte for byte.
TEST_F(LanDownlinkTest, TheRawMessageGoesOnlyToItsSubscribers) {
    const std::string topic = printer->v1_report_topic("info");
    const std::string payload =
        R"({"type":"info","action":"report","data":{"n":1.50,"note":"\u00e9 \"q\" é \/"}})";
    auto other = watcher(kDevice);
    ASSERT_TRUE(other->call("unsubscribe", {{"route_key", std::string("lan:") + kDevice + ":msg"}}));
    session->events.clear();
    ASSERT_TRUE(printer->publish(topic, payload));
    auto raw = session->wait_event("lan_message");
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw)["payload"]["payload"].get<std::string>(), payload);
    EXPECT_EQ((*raw)["payload"]["topic"], topic);
    // The other session, still on the printer's business route, has the
    // message's business event and no raw text.
    ASSERT_TRUE(other->wait_event("device_business_event"));
    ASSERT_TRUE(printer->publish(topic, payload));
    ASSERT_TRUE(other->wait_event("device_business_event"));
    for (const json& e : other->events) EXPECT_NE(e["action"], "lan_message") << e;

    // Nobody subscribed: none is made, and the rest goes on.
    ASSERT_TRUE(session->call("unsubscribe", {{"route_key", std::string("lan:") + kDevice + ":msg"}}));
    session->events.clear();
    ASSERT_TRUE(printer->publish(topic, payload));
    ASSERT_TRUE(session->wait_event("device_business_event"));
    ASSERT_TRUE(printer->publish(topic, payload));
    ASSERT_TRUE(session->wait_event("device_business_event"));
    for (const json& e : session->events) EXPECT_NE(e["action"], "lan_message") << e;
    EXPECT_EQ(on_loop([&] { return dispatcher.has_subscribers(std::string("lan:") + kDevice + ":msg"); }), false);
}

}  // namespace
