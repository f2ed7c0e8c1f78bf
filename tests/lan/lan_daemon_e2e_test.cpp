// LAN printer links through the real daemon executable, as a slicer sees
// them: fake printers (handshake on the printer's real port, a mosquitto of
// their own, the printer's client recording what arrives on its down
// topics) and the daemon share a fresh network namespace. The daemon runs
// with its LAN timers at 2 % of their real values.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/fake_lan_printer.hpp"
#include "support/ipc_client.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using brenvik_test::DaemonProcess;
using brenvik_test::FakeLanPrinter;
using brenvik_test::FakeLanPrinterOptions;
using brenvik_test::IpcClient;
using brenvik_test::PrinterCommand;
using nlohmann::json;

namespace {

// The printer's handshake port: free in a namespace of our own.
constexpr unsigned short kHandshakePort = 18910;
// The daemon's debounce at 2 % of 5 s.
constexpr auto kDebounce = 100ms;

// What a printer receives when its link comes up, once per granted
// subscription, exactly as the printer reads it.
std::vector<PrinterCommand> initial_queries(const std::string& model, const std::string& device) {
    std::vector<PrinterCommand> q = {
        {"v2/down/" + model + "/" + device + "/property/read",
         R"({"msgId":"daemon-init","timestamp":0,"params":{"info":[],"status":[],"tempature":[],"fan":[],)"
         R"("light":[],"peripherie":[],"features":[],"multiColorBox":[],"extfilbox":[],"hardwareProfile":[],)"
         R"("deviceSettings":[],"aiSettings":[]}})"},
        {"v2/down/" + model + "/" + device + "/service/call",
         R"({"msgId":"daemon-init","timestamp":0,"module":"info","identifier":"statistic-query","params":{}})"}};
    const std::pair<const char*, const char*> kV1[] = {
        {"info", "query"},          {"info", "statistics"},     {"status", "query"},    {"properties", "read"},
        {"hardwareProfile", "query"}, {"multiColorBox", "getInfo"}, {"extfilbox", "getInfo"}, {"light", "query"},
        {"peripherie", "query"},    {"tempature", "query"},     {"aiSettings", "query"}, {"extrudeControl", "getInfo"}};
    for (const auto& [type, action] : kV1) {
        q.push_back({"brenvik/brenvikCloud/v1/pcf/printer/" + model + "/" + device + "/" + type,
                     std::string(R"({"type":")") + type + R"(","action":")" + action +
                         R"(","msgid":"daemon-init","timestamp":0,"data":null})"});
    }
    return q;
}

// Checks that the printer got exactly `sets` copies of the query set.
void expect_query_sets(const FakeLanPrinter& p, std::size_t sets) {
    const auto expected = initial_queries(p.model_id(), p.device_id());
    ASSERT_EQ(expected[0].payload.size(), 226u);
    ASSERT_EQ(expected[1].payload.size(), 96u);
    ASSERT_TRUE(p.mqtt->wait_commands(sets * expected.size(), 10s)) << p.mqtt->commands().size();
    const auto got = p.mqtt->commands();
    ASSERT_EQ(got.size(), sets * expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].topic, expected[i % expected.size()].topic) << i;
        EXPECT_EQ(got[i].payload, expected[i % expected.size()].payload) << i;
    }
}

std::size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
}

class LanDaemonE2E : public ::testing::Test {
protected:
    void start_daemon() {
        daemon.extra_env = {{"BRENVIK_LAN_TIME_PERCENT", "2"}};
        ASSERT_TRUE(daemon.start());
    }

    // A slicer session subscribed to the LAN routes of the given printers.
    std::unique_ptr<IpcClient> session(const std::vector<std::string>& device_ids) {
        auto c = std::make_unique<IpcClient>();
        EXPECT_TRUE(c->connect(daemon.socket_path(), 10s)) << daemon.stderr_text();
        auto hello = c->hello();
        EXPECT_TRUE(hello && (*hello)["error_code"] == 0);
        for (const auto& id : device_ids) {
            for (const char* suffix : {":state", ":biz", ":msg"}) {
                auto reply = c->call("subscribe", {{"route_key", "lan:" + id + suffix}});
                EXPECT_TRUE(reply && (*reply)["error_code"] == 0);
            }
        }
        return c;
    }

    std::unique_ptr<FakeLanPrinter> printer(int k, bool tls = false) {
        FakeLanPrinterOptions o;
        o.k = k;
        o.http_port = kHandshakePort;
        o.tls = tls;
        auto p = std::make_unique<FakeLanPrinter>(o);
        EXPECT_TRUE(p->start()) << p->last_error();
        return p;
    }

