// The real daemon executable, driven as the slicer drives it.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/ipc_message.hpp"
#include "support/daemon_process.hpp"
#include "support/http_test_server.hpp"
#include "support/ipc_client.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using brenvik_test::DaemonProcess;
using brenvik_test::IpcClient;

namespace {

// How long a test waits for the daemon process to exit.
constexpr auto kExitWait = 10s;

bool has(const std::vector<std::string>& messages, const std::string& message) {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// Each test gets its own temporary directory and a DaemonProcess rooted in it, so sockets, lock
// files, logs and conf files never collide between tests.
class DaemonE2E : public ::testing::Test {
protected:
    // Starts the daemon and completes a handshake on `client`.
    void start_and_hello(IpcClient& client) {
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(client.connect(daemon.socket_path(), 10s)) << daemon.stderr_text();
        auto reply = client.hello();
        ASSERT_TRUE(reply);
        // An `error_code` of 0 means the handshake was accepted; the full reply is printed when it
        // is not.
        ASSERT_EQ((*reply)["error_code"], 0) << reply->dump();
    }

    // `n` selects one log file by run index, as used by the tests that start the daemon more than
    // once.
    std::vector<std::string> log_messages(int n = -1) {
        return brenvik_test::log_messages(daemon.log_folder(), n);
    }

    brenvik_test::TempDir dir;
    DaemonProcess daemon{dir.path()};
};

}  // namespace

TEST_F(DaemonE2E, ServesASessionAndExitsWhenTheLastOneLeaves) {
    IpcClient client;
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(client.connect(daemon.socket_path(), 10s));
    auto hello = client.hello("slicer-9", "de");
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["payload"]["build_version"], "2.0.1.373");
    EXPECT_EQ((*hello)["payload"]["protocol_version"], 1);
    // The first session on a fresh daemon is numbered 1.
    EXPECT_EQ((*hello)["payload"]["client_id"], 1);

    auto pong = client.call("ping");
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["payload"]["pong"], true);

    auto subscribed = client.call("subscribe", {{"route_key", "lan_printers"}});
    ASSERT_TRUE(subscribed);
    EXPECT_EQ((*subscribed)["payload"]["route_key"], "lan_printers");

    auto status = client.call("daemon_status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["payload"]["session_count"], 1);
    EXPECT_EQ((*status)["payload"]["subscription_count"], 1);
    // With no conf file the daemon reports the prod environment.
    EXPECT_EQ((*status)["payload"]["cloud_env"], (nlohmann::json{{"env", "prod"}}));

    // Closing the only session lets the daemon exit with status 0 and remove its socket.
    client.close();
    EXPECT_EQ(daemon.wait_exit(kExitWait), 0) << daemon.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(daemon.socket_path()));

    auto messages = log_messages();
    ASSERT_FALSE(messages.empty());
    // The startup line is the second record and carries the daemon's own pid.
    EXPECT_EQ(messages[1], "[info] BrenvikDaemon 2.0.1.373 starting, pid " +
                               std::to_string(daemon.last_pid()) + ", protocol version 1");
    // The handshake is logged with this test's pid, because the client runs inside the test
    // process.
    EXPECT_TRUE(has(messages, "[info] session 1 handshake ok: pid " + std::to_string(getpid()) +
                                  ", build 'slicer-9', language 'de'"));
    EXPECT_TRUE(has(messages, "[warning] No more client exist"));
    EXPECT_EQ(messages.back(), "[info] BrenvikDaemon stopped");
    // The console copy carries the same records.
    EXPECT_NE(daemon.stderr_text().find("] [info] BrenvikDaemon stopped\n"), std::string::npos);
}

