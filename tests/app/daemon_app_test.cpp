// Start-up and shut-down run in-process with short timings and private paths.

#include "app/daemon_app.hpp"

#include <cstdlib>
#include <optional>

#include <stdexcept>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "support/daemon_process.hpp"
#include "support/env_override.hpp"
#include "support/ipc_client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using BrenvikDaemon::app::DaemonSettings;
using BrenvikDaemon::app::run_daemon;

namespace {

// Gives every run_daemon call paths inside one fresh temporary directory, with HOME pointed there
// too, so each test's files stay private.
class DaemonAppTest : public ::testing::Test {
protected:
    // The lock is retried every 5 ms and given up after 50 ms, so a held lock is refused quickly.
    // Idle exit after 200 ms lets an unused daemon end on its own. exit_process is off, and the
    // tests read run_daemon's return value as the status.
    DaemonSettings settings() {
        DaemonSettings s;
        s.lock_path = dir / "app.lock";
        s.endpoint = (dir / "app.sock").string();
        s.conf_path = dir / "conf" / "Tessalin.conf";
        s.log_folder = dir / "log";
        s.cache_dir = dir / "cache";
        s.lock_timings = {.retry_every = 5ms, .give_up_after = 50ms};
        s.server_timings.idle_exit_after = 200ms;
        s.log_to_console = false;
        s.exit_process = false;
        return s;
    }

    // The daemon's log lines read back from this fixture's log folder.
    std::vector<std::string> log_messages() { return brenvik_test::log_messages(dir / "log"); }

    brenvik_test::TempDir dir;
    // Declared after dir because it uses dir's path, and members are initialised in declaration
    // order.
    brenvik_test::EnvOverride home{"HOME", (dir / "home").string()};
};

}  // namespace

// With no client, the daemon ends through idle exit with status 0. It removes its socket, and has
// created cache/track on the way.
TEST_F(DaemonAppTest, IdleExitWhenNobodyConnects) {
    EXPECT_EQ(run_daemon(settings()), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "app.sock"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "cache" / "track"));
    auto messages = log_messages();
    // At least three log lines, and the idle message must be among them before the final stop
    // line.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "[info] idle linger elapsed, shutting down"),
              messages.end());
    EXPECT_EQ(messages.back(), "[info] BrenvikDaemon stopped");
}

TEST_F(DaemonAppTest, SecondInstanceEndsWithStatusThree) {
    // A separate daemon process holds its own lock and socket under a subfolder, with a client
    // bound to it.
    brenvik_test::DaemonProcess first(dir / "first");
    brenvik_test::IpcClient client;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(client.connect(first.socket_path(), 10s));
    ASSERT_TRUE(client.hello());

    // Same lock: refused after the (short) wait, before logging starts.
    auto same_lock = settings();
    // Only the lock is shared here; socket and log folder stay private. The log folder never
    // appearing shows the refusal comes before logging starts.
    same_lock.lock_path = first.lock_path();
    testing::internal::CaptureStderr();
    // Status 3 goes together with exactly this stderr line.
    EXPECT_EQ(run_daemon(same_lock), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "another BrenvikDaemon instance is already running (lock file held), exiting\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "log"));

    // Own lock but the socket is served: the server's probe finds the first.
    auto same_socket = settings();
    // A free lock of its own but the first daemon's socket: the refusal is the same status 3, this
    // time logged.
    same_socket.endpoint = first.socket_path();
    EXPECT_EQ(run_daemon(same_socket), 3);
    auto messages = log_messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "[info] ipc endpoint already served by another daemon, exiting: socket '" +
                            first.socket_path() + "' is already served by another daemon"),
              messages.end());

    // The first daemon serves on, its socket untouched.
    auto pong = client.call("ping");
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["payload"]["pong"], true);
    client.close();
    // Closing the client lets the first daemon idle out and exit with 0.
    EXPECT_EQ(first.wait_exit(10s), 0);
}

// A regular file at the socket path stops start-up with status 1, leaves the file's content as it
// was and logs why.
TEST_F(DaemonAppTest, ServerThatCannotListenEndsWithStatusOne) {
    // A foreign file where the socket belongs is not ours to replace.
    ASSERT_TRUE(brenvik_test::write_text(dir / "app.sock", "not a socket"));
    EXPECT_EQ(run_daemon(settings()), 1);
    EXPECT_EQ(brenvik_test::read_file(dir / "app.sock"), "not a socket");
    auto messages = log_messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "[error] failed to start ipc server: '" + (dir / "app.sock").string() +
                                   "' exists and is not a socket owned by this user, refusing to "
                                   "replace it");
}

// run_event_loop logs an exception escaping a handler once and runs the next handler. That second
// handler stops io, so the loop returns.
TEST(EventLoop, AnEscapingExceptionIsLoggedAndTheLoopRunsOn) {
    brenvik_test::LogCapture log;
    boost::asio::io_context io;
    bool later_ran = false;
    boost::asio::post(io, [] { throw std::runtime_error("boom"); });
    boost::asio::post(io, [&] {
        later_ran = true;
        io.stop();
    });
    BrenvikDaemon::app::run_event_loop(io);
    EXPECT_TRUE(later_ran);
    EXPECT_EQ(log.count("unhandled exception in event loop: boom"), 1u);
}

