// The whole road of a LAN printer through the real daemon executable, with
// its peers beside it in a fresh network namespace of the test's own: the
// printer's handshake on its real port, its broker, a slicer session.
// Connect, subscribe, report → delta; killed without a shut-down, the
// printer is still stored and its link comes back at the next start.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/acked_publisher.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_printer.hpp"
#include "support/ipc_client.hpp"
#include "support/log_capture.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/netns.hpp"
#include "support/printer_mqtt.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brenvik_test::IpcClient;
using nlohmann::json;

constexpr const char* kIp = "127.0.0.61";
constexpr const char* kDevice = "E2E-PRINTER-1";
constexpr unsigned short kHandshakePort = 18910;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

std::unique_ptr<IpcClient> session(brenvik_test::DaemonProcess& daemon) {
    auto c = std::make_unique<IpcClient>();
    // The daemon answers once start-up is through, which takes a while under
    // the sanitizers on a loaded machine.
    EXPECT_TRUE(c->connect(daemon.socket_path(), 30s)) << daemon.stderr_text();
    EXPECT_TRUE(c->hello("test-build", "en", 1, 30s));
    return c;
}

bool subscribe(IpcClient& c, const std::string& key) {
    auto reply = c.call("subscribe", {{"route_key", key}}, 15s);
    return reply && (*reply)["error_code"] == 0;
}

// The printer's peers, made inside the test's namespace: its broker, its
// handshake (naming it `name` when one is given) and its MQTT client, which
// takes commands without answering them.
class DataCenterE2E : public ::testing::Test {
protected:
    void start_peers(const std::string& name = "") {
        broker = std::make_unique<brenvik_test::MosquittoBroker>();
        ASSERT_TRUE(broker->start()) << broker->last_error();
        handshake = std::make_unique<brenvik_test::FakePrinter>(61, kHandshakePort);
        handshake->update([&](brenvik_test::FakePrinterHandshake& h) {
            h.payload["broker"] = broker->plain_uri();
            h.payload["deviceId"] = kDevice;
            if (!name.empty()) h.payload["deviceName"] = name;
            h.payload["username"] = broker->options().user;
            h.payload["password"] = broker->options().password;
        });
        printer = std::make_unique<brenvik_test::PrinterMqtt>(broker->plain_uri(), broker->options().user,
                                                              broker->options().password, "FX20", kDevice);
        ASSERT_TRUE(printer->start());
        printer->set_responder(
            [](const brenvik_test::PrinterCommand&) { return std::optional<brenvik_test::PrinterCommand>{}; });
    }

    std::unique_ptr<brenvik_test::MosquittoBroker> broker;
    std::unique_ptr<brenvik_test::FakePrinter> handshake;
    std::unique_ptr<brenvik_test::PrinterMqtt> printer;
};

