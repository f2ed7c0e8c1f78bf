// One GET on loopback through HttpClient, plain and TLS, next to a plain
// synchronous Beast client doing the same exchange (connect, handshake,
// write, read, close: connections are never reused) against the same
// in-process server. And a 100 MB streamed upload: its throughput, the
// event loop's longest stall meanwhile (a 1 ms timer measures how late it
// fires), next to reading the file with cat.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/log/core.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using namespace BrenvikDaemon;

// Shared test setup: a temporary directory, a test CA whose certificate is written to ca.pem, a
// plain server and a TLS server whose certificate that CA issued. Members are built in declaration
// order, so dir must stay above ca_file, which is a path inside it.
struct Fixture {
    Fixture() {
        // Logging is switched off for the whole process, so log output is not part of any timed
        // request.
        boost::log::core::get()->set_logging_enabled(false);
        ca.write_cert(ca_file);
        brenvik_test::HttpTestServerOptions tls;
        tls.tls = true;
        // The certificate covers the loopback names, which is what lets a client verify it when
        // connecting to "localhost".
        tls.cert = ca.issue(brenvik_test::loopback_names());
        // The TLS server is made in the body rather than as a plain member because it needs the
        // certificate issued just above.
        tls_server = std::make_unique<brenvik_test::HttpTestServer>(brenvik_test::HttpTestServer::Script{}, tls);
    }
    brenvik_test::TempDir dir;
    std::filesystem::path ca_file = dir / "ca.pem";
    brenvik_test::TestCa ca;
    brenvik_test::HttpTestServer plain_server;
    std::unique_ptr<brenvik_test::HttpTestServer> tls_server;
};

// A function-local static: the first benchmark to call it builds the CA and both servers, and
// every later benchmark, upload_file included, shares them.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Runs handlers one at a time until a callback sets done. A context that ran out of work stays
// stopped, and run_one would then return at once, so it is restarted before each step.
void run_until(boost::asio::io_context& io, const bool& done) {
    while (!done) {
        if (io.stopped()) io.restart();
        io.run_one();
    }
}

void BM_HttpClientGet(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    auto& f = fixture();
    boost::asio::io_context io;
    HttpClientSettings settings;
    // Without the test CA in extra_ca_file the TLS variant would fail verification, and every
    // iteration would be skipped with an error.
    settings.extra_ca_file = f.ca_file.string();
    HttpClient client(io, settings);
    const std::string url = (tls ? "https://localhost:" + std::to_string(f.tls_server->port())
                                 : "http://localhost:" + std::to_string(f.plain_server.port())) +
                            "/bench";
    // One full request per iteration: run_until returns only after the callback has run, so each
    // timed iteration covers the whole exchange.
    for (auto _ : state) {
        bool done = false;
        int status = 0;
        HttpRequest request;
        request.url = url;
        client.async_request(request, [&](HttpResponse r) {
            status = r.status;
            done = true;
        });
        run_until(io, done);
        if (status != 200) state.SkipWithError("request failed");
    }
    // The last run_until may have left the context stopped. Restarting it and running briefly lets
    // pending TLS close work finish before client and io are destroyed.
    io.restart();
    io.run_for(std::chrono::milliseconds(50));  // TLS closes
}
// Real time is reported because most of each request is spent waiting on sockets and the server,
// not on this thread's CPU.
BENCHMARK(BM_HttpClientGet)->Arg(0)->Arg(1)->ArgName("tls")->UseRealTime();