TEST_F(DaemonE2E, SigtermWithLiveSessionsShutsDownInOrder) {
    IpcClient first;
    IpcClient second;
    start_and_hello(first);
    ASSERT_TRUE(second.connect(daemon.socket_path()));
    ASSERT_TRUE(second.hello());

    ASSERT_TRUE(daemon.send_signal(SIGTERM));
    EXPECT_EQ(daemon.wait_exit(kExitWait), 0) << daemon.stderr_text();
    // Both clients must see their connections closed by the daemon itself.
    EXPECT_TRUE(first.wait_closed(2s));
    EXPECT_TRUE(second.wait_closed(2s));
    EXPECT_FALSE(std::filesystem::exists(daemon.socket_path()));
    EXPECT_TRUE(std::filesystem::exists(daemon.lock_path()));  // never removed
    // The data center is saved on the way out.
    EXPECT_TRUE(std::filesystem::exists(daemon.home() / "Library" / "Caches" / "BrenvikDaemon" /
                                        "shadow" / "index.json"));

    auto messages = log_messages();
    auto signal_line = std::find(messages.begin(), messages.end(),
                                 "[info] received signal 15, shutting down");
    ASSERT_NE(signal_line, messages.end());
    // Cloud sessions, then LAN links, then discovery.
    auto at = signal_line;
    // Each search starts from the previous match, so the three shutdown steps must appear in this
    // order after the signal line, not just anywhere in the log.
    for (const char* stop : {"[info] shutdown: stopping cloud sessions", "[info] shutdown: stopping lan links",
                             "[info] shutdown: stopping discovery"}) {
        SCOPED_TRACE(stop);
        at = std::find(at, messages.end(), stop);
        ASSERT_NE(at, messages.end());
    }
    EXPECT_EQ(messages.back(), "[info] BrenvikDaemon stopped");
}

TEST_F(DaemonE2E, LockFileReplacedByAFolderEndsWithStatusOne) {
    // A directory where the lock file should be makes taking the lock fail.
    std::filesystem::create_directory(daemon.lock_path());
    ASSERT_TRUE(daemon.start());
    // Status 1 is the result when the lock cannot be taken, with the OS error text on stderr.
    EXPECT_EQ(daemon.wait_exit(kExitWait), 1);
    EXPECT_EQ(daemon.stderr_text(), "cannot acquire single instance lock at \"" +
                                        daemon.lock_path().string() + "\": Is a directory\n");
    // Logging comes after the lock: nothing was written.
    EXPECT_FALSE(std::filesystem::exists(daemon.log_folder()));
}

TEST_F(DaemonE2E, SlicerConfigurationChoosesTheCloudEnvironment) {
    const std::string conf = daemon.conf_path().string();
    // A missing or corrupt conf falls back to prod with a warning naming the file; a valid one
    // that sets the flag to true selects test.
    const struct {
        const char* text;  // nullptr: no file
        const char* env;
        std::string warning;
    } kCases[] = {
        {nullptr, "prod",
         "[warning] cloud_env: legacy conf not found, using built-in defaults: " + conf},
        {"{\"app\": {\"brenvik_test_env\": tru", "prod",
         "[warning] cloud_env: corrupt legacy conf " + conf},
        {R"({"app": {"brenvik_test_env": true, "pc_device_id": "PC-42"}})", "test", ""},
    };
    int run = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text ? c.text : "<no file>");
        std::filesystem::remove(daemon.conf_path());
        if (c.text) {
            std::filesystem::create_directories(daemon.conf_path().parent_path());
            ASSERT_TRUE(brenvik_test::write_text(daemon.conf_path(), c.text));
        }
        IpcClient client;
        start_and_hello(client);
        auto status = client.call("daemon_status");
        ASSERT_TRUE(status);
        EXPECT_EQ((*status)["payload"]["cloud_env"]["env"], c.env);
        client.close();
        ASSERT_EQ(daemon.wait_exit(kExitWait), 0);

        // `run++` reads the log file written by this start, since each start writes the next file.
        auto messages = log_messages(run++);
        if (!c.warning.empty()) {
            EXPECT_TRUE(has(messages, c.warning));
        }
        EXPECT_TRUE(has(messages, std::string("[info] cloud_env: env=") + c.env));
    }
    // Only the third run had a conf carrying a pc id, so it appears in that run's log (index 2).
    EXPECT_TRUE(has(log_messages(2), "[info] pcid: PC-42"));
}