    // The next "lan_state" of that printer; other events are kept.
    static std::optional<std::string> next_state(IpcClient& c, const std::string& device_id,
                                                 std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            for (auto it = c.events.begin(); it != c.events.end(); ++it) {
                if ((*it)["action"] == "lan_state" && (*it)["payload"]["device_id"] == device_id) {
                    std::string state = (*it)["payload"]["state"];
                    c.events.erase(it);
                    return state;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto frame = c.read_frame(left);
            if (!frame) return std::nullopt;
            if ((*frame)["type"] == "event") c.events.push_back(*frame);
            else c.others.push_back(*frame);
        }
    }

    bool log_eventually(const std::string& part, std::size_t count, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count_containing(brenvik_test::log_messages(daemon.log_folder()), part) >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    static void expect_error(const std::optional<json>& reply, int code, const std::string& text) {
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["error_code"], code) << reply->dump();
        EXPECT_EQ((*reply)["error_message"], text);
    }

    brenvik_test::TempDir dir;
    DaemonProcess daemon{dir.path()};
};

}  // namespace

// One daemon, several printers: two sessions asking at once share one
// handshake; the link comes up with the initial queries byte for byte, over
// TLS too; reports reach the sessions in order; a second address claiming
// a linked device id, and a printer whose broker refuses the password, are
// handled; "lan_disconnect" forgets the printer.
TEST_F(LanDaemonE2E, SessionsConnectPrintersAndGetTheirEvents) {
    BRENVIK_RUN_IN_FRESH_NETNS();
    ASSERT_TRUE(brenvik_test::sh("ip link set lo up"));
    auto a = printer(11);
    ASSERT_TRUE(a->mqtt);
    // "/info" is held until the daemon has the second request on the same
    // handshake (a fixed delay would bet on how soon a busy daemon reads it).
    const std::string joined = "lan: lan_connect ip=" + a->ip() + " joins in-flight param fetch";
    a->handshake().set_intercept(
        [this, joined](const brenvik_test::RecordedRequest& r) -> std::optional<brenvik_test::ServerReply> {
            if (r.target == "/info") log_eventually(joined, 1);
            return std::nullopt;
        });
    start_daemon();
    auto s1 = session({a->device_id()});
    auto s2 = session({a->device_id()});

    const std::string r1 = s1->send_request("lan_connect", {{"ip", a->ip()}});
    const std::string r2 = s2->send_request("lan_connect", {{"ip", a->ip()}});
    const json fresh{{"device_id", a->device_id()}, {"broker", "connecting"}, {"connected", false}, {"reused", false}};
    for (auto [c, id] : {std::pair{s1.get(), r1}, std::pair{s2.get(), r2}}) {
        auto reply = c->wait_response(id);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["payload"], fresh) << reply->dump();
        EXPECT_EQ(next_state(*c, a->device_id()), "connected");
    }
    EXPECT_EQ(a->handshake().requests().size(), 2u);  // one "/info", one control request
    expect_query_sets(*a, 2);

    // A printer report: the busy word, the business event, the raw text, in
    // that order. The printer's answers to the queries may still be arriving:
    // the report's own events are picked out by what they carry.
    s1->events.clear();
    const std::string raw = R"({"type":"status","action":"report","state":"busy","timestamp":7,"data":{"layer":3}})";
    ASSERT_TRUE(a->mqtt->publish(a->mqtt->v1_report_topic("status"), raw));
    auto msg = s1->wait_event_where("lan_message", [&raw](const json& f) { return f["payload"]["payload"] == raw; });
    ASSERT_TRUE(msg) << ::testing::PrintToString(s1->events);
    EXPECT_EQ((*msg)["payload"], (json{{"device_id", a->device_id()},
                                       {"topic", a->mqtt->v1_report_topic("status")},
                                       {"payload", raw},
                                       {"route_key", "lan:" + a->device_id() + ":msg"}}));
    std::vector<json> busy;
    std::vector<json> business;
    for (const json& e : s1->events) {
        if (e["action"] == "lan_state" && e["payload"]["state"] == "busy") busy.push_back(e);
        if (e["action"] == "device_business_event" && e["payload"]["data"] == json{{"layer", 3}}) business.push_back(e);
    }
    ASSERT_EQ(busy.size(), 1u) << ::testing::PrintToString(s1->events);
    ASSERT_EQ(business.size(), 1u) << ::testing::PrintToString(s1->events);
    EXPECT_EQ(busy[0]["payload"]["device_id"], a->device_id());
    EXPECT_EQ(business[0]["payload"]["origin"], "push");
    EXPECT_LT(busy[0]["sequence"], business[0]["sequence"]);
    EXPECT_LT(business[0]["sequence"], (*msg)["sequence"]);

    // A printer whose broker wants TLS with a device certificate.
    auto t = printer(12, true);
    ASSERT_TRUE(t->mqtt);
    auto st = session({t->device_id()});
    auto reply = st->call("lan_connect", {{"ip", t->ip()}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error_code"], 0) << reply->dump();
    EXPECT_EQ(next_state(*st, t->device_id()), "connected");
    expect_query_sets(*t, 2);

    // Another address that claims the device id of a linked printer.
    brenvik_test::FakePrinter twin(13, kHandshakePort);
    twin.update([&](brenvik_test::FakePrinterHandshake& h) { h.payload = a->handshake().handshake().payload; });
    expect_error(s1->call("lan_connect", {{"ip", twin.ip()}}), 10,
                 "device " + a->device_id() + " is already connected from another ip; retry after it is released");
    reply = s1->call("lan_connect", {{"ip", a->ip()}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"], (json{{"device_id", a->device_id()}, {"broker", "connected"}, {"connected", true},
                                         {"reused", true}}));

    // A handshake that hands out a password the broker refuses: the link
    // keeps trying and never shows a state.
    auto w = printer(14);
    w->handshake().update([](brenvik_test::FakePrinterHandshake& h) { h.payload["password"] = "not-the-password"; });
    auto sw = session({w->device_id()});
    reply = sw->call("lan_connect", {{"ip", w->ip()}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"]["broker"], "connecting") << reply->dump();
    EXPECT_TRUE(log_eventually("lan: device " + w->device_id() + "\" url=", 1));
    EXPECT_FALSE(next_state(*sw, w->device_id(), 50ms));
    reply = sw->call("lan_state_get", {{"device_id", w->device_id()}});
    EXPECT_EQ((*reply)["payload"], (json{{"device_id", w->device_id()}, {"broker", "connecting"}}));
    EXPECT_EQ(w->mqtt->commands().size(), 0u);

    // Forgotten: "removed" for every session, and the link is gone. The
    // other session has not read its events since the link came up: the
    // report's "busy" comes first.
    s1->events.clear();
    EXPECT_EQ(next_state(*s2, a->device_id()), "busy");
    reply = s2->call("lan_disconnect", {{"device_id", a->device_id()}});
    EXPECT_EQ((*reply)["payload"], (json{{"device_id", a->device_id()}}));
    EXPECT_EQ(next_state(*s1, a->device_id()), "removed");
    EXPECT_EQ(next_state(*s2, a->device_id()), "removed");
    reply = s1->call("lan_state_get", {{"device_id", a->device_id()}});
    EXPECT_EQ((*reply)["payload"]["broker"], "disconnected");

    s1->close();
    s2->close();
    st->close();
    sw->close();
    EXPECT_EQ(daemon.wait_exit(10s), 0) << daemon.stderr_text();
}

// A linked printer's broker dies: "disconnected" only after the debounce,
// reconnects with back-off, and on the broker's return the link comes back
// with four subscription grants, each followed by the query set. After a
// restart of the daemon the stored printer, switched off, is asked again
// and again until it answers.
TEST_F(LanDaemonE2E, LinksSurviveBrokerAndDaemonRestarts) {
    BRENVIK_RUN_IN_FRESH_NETNS();
    ASSERT_TRUE(brenvik_test::sh("ip link set lo up"));
    auto a = printer(21);
    ASSERT_TRUE(a->mqtt);
    start_daemon();
    auto s = session({a->device_id()});
    auto reply = s->call("lan_connect", {{"ip", a->ip()}});
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["error_code"], 0) << reply->dump();
    ASSERT_EQ(next_state(*s, a->device_id()), "connected");
    expect_query_sets(*a, 2);

    const auto lost_at = std::chrono::steady_clock::now();
    a->kill_broker();
    EXPECT_EQ(next_state(*s, a->device_id()), "disconnected");
    EXPECT_GE(std::chrono::steady_clock::now() - lost_at, kDebounce);
    reply = s->call("lan_state_get", {{"device_id", a->device_id()}});
    EXPECT_EQ((*reply)["payload"]["broker"], "connecting");
    const std::string refused = "lan: device " + a->device_id() + "\" url=";
    EXPECT_TRUE(log_eventually(refused, 2));  // attempts go on while the broker is away

    // Held still while the broker and the printer's own client come back, so
    // that the printer hears every query of the daemon's next attempt.
    ASSERT_TRUE(daemon.send_signal(SIGSTOP));
    const bool back = a->start();
    ASSERT_TRUE(daemon.send_signal(SIGCONT));
    ASSERT_TRUE(back) << a->last_error();
    EXPECT_EQ(next_state(*s, a->device_id()), "connected");
    expect_query_sets(*a, 4);

    // The last session leaves: the daemon ends and keeps the printer.
    s->close();
    ASSERT_EQ(daemon.wait_exit(10s), 0) << daemon.stderr_text();

    // Started again with the printer switched off: asked again and again.
    const std::string ip = a->ip();
    const std::string device_id = a->device_id();
    a.reset();
    start_daemon();
    s = session({device_id});
    EXPECT_TRUE(log_eventually("lan: param fetch for ip=" + ip + " failed", 2));
    reply = s->call("lan_state_get", {{"device_id", device_id}});
    EXPECT_EQ((*reply)["payload"]["broker"], "disconnected");
    EXPECT_FALSE(next_state(*s, device_id, 50ms));

    // Switched on: the next attempt links it.
    a = printer(21);
    ASSERT_TRUE(a->mqtt);
    EXPECT_EQ(next_state(*s, device_id), "connected");
    expect_query_sets(*a, 2);
    s->close();
    EXPECT_EQ(daemon.wait_exit(10s), 0) << daemon.stderr_text();
}
