#pragma once

// The daemon process: single-instance lock, logging, environment, the event
// loop with tracking, dispatcher, IPC server and components, the loop itself
// and the shut-down. The shipped binary runs it with the real settings; tests
// run it in-process with their own paths and short timings.

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>

#include "daemon/instance_lock.hpp"
#include "daemon/ipc_server.hpp"
#include "datacenter_manager/data_center_manager.hpp"
#include "lan/lan_device_api.hpp"
#include "lan/lan_manager_daemon.hpp"
#include "net/http_client.hpp"
#include "report/track_service.hpp"

namespace BrenvikDaemon::app {

inline constexpr const char* kDaemonVersion = "2.0.1.373";

struct DaemonSettings {
    // Empty paths take the real locations from the environment.
    std::filesystem::path lock_path;   // instance_lock_path()
    std::string endpoint;              // Brenvik::IPC::default_endpoint()
    std::filesystem::path conf_path;   // legacy_conf_path(): the slicer's configuration
    std::filesystem::path log_folder;  // "log" beside the slicer's configuration
    std::filesystem::path cache_dir;   // user_cache_dir()
    LockTimings lock_timings;
    IPCServerTimings server_timings;
    LanTimings lan_timings;
    LanFetchSettings lan_fetch;
    DataCenterTimings data_center;
    // How long a control lease holder may stay idle before another session
    // can take the printer over without forcing it.
    std::chrono::milliseconds lease_hold_window{30000};
    report::TrackSettings track;  // the test-cloud switch comes from the slicer's configuration
    HttpClientSettings track_http;  // the tracking uploads' client
    bool log_to_console = true;
    // The shipped binary ends at once after shut-down, running no destructors
    // (threads of libraries may still run). In-process callers get the status
    // back instead, with the log sinks removed again.
    bool exit_process = true;
};

// Runs the loop until it is stopped. An exception of the standard kind that
// escapes a handler is logged and the loop goes on; any other ends the process.
void run_event_loop(boost::asio::io_context& io);

// The process exit status: 0 normal end, 1 start-up failure, 3 another
// daemon runs. With exit_process the normal end does not return.
int run_daemon(const DaemonSettings& settings);

// Whether this build reads the test settings below from the environment
// (CMake option BRENVIK_TEST_SETTINGS, on only in the test builds).
bool reads_test_settings();

// The shipped binary's settings: the real locations and timings. A build
// that reads_test_settings() takes, for tests that drive the binary,
// BRENVIK_LAN_FETCH_PORT (the printers' handshake port),
// BRENVIK_LEASE_HOLD_MS (the control lease hold window),
// BRENVIK_IDLE_EXIT_MS (how long the daemon waits for a first or next
// session before it ends) and BRENVIK_LAN_TIME_PERCENT (1 to 100: every LAN
// link timer at that share of its value) from the environment; a value that
// is not a number in range is ignored. Any other build ignores them.
DaemonSettings settings_from_environment();

}  // namespace BrenvikDaemon::app