TEST_F(DaemonE2E, EachStartWritesTheNextLogFile) {
    for (int run = 0; run < 3; ++run) {
        IpcClient client;
        start_and_hello(client);
        client.close();
        ASSERT_EQ(daemon.wait_exit(kExitWait), 0);
    }
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        auto messages = log_messages(n);
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages.back(), "[info] BrenvikDaemon stopped");
    }
    // Three starts write three files; no fourth one appears.
    EXPECT_FALSE(std::filesystem::exists(daemon.log_folder() / "brenvik_daemon_3.log"));
}

TEST_F(DaemonE2E, SetLogLevelChangesWhatIsLogged) {
    IpcClient client;
    start_and_hello(client);
    auto report = [&](const std::string& name) {
        ASSERT_TRUE(client.call("report_event", {{"event", name}}));
    };

    // Sent while the filter is still at its starting level, so the debug line it produces is not
    // written.
    report("before-debug");
    auto debug = client.call("set_log_level", {{"level", "debug"}});
    ASSERT_TRUE(debug);
    EXPECT_EQ((*debug)["payload"], (nlohmann::json{{"level", "debug"}}));
    report("while-debug");

    // Level names are case-sensitive: "INFO" is refused with error code 1.
    auto refused = client.call("set_log_level", {{"level", "INFO"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error_code"], 1);
    EXPECT_EQ((*refused)["error_message"], "invalid level: INFO");
    // An empty payload is refused with its own message.
    auto empty = client.call("set_log_level", nlohmann::json::object());
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)["error_message"], "level required");

    ASSERT_TRUE(client.call("set_log_level", {{"level", "error"}}));
    ASSERT_TRUE(client.call("set_log_level", {{"level", "info"}}));
    report("back-at-info");
    client.close();
    ASSERT_EQ(daemon.wait_exit(kExitWait), 0);

    auto messages = log_messages();
    EXPECT_FALSE(has(messages, "[debug] track_service: report event: before-debug"));
    EXPECT_TRUE(has(messages, "[info] daemon log level: switching filter to 'debug'"));
    EXPECT_TRUE(has(messages, "[debug] track_service: report event: while-debug"));
    EXPECT_TRUE(has(messages, "[info] daemon log level: switching filter to 'error'"));
    // Written under the "error" filter, so dropped.
    EXPECT_FALSE(has(messages, "[info] daemon log level: switching filter to 'info'"));
    // Back at info, the debug line for this event is filtered out again.
    EXPECT_FALSE(has(messages, "[debug] track_service: report event: back-at-info"));
    EXPECT_EQ(messages.back(), "[info] BrenvikDaemon stopped");
}

// The real 15 s lock wait; ctest runs it beside the others.
TEST_F(DaemonE2E, SecondInstanceGivesUpAfterTheLockWait) {
    IpcClient client;
    start_and_hello(client);
    // A second process on the same directory contends for the same lock as the first.
    DaemonProcess second(dir.path(), "second");
    ASSERT_TRUE(second.start());
    // Keep the first daemon's session alive past its 15 s silence limit.
    std::optional<int> status;
    // Each round pings the first daemon and then gives the second up to 2 s to exit, for at most
    // 30 s in all.
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !status && std::chrono::steady_clock::now() < deadline;) {
        ASSERT_TRUE(client.call("ping"));
        status = second.wait_exit(2s);
    }
    // Status 3 marks a second instance that gave up on the held lock.
    EXPECT_EQ(status, 3);
    EXPECT_EQ(second.stderr_text(),
              "another BrenvikDaemon instance is already running (lock file held), exiting\n");
    // It never got to logging: the first daemon's file is the only one.
    EXPECT_FALSE(std::filesystem::exists(daemon.log_folder() / "brenvik_daemon_1.log"));

    auto pong = client.call("ping");
    ASSERT_TRUE(pong);
    // The first daemon keeps serving its session after the second has gone.
    EXPECT_EQ((*pong)["payload"]["pong"], true);
}