TEST_F(DataCenterE2E, ConnectReportAndRestoreAfterAKill) {
    BRENVIK_RUN_IN_FRESH_NETNS();
    ASSERT_TRUE(brenvik_test::sh("ip link set lo up"));
    brenvik_test::LogCapture quiet;
    brenvik_test::TempDir dir;

    start_peers();
    if (HasFatalFailure()) return;

    brenvik_test::DaemonProcess daemon(dir.path());
    const fs::path lan_file = daemon.home() / "Library" / "Caches" / "BrenvikDaemon" / "shadow" / "lan_devices.json";
    ASSERT_TRUE(daemon.start());
    auto c = session(daemon);
    ASSERT_TRUE(subscribe(*c, "lan_printers"));
    auto reply = c->call("lan_connect", {{"ip", kIp}}, 30s);
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["error_code"], 0) << reply->dump();
    ASSERT_TRUE(c->wait_event("lan_device_list_changed", 15s));
    ASSERT_TRUE(printer->wait_commands(14, 30s));  // the link is up and asked for the state

    ASSERT_TRUE(subscribe(*c, std::string("dev:") + kDevice + ":shadow"));
    auto snapshot = c->wait_event("device_shadow_updated", 15s);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["payload"]["is_full_snapshot"], true);
    EXPECT_EQ((*snapshot)["payload"]["changed_fields"]["identity"]["model_id"], "FX20");

    ASSERT_TRUE(printer->publish(printer->v2_report_topic("property/report"),
                                R"({"msgId":"e-1","timestamp":1765800100000,"params":{"print":{"progress":21}}})"));
    auto delta = c->wait_event("device_shadow_updated", 15s);
    ASSERT_TRUE(delta);
    EXPECT_EQ((*delta)["payload"]["changed_fields"]["print"], (json{{"progress", 21}}));

    // Stored shortly after it was added, with no shut-down.
    ASSERT_TRUE(eventually([&] { return brenvik_test::read_file(lan_file).find(kDevice) != std::string::npos; }));
    ASSERT_TRUE(daemon.send_signal(SIGKILL));
    ASSERT_EQ(daemon.wait_exit(30s), -1);
    c.reset();
    const json stored = json::parse(brenvik_test::read_file(lan_file));
    ASSERT_TRUE(stored.contains(kDevice)) << stored.dump();
    EXPECT_EQ(stored[kDevice]["lan"]["ip"], kIp);

    // The next start restores the link by itself.
    printer->clear();
    ASSERT_TRUE(daemon.start());
    auto again = session(daemon);
    ASSERT_TRUE(printer->wait_commands(14, 30s)) << daemon.stderr_text();
    auto list = again->call("device_list_get", {{"source", "lan"}}, 15s);
    ASSERT_TRUE(list);
    ASSERT_EQ((*list)["payload"]["lan"].size(), 1u);
    EXPECT_EQ((*list)["payload"]["lan"][0]["identity"]["device_id"], kDevice);
    ASSERT_TRUE(subscribe(*again, std::string("dev:") + kDevice + ":shadow"));
    ASSERT_TRUE(again->wait_event("device_shadow_updated", 15s));
    ASSERT_TRUE(printer->publish(printer->v2_report_topic("property/report"),
                                R"({"msgId":"e-2","timestamp":1765800100500,"params":{"print":{"progress":22}}})"));
    auto after = again->wait_event("device_shadow_updated", 15s);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["payload"]["changed_fields"]["print"]["progress"], 22);

    // A plain shut-down saves it too.
    again->close();
    EXPECT_EQ(daemon.wait_exit(30s), 0) << daemon.stderr_text();
    EXPECT_TRUE(json::parse(brenvik_test::read_file(lan_file)).contains(kDevice));
}

}  // namespace

namespace {

// A printer that names itself with 9 MiB of text in its handshake, 4 MiB in
// its "info" report (which must stay under the largest message the daemon
// takes in) and reports 100,000 lights: the printer list and its own
// shadow stay answerable, also after a restart, when the name comes back
// from the store (where an older run kept it whole).
TEST_F(DataCenterE2E, OversizePrinterTextsStayAnswerable) {
    BRENVIK_RUN_IN_FRESH_NETNS();
    ASSERT_TRUE(brenvik_test::sh("ip link set lo up"));
    brenvik_test::LogCapture quiet;
    brenvik_test::TempDir dir;
    std::string huge;
    while (huge.size() < 9u * 1024u * 1024u) huge += "\xc3\xa9";

    start_peers(huge);
    if (HasFatalFailure()) return;

    brenvik_test::DaemonProcess daemon(dir.path());
    const fs::path lan_file = daemon.home() / "Library" / "Caches" / "BrenvikDaemon" / "shadow" / "lan_devices.json";
    ASSERT_TRUE(daemon.start());
    auto c = session(daemon);
    auto reply = c->call("lan_connect", {{"ip", kIp}}, 30s);
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["error_code"], 0) << reply->dump().substr(0, 500);
    // The link's first queries follow a handshake that carried 9 MiB: a
    // loaded sanitizer build takes its time.
    ASSERT_TRUE(printer->wait_commands(14, 60s)) << daemon.stderr_text();

