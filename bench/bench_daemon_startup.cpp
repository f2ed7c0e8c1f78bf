// The real daemon executable: time from process start to the first answered
// request ("hello"; the counter listen_ms: to the socket accepting a
// connection), and the "ping" round trip through it next to a bare Unix-socket
// echo of the same frame size (the floor any IPC round trip sits on).
// The daemon runs in its own network namespace, as in the end-to-end tests;
// BM_NamespaceLaunch gives that launch overhead alone.

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include <benchmark/benchmark.h>

#include "support/daemon_process.hpp"
#include "support/ipc_client.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void BM_NamespaceLaunch(benchmark::State& state) {
    for (auto _ : state) {
        const auto started = Clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            execlp("unshare", "unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\"",
                   "/bin/true", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    }
}
BENCHMARK(BM_NamespaceLaunch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// One start to the first answer, added to listen_ms and (when timed) the
// iteration time; false, with the state told, when it failed.
bool time_start(benchmark::State& state, const std::filesystem::path& root, bool timed, double& listen_ms) {
    brenvik_test::DaemonProcess daemon(root);
    brenvik_test::IpcClient client;
    const auto started = Clock::now();
    if (!daemon.start()) {
        state.SkipWithError("cannot start the daemon");
        return false;
    }
    // Poll finely: the client's own connect retry is too coarse to time.
    while (!client.connect(daemon.socket_path(), 0ms)) {
        if (Clock::now() - started > 10s) {
            state.SkipWithError("daemon did not listen");
            return false;
        }
        std::this_thread::sleep_for(100us);
    }
    listen_ms += std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    auto reply = client.hello();
    if (timed) state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    if (!reply) {
        state.SkipWithError("no hello reply");
        return false;
    }
    client.close();
    daemon.wait_exit(10s);
    return true;
}

// Arg 0: every start in a fresh home, as the very first start on a machine
// (which also seals the legacy import with a synced write). Arg 1: every
// start in the home the previous one left, as any later start.
void BM_DaemonStartToFirstAnswer(benchmark::State& state) {
    const bool later_start = state.range(0) != 0;
    std::optional<brenvik_test::TempDir> kept;
    double listen_ms = 0;
    if (later_start) {
        kept.emplace();
        double ignored = 0;
        if (!time_start(state, kept->path(), false, ignored)) return;
    }
    for (auto _ : state) {
        std::optional<brenvik_test::TempDir> fresh;
        if (!later_start) fresh.emplace();
        if (!time_start(state, later_start ? kept->path() : fresh->path(), true, listen_ms)) return;
    }
    state.counters["listen_ms"] = benchmark::Counter(listen_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DaemonStartToFirstAnswer)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_DaemonPingRoundTrip(benchmark::State& state) {
    brenvik_test::TempDir dir;
    brenvik_test::DaemonProcess daemon(dir.path());
    brenvik_test::IpcClient client;
    if (!daemon.start() || !client.connect(daemon.socket_path(), 10s) || !client.hello()) {
        state.SkipWithError("daemon not serving");
        return;
    }
    for (auto _ : state) {
        auto pong = client.call("ping");
        if (!pong) {
            state.SkipWithError("no pong");
            break;
        }
        benchmark::DoNotOptimize(pong);
    }
    client.close();
    daemon.wait_exit(10s);
}
BENCHMARK(BM_DaemonPingRoundTrip)->Unit(benchmark::kMicrosecond);

// A thread echoing whole buffers back over a connected Unix stream pair.
void BM_UnixSocketEchoRoundTrip(benchmark::State& state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    // About the size of a ping request frame.
    const std::string frame(120, 'x');
    std::thread echo([fd = fds[1], size = frame.size()] {
        std::string buffer(size, '\0');
        while (true) {
            std::size_t got = 0;
            while (got < size) {
                ssize_t n = ::read(fd, buffer.data() + got, size - got);
                if (n <= 0) return;
                got += static_cast<std::size_t>(n);
            }
            if (::write(fd, buffer.data(), size) != static_cast<ssize_t>(size)) return;
        }
    });
    std::string back(frame.size(), '\0');
    for (auto _ : state) {
        if (::write(fds[0], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) break;
        std::size_t got = 0;
        while (got < back.size()) {
            ssize_t n = ::read(fds[0], back.data() + got, back.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    }
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_UnixSocketEchoRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