// The one test that waits the real 30 s; ctest runs it beside the others.
// Nobody connects: the daemon announces the real 30 s window and keeps
// running; with the window shortened it then ends by itself.
TEST_F(DaemonE2E, ExitsAfterTheIdleWindowWhenNobodyConnects) {
    const std::string announced = "[info] no active client, exiting in 30 s unless one connects";
    ASSERT_TRUE(daemon.start());
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    // Polls the log every 20 ms until the announcement appears or `kExitWait` runs out.
    while (!has(log_messages(), announced) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(has(log_messages(), announced));
    // 300 ms after the announcement the daemon is still running, well inside its 30 s window.
    EXPECT_FALSE(daemon.wait_exit(300ms));
    ASSERT_TRUE(daemon.send_signal(SIGTERM));
    ASSERT_TRUE(daemon.wait_exit(kExitWait));

    DaemonProcess shortened{dir.path(), "shortened"};
    // Shortens the idle window to 400 ms for this process only.
    shortened.extra_env = {{"BRENVIK_IDLE_EXIT_MS", "400"}};
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(shortened.start());
    EXPECT_EQ(shortened.wait_exit(kExitWait), 0);
    // The daemon must not exit before its shortened window has elapsed.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    auto messages = brenvik_test::log_messages(shortened.log_folder());
    EXPECT_TRUE(has(messages, "[info] idle linger elapsed, shutting down"));
    EXPECT_EQ(messages.back(), "[info] BrenvikDaemon stopped");
}

// Every action the daemon serves is wired in: each answers something other
// than UNKNOWN_ACTION, whatever it makes of an empty payload. The list is
// written out here, not taken from the code that registers the actions;
// "hello" is the handshake itself.
TEST_F(DaemonE2E, EveryServedActionIsAnsweredAsKnown) {
    static const char* const kActions[] = {
        // The server's own, and the log level.
        "ping", "subscribe", "unsubscribe", "daemon_status", "report_event", "set_log_level",
        // LAN discovery and links.
        "ssdp_search", "lan_connect", "lan_disconnect", "lan_state_get", "device_ownership_query",
        "device_ownership_acquire",
        // The data center.
        "user_profile_get", "user_messages_get", "user_storage_get", "material_catalog_get",
        "user_message_info_fetch", "user_message_read_set", "device_shadow_get", "device_list_get",
        "refresh_device_list",
        // Device commands.
        "service_call", "property_set", "property_read", "print_local_start", "print_slice_start", "print_start",
        "print_stop", "shengwang_file_transfer_start", "shengwang_video_start_capture",
        "shengwang_video_report_capture_status", "shengwang_file_transfer_report_status", "lan_video_start_capture",
        "lan_video_stop_capture", "lan_upload_file",
        // The cloud session, forwarding and the cloud device API.
        "cloud_status", "cloud_token_set", "cloud_token_get", "cloud_token_clear", "device_v2_call",
        "device_v2_read", "device_v2_set", "cloud_rest",
        // The cloud API catalogue.
        "cloud_file_folder_create", "cloud_file_folder_delete", "cloud_file_folder_rename", "cloud_file_folder_list",
        "cloud_file_item_move", "cloud_printer_status_list", "cloud_printer_list", "cloud_printer_home",
        "cloud_printer_material_shelves", "cloud_printer_protocol_version", "cloud_printer_settings_options",
        "cloud_printer_settings_get_option", "cloud_printer_properties_query", "cloud_printer_thumbnail_list",
        "cloud_device_get_print_option", "cloud_project_info", "cloud_project_list", "cloud_project_source",
        "cloud_project_delete", "cloud_project_history_detail", "cloud_alarm_message_batch_set_read",
        "cloud_mqtt_status_report",
        // The account.
        "login", "login_with_code", "login_with_token", "logout", "get_login_state", "register",
        "captcha_can_send_sms", "captcha_user_exists",
    };
    IpcClient client;
    start_and_hello(client);
    // Answers may come back in any order, so each request id is mapped back to its action.
    std::map<std::string, std::string> asked;  // request id -> action
    for (const char* action : kActions) {
        const std::string id = client.send_request(action, nlohmann::json::object());
        ASSERT_FALSE(id.empty()) << action;
        asked[id] = action;
    }
    // What the refusal looks like, for a name nobody serves.
    const std::string unknown = client.send_request("no_such_action");
    ASSERT_FALSE(unknown.empty());

    std::map<std::string, nlohmann::json> answers;
    // Collects until every action and the unknown one have answers, or 60 s pass; frames that are
    // not responses, such as events, are skipped.
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         answers.size() < asked.size() + 1 && std::chrono::steady_clock::now() < deadline;) {
        auto frame = client.read_frame(1s);
        if (frame && frame->value("type", "") == "response") answers[frame->value("request_id", "")] = *frame;
    }
    for (const auto& [id, action] : asked) {
        SCOPED_TRACE(action);
        const auto it = answers.find(id);
        if (it == answers.end()) {
            ADD_FAILURE() << "no answer";
            continue;
        }
        // Error code 3 is the unknown-action refusal, as the answer to `no_such_action` confirms;
        // any other code, failures included, counts as a known action.
        EXPECT_NE(it->second.value("error_code", -1), 3) << it->second.dump();
    }
    ASSERT_TRUE(answers.count(unknown));
    EXPECT_EQ(answers[unknown]["error_code"], 3);
    EXPECT_EQ(answers[unknown]["error_message"], "unknown action 'no_such_action'");
    client.close();
    // Only checks that the daemon exits, not with which status.
    EXPECT_TRUE(daemon.wait_exit(20s).has_value()) << daemon.stderr_text();
}