    json lights = json::array();
    for (int i = 0; i < 100000; ++i) lights.push_back({{"type", i}, {"status", 1}});
    ASSERT_TRUE(subscribe(*c, std::string("dev:") + kDevice + ":shadow"));
    ASSERT_TRUE(c->wait_event("device_shadow_updated", 15s));
    const json report = {{"msgId", "e-1"},
                         {"timestamp", 1765800100000},
                         {"params", {{"info", {{"printer_name", huge.substr(0, 4u << 20)}}}, {"light", {{"lights", lights}}}}}};
    ASSERT_TRUE(printer->publish(printer->v2_report_topic("property/report"), report.dump()));
    ASSERT_TRUE(c->wait_event("device_shadow_updated", 30s));

    const auto check_answers = [&](IpcClient& client, bool with_lights) {
        const auto list = client.call("device_list_get", {{"source", "lan"}}, 15s);
        ASSERT_TRUE(list);
        ASSERT_EQ((*list)["error_code"], 0) << list->dump().substr(0, 500);
        ASSERT_EQ((*list)["payload"]["lan"].size(), 1u);
        EXPECT_EQ((*list)["payload"]["lan"][0]["identity"]["name"], huge.substr(0, 256));
        const auto shadow = client.call("device_shadow_get", {{"device_id", kDevice}}, 15s);
        ASSERT_TRUE(shadow);
        ASSERT_EQ((*shadow)["error_code"], 0) << shadow->dump().substr(0, 500);
        if (with_lights) EXPECT_EQ((*shadow)["payload"]["device"]["light"]["lights"].size(), 32u);
    };
    check_answers(*c, true);

    // An older run stored the name whole; killed, and started again.
    ASSERT_TRUE(eventually([&] { return brenvik_test::read_file(lan_file).find(kDevice) != std::string::npos; }));
    ASSERT_TRUE(daemon.send_signal(SIGKILL));
    ASSERT_EQ(daemon.wait_exit(30s), -1);
    c.reset();
    json stored = json::parse(brenvik_test::read_file(lan_file));
    stored[kDevice]["identity"]["name"] = huge;
    ASSERT_TRUE(brenvik_test::write_text(lan_file, stored.dump()));
    ASSERT_TRUE(daemon.start());
    auto again = session(daemon);
    check_answers(*again, false);
    again->close();
    EXPECT_EQ(daemon.wait_exit(30s), 0) << daemon.stderr_text();
    EXPECT_LT(fs::file_size(lan_file), 64u * 1024u);
}

}  // namespace

namespace {

// A printer floods its link with a fixed number of 4 KiB reports, many times
// what the link's backlog holds, while another session pings. The flood is a
// count, not a rate: it is sent as fast as this test process manages, each
// report acknowledged by the broker before the next few go, so that the whole
// flood has reached the broker when it ends, however slow or busy the machine
// (a client that only queues would still be handing it over long after).
// Every ping is answered promptly and the daemon's memory grows by a bounded
// amount, its link's backlog dropping the rest. Then a 64 MiB message is
// refused with one warning, and the link is still up: a later report reaches
// the shadow.
TEST_F(DataCenterE2E, AFloodingPrinterLeavesOtherSessionsAnswered) {
    BRENVIK_RUN_IN_FRESH_NETNS();
    ASSERT_TRUE(brenvik_test::sh("ip link set lo up"));
    brenvik_test::LogCapture quiet;
    brenvik_test::TempDir dir;
    start_peers();
    if (HasFatalFailure()) return;

    brenvik_test::DaemonProcess daemon(dir.path());
    // Memory the sanitizer holds back after a free would read as growth.
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        daemon.extra_env = {{"ASAN_OPTIONS", std::string(asan) + ":quarantine_size_mb=0"}};
    ASSERT_TRUE(daemon.start());
    auto c = session(daemon);
    auto reply = c->call("lan_connect", {{"ip", kIp}}, 30s);
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["error_code"], 0) << reply->dump();
    ASSERT_TRUE(printer->wait_commands(14, 30s));
    const std::string shadow_route = std::string("dev:") + kDevice + ":shadow";
    const std::string topic = printer->v2_report_topic("property/report");
    ASSERT_TRUE(subscribe(*c, shadow_route));
    ASSERT_TRUE(c->wait_event("device_shadow_updated", 15s));
    // Subscribed while the flood goes on, the session would be sent every
    // change of the shadow: that is the IPC side's load, not this test's.
    ASSERT_TRUE(c->call("unsubscribe", {{"route_key", shadow_route}}));
    auto pinger = session(daemon);
    ASSERT_TRUE(pinger->call("ping"));
    brenvik_test::AckedPublisher flooder(broker->plain_uri(), broker->options().user, broker->options().password,
                                         std::string("flood-") + kDevice);
    ASSERT_TRUE(flooder.start());
    const std::size_t rss_before = daemon.resident_kib();
    ASSERT_GT(rss_before, 0u);

