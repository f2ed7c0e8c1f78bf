/*
 * Runs the daemon process. It fills unset settings with defaults, takes a single-instance lock,
 * and starts logging and the cloud environment. serve then builds the tracking service, the IPC
 * server and the component assembly on one io_context. It runs the loop until a signal or the
 * server's stop callback ends it, then shuts down in a fixed order. Exit status is 0 on a normal
 * stop, 1 on failure, and 3 when another instance holds the lock or the IPC endpoint. In
 * BRENVIK_TEST_SETTINGS builds, port and timing overrides come from environment variables;
 * run_daemon warns about any setting that differs from its default.
 */
#include "app/daemon_app.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/log/trivial.hpp>

#include "app/assembly.hpp"
#include "app/track_upload.hpp"
#include "daemon/cloud_env.hpp"
#include "daemon/event_dispatcher.hpp"
#include "daemon/logging.hpp"
#include "daemon/open_file_limit.hpp"
#include "daemon/paths.hpp"
#include "daemon/proxy_env.hpp"
#include "ipc/ipc_message.hpp"
#include "platform/legacy_conf.hpp"
#include "platform/thread_name.hpp"
#include "report/track_service.hpp"

namespace BrenvikDaemon::app {

namespace {

// The log folder defaults relative to conf_path, so conf_path must be defaulted first.
DaemonSettings with_defaults(DaemonSettings settings) {
    if (settings.lock_path.empty()) settings.lock_path = instance_lock_path();
    if (settings.endpoint.empty()) settings.endpoint = Brenvik::IPC::default_endpoint();
    if (settings.conf_path.empty()) settings.conf_path = legacy_conf_path();
    if (settings.log_folder.empty()) settings.log_folder = settings.conf_path.parent_path() / "log";
    if (settings.cache_dir.empty()) settings.cache_dir = user_cache_dir();
    return settings;
}

#ifdef BRENVIK_TEST_SETTINGS
// An unsigned decimal environment value within [low, high]; none otherwise.
std::optional<std::uint64_t> env_number(const char* name, std::uint64_t low, std::uint64_t high) {
    // An unset or empty variable gives nullopt.
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    std::uint64_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, ec] = std::from_chars(text, end, value);
    // from_chars accepts no sign or whitespace; stop != end rejects trailing text and an overflow
    // sets ec. For a range of 1 to 65535, "1500" gives 1500, while "80x" and "0" give nullopt.
    if (ec != std::errc() || stop != end || value < low || value > high) return std::nullopt;
    return value;
}
#endif

// Everything after logging is up; the guarded part of start-up and shut-down.
int serve(const DaemonSettings& settings) {
    try {
        boost::asio::io_context io;

        // The pcid is resolved before the tracking service that receives it is built.
        const std::string pc_id = report::resolve_pcid_from_legacy_conf();
        BOOST_LOG_TRIVIAL(info) << "pcid: " << pc_id;
        report::TrackSettings track_settings = settings.track;
        track_settings.test_cloud = cloud_env::Config::instance().env == cloud_env::Env::test;
        // The tracking service uploads through it: built first, gone last.
        HttpClient track_http(io, settings.track_http);
        report::TrackService track(io, pc_id, settings.cache_dir / "track", report::default_common_properties(),
                                   std::move(track_settings));
        // The uploader uses track_http by reference; track_http is declared first, so it is
        // destroyed after track.
        track.upload = http_track_uploader(io, track_http);

        EventDispatcher dispatcher;
        // The server's stop callback ends the event loop the same way the signal handler does.
        IPCServer server(io, dispatcher, track, settings.endpoint, kDaemonVersion,
                         [&io] { io.stop(); }, settings.server_timings);
        std::string error;
        if (!server.start(error)) {
            // A busy endpoint exits with 3, the same status as a held lock.
            if (server.endpoint_busy()) {
                BOOST_LOG_TRIVIAL(info)
                    << "ipc endpoint already served by another daemon, exiting: " << error;
                return 3;
            }
            BOOST_LOG_TRIVIAL(error) << "failed to start ipc server: " << error;
            return 1;
        }

        // Log-level changes are answered directly on the requesting session's transport.
        server.register_action("set_log_level", [](const std::shared_ptr<ClientSession>& session,
                                                   Brenvik::IPC::IPCMessage&& request) {
            session->transport->async_send(logging::handle_set_log_level(request));
        });

        // If building the components throws, the catch below returns 1 and the members already
        // built are destroyed.
        ComponentAssembly components(io, dispatcher, server, track, settings.cache_dir, settings.lan_timings,
                                     settings.lan_fetch, settings.data_center,
                                     settings.lease_hold_window);

        // One shot: a second signal during shut-down is caught and ignored.
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&io, &server](const boost::system::error_code& ec, int signal_number) {
            // An error code means the wait ended without a signal, so nothing is stopped.
            if (ec) return;
            BOOST_LOG_TRIVIAL(info) << "received signal " << signal_number << ", shutting down";
            server.stop();
            io.stop();
        });

        // Returns once io is stopped or runs out of work.
        run_event_loop(io);

        // The loop can end without the signal handler, so the server is stopped here too, before
        // anything that feeds it is stopped.
        server.stop();
        components.stop_components();
        track.shutdown();
        components.save_data_center();
        BOOST_LOG_TRIVIAL(info) << "BrenvikDaemon stopped";
        // _Exit skips every destructor, and run_daemon's remove_all_sinks too.
        if (settings.exit_process) {
            // Every record is already flushed; library threads are not
            // joined and nothing is destroyed.
            std::_Exit(0);
        }
        return 0;
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(fatal) << "fatal error: " << e.what();
        return 1;
    }
}