// A cloud reply larger than an IPC frame (the HTTP side takes up to 16 MiB)
// is answered all the same: with an error, by the request's id.
TEST(DaemonCloudRest, ReplyLargerThanAFrameIsAnswered) {
    // A fresh network namespace keeps the test server's loopback traffic apart from the host's;
    // its loopback interface starts down, hence the next line.
    BRENVIK_RUN_IN_FRESH_NETNS();
    ASSERT_TRUE(brenvik_test::sh("ip link set lo up"));
    // A 12 MiB string field makes the reply larger than one IPC frame while staying under the HTTP
    // side's limit.
    const std::string large = R"({"code":0,"data":")" + std::string(12 * 1024 * 1024, 'x') + R"("})";
    brenvik_test::HttpTestServer cloud([&](const brenvik_test::RecordedRequest& request) {
        return brenvik_test::ServerReply{brenvik_test::HttpTestServer::response(
            200, request.target == "/api/large" ? large : R"({"code":0,"data":"small"})",
            {{"Content-Type", "application/json"}})};
    });
    brenvik_test::TempDir dir;
    DaemonProcess daemon{dir.path()};
    ASSERT_TRUE(daemon.start());
    IpcClient client;
    ASSERT_TRUE(client.connect(daemon.socket_path(), 10s)) << daemon.stderr_text();
    ASSERT_TRUE(client.hello());

    const auto rest = [&](const std::string& path) {
        // `base_url` points `cloud_rest` at the test server, and `path` is appended to it, so
        // "large" is fetched as `/api/large`.
        return client.call("cloud_rest", {{"method", "GET"}, {"path", path}, {"base_url", cloud.url("/api")}}, 20s);
    };
    const auto large_reply = rest("large");
    ASSERT_TRUE(large_reply) << daemon.stderr_text();
    // The reply that came back over IPC fits in one frame even though the cloud's reply does not.
    EXPECT_LE(client.raw_body().size(), Brenvik::IPC::kMaxFrameBodySize);
    // Error code 7, with a message beginning "response too large (", is what replaces the
    // oversized reply.
    EXPECT_EQ((*large_reply)["error_code"], 7);
    EXPECT_EQ(large_reply->value("error_message", "").rfind("response too large (", 0), 0u) << large_reply->dump();

    // The session goes on.
    const auto small_reply = rest("small");
    ASSERT_TRUE(small_reply);
    EXPECT_EQ((*small_reply)["error_code"], 0);
    // The small reply's data field comes through in the payload unchanged.
    EXPECT_EQ((*small_reply)["payload"]["data"], "small");
}