    constexpr std::size_t kFloodReports = 20000;  // twenty times what the link's backlog holds
    std::atomic<bool> flooding{true};
    std::size_t sent = 0;
    std::thread flood([&] {
        const std::string pad(4096, 'x');
        const auto report = [&pad](std::size_t i) {
            return R"({"msgId":"f-)" + std::to_string(i) +
                   R"(","timestamp":1765800100000,"params":{"print":{"progress":)" + std::to_string(i % 99) +
                   R"(}},"pad":")" + pad + R"("})";
        };
        // Generous: the flood takes a few seconds in a loaded sanitizer build.
        sent = flooder.publish_all(topic, kFloodReports, report, std::chrono::steady_clock::now() + 120s);
        flooding = false;
    });
    std::chrono::milliseconds slowest{0};
    std::size_t rss_peak = rss_before;
    int pings = 0;
    while (flooding || pings < 3) {
        const auto asked = std::chrono::steady_clock::now();
        const auto pong = pinger->call("ping", json::object(), 20s);
        EXPECT_TRUE(pong);
        if (!pong) break;
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - asked));
        rss_peak = std::max(rss_peak, daemon.resident_kib());
        ++pings;
    }
    flood.join();
    ASSERT_EQ(sent, kFloodReports) << "reports the broker took before the flood's deadline";
    EXPECT_LT(slowest, 2000ms) << pings << " pings while " << sent << " reports were sent";
    EXPECT_LT(rss_peak - rss_before, 100u * 1024u) << "KiB grown while " << sent << " reports were sent";

    // From here on the pinger speaks every couple of seconds: a daemon whose
    // every session has gone silent drops them, and with the last one gone it
    // ends, and a long wait below would wait on a daemon that is no more.
    auto last_ping = std::chrono::steady_clock::now();
    const auto keep_alive = [&] {
        if (std::chrono::steady_clock::now() - last_ping < 2s) return;
        EXPECT_TRUE(pinger->call("ping", json::object(), 20s));
        last_ping = std::chrono::steady_clock::now();
    };

    // The link carries reports again: one sent now reaches the shadow (a
    // progress the flood never sent). Until the daemon has worked through
    // what the broker still holds of the flood, its backlog may drop the
    // report: it is sent again until it arrives. Each look takes a fresh
    // session, as one that sat silent through the flood may have been dropped
    // for it on a slow machine.
    std::int64_t stamp = 1765900000000;  // later than every flood report, and rising
    const auto report_reaches_shadow = [&](int progress) {
        auto watcher = session(daemon);
        if (!subscribe(*watcher, shadow_route) || !watcher->wait_event("device_shadow_updated", 15s)) return false;
        const auto arrived = [progress](const json& e) {
            return e.value(json::json_pointer("/payload/changed_fields/print/progress"), -1) == progress;
        };
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            keep_alive();
            const std::string at = std::to_string(++stamp);
            if (!printer->publish(topic, R"({"msgId":"e-)" + at + R"(","timestamp":)" + at +
                                             R"(,"params":{"print":{"progress":)" + std::to_string(progress) + "}}}"))
                return false;
            if (watcher->wait_event_where("device_shadow_updated", arrived, 2s)) return true;
        }
        return false;
    };
    // The big message below is sent once the link has room for it again.
    ASSERT_TRUE(report_reaches_shadow(100));

    // One message far over what a session can be sent: refused unread, once.
    // Handing 64 MiB over takes the MQTT clients many seconds in a sanitizer
    // build: the wait for the refusal starts once the broker holds it whole.
    const std::string big(64u * 1024u * 1024u, ' ');
    auto handed_over = std::async(std::launch::async, [&] {
        return flooder.publish_all(topic, 1, [&big](std::size_t) { return big; },
                                   std::chrono::steady_clock::now() + 120s);
    });
    ASSERT_TRUE(eventually(
        [&] {
            keep_alive();
            return handed_over.wait_for(0s) == std::future_status::ready;
        },
        130s));
    ASSERT_EQ(handed_over.get(), 1u);
    const std::string refused = "mqtt: dropping a message of 67108864 bytes on " + topic;
    const auto refusals = [&] {
        const auto lines = brenvik_test::log_messages(daemon.log_folder());
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(refused) != std::string::npos; });
    };
    // What the broker and the daemon said last, to tell where a message went.
    const auto last_words = [&] {
        std::string said = broker->log();
        said = said.substr(said.size() > 3000 ? said.size() - 3000 : 0);
        const auto lines = brenvik_test::log_messages(daemon.log_folder());
        for (std::size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i) said += lines[i] + "\n";
        return said;
    };
    const auto refused_once_seen = [&] {
        keep_alive();
        return refusals() > 0;
    };
    ASSERT_TRUE(eventually(refused_once_seen, 60s)) << last_words();
    EXPECT_TRUE(report_reaches_shadow(99));
    EXPECT_EQ(refusals(), 1);
    pinger = session(daemon);
    EXPECT_TRUE(pinger->call("ping"));
}

}  // namespace

