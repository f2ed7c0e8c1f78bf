// LAN printer reports through the real daemon executable, with the printers'
// handshake and broker beside it in a fresh network namespace (the program
// re-runs itself under "unshare -n").
//  - BM_ReportToShadowEvent: a printer's publish until the subscribed
//    session holds the "device_shadow_updated" frame.
//  - BM_BrokerHop: the same broker, publish until a plain subscriber has the
//    message: the floor the first one sits on.
//  - BM_ReportFlood: N printers at 10 reports/s each with 2 subscribed
//    sessions for a few seconds: the daemon's CPU (user+sys per wall second,
//    from /proc) and the longest "ping" round trip of a third session
//    meanwhile (an upper bound of the event loop's longest stall).
//  - BM_LibraryFloor: the same flood into a bare process holding one client
//    of our MQTT layer per printer whose receivers only count: what the
//    MQTT library's receive path costs before the daemon does any work.
//  - BM_HandOffFloor: the same again, but each message is handed to an event
//    loop thread that writes one delta-sized frame to each of 2 local
//    sockets: the wake-up and the writes that a design answering each
//    report at once from an event loop pays, before it reads a byte of it.
//    Their readers are threads of this program, another process, as the
//    sessions are the daemon's.
//  - BM_WriteFloor: the same writes, made on the MQTT library's own thread
//    as each message arrives, with no loop to wake: what delivering each
//    report to 2 sessions costs even a design without an event loop.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "net/mqtt_client.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_printer.hpp"
#include "support/ipc_client.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/netns.hpp"
#include "support/printer_mqtt.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr unsigned short kHandshakePort = 18910;

std::string device_of(int k) { return "BENCH-" + std::to_string(k); }

// A daemon with `count` printers connected (127.0.0.10 upwards) and one
// session subscribed to the first printer's shadow.
struct Rig {
    brenvik_test::TempDir dir;
    brenvik_test::MosquittoBroker broker;
    std::vector<std::unique_ptr<brenvik_test::FakePrinter>> handshakes;
    std::vector<std::unique_ptr<brenvik_test::PrinterMqtt>> printers;
    std::unique_ptr<brenvik_test::DaemonProcess> daemon;
    // Keeps the daemon from ending when the other sessions come and go.
    std::unique_ptr<brenvik_test::IpcClient> keeper;
    std::string error;

    bool start(int count) {
        if (!start_printers(count)) return false;
        for (int i = 0; i < count; ++i) {
            const int k = 10 + i;
            auto h = std::make_unique<brenvik_test::FakePrinter>(k, kHandshakePort);
            h->update([&](brenvik_test::FakePrinterHandshake& s) {
                s.payload["broker"] = broker.plain_uri();
                s.payload["deviceId"] = device_of(k);
                s.payload["username"] = broker.options().user;
                s.payload["password"] = broker.options().password;
            });
            handshakes.push_back(std::move(h));
        }
        daemon = std::make_unique<brenvik_test::DaemonProcess>(dir.path());
        if (!daemon->start()) return fail("daemon");
        keeper = session();
        if (!keeper) return false;
        auto& c = keeper;
        for (int i = 0; i < count; ++i) {
            auto reply = c->call("lan_connect", {{"ip", "127.0.0." + std::to_string(10 + i)}}, 10s);
            if (!reply || (*reply)["error_code"] != 0) return fail("lan_connect " + std::to_string(i));
        }
        for (auto& p : printers) {
            if (!p->wait_commands(14, 20s)) return fail("link of " + p->device());
        }
        return true;
    }

