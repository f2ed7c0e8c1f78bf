#pragma once

// A real IPCServer on a socket in a temporary folder, its loop on a thread of
// its own, a stepped clock and captured log lines.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/log/core.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/event_dispatcher.hpp"
#include "daemon/ipc_server.hpp"
#include "daemon/logging.hpp"
#include "report/track_service.hpp"
#include "support/ipc_client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/loop_task.hpp"

namespace brenvik_test {

class IpcServerFixture : public ::testing::Test {
protected:
    using ms = std::chrono::milliseconds;

    IpcServerFixture() {
        // Another test may have raised the threshold; we read debug lines.
        BrenvikDaemon::logging::reset_filter();
        track = std::make_unique<BrenvikDaemon::report::TrackService>(io, "pc-test", dir / "track",
                                                                     nlohmann::json::object());
    }

    ~IpcServerFixture() override {
        if (loop.joinable()) {
            on_loop([this] {
                if (server) server->stop();
            });
            // Let the close steps that stop posted run: they release the
            // transports' hold on their sessions.
            on_loop([] {});
            io.stop();
            loop.join();
        }
        server.reset();
    }

    // Fast sweeps on a clock that moves only when a test steps it; the
    // silence and gap limits keep their real values.
    BrenvikDaemon::IPCServerTimings fast_timings() {
        BrenvikDaemon::IPCServerTimings t;
        t.housekeeping_every = ms(2);
        t.idle_exit_after = std::chrono::hours(1);
        t.now = [this] { return clock_base + std::chrono::nanoseconds(clock_ns.load()); };
        return t;
    }

    std::unique_ptr<BrenvikDaemon::IPCServer> make_server(BrenvikDaemon::IPCServerTimings t) {
        return std::make_unique<BrenvikDaemon::IPCServer>(io, dispatcher, *track, path, "9.8.7", [this] { ++idle_exits; },
                                                          std::move(t));
    }

    // Starts the server and then the loop.
    void start(BrenvikDaemon::IPCServerTimings t) {
        server = make_server(std::move(t));
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;
        run_loop();
    }
    void start() { start(fast_timings()); }

    void run_loop() {
        loop = std::thread([this] { io.run(); });
    }

    template <typename F>
    auto on_loop(F f) -> decltype(f()) {
        return run_on_loop(io, std::move(f));
    }

    template <typename Pred>
    static bool eventually(Pred pred, ms timeout = ms(5000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred()) return true;
            std::this_thread::sleep_for(ms(1));
        }
        return pred();
    }

    std::size_t sessions() {
        return on_loop([this] { return server->session_count(); });
    }

    // Steps the clock, then waits for a sweep that saw the new time.
    void advance_and_sweep(std::chrono::nanoseconds step) {
        clock_ns += step.count();
        const auto before = on_loop([this] { return server->housekeeping_ticks(); });
        ASSERT_TRUE(eventually([&] { return on_loop([this] { return server->housekeeping_ticks(); }) > before; }));
    }

    std::unique_ptr<IpcClient> client(bool handshake = true) {
        auto c = std::make_unique<IpcClient>();
        EXPECT_TRUE(c->connect(path));
        if (handshake) {
            const auto reply = c->hello();
            EXPECT_TRUE(reply && (*reply)["error_code"] == 0) << (reply ? reply->dump() : "no reply");
        }
        return c;
    }

    static void expect_error(const std::optional<nlohmann::json>& reply, int code, const std::string& text) {
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ((*reply)["error_code"], code) << reply->dump();
        EXPECT_EQ(reply->value("error_message", ""), text) << reply->dump();
        EXPECT_EQ((*reply)["payload"], nlohmann::json::object());
    }

    LogCapture logs;
    TempDir dir;
    std::string path = (dir / "daemon.sock").string();
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    BrenvikDaemon::EventDispatcher dispatcher;
    std::unique_ptr<BrenvikDaemon::report::TrackService> track;
    std::unique_ptr<BrenvikDaemon::IPCServer> server;
    std::atomic<int> idle_exits{0};
    const std::chrono::steady_clock::time_point clock_base = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> clock_ns{0};
    std::thread loop;
};

}  // namespace brenvik_test