void BM_BeastSyncGet(benchmark::State& state) {
    const bool tls = state.range(0) != 0;
    auto& f = fixture();
    boost::asio::io_context io;
    // One client context serves all iterations and verifies the peer against the same test CA
    // file.
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    ctx.set_verify_mode(boost::asio::ssl::verify_peer);
    ctx.load_verify_file(f.ca_file.string());
    const std::string port = std::to_string(tls ? f.tls_server->port() : f.plain_server.port());
    // Resolver, socket, stream and buffers are made anew inside the loop, so every iteration opens
    // and closes its own connection.
    for (auto _ : state) {
        tcp::resolver resolver(io);
        http::request<http::string_body> req(http::verb::get, "/bench", 11);
        req.set(http::field::host, "localhost:" + port);
        req.set(http::field::connection, "close");
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> res;
        boost::system::error_code ec;
        if (tls) {
            boost::asio::ssl::stream<tcp::socket> stream(io, ctx);
            // Sets SNI and has OpenSSL check the certificate's name against "localhost";
            // verify_peer alone checks only the chain.
            SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
            X509_VERIFY_PARAM_set1_host(SSL_get0_param(stream.native_handle()), "localhost", 0);
            boost::asio::connect(stream.next_layer(), resolver.resolve("localhost", port));
            stream.handshake(boost::asio::ssl::stream_base::client);
            http::write(stream, req);
            http::read(stream, buffer, res);
            // Shutdown errors go to ec and are ignored; the response has already been read by
            // then.
            stream.shutdown(ec);
        } else {
            tcp::socket socket(io);
            boost::asio::connect(socket, resolver.resolve("localhost", port));
            http::write(socket, req);
            http::read(socket, buffer, res);
            socket.shutdown(tcp::socket::shutdown_both, ec);
        }
        if (res.result_int() != 200) state.SkipWithError("request failed");
    }
}
BENCHMARK(BM_BeastSyncGet)->Arg(0)->Arg(1)->ArgName("tls")->UseRealTime();

// 100 << 20 is 104,857,600 bytes, the exact size upload_file writes.
constexpr std::uint64_t kUploadBytes = 100ull << 20;

// Written once, on first use, into the fixture's directory: 100 copies of a 1 << 20 = 1,048,576
// byte block.
const std::filesystem::path& upload_file() {
    static const std::filesystem::path path = [] {
        auto p = fixture().dir / "upload.bin";
        std::ofstream out(p, std::ios::binary);
        std::string block(1 << 20, '\0');
        // The byte at position i is the low eight bits of i*7; for example, i = 37 gives 259,
        // stored as 3.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
        for (int i = 0; i < 100; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
        return p;
    }();
    return path;
}

void BM_HttpUpload100MB(benchmark::State& state) {
    const auto& path = upload_file();
    brenvik_test::HttpTestServerOptions options;
    options.keep_body_bytes = 0;
    // The server lives for the whole benchmark run, outside the timed loop.
    brenvik_test::HttpTestServer server({}, options);
    boost::asio::io_context io;
    HttpClient client(io);
    double worst_stall_ms = 0;
    for (auto _ : state) {
        HttpRequest request;
        request.method = "POST";
        request.url = server.url("/upload");
        // The size given must match the file on disk, which is why it reuses kUploadBytes.
        request.file_body = FileBodySpec{"--b\r\n\r\n", path.string(), kUploadBytes, "\r\n--b--\r\n",
                                         std::filesystem::last_write_time(path)};
        request.progress = [](std::uint64_t, std::uint64_t) {};
        bool done = false;
        int status = 0;
        client.async_request(request, [&](HttpResponse r) {
            status = r.status;
            done = true;
        });
        // A 1 ms ticker on the same loop: how late it fires is how long the
        // loop was held by the upload.
        boost::asio::steady_timer ticker(io);
        auto due = std::chrono::steady_clock::now();
        // Held in a std::function so that the wait handler can call it again to re-arm itself.
        std::function<void()> tick = [&] {
            due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
            ticker.expires_at(due);
            ticker.async_wait([&](const boost::system::error_code& ec) {
                // Cancellation reports an error, so a cancelled wait ends the chain without
                // re-arming.
                if (ec) return;
                const double late =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count();
                worst_stall_ms = std::max(worst_stall_ms, late);
                if (!done) tick();
            });
        };
        tick();
        run_until(io, done);
        // The ticker and tick are locals captured by reference, so the pending wait is cancelled
        // and its handler is polled here, before they go out of scope.
        ticker.cancel();
        io.restart();
        io.poll();
        if (status != 200) state.SkipWithError("upload failed");
    }
    // With three iterations this reports 314,572,800 bytes, from which throughput is taken against
    // wall time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadBytes));
    // worst_stall_ms is never reset between iterations, so the counter is the largest stall seen
    // over all three.
    state.counters["max_stall_ms"] = worst_stall_ms;
}
BENCHMARK(BM_HttpUpload100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CatFile100MB(benchmark::State& state) {
    // The path is wrapped in single quotes for the shell, and the output goes to /dev/null, so
    // only reading the file is timed.
    const std::string command = "cat '" + upload_file().string() + "' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadBytes));
}
BENCHMARK(BM_CatFile100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