    // The broker and `count` printer clients on it, connected and silent.
    bool start_printers(int count) {
        if (!broker.start()) return fail("broker: " + broker.last_error());
        const auto& o = broker.options();
        for (int i = 0; i < count; ++i) {
            auto p = std::make_unique<brenvik_test::PrinterMqtt>(broker.plain_uri(), o.user, o.password, "FX20",
                                                                 device_of(10 + i));
            p->set_responder([](const brenvik_test::PrinterCommand&) {
                return std::optional<brenvik_test::PrinterCommand>{};
            });
            printers.push_back(std::move(p));
        }
        // Side by side: one client's connect and subscribe take about two
        // seconds of library polling, most of it idle.
        std::vector<char> started(printers.size(), 0);
        {
            std::vector<std::thread> starters;
            for (std::size_t i = 0; i < printers.size(); ++i) {
                starters.emplace_back([&, i] { started[i] = printers[i]->start() ? 1 : 0; });
            }
            for (auto& t : starters) t.join();
        }
        for (std::size_t i = 0; i < printers.size(); ++i) {
            if (!started[i]) return fail("printer client " + printers[i]->device());
        }
        return true;
    }

    std::unique_ptr<brenvik_test::IpcClient> session() {
        auto c = std::make_unique<brenvik_test::IpcClient>();
        if (!c->connect(daemon->socket_path(), 10s) || !c->hello()) {
            fail("session");
            return nullptr;
        }
        return c;
    }

    bool fail(const std::string& text) {
        error = text;
        return false;
    }
};

std::string report(int progress) {
    return R"({"msgId":"b-)" + std::to_string(progress) + R"(","timestamp":1765800100000,"params":{"print":{"progress":)" +
           std::to_string(progress % 100) + "}}}";
}

void BM_ReportToShadowEvent(benchmark::State& state) {
    Rig rig;
    if (!rig.start(1)) return state.SkipWithError(rig.error.c_str());
    auto c = rig.session();
    if (!c) return state.SkipWithError("session");
    auto sub = c->call("subscribe", {{"route_key", "dev:" + device_of(10) + ":shadow"}});
    if (!sub || !c->wait_event("device_shadow_updated")) return state.SkipWithError("no snapshot");
    auto& printer = *rig.printers[0];
    int progress = 1;
    for (auto _ : state) {
        ++progress;
        if (progress % 100 == 0) ++progress;  // every report changes the progress
        const auto started = Clock::now();
        printer.publish(printer.v2_report_topic("property/report"), report(progress));
        auto event = c->wait_event("device_shadow_updated");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        if (!event) return state.SkipWithError("no delta");
    }
}
BENCHMARK(BM_ReportToShadowEvent)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_BrokerHop(benchmark::State& state) {
    brenvik_test::MosquittoBroker broker;
    if (!broker.start()) return state.SkipWithError("broker");
    const auto& o = broker.options();
    brenvik_test::PrinterMqtt receiver(broker.plain_uri(), o.user, o.password, "FX20", "HOP-RX");
    brenvik_test::PrinterMqtt sender(broker.plain_uri(), o.user, o.password, "FX20", "HOP-TX");
    if (!receiver.start() || !sender.start()) return state.SkipWithError("clients");
    receiver.set_responder([](const brenvik_test::PrinterCommand&) { return std::optional<brenvik_test::PrinterCommand>{}; });
    sender.set_responder([](const brenvik_test::PrinterCommand&) { return std::optional<brenvik_test::PrinterCommand>{}; });
    std::size_t n = 0;
    int progress = 1;
    for (auto _ : state) {
        const auto started = Clock::now();
        sender.publish("v2/down/FX20/HOP-RX/property/set", report(++progress));
        const bool got = receiver.wait_commands(++n, 5s);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
        if (!got) return state.SkipWithError("lost");
    }
}
BENCHMARK(BM_BrokerHop)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

