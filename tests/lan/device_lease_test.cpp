// Control leases: the arbiter with a stepped clock, and the two actions with
// two sessions against the real daemon: takeover, the hold window (shortened
// through the daemon's environment) and the end of a lease with its
// printer's link.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lan/device_lease.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_printer.hpp"
#include "support/ipc_client.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/netns.hpp"
#include "support/printer_mqtt.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using BrenvikDaemon::DeviceArbitrator;
using nlohmann::json;

namespace {

// Two handshaken sessions on a started daemon; a is client 1, b client 2.
struct TwoSessions {
    explicit TwoSessions(brenvik_test::DaemonProcess& daemon) {
        EXPECT_TRUE(daemon.start());
        // The socket listens before start-up has built the components; a
        // loaded machine may take a while to answer the first handshake.
        EXPECT_TRUE(a.connect(daemon.socket_path(), 10s));
        EXPECT_TRUE(a.hello("test-build", "en", 1, 15s));
        EXPECT_TRUE(b.connect(daemon.socket_path()));
        EXPECT_TRUE(b.hello());
    }
    brenvik_test::IpcClient a;
    brenvik_test::IpcClient b;
};

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool has_event(const brenvik_test::IpcClient& c, const std::string& name) {
    return std::any_of(c.events.begin(), c.events.end(), [&](const json& e) { return e.value("action", "") == name; });
}

}  // namespace

TEST(DeviceArbitrator, HoldWindowRenewalTakeoverAndRelease) {
    auto t = std::chrono::steady_clock::time_point{} + 1h;
    DeviceArbitrator arbiter(30s, [&] { return t; });
    std::uint64_t previous = 99;
    EXPECT_TRUE(arbiter.acquire("D", 1, previous, false));
    EXPECT_EQ(previous, 0u);
    t += 20s;
    EXPECT_TRUE(arbiter.acquire("D", 1, previous, false));  // renewal restarts the idle time
    t += 30s;
    EXPECT_FALSE(arbiter.acquire("D", 2, previous, false));  // exactly 30 s: still held
    EXPECT_EQ(arbiter.owner_of("D"), 1u);
    t += 1ns;
    EXPECT_TRUE(arbiter.acquire("D", 2, previous, false));
    EXPECT_EQ(previous, 1u);
    EXPECT_TRUE(arbiter.acquire("D", 1, previous, true));  // forced, at once
    EXPECT_EQ(previous, 2u);
    EXPECT_EQ(arbiter.owner_of("other"), 0u);
    arbiter.release_device("D");
    EXPECT_EQ(arbiter.owner_of("D"), 0u);
    EXPECT_TRUE(arbiter.acquire("D", 2, previous, false));
    EXPECT_EQ(previous, 0u);
}

