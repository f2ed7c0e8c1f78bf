// "ping" round trips through the real IPC server, run in-process on its own
// loop thread, next to a plain Unix-socket echo of the same frames on a loop
// of its own: the floor any IPC round trip sits on. Each benchmark thread is
// one slicer connection.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <nlohmann/json.hpp>

#include "daemon/event_dispatcher.hpp"
#include "daemon/ipc_server.hpp"
#include "ipc/ipc_message.hpp"
#include "report/track_service.hpp"
#include "support/temp_dir.hpp"

namespace {

using stream_protocol = boost::asio::local::stream_protocol;
using namespace std::chrono_literals;

// The plain echo: reads a frame, writes the same bytes back.
class EchoConnection : public std::enable_shared_from_this<EchoConnection> {
public:
    // Takes over the accepted socket. The connection lives only as long as a pending operation's
    // handler holds a shared_ptr to it.
    explicit EchoConnection(stream_protocol::socket s) : sock(std::move(s)) {}
    // Reads exactly the 4-byte length header into frame. On any error no further operation is
    // queued, so the last shared_ptr goes away and the socket closes.
    void read_header() {
        boost::asio::async_read(sock, boost::asio::buffer(frame.data(), 4),
                                [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                    if (!ec) self->read_body();
                                });
    }

private:
    // The length is read in host byte order, as Client::round_trip reads it. A length of 180, for
    // example, grows frame to 184 bytes and reads the body after the header. The header is kept so
    // that write_back sends the received frame back unchanged.
    void read_body() {
        std::uint32_t length = 0;
        std::memcpy(&length, frame.data(), 4);
        frame.resize(4 + length);
        boost::asio::async_read(sock, boost::asio::buffer(frame.data() + 4, length),
                                [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                    if (!ec) self->write_back();
                                });
    }
    void write_back() {
        boost::asio::async_write(sock, boost::asio::buffer(frame),
                                 [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                     if (ec) return;
                                     // Shrinks back to header size before the next read, so every
                                     // frame reuses the same buffer.
                                     self->frame.resize(4);
                                     self->read_header();
                                 });
    }
    stream_protocol::socket sock;
    std::vector<char> frame = std::vector<char>(4);
};

class EchoServer {
public:
    // The acceptor binds to the path in the constructor. The accept chain then runs on whichever
    // thread runs io.
    EchoServer(boost::asio::io_context& io, const std::string& path) : acceptor(io, stream_protocol::endpoint(path)) {
        accept();
    }

private:
    // Each accepted connection re-arms the accept; an error ends the chain, and no more
    // connections are taken.
    void accept() {
        acceptor.async_accept([this](boost::system::error_code ec, stream_protocol::socket s) {
            if (ec) return;
            std::make_shared<EchoConnection>(std::move(s))->read_header();
            accept();
        });
    }
    stream_protocol::acceptor acceptor;
};

struct Environment {
    Environment() {
        // As in production: info and above reach a sink, debug is filtered.
        auto core = boost::log::core::get();
        // Records at info and above pass the filter and the synchronous sink's lock, so the server
        // pays the same logging cost as in production.
        core->add_sink(boost::make_shared<boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>>());
        core->set_filter(boost::log::trivial::severity >= boost::log::trivial::info);

        track = std::make_unique<BrenvikDaemon::report::TrackService>(server_io, "pc-bench", dir / "track",
                                                                     nlohmann::json::object());
        BrenvikDaemon::IPCServerTimings timings;
        // Benchmark threads sit idle between runs; keep them connected.
        timings.silence_limit = 24h;
        timings.idle_exit_after = 24h;
        server = std::make_unique<BrenvikDaemon::IPCServer>(server_io, dispatcher, *track, server_path, "bench",
                                                            nullptr, timings);
        std::string error;
        // start runs here, before server_thread exists, so a failure throws from the constructor
        // rather than on a loop thread.
        if (!server->start(error)) throw std::runtime_error(error);
        echo = std::make_unique<EchoServer>(echo_io, echo_path);
        // The loop threads start last, once the servers they run are fully built.
        server_thread = std::thread([this] { server_io.run(); });
        echo_thread = std::thread([this] { echo_io.run(); });
    }
    // The stop is posted so that it runs on the server's loop thread. Resetting the work guards
    // and stopping both contexts lets run() return, so the threads can be joined.
    ~Environment() {
        boost::asio::post(server_io, [this] { server->stop(); });
        server_work.reset();
        echo_work.reset();
        server_io.stop();
        echo_io.stop();
        server_thread.join();
        echo_thread.join();
    }