// utime + stime of a process (or of one thread: a /proc/<pid>/task/<tid>
// folder), in seconds.
double cpu_seconds_of(const std::string& folder) {
    std::ifstream in(folder + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15; ++i) {
        rest >> field;
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double cpu_seconds(pid_t pid) { return cpu_seconds_of("/proc/" + std::to_string(pid)); }

// Per thread: its name and CPU seconds so far.
std::map<std::string, std::pair<std::string, double>> thread_cpu(pid_t pid) {
    std::map<std::string, std::pair<std::string, double>> out;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out[entry.path().filename().string()] = {name, cpu_seconds_of(entry.path().string())};
    }
    return out;
}

// The CPU the threads of each name used between two readings; a thread that
// ended in between is missing.
std::map<std::string, double> cpu_by_thread_name(const std::map<std::string, std::pair<std::string, double>>& before,
                                                 const std::map<std::string, std::pair<std::string, double>>& after) {
    std::map<std::string, double> out;
    for (const auto& [tid, entry] : after) {
        const auto it = before.find(tid);
        out[entry.first] += entry.second - (it == before.end() ? 0.0 : it->second.second);
    }
    return out;
}

// 10 reports per printer per second, spread evenly, until `window` has
// passed since `started`.
void flood(const std::vector<std::unique_ptr<brenvik_test::PrinterMqtt>>& printers, Clock::time_point started,
           Clock::duration window) {
    const auto gap = std::chrono::microseconds(100000 / printers.size());
    int progress = 0;
    auto next = Clock::now();
    while (Clock::now() - started < window) {
        for (const auto& p : printers) {
            p->publish(p->v2_report_topic("property/report"), report(++progress));
            next += gap;
            std::this_thread::sleep_until(next);
        }
    }
}

void BM_ReportFlood(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    Rig rig;
    if (!rig.start(count)) return state.SkipWithError(rig.error.c_str());
    std::vector<std::unique_ptr<brenvik_test::IpcClient>> watchers;
    for (int s = 0; s < 2; ++s) {
        auto c = rig.session();
        if (!c) return state.SkipWithError("session");
        for (int i = 0; i < count; ++i) c->call("subscribe", {{"route_key", "dev:" + device_of(10 + i) + ":shadow"}});
        watchers.push_back(std::move(c));
    }
    auto pinger = rig.session();
    if (!pinger) return state.SkipWithError("session");
    // The watchers drain their sockets so the daemon never queues for them.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> received{0};
    std::vector<std::thread> readers;
    for (auto& w : watchers) {
        readers.emplace_back([&, c = w.get()] {
            while (!stop) {
                if (c->read_frame(50ms)) ++received;
            }
        });
    }
    const auto window = 5s;
    for (auto _ : state) {
        received = 0;
        const double cpu_before = cpu_seconds(rig.daemon->pid());
        const auto threads_before = thread_cpu(rig.daemon->pid());
        const auto started = Clock::now();
        std::thread publisher([&] { flood(rig.printers, started, window); });
        double worst_ping_ms = 0;
        while (Clock::now() - started < window) {
            const auto t0 = Clock::now();
            if (!pinger->call("ping")) break;
            worst_ping_ms = std::max(worst_ping_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            std::this_thread::sleep_for(10ms);
        }
        publisher.join();
        const double wall = std::chrono::duration<double>(Clock::now() - started).count();
        const double cpu = cpu_seconds(rig.daemon->pid()) - cpu_before;
        // Where it went: the MQTT library's threads, the receivers' workers
        // and the event loop (the main thread). The kernel counts a thread's
        // time in whole ticks, so many small threads (one worker per link)
        // show less than they used; the rest of the process total is left.
        double named = 0;
        for (const auto& [name, seconds] : cpu_by_thread_name(threads_before, thread_cpu(rig.daemon->pid()))) {
            state.counters["cpu_pct." + name] = 100.0 * seconds / wall;
            named += seconds;
        }
        state.counters["cpu_pct.rest"] = 100.0 * (cpu - named) / wall;
        state.SetIterationTime(wall);
        state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
        state.counters["max_ping_ms"] = worst_ping_ms;
        state.counters["events_per_s"] = static_cast<double>(received.load()) / wall;
    }
    stop = true;
    for (auto& r : readers) r.join();
}
BENCHMARK(BM_ReportFlood)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The receivers of the floor process. Counting only; writing a frame of a
// delta's size to each session socket at once; or handing each message to
// the loop, which writes those frames.
struct FloorReceiver {
    boost::asio::io_context* loop = nullptr;  // set: the loop writes
    int sessions[2] = {-1, -1};               // set without a loop: written here
    std::string frame = std::string(400, 'x');
    std::atomic<std::uint64_t> messages{0};

    void write_frames() {
        for (const int fd : sessions) ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    void on_message(const char*, const void* payload, std::uint32_t length) {
        if (loop == nullptr) {
            if (sessions[0] >= 0) write_frames();
            ++messages;
            return;
        }
        // The message goes along as the daemon's backlog copies it; the loop never reads it.
        boost::asio::post(*loop, [this, text = std::string(static_cast<const char*>(payload), length)] {
            write_frames();
            ++messages;
        });
    }
    void on_event(Brenvik::MQTT::Event, bool, const char*) {}
};

// The session sockets of the floors that write, where the child finds them.
constexpr int kFloorSessionFds[2] = {3, 4};

// A thread that reads `fd` until it closes, then closes it.
std::thread drain_socket(int fd) {
    return std::thread([fd] {
        char buffer[65536];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
    });
}

// The child of the floor benchmarks: `--library-floor <uri> <user>
// <password> <first> <count> <count|write|handoff>` connects one client
// per printer, subscribed to that printer's reports, prints "ready" and runs
// until its input ends. In "write" and "handoff" modes it writes to the
// sockets it was given as kFloorSessionFds.
int run_library_floor(char** argv) {
    // The parent stops reading our output once we are ready.
    ::signal(SIGPIPE, SIG_IGN);
    brenvik_test::TempDir pem;
    if (!mqtt_init_client("", (pem.path() / "pem").c_str())) return 1;
    FloorReceiver counter;
    boost::asio::io_context loop;
    auto work = boost::asio::make_work_guard(loop);
    std::thread loop_thread;
    const std::string mode = argv[7];
    if (mode != "count") std::copy(std::begin(kFloorSessionFds), std::end(kFloorSessionFds), counter.sessions);
    if (mode == "handoff") {
        counter.loop = &loop;
        loop_thread = std::thread([&] {
            ::pthread_setname_np(::pthread_self(), "loop");
            loop.run();
        });
    }
    const Brenvik::MQTT::Sink sink = Brenvik::MQTT::SinkWrapper<FloorReceiver>::make(&counter);
    const int first = std::atoi(argv[5]);
    const int count = std::atoi(argv[6]);
    std::vector<Brenvik::MQTT::MQTTClient*> clients;
    for (int k = first; k < first + count; ++k) {
        const std::string id = "floor-" + std::to_string(k);
        MQTTConfig config;
        config.server_uri = argv[2];
        config.client_id = id.c_str();
        config.username = argv[3];
        config.password = argv[4];
        config.features = MQTT_FEATURE_CLEAN_SESSION;
        config.keepalive = 10;
        config.deliver_on_library_thread = true;
        auto* client = mqtt_create_client(&config, &sink);
        if (client == nullptr || mqtt_connect_to_broker(client) != 0) {
            std::fprintf(stderr, "floor: client %d did not start connecting\n", k);
            return 1;
        }
        clients.push_back(client);
    }
    for (int i = 0; i < count; ++i) {
        const std::string topic = "v2/up/FX20/" + device_of(first + i) + "/#";
        const auto deadline = Clock::now() + 20s;
        while (mqtt_subscribe(clients[i], topic.c_str()) != 0) {
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "floor: client %d not connected\n", first + i);
                return 1;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    std::puts("ready");
    std::fflush(stdout);
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    for (auto* client : clients) mqtt_destroy_client(client);
    work.reset();
    if (loop_thread.joinable()) loop_thread.join();
    for (const int session : counter.sessions) {
        if (session >= 0) ::close(session);
    }
    std::fprintf(stderr, "floor: %llu messages received\n", static_cast<unsigned long long>(counter.messages.load()));
    return 0;
}

// The flood into the floor process of `mode`; counts its CPU.
void run_floor(benchmark::State& state, const std::string& mode) {
    const int count = static_cast<int>(state.range(0));
    Rig rig;
    if (!rig.start_printers(count)) return state.SkipWithError(rig.error.c_str());
    const auto& o = rig.broker.options();
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return state.SkipWithError("pipe");
    // The sessions' ends stay here; the child's go to kFloorSessionFds.
    int sessions[2][2];
    for (auto& pair : sessions) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return state.SkipWithError("socketpair");
    }
    const std::string uri = rig.broker.plain_uri();
    const std::string first = "10";
    const std::string how_many = std::to_string(count);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(to_child[0], STDIN_FILENO);
        ::dup2(from_child[1], STDOUT_FILENO);
        ::close(to_child[1]);
        ::close(from_child[0]);
        // Above the session fds, so that no dup2 below overwrites one still to be moved.
        const int first_free = 16;
        for (int i = 0; i < 2; ++i) ::dup2(sessions[i][0], first_free + i);
        for (int i = 0; i < 2; ++i) ::dup2(first_free + i, kFloorSessionFds[i]);
        for (int i = 0; i < 2; ++i) ::close(first_free + i);
        char self[4096] = {};
        if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) ::_exit(127);
        ::execl(self, self, "--library-floor", uri.c_str(), o.user.c_str(), o.password.c_str(), first.c_str(),
                how_many.c_str(), mode.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (child < 0) {
        for (auto& pair : sessions) {
            ::close(pair[0]);
            ::close(pair[1]);
        }
        ::close(to_child[1]);
        ::close(from_child[0]);
        return state.SkipWithError("fork");
    }
    // Joined once the child has ended (the reaper below goes first) and
    // with it the sockets' other ends.
    struct Readers {
        std::vector<std::thread> threads;
        ~Readers() {
            for (auto& t : threads) t.join();
        }
    } readers;
    for (auto& pair : sessions) {
        ::close(pair[0]);
        readers.threads.push_back(drain_socket(pair[1]));
    }
    struct Reaper {
        pid_t pid;
        int input;
        ~Reaper() {
            ::close(input);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } reaper{child, to_child[1]};
    // The child's log shares its output: read lines until "ready".
    FILE* output = ::fdopen(from_child[0], "r");
    bool ready = false;
    char line[512];
    while (output != nullptr && std::fgets(line, sizeof line, output) != nullptr) {
        if (std::string(line) == "ready\n") {
            ready = true;
            break;
        }
    }
    if (output != nullptr) std::fclose(output);
    if (!ready) return state.SkipWithError("floor process");
    const auto window = 5s;
    for (auto _ : state) {
        const double cpu_before = cpu_seconds(child);
        const auto threads_before = thread_cpu(child);
        const auto started = Clock::now();
        flood(rig.printers, started, window);
        const double wall = std::chrono::duration<double>(Clock::now() - started).count();
        const double cpu = cpu_seconds(child) - cpu_before;
        const auto by_name = cpu_by_thread_name(threads_before, thread_cpu(child));
        state.SetIterationTime(wall);
        state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
        if (const auto loop = by_name.find("loop"); loop != by_name.end()) {
            state.counters["cpu_pct.loop"] = 100.0 * loop->second / wall;
        }
    }
}

void BM_LibraryFloor(benchmark::State& state) { run_floor(state, "count"); }
BENCHMARK(BM_LibraryFloor)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HandOffFloor(benchmark::State& state) { run_floor(state, "handoff"); }
BENCHMARK(BM_HandOffFloor)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_WriteFloor(benchmark::State& state) { run_floor(state, "write"); }
BENCHMARK(BM_WriteFloor)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::string(argv[1]) == "--library-floor") return run_library_floor(argv);
    // The daemon and its peers share one fresh namespace: ours.
    if (const int status = brenvik_test::run_main_in_fresh_netns(argc, argv); status >= 0) return status;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