// Unset gives 18910 and 30000 ms, and in-range numbers are taken. Port 0 falls back to 18910,
// while hold 0 is kept as 0 ms. Out-of-range, trailing text, a leading space, empty and
// overflowing values all fall back.
TEST(DaemonSettingsFromEnvironment, TakesOnlyNumbersInRange) {
    // Skipped unless this build reads test settings from the environment.
    if (!BrenvikDaemon::app::reads_test_settings()) GTEST_SKIP() << "built without BRENVIK_TEST_SETTINGS";
    const struct {
        std::optional<std::string> port, hold;
        std::uint16_t want_port;
        std::chrono::milliseconds want_hold;
    } kCases[] = {
        {std::nullopt, std::nullopt, 18910, 30000ms},
        {"18911", "250", 18911, 250ms},
        {"0", "0", 18910, 0ms},
        {"65536", "-5", 18910, 30000ms},
        {"80x", " 250", 18910, 30000ms},
        {"", "99999999999999999999999", 18910, 30000ms},
    };
    for (const auto& c : kCases) {
        // Labels each case in failure output, naming "unset" for an absent variable.
        SCOPED_TRACE(c.port.value_or("unset") + " / " + c.hold.value_or("unset"));
        brenvik_test::EnvOverride port("BRENVIK_LAN_FETCH_PORT", c.port);
        brenvik_test::EnvOverride hold("BRENVIK_LEASE_HOLD_MS", c.hold);
        const DaemonSettings s = BrenvikDaemon::app::settings_from_environment();
        EXPECT_EQ(s.lan_fetch.port, c.want_port);
        EXPECT_EQ(s.lease_hold_window, c.want_hold);
    }
}

// The binary's settings: real timings unless the test variable names a
// whole percentage from 1 to 100.
TEST(DaemonSettingsFromEnvironment, LanTimePercentShortensOnlyLanTimers) {
    if (!BrenvikDaemon::app::reads_test_settings()) GTEST_SKIP() << "built without BRENVIK_TEST_SETTINGS";
    // 2 percent scales debounce 5000 to 100 ms and restore retry 30000 to 600 ms. 100, 0, 101,
    // trailing text, empty and negative keep the real values. Keepalive, fetch port and lock path
    // never change.
    const struct {
        std::optional<std::string> value;
        long long debounce_ms;
        long long restore_ms;
    } kCases[] = {{std::nullopt, 5000, 30000}, {"2", 100, 600},  {"100", 5000, 30000}, {"0", 5000, 30000},
                  {"101", 5000, 30000},       {"2x", 5000, 30000}, {"", 5000, 30000},   {"-5", 5000, 30000}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        brenvik_test::EnvOverride env("BRENVIK_LAN_TIME_PERCENT", c.value);
        const DaemonSettings s = BrenvikDaemon::app::settings_from_environment();
        EXPECT_EQ(s.lan_timings.debounce.count(), c.debounce_ms);
        EXPECT_EQ(s.lan_timings.restore_retry.count(), c.restore_ms);
        EXPECT_EQ(s.lan_timings.keepalive_s, 10u);
        EXPECT_EQ(s.lan_fetch.port, 18910);
        EXPECT_TRUE(s.lock_path.empty());
    }
}

// Without the build option the binary keeps its fixed values whatever the
// environment says.
TEST(DaemonSettingsFromEnvironment, ShippedBuildIgnoresTestSettings) {
    // Runs only in builds without test settings. All four variables are set to values a test build
    // would take, and each field must still equal a default-constructed DaemonSettings.
    if (BrenvikDaemon::app::reads_test_settings()) GTEST_SKIP() << "built with BRENVIK_TEST_SETTINGS";
    brenvik_test::EnvOverride port("BRENVIK_LAN_FETCH_PORT", "18911");
    brenvik_test::EnvOverride hold("BRENVIK_LEASE_HOLD_MS", "0");
    brenvik_test::EnvOverride idle("BRENVIK_IDLE_EXIT_MS", "400");
    brenvik_test::EnvOverride percent("BRENVIK_LAN_TIME_PERCENT", "2");
    const DaemonSettings s = BrenvikDaemon::app::settings_from_environment();
    const DaemonSettings fixed;
    EXPECT_EQ(s.lan_fetch.port, fixed.lan_fetch.port);
    EXPECT_EQ(s.lease_hold_window, fixed.lease_hold_window);
    EXPECT_EQ(s.server_timings.idle_exit_after, fixed.server_timings.idle_exit_after);
    EXPECT_EQ(s.lan_timings.debounce, fixed.lan_timings.debounce);
    EXPECT_EQ(s.lan_timings.reply_timeout, fixed.lan_timings.reply_timeout);
}