TEST(DeviceLeaseDaemon, TwoSessionsQueryAcquireAndTakeOver) {
    brenvik_test::TempDir dir;
    brenvik_test::DaemonProcess daemon(dir.path());
    TwoSessions s(daemon);
    auto& a = s.a;
    auto& b = s.b;
    ASSERT_TRUE(a.call("subscribe", {{"route_key", "lan:P1:state"}}));

    auto query = a.call("device_ownership_query", json::object());
    ASSERT_TRUE(query);
    EXPECT_EQ((*query)["payload"], (json{{"device_id", ""}, {"owner_client_id", 0}, {"owned_by_me", false}}));

    auto missing = a.call("device_ownership_acquire", {{"device_id", ""}});
    ASSERT_TRUE(missing);
    EXPECT_EQ((*missing)["error_code"], 1);
    EXPECT_EQ((*missing)["error_message"], "device_ownership_acquire requires a device_id");

    auto got = a.call("device_ownership_acquire", {{"device_id", "P1"}});
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["payload"], (json{{"device_id", "P1"}, {"acquired", true}}));

    auto refused = b.call("device_ownership_acquire", {{"device_id", "P1"}, {"force", "yes"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error_code"], 8);
    EXPECT_EQ((*refused)["error_message"], "device P1 is controlled by client 1");

    auto forced = b.call("device_ownership_acquire", {{"device_id", "P1"}, {"force", true}});
    ASSERT_TRUE(forced);
    EXPECT_EQ((*forced)["error_code"], 0);
    auto lost = a.wait_event("device_ownership_lost");
    ASSERT_TRUE(lost);
    EXPECT_EQ((*lost)["payload"], (json{{"device_id", "P1"},
                                       {"previous_owner_client_id", 1},
                                       {"new_owner_client_id", 2},
                                       {"route_key", "lan:P1:state"}}));
    // P1 has no LAN link: the old holder naming it in "lan_disconnect"
    // removes nothing and leaves the lease with its holder.
    auto disconnected = a.call("lan_disconnect", {{"device_id", "P1"}});
    ASSERT_TRUE(disconnected);
    EXPECT_EQ((*disconnected)["payload"], (json{{"device_id", "P1"}}));
    auto after = a.call("device_ownership_query", {{"device_id", "P1"}});
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["payload"]["owner_client_id"], 2);
    EXPECT_EQ((*after)["payload"]["owned_by_me"], false);

    // The daemon's namespace has only loopback: discovery answers at once.
    auto search = a.call("ssdp_search", {{"count", 1}});
    ASSERT_TRUE(search);
    EXPECT_EQ((*search)["payload"], (json{{"ret", 2}, {"st", "fdm"}, {"devices", json::array()}}));

    a.close();
    b.close();
    EXPECT_EQ(daemon.wait_exit(10s), 0);
    const auto messages = brenvik_test::log_messages(daemon.log_folder());
    auto has = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
    EXPECT_TRUE(has("[info] lan: ownership of device P1 migrated from client 1 to client 2 "
                    "(forced by user-explicit operation)"));
    EXPECT_TRUE(has("[info] lan: client 1 acquired ownership of device P1"));
}

TEST(DeviceLeaseDaemon, IdleHolderLosesTheLeaseAfterTheHoldWindow) {
    brenvik_test::TempDir dir;
    brenvik_test::DaemonProcess daemon(dir.path());
    daemon.extra_env = {{"BRENVIK_LEASE_HOLD_MS", "600"}};
    TwoSessions s(daemon);
    ASSERT_TRUE(s.a.call("subscribe", {{"route_key", "lan:P7:state"}}));

    // Taken before the request: the daemon's clock starts the window later.
    const auto acquired_at = std::chrono::steady_clock::now();
    ASSERT_EQ((*s.a.call("device_ownership_acquire", {{"device_id", "P7"}}))["error_code"], 0);
    auto refused = s.b.call("device_ownership_acquire", {{"device_id", "P7"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error_code"], 8);

    // Unforced tries until the holder has been idle for longer than the window.
    std::optional<json> taken;
    while (std::chrono::steady_clock::now() - acquired_at < 10s) {
        taken = s.b.call("device_ownership_acquire", {{"device_id", "P7"}});
        ASSERT_TRUE(taken);
        if ((*taken)["error_code"] == 0) break;
        EXPECT_EQ((*taken)["error_message"], "device P7 is controlled by client 1");
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_EQ((*taken)["error_code"], 0);
    EXPECT_GE(std::chrono::steady_clock::now() - acquired_at, 600ms);
    auto lost = s.a.wait_event("device_ownership_lost");
    ASSERT_TRUE(lost);
    EXPECT_EQ((*lost)["payload"]["previous_owner_client_id"], 1);
    EXPECT_EQ((*lost)["payload"]["new_owner_client_id"], 2);

    s.a.close();
    s.b.close();
    EXPECT_EQ(daemon.wait_exit(10s), 0);
    EXPECT_TRUE(has_line(brenvik_test::log_messages(daemon.log_folder()),
                         "[info] lan: ownership of device P7 migrated from client 1 to client 2 (idle timeout)"));
}

// A printer the daemon links to over the LAN: its handshake, its broker and
// its MQTT client, all beside the daemon in a namespace of their own.
TEST(DeviceLeaseDaemon, LanDisconnectEndsTheLease) {
    BRENVIK_RUN_IN_FRESH_NETNS();
    ASSERT_TRUE(brenvik_test::sh("ip link set lo up"));
    brenvik_test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start()) << broker.last_error();
    brenvik_test::FakePrinter printer(31);
    const std::string device = "FAKE-DEVICE-31";
    printer.update([&](brenvik_test::FakePrinterHandshake& h) {
        h.payload["broker"] = broker.plain_uri();
        h.payload["username"] = broker.options().user;
        h.payload["password"] = broker.options().password;
    });
    brenvik_test::PrinterMqtt printer_side(broker.plain_uri(), broker.options().user, broker.options().password,
                                           "FX20", device);
    ASSERT_TRUE(printer_side.start());

    brenvik_test::TempDir dir;
    brenvik_test::DaemonProcess daemon(dir.path());
    daemon.extra_env = {{"BRENVIK_LAN_FETCH_PORT", std::to_string(printer.port())}};
    TwoSessions s(daemon);
    const std::string route = "lan:" + device + ":state";
    ASSERT_TRUE(s.a.call("subscribe", {{"route_key", route}}));
    ASSERT_TRUE(s.b.call("subscribe", {{"route_key", route}}));

    auto connect = s.a.call("lan_connect", {{"ip", printer.ip()}}, 10s);
    ASSERT_TRUE(connect);
    ASSERT_EQ((*connect)["payload"]["device_id"], device) << connect->dump();
    auto up = s.a.wait_event("lan_state", 10s);
    ASSERT_TRUE(up);
    EXPECT_EQ((*up)["payload"]["state"], "connected");
    EXPECT_TRUE(printer_side.wait_commands(14));  // the link's initial queries reached the printer

    ASSERT_EQ((*s.a.call("device_ownership_acquire", {{"device_id", device}}))["error_code"], 0);
    EXPECT_EQ((*s.b.call("device_ownership_acquire", {{"device_id", device}}))["error_code"], 8);

    auto gone = s.b.call("lan_disconnect", {{"device_id", device}});
    ASSERT_TRUE(gone);
    EXPECT_EQ((*gone)["payload"], (json{{"device_id", device}}));
    std::optional<json> removed;
    while ((removed = s.a.wait_event("lan_state")) && (*removed)["payload"]["state"] != "removed") {
    }
    ASSERT_TRUE(removed);

    // The lease went with the link: nobody holds it, and the next acquire is
    // a new lease, not a takeover.
    auto query = s.b.call("device_ownership_query", {{"device_id", device}});
    ASSERT_TRUE(query);
    EXPECT_EQ((*query)["payload"], (json{{"device_id", device}, {"owner_client_id", 0}, {"owned_by_me", false}}));
    auto fresh = s.b.call("device_ownership_acquire", {{"device_id", device}});
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)["error_code"], 0);
    auto seen = s.a.call("device_ownership_query", {{"device_id", device}});
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["payload"]["owner_client_id"], 2);
    EXPECT_FALSE(has_event(s.a, "device_ownership_lost"));
    EXPECT_FALSE(has_event(s.b, "device_ownership_lost"));

    s.a.close();
    s.b.close();
    EXPECT_EQ(daemon.wait_exit(10s), 0);
    const auto messages = brenvik_test::log_messages(daemon.log_folder());
    EXPECT_TRUE(has_line(messages, "[info] lan: client 2 acquired ownership of device " + device));
    for (const auto& m : messages) EXPECT_EQ(m.find("migrated"), std::string::npos) << m;
}