namespace {

// "lan_upload_file" naming a FIFO nobody writes: the file is looked at off
// the loop, so another session's pings are answered meanwhile, and the
// upload is refused.
TEST_F(DataCenterE2E, AFifoUploadLeavesOtherSessionsAnswered) {
    BRENVIK_RUN_IN_FRESH_NETNS();
    ASSERT_TRUE(brenvik_test::sh("ip link set lo up"));
    brenvik_test::LogCapture quiet;
    brenvik_test::TempDir dir;
    start_peers();
    if (HasFatalFailure()) return;
    const fs::path fifo = dir / "print.gcode";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    brenvik_test::DaemonProcess daemon(dir.path());
    ASSERT_TRUE(daemon.start());
    auto c = session(daemon);
    auto reply = c->call("lan_connect", {{"ip", kIp}}, 30s);
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["error_code"], 0) << reply->dump();
    ASSERT_TRUE(printer->wait_commands(14, 30s));
    // The printer names its upload address.
    ASSERT_TRUE(subscribe(*c, std::string("dev:") + kDevice + ":shadow"));
    ASSERT_TRUE(c->wait_event("device_shadow_updated", 15s));
    const std::string url = std::string("http://") + kIp + ":" + std::to_string(kHandshakePort) + "/upload?s=tok";
    ASSERT_TRUE(printer->publish(printer->v2_report_topic("property/report"),
                                 json{{"msgId", "e-1"},
                                      {"timestamp", 1765800100000},
                                      {"params", {{"info", {{"urls", {{"file_upload_url", url}}}}}}}}
                                     .dump()));
    ASSERT_TRUE(eventually([&] {
        const auto shadow = c->call("device_shadow_get", {{"device_id", kDevice}}, 15s);
        return shadow && shadow->dump().find(url) != std::string::npos;
    }));

    auto pinger = session(daemon);
    const std::string upload =
        c->send_request("lan_upload_file", {{"device_id", kDevice}, {"file_path", fifo.string()}});
    for (int i = 0; i < 3; ++i) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(pinger->call("ping", json::object(), 20s));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    }
    const auto refused = c->wait_response(upload, 20s);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error_code"], 1) << refused->dump();
    EXPECT_EQ(refused->value("error_message", ""), "cannot open file_path " + fifo.string());

    // Should the daemon still wait on the FIFO, a writer lets it go.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    c->close();
    pinger->close();
    EXPECT_EQ(daemon.wait_exit(30s), 0) << daemon.stderr_text();
}

}  // namespace
