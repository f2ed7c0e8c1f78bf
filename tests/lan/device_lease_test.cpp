// Control leases: the arbiter with a stepped clock, and the two actions with
// two sessions against the real daemon.

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lan/device_lease.hpp"
#include "support/daemon_process.hpp"
#include "support/ipc_client.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using BrenvikDaemon::DeviceArbitrator;
using nlohmann::json;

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

TEST(DeviceArbitrator, JsonGetBoolTakesOnlyBooleans) {
    using BrenvikDaemon::json_get_bool;
    EXPECT_TRUE(json_get_bool(json{{"force", true}}, "force", false));
    EXPECT_FALSE(json_get_bool(json{{"force", "true"}}, "force", false));
    EXPECT_FALSE(json_get_bool(json{{"force", 1}}, "force", false));
    EXPECT_TRUE(json_get_bool(json::array(), "force", true));
}

TEST(DeviceLeaseDaemon, TwoSessionsQueryAcquireAndTakeOver) {
    brenvik_test::TempDir dir;
    brenvik_test::DaemonProcess daemon(dir.path());
    ASSERT_TRUE(daemon.start());
    brenvik_test::IpcClient a;
    brenvik_test::IpcClient b;
    ASSERT_TRUE(a.connect(daemon.socket_path(), 10s));
    ASSERT_TRUE(a.hello());
    ASSERT_TRUE(b.connect(daemon.socket_path()));
    ASSERT_TRUE(b.hello());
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
