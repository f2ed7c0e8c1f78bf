// The whole daemon, in-process: a slicer session's "report_event" requests
// reach the fake analytics endpoint, and what is unsent when the daemon stops
// is sent by the next daemon.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/daemon_app.hpp"
#include "report/track_service.hpp"
#include "support/analytics_endpoint.hpp"
#include "support/env_override.hpp"
#include "support/ipc_client.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using BrenvikDaemon::app::DaemonSettings;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

// Polls a condition that another thread makes true, within a deadline.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class TrackDaemonTest : public ::testing::Test {
protected:
    TrackDaemonTest() {
        const fs::path conf = dir / "home" / "Library" / "Application Support" / "Tessalin" / "Tessalin.conf";
        fs::create_directories(conf.parent_path());
        brenvik_test::write_text(conf, R"({"app":{"pc_device_id":"PC-test-9"}})");
    }

    DaemonSettings settings() {
        DaemonSettings s;
        s.lock_path = dir / "app.lock";
        s.endpoint = (dir / "app.sock").string();
        s.log_folder = dir / "log";
        s.cache_dir = dir / "cache";
        s.server_timings.idle_exit_after = 2s;
        s.log_to_console = false;
        s.exit_process = false;
        s.track.analytics_host = endpoint.host();
        s.track.tick = tick;
        s.track.backoff_first = 50ms;
        s.track_http.extra_ca_file = endpoint.ca_file().string();
        return s;
    }

    // Runs a daemon until its last session leaves; the session says hello first.
    std::future<int> start_daemon() {
        // A daemon run in-process removes every log sink when it ends.
        log.emplace();
        auto status = std::async(std::launch::async, [s = settings()] { return BrenvikDaemon::app::run_daemon(s); });
        EXPECT_TRUE(client.connect(settings().endpoint, 10s));
        const auto hello = client.hello("2.4.0");
        EXPECT_TRUE(hello && (*hello)["error_code"] == 0);
        // The test waits for the upload's outcome in the debug lines.
        EXPECT_TRUE(client.call("set_log_level", {{"level", "debug"}}));
        return status;
    }

    void report(int i) {
        const auto reply = client.call("report_event", {{"event", "slice_start"},
                                                        {"region", "Global"},
                                                        {"ts", 1700000000000 + i},
                                                        {"props", {{"plate", i}}}});
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["error_code"], 0);
    }

    brenvik_test::TempDir dir;
    brenvik_test::EnvOverride home{"HOME", (dir / "home").string()};
    brenvik_test::AnalyticsEndpoint endpoint{dir.path()};
    brenvik_test::IpcClient client;
    std::chrono::milliseconds tick = 50ms;
    std::optional<brenvik_test::LogCapture> log;
};

}  // namespace

TEST_F(TrackDaemonTest, ASessionsEventsReachTheEndpointAsOneBatch) {
    tick = 1h;  // only the 30th event sends
    auto status = start_daemon();
    for (int i = 0; i < 30; ++i) report(i);
    ASSERT_TRUE(eventually([&] { return log->count("track_service: send success") == 1; }));
    client.close();
    ASSERT_EQ(status.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(status.get(), 0);

    const auto batches = endpoint.batches();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 30u);
    const std::string instance = batches[0][0]["properties"].value("instance_id", "");
    EXPECT_EQ(instance.size(), 36u);
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        const json& record = batches[0][i];
        EXPECT_EQ(record["event"], "slice_start");
        EXPECT_EQ(record["time"], 1700000000000 + i);
        EXPECT_EQ(record["distinct_id"], "|PC-test-9");
        EXPECT_EQ(record["identities"], (json{{"identity_pc_id", "PC-test-9"}}));
        const json& props = record["properties"];
        EXPECT_EQ(props["plate"], i);
        EXPECT_EQ(props["seq"], i);  // the session events were not recorded
        EXPECT_EQ(props["pc_id"], "PC-test-9");
        EXPECT_EQ(props["$app_version"], "2.4.0");
        EXPECT_EQ(props["instance_id"], instance);
        EXPECT_EQ(props["region"], "Global");
        EXPECT_EQ(props["is_overseas_version"], "1");
        EXPECT_EQ(props["$is_login_id"], false);
        EXPECT_EQ(props["client_type"], "slicer");
    }
    EXPECT_FALSE(fs::exists(dir / "cache" / "track" / "pending_on_exit.jsonl"));
}

TEST_F(TrackDaemonTest, WhatTheEndpointRefusedIsSentAfterARestart) {
    endpoint.answer_with(500);
    auto first = start_daemon();
    for (int i = 0; i < 5; ++i) report(i);
    ASSERT_TRUE(eventually([&] { return log->count_containing("track_service: send failed, status=500") > 0; }));
    client.close();
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(first.get(), 0);
    const fs::path pending = dir / "cache" / "track" / "pending_on_exit.jsonl";
    ASSERT_TRUE(fs::exists(pending));

    const std::size_t refused = endpoint.requests().size();
    json kept = json::array();
    std::istringstream lines(brenvik_test::read_file(pending));
    for (std::string line; std::getline(lines, line);) kept.push_back(json::parse(line));
    ASSERT_EQ(kept.size(), 5u);

    // The next daemon sends them at its first tick, which may come before
    // the session has switched the log to debug, where "send success" shows.
    // So the endpoint refuses that first try too (a warning, seen at any
    // level), and accepts from then on.
    auto second = start_daemon();
    const std::string failed = "track_service: send failed, status=500";
    ASSERT_TRUE(eventually([&] { return log->count_containing(failed) > 0; }));
    endpoint.answer_with(200);
    ASSERT_TRUE(eventually([&] { return log->count("track_service: send success") == 1; }));
    client.close();
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(second.get(), 0);
    // The refused records, unchanged, in the accepted batch, the last one
    // sent; nothing left over.
    const auto batches = endpoint.batches();
    ASSERT_GE(batches.size(), refused + 2);
    EXPECT_EQ(batches.back(), kept);
    EXPECT_FALSE(fs::exists(pending));
}