#ifdef BRENVIK_TEST_SETTINGS
// Every duration of the LAN link timings at `percent` of its value, at least 1 ms.
LanTimings scaled_lan_timings(int percent) {
    // Integer arithmetic multiplies first, then divides and truncates. At 10 percent, 5000 ms
    // becomes 500 ms, and 5 ms becomes 50 / 100 = 0, which is raised to 1 ms.
    LanTimings t;
    for (auto* d : {&t.connect_timeout, &t.restore_retry, &t.connect_watchdog, &t.debounce, &t.backoff_unit,
                    &t.backoff_cap, &t.reply_timeout}) {
        *d = std::max(std::chrono::milliseconds(1), *d * percent / 100);
    }
    return t;
}

#endif

}  // namespace

bool reads_test_settings() {
#ifdef BRENVIK_TEST_SETTINGS
    return true;
#else
    return false;
#endif
}

DaemonSettings settings_from_environment() {
    DaemonSettings settings;
#ifdef BRENVIK_TEST_SETTINGS
    // The range check keeps the cast to 16 bits lossless.
    if (const auto port = env_number("BRENVIK_LAN_FETCH_PORT", 1, 65535)) {
        settings.lan_fetch.port = static_cast<std::uint16_t>(*port);
    }
    // A hold window of 0 is allowed; idle exit below must be at least 1 ms. Both are capped at
    // 86,400,000 ms.
    if (const auto hold = env_number("BRENVIK_LEASE_HOLD_MS", 0, 24ull * 3600 * 1000)) {
        settings.lease_hold_window = std::chrono::milliseconds(*hold);
    }
    if (const auto idle = env_number("BRENVIK_IDLE_EXIT_MS", 1, 24ull * 3600 * 1000)) {
        settings.server_timings.idle_exit_after = std::chrono::milliseconds(*idle);
    }
    // Anything but a whole number from 1 to 100 leaves the real timings.
    if (const auto percent = env_number("BRENVIK_LAN_TIME_PERCENT", 1, 100)) {
        settings.lan_timings = scaled_lan_timings(static_cast<int>(*percent));
    }
#endif
    return settings;
}

// After an exception escapes a handler it is logged and io.run is called again, so the loop only
// ends with a normal return.
void run_event_loop(boost::asio::io_context& io) {
    while (true) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            // One faulty handler must not take every slicer session down.
            BOOST_LOG_TRIVIAL(error) << "unhandled exception in event loop: " << e.what();
        }
    }
}

int run_daemon(const DaemonSettings& given) {
    const DaemonSettings settings = with_defaults(given);

    // Logging is not up yet: lock failures go straight to standard error.
    InstanceLock lock;
    std::string lock_error;
    // Exit status 3 for a held lock matches a busy IPC endpoint in serve; other lock errors give
    // 1.
    switch (lock.acquire(settings.lock_path, settings.lock_timings, lock_error)) {
    case LockOutcome::acquired:
        break;
    case LockOutcome::held:
        std::cerr << "another BrenvikDaemon instance is already running (lock file held), exiting"
                  << std::endl;
        return 3;
    case LockOutcome::failed:
        std::cerr << "cannot acquire single instance lock at " << settings.lock_path << ": "
                  << lock_error << std::endl;
        return 1;
    }

    // A slicer that started us and went away leaves a closed pipe on our
    // standard error; the next console record must not kill the daemon.
    ::signal(SIGPIPE, SIG_IGN);

    logging::init_logging({.folder = settings.log_folder, .console = settings.log_to_console});
    raise_open_file_limit();
    platform::set_current_thread_name("brenvik_daemon");
    BOOST_LOG_TRIVIAL(info) << "BrenvikDaemon " << kDaemonVersion << " starting, pid " << ::getpid()
                            << ", protocol version " << kIpcProtocolVersion;

    std::string env_error;
    auto& cloud = cloud_env::Config::instance();
    // A failed load with an empty error message logs nothing here; the describe line below is
    // logged either way.
    if (!cloud.load(settings.conf_path, env_error) && !env_error.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "cloud_env: " << env_error;
    }
    BOOST_LOG_TRIVIAL(info) << "cloud_env: " << cloud.describe();
    // Test settings must never pass unnoticed in a log.
    const DaemonSettings fixed;
    // `fixed` holds the defaults, and each override that differs from them is logged as a warning.
    if (settings.lan_fetch.port != fixed.lan_fetch.port) {
        BOOST_LOG_TRIVIAL(warning) << "lan: handshake port set to " << settings.lan_fetch.port;
    }
    if (settings.lease_hold_window != fixed.lease_hold_window) {
        BOOST_LOG_TRIVIAL(warning) << "lan: lease hold window set to " << settings.lease_hold_window.count() << "ms";
    }
    if (settings.server_timings.idle_exit_after != fixed.server_timings.idle_exit_after) {
        BOOST_LOG_TRIVIAL(warning) << "ipc: idle exit set to " << settings.server_timings.idle_exit_after.count()
                                   << "ms";
    }
    // Only debounce is compared, so scaling at 100 percent leaves it unchanged and logs nothing.
    if (settings.lan_timings.debounce != LanTimings{}.debounce) {
        BOOST_LOG_TRIVIAL(warning) << "lan: link timings shortened: debounce "
                                   << settings.lan_timings.debounce.count() << "ms, reconnect back-off from "
                                   << settings.lan_timings.backoff_unit.count() << "ms";
    }

    proxy_env::init_snapshot();
    proxy_env::sanitize_process_env();

    const int status = serve(settings);
    // Sinks are removed only on return. When exit_process is set, a successful run has already
    // ended the process inside serve.
    if (!settings.exit_process) logging::remove_all_sinks();
    return status;
}

}  // namespace BrenvikDaemon::app
