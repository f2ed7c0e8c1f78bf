// Device commands through the real daemon executable, as a slicer sends
// them: a v2 and a v1 fake printer (handshake on the printer's real port,
// each with a mosquitto of its own, the printer's client recording what
// arrives on its down topics) and the daemon share a fresh network
// namespace. The daemon runs with its LAN timers at 25 % of their real
// values, the command reply time-out with them.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
using brenvik_test::PrinterMqtt;
using nlohmann::json;

namespace {

constexpr unsigned short kHandshakePort = 18910;
// One copy of the initial queries per granted subscription: 2 v2 and 12 v1.
constexpr std::size_t kInitialQueries = 2 * 14;

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The first event matching `match`, collected earlier or read within the time.
std::optional<json> wait_for_event(IpcClient& c, const std::function<bool(const json&)>& match,
                                   std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        for (auto it = c.events.begin(); it != c.events.end(); ++it) {
            if (match(*it)) {
                json found = *it;
                c.events.erase(it);
                return found;
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        auto frame = c.read_frame(left);
        if (!frame) return std::nullopt;
        if ((*frame)["type"] == "event") c.events.push_back(*frame);
        else c.others.push_back(*frame);
    }
}

class DeviceDaemonE2E : public ::testing::Test {
protected:
    std::unique_ptr<FakeLanPrinter> printer(int k) {
        FakeLanPrinterOptions o;
        o.k = k;
        o.http_port = kHandshakePort;
        auto p = std::make_unique<FakeLanPrinter>(o);
        EXPECT_TRUE(p->start()) << p->last_error();
        return p;
    }

    // Links the printer through "lan_connect"; it stays quiet on the initial
    // queries and then sends one report of its generation, so that the
    // daemon knows which one it is. Its recorded commands are cleared.
    void link(IpcClient& s, FakeLanPrinter& p, bool v2) {
        const std::string id = p.device_id();
        for (const char* suffix : {":state", ":msg"}) {
            auto reply = s.call("subscribe", {{"route_key", "lan:" + id + suffix}});
            ASSERT_TRUE(reply && (*reply)["error_code"] == 0);
        }
        p.mqtt->set_responder([](const PrinterCommand&) { return std::optional<PrinterCommand>{}; });
        auto reply = s.call("lan_connect", {{"ip", p.ip()}}, 10s);
        ASSERT_TRUE(reply);
        ASSERT_EQ((*reply)["error_code"], 0) << reply->dump();
        ASSERT_TRUE(wait_for_event(s, [&](const json& e) {
            return e["action"] == "lan_state" && e["payload"]["device_id"] == id && e["payload"]["state"] == "connected";
        })) << daemon.stderr_text();
        ASSERT_TRUE(p.mqtt->wait_commands(kInitialQueries, 10s)) << p.mqtt->commands().size();
        const std::string topic = v2 ? p.mqtt->v2_report_topic("property/report") : p.mqtt->v1_report_topic("status");
        const std::string report = v2 ? R"({"params":{"info":{"sn":"bench"}}})"
                                      : R"({"type":"status","action":"report","timestamp":1,"data":{"layer":1}})";
        ASSERT_TRUE(p.mqtt->publish(topic, report));
        ASSERT_TRUE(wait_for_event(s, [&](const json& e) {
            return e["action"] == "lan_message" && e["payload"]["topic"] == topic;
        }));
        p.mqtt->clear();
        s.events.clear();
    }

    // Sends the command, checks that the printer got exactly one command on
    // `topic` whose payload is `expected` with the message id and time stamp
    // filled in (`$ID`, `$TS`), answers it with `answer` plus the same id,
    // and returns the slicer's answer.
    std::optional<json> command(IpcClient& s, FakeLanPrinter& p, bool v2, const std::string& action,
                                const json& params, const std::string& topic, const std::string& expected,
                                std::optional<json> answer) {
        const std::string id_key = v2 ? "msgId" : "msgid";
        p.mqtt->set_responder([&p, v2, id_key, answer](const PrinterCommand& c) -> std::optional<PrinterCommand> {
            if (!answer) return std::nullopt;
            const json body = json::parse(c.payload, nullptr, false);
            json reply = *answer;
            reply[id_key] = body.value(id_key, "");
            if (v2) return PrinterCommand{p.mqtt->v2_report_topic("service/call/reply"), reply.dump()};
            reply["type"] = body.value("type", "");
            reply["action"] = body.value("action", "");
            return PrinterCommand{p.mqtt->v1_report_topic(body.value("type", "")), reply.dump()};
        });
        p.mqtt->clear();
        const auto before = wall_ms();
        const std::string request_id = s.send_request(action, params);
        EXPECT_TRUE(p.mqtt->wait_commands(1, 10s));
        const auto after = wall_ms();
        const auto got = p.mqtt->commands();
        EXPECT_EQ(got.size(), 1u);
        if (got.empty()) return std::nullopt;
        EXPECT_EQ(got[0].topic, topic);
        const json body = json::parse(got[0].payload, nullptr, false);
        const std::string msg_id = body.value(id_key, "");
        const auto ts = body.value("timestamp", std::int64_t{0});
        EXPECT_GE(ts, before);
        EXPECT_LE(ts, after);
        std::string want = expected;
        want.replace(want.find("$ID"), 3, msg_id);
        want.replace(want.find("$TS"), 3, std::to_string(ts));
        EXPECT_EQ(got[0].payload, want);
        auto reply = s.wait_response(request_id, 10s);
        if (reply && v2 && (*reply)["error_code"] == 0) {
            EXPECT_EQ((*reply)["payload"]["msg_id"], msg_id);
        }
        last_msg_id = msg_id;
        return reply;
    }

    brenvik_test::TempDir dir;
    DaemonProcess daemon{dir.path()};
    std::string last_msg_id;
};

}  // namespace

// A v2 and a v1 printer linked to one daemon: each command reaches the
// printer as its exact down-topic payload; the printer's answer, matched by
// the message id (v2) or the nonce (v1), is shaped for the slicer; a v2
// extruder read updates the shadow before the answer, as a
// "device_shadow_updated" on the subscribed shadow route; a printer that
// stays silent is answered TIMEOUT.
TEST_F(DeviceDaemonE2E, CommandsReachV2AndV1PrintersAndTheirAnswersComeBack) {
    BRENVIK_RUN_IN_FRESH_NETNS();
    ASSERT_TRUE(brenvik_test::sh("ip link set lo up"));
    auto v2 = printer(31);
    auto v1 = printer(32);
    ASSERT_TRUE(v2->mqtt && v1->mqtt);
    daemon.extra_env = {{"BRENVIK_LAN_TIME_PERCENT", "25"}};
    ASSERT_TRUE(daemon.start());
    IpcClient s;
    ASSERT_TRUE(s.connect(daemon.socket_path(), 10s)) << daemon.stderr_text();
    auto hello = s.hello();
    ASSERT_TRUE(hello && (*hello)["error_code"] == 0);
    link(s, *v2, true);
    if (HasFatalFailure()) return;
    link(s, *v1, false);
    if (HasFatalFailure()) return;

    const std::string id2 = v2->device_id();
    const std::string id1 = v1->device_id();
    const std::string v2_call = "v2/down/FX20/" + id2 + "/service/call";

    // v2 service call, answered 200 with parameters.
    auto reply = command(s, *v2, true, "service_call",
                         {{"device_id", id2}, {"module", "light"}, {"identifier", "control"}, {"params", {{"on", 1}}}},
                         v2_call,
                         R"({"identifier":"control","module":"light","msgId":"$ID","params":{"on":1},"timestamp":$TS})",
                         json{{"code", 200}, {"msg", "ok"}, {"params", {{"on", 1}}}, {"extra", true}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error_code"], 0) << reply->dump();
    EXPECT_EQ((*reply)["payload"], (json{{"transport_ok", true}, {"msg_id", last_msg_id}, {"code", 200},
                                         {"msg", "ok"}, {"params", {{"on", 1}}}}));

    // A pause naming its task, refused by the printer: the code is passed on.
    reply = command(s, *v2, true, "service_call",
                    {{"device_id", id2}, {"module", "print"}, {"identifier", "pausePrint"},
                     {"params", {{"task_id", "T-9"}}}},
                    v2_call,
                    R"({"identifier":"pausePrint","module":"print","msgId":"$ID","params":{"task_id":"T-9"},"timestamp":$TS})",
                    json{{"code", 500}, {"msg", "busy"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"],
              (json{{"transport_ok", true}, {"msg_id", last_msg_id}, {"code", 500}, {"msg", "busy"}}));

    // The extruder read: the shadow event first, then the answer.
    reply = s.call("subscribe", {{"route_key", "dev:" + id2 + ":shadow"}});
    ASSERT_TRUE(reply && (*reply)["error_code"] == 0);
    ASSERT_TRUE(wait_for_event(s, [](const json& e) { return e["action"] == "device_shadow_updated"; }));
    s.events.clear();
    reply = command(s, *v2, true, "service_call",
                    {{"device_id", id2}, {"module", "axis"}, {"identifier", "getExtrudeInfo"}}, v2_call,
                    R"({"identifier":"getExtrudeInfo","module":"axis","msgId":"$ID","params":{},"timestamp":$TS})",
                    json{{"code", 200}, {"params", {{"extrude_state", "heating"}}}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"]["code"], 200) << reply->dump();
    // Among what came before the answer (the raw reply on the ":msg" route too).
    const auto heating = std::find_if(s.events.begin(), s.events.end(), [](const json& e) {
        return e["action"] == "device_shadow_updated" &&
               e["payload"].dump().find("\"extrude_state\":\"heating\"") != std::string::npos;
    });
    ASSERT_NE(heating, s.events.end()) << ::testing::PrintToString(s.events);
    EXPECT_EQ((*heating)["payload"]["route_key"], "dev:" + id2 + ":shadow");

    // v1: the envelope carries a fresh nonce; the answer's code 0 reads 200.
    reply = command(s, *v1, false, "service_call",
                    {{"device_id", id1}, {"module", "light"}, {"identifier", "blink"}, {"params", {{"n", 2}}}},
                    "brenvik/brenvikCloud/v1/pcf/printer/FX20/" + id1 + "/light",
                    R"({"action":"blink","data":{"n":2},"msgid":"$ID","timestamp":$TS,"type":"light"})",
                    json{{"code", 0}, {"msg", "ok"}, {"data", {{"n", 2}}}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(last_msg_id.size(), 36u) << last_msg_id;
    EXPECT_EQ((*reply)["payload"]["code"], 200) << reply->dump();
    EXPECT_EQ((*reply)["payload"]["msg"], "ok");
    EXPECT_EQ((*reply)["payload"]["params"], (json{{"n", 2}}));
    EXPECT_NE((*reply)["payload"]["msg_id"], last_msg_id);

    // Silence: TIMEOUT after the (scaled) reply time-out.
    for (auto* p : {v2.get(), v1.get()}) {
        const bool is_v2 = p == v2.get();
        const auto started = std::chrono::steady_clock::now();
        reply = command(s, *p, is_v2, "property_read", {{"device_id", p->device_id()}, {"module", "fan"}},
                        is_v2 ? "v2/down/FX20/" + id2 + "/property/read"
                              : "brenvik/brenvikCloud/v1/pcf/printer/FX20/" + id1 + "/fan",
                        is_v2 ? R"({"msgId":"$ID","params":{"fan":[]},"timestamp":$TS})"
                              : R"({"action":"query","data":null,"msgid":"$ID","timestamp":$TS,"type":"fan"})",
                        std::nullopt);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["error_code"], 5) << reply->dump();
        EXPECT_EQ((*reply)["error_message"], "device did not answer within the downlink timeout");
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_GE(waited, 1000ms);
        EXPECT_LT(waited, 4000ms);  // the unscaled time-out
    }

    s.close();
    EXPECT_EQ(daemon.wait_exit(10s), 0) << daemon.stderr_text();
}