TEST_F(TrackDaemonTest, LargeEventsLeaveOtherSessionsAnswered) {
    tick = 1h;  // only the 30th event sends
    auto status = start_daemon();
    brenvik_test::IpcClient other;
    ASSERT_TRUE(other.connect(settings().endpoint, 10s));
    ASSERT_TRUE(other.hello("2.4.0"));
    // Promptly: well under the time the stalls took, however loaded the machine.
    const auto pings_answered = [&other](int count) {
        for (int i = 0; i < count; ++i) {
            const auto sent = std::chrono::steady_clock::now();
            const auto pong = other.call("ping", json::object(), 2s);
            if (!pong || (*pong)["error_code"] != 0) {
                ADD_FAILURE() << "ping " << i << " unanswered after "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - sent)
                                     .count()
                              << " ms";
                return false;
            }
        }
        return true;
    };

    // Thirty events just under the record limit make one upload of about
    // 2 MB to compress and encode; one of 1 MiB is refused whole (a larger
    // frame only costs its own parse, which is not what this test is about).
    std::vector<std::string> sent;
    for (int i = 0; i < 30; ++i) {
        sent.push_back(client.send_request("report_event", {{"event", "slice_start"},
                                                            {"region", "Global"},
                                                            {"props", {{"plate", i}, {"mesh", std::string(60000, 'm')}}}}));
    }
    const std::string huge = client.send_request(
        "report_event", {{"event", "slice_start"}, {"region", "Global"}, {"props", {{"mesh", std::string(1 << 20, 'm')}}}});
    EXPECT_TRUE(pings_answered(3));
    for (const auto& id : sent) {
        const auto reply = client.wait_response(id, 10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["error_code"], 0);
    }
    const auto too_large = client.wait_response(huge, 10s);
    ASSERT_TRUE(too_large);
    EXPECT_EQ((*too_large)["error_code"], 1);
    EXPECT_TRUE(pings_answered(3));
    ASSERT_TRUE(eventually([&] { return log->count("track_service: send success") == 1; }));

    other.close();
    client.close();
    ASSERT_EQ(status.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(status.get(), 0);
    const auto batches = endpoint.batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].size(), 30u);
}

namespace {

// The child's outcome: 0 passed, kNoNamespace when this system lets no test
// have a private /etc/hosts, any other value the step that failed.
constexpr int kNoNamespace = 77;

int child_reaches_the_build_host(const fs::path& root) {
    const std::string host = BrenvikDaemon::report::default_analytics_host();
    // A mount namespace of our own, so the private /etc/hosts is seen by
    // nobody else and goes away with the child.
    std::string error;
    if (!brenvik_test::mount_private_hosts(root, "127.0.0.1 localhost\n127.0.0.1 " + host + "\n", error, true))
        return kNoNamespace;
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
        ::unsetenv(name);
    }

    brenvik_test::CertOptions names;
    names.dns_names = {host};
    brenvik_test::AnalyticsEndpoint endpoint(root, names);
    DaemonSettings s;
    s.lock_path = root / "app.lock";
    s.endpoint = (root / "app.sock").string();
    s.log_folder = root / "log";
    s.cache_dir = root / "cache";
    s.server_timings.idle_exit_after = 2s;
    s.log_to_console = false;
    s.exit_process = false;
    // The build's host name, at the test server's port.
    s.track.analytics_host = host + ":" + endpoint.host().substr(endpoint.host().rfind(':') + 1);
    s.track_http.extra_ca_file = endpoint.ca_file().string();
    brenvik_test::LogCapture log;
    auto status = std::async(std::launch::async, [&s] { return BrenvikDaemon::app::run_daemon(s); });
    brenvik_test::IpcClient client;
    if (!client.connect(s.endpoint, 10s) || !client.hello("2.4.0")) return 3;
    if (!client.call("set_log_level", {{"level", "debug"}})) return 4;
    for (int i = 0; i < 30; ++i) {
        if (!client.call("report_event", {{"event", "slice_start"}, {"region", "Global"}})) return 5;
    }
    if (!eventually([&] { return log.count("track_service: send success") == 1; })) return 6;
    client.close();
    if (status.wait_for(20s) != std::future_status::ready || status.get() != 0) return 7;
    const auto requests = endpoint.requests();
    if (requests.size() != 1 || requests[0].target != "/sa?project=production") return 8;
    if (requests[0].header("Host").rfind(host, 0) != 0) return 9;
    if (endpoint.batches()[0].size() != 30) return 10;
    return 0;
}

}  // namespace

TEST(TrackDaemonHostsTest, UploadsReachTheBuildsAnalyticsHostByName) {
    brenvik_test::TempDir dir;
    brenvik_test::EnvOverride home{"HOME", (dir / "home").string()};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) std::_Exit(child_reaches_the_build_host(dir.path()));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
}