    // Declaration order matters: dir precedes the socket paths built inside it, and both io
    // contexts precede the work guards built from their executors.
    brenvik_test::TempDir dir;
    std::string server_path = (dir / "daemon.sock").string();
    std::string echo_path = (dir / "echo.sock").string();
    boost::asio::io_context server_io;
    boost::asio::io_context echo_io;
    // Without these guards, run() would return as soon as a loop had no pending work, ending its
    // thread.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> server_work{server_io.get_executor()};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> echo_work{echo_io.get_executor()};
    BrenvikDaemon::EventDispatcher dispatcher;
    std::unique_ptr<BrenvikDaemon::report::TrackService> track;
    std::unique_ptr<BrenvikDaemon::IPCServer> server;
    std::unique_ptr<EchoServer> echo;
    std::thread server_thread;
    std::thread echo_thread;
};

// Function-local static initialization is thread-safe, so even with 16 benchmark threads calling
// this at once the environment is built exactly once. It is destroyed at program exit.
Environment& environment() {
    static Environment env;
    return env;
}

std::string frame_of(const Brenvik::IPC::IPCMessage& message) {
    const auto bytes = Brenvik::IPC::encode_frame(message);
    return std::string(bytes.begin(), bytes.end());
}

// A blocking slicer-side connection; one per benchmark thread.
class Client {
public:
    // The socket is blocking. The path is copied with its terminating NUL, so it must be shorter
    // than sun_path.
    explicit Client(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect " + path + ": " + std::strerror(errno));
    }
    ~Client() { ::close(fd); }
    // Sends one frame and reads one frame back; the body of the reply.
    const std::string& round_trip(const std::string& frame) {
        // MSG_NOSIGNAL makes a closed peer show up as a failed send rather than a SIGPIPE ending
        // the process. Anything short of the whole frame throws.
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
            throw std::runtime_error("send failed");
        std::uint32_t length = 0;
        // MSG_WAITALL blocks until all requested bytes arrive. The header is read in host byte
        // order, matching the 4-byte prefix the echo reads.
        if (::recv(fd, &length, 4, MSG_WAITALL) != 4) throw std::runtime_error("no reply");
        reply.resize(length);
        if (::recv(fd, reply.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length))
            throw std::runtime_error("short reply");
        // The reply buffer is reused, so the returned reference stays valid only until the next
        // call on this client.
        return reply;
    }

private:
    int fd = -1;
    std::string reply;
};

// Encoded once and shared by every thread and both benchmarks, so both send identical bytes.
const std::string& ping_frame() {
    static const std::string frame = [] {
        auto ping = Brenvik::IPC::make_request("ping", nlohmann::json::object());
        return frame_of(ping);
    }();
    return frame;
}

// Each benchmark thread opens its own connection and completes the hello handshake before any
// timed ping; 16 threads mean 16 sessions at once.
void BM_ServerPing(benchmark::State& state) {
    auto& env = environment();
    Client client(env.server_path);
    const auto hello = client.round_trip(frame_of(Brenvik::IPC::make_request(
        "hello", {{"protocol_version", 1}, {"pid", 1}, {"build_version", "bench"}, {"language", "en"}})));
    // The reply is checked as text for an error_code of 0.
    if (hello.find("\"error_code\":0") == std::string::npos) {
        state.SkipWithError(("hello refused: " + hello).c_str());
        return;
    }
    const std::string& frame = ping_frame();
    for (auto _ : state) benchmark::DoNotOptimize(client.round_trip(frame).size());
    // Items are round trips, so the report shows round trips per second.
    state.SetItemsProcessed(state.iterations());
}
// Real time is reported because the threads spend their time blocked on sockets rather than on
// CPU.
BENCHMARK(BM_ServerPing)->Threads(1)->Threads(16)->UseRealTime();

void BM_PlainEcho(benchmark::State& state) {
    auto& env = environment();
    // The echo needs no hello; it returns whatever frame it gets.
    Client client(env.echo_path);
    const std::string& frame = ping_frame();
    for (auto _ : state) benchmark::DoNotOptimize(client.round_trip(frame).size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainEcho)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
