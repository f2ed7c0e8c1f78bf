// The HTTP client's work off the loop: host-name look-ups and the shared TLS
// context are made on worker threads while the loop serves everything else,
// their answers come back to the loop, and a loop or request gone meanwhile
// is never touched.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "net/http_fixture.hpp"
#include "net/http_session.hpp"
#include "support/env_override.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

using namespace BrenvikDaemon;
using brenvik_test::HttpTestServer;
using brenvik_test::HttpTestServerOptions;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A latch that worker tasks wait on until the test opens it.
struct WorkerGate {
    std::mutex mutex;
    std::condition_variable changed;
    int waiting = 0;
    bool open = false;

    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
        --waiting;
        changed.notify_all();
    }
    bool wait_for_waiting(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return waiting >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool wait_until_passed() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [this] { return waiting == 0; });
    }
};

// Holds every HTTP worker thread, so that work queued meanwhile (a look-up,
// a TLS context) waits until release().
class HeldWorkers {
public:
    HeldWorkers() {
        for (int i = 0; i < kHttpWorkerThreads; ++i) http_worker_pool().enqueue_([gate = gate] { gate->pass(); });
        held = gate->wait_for_waiting(kHttpWorkerThreads);
    }
    ~HeldWorkers() { release(); }
    void release() {
        gate->release();
        EXPECT_TRUE(gate->wait_until_passed());
    }
    bool held = false;

private:
    std::shared_ptr<WorkerGate> gate = std::make_shared<WorkerGate>();
};

// Waits on this thread, without a loop, until `done` holds.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

HttpTestServerOptions tls_with(const brenvik_test::TestCert& cert) {
    HttpTestServerOptions options;
    options.tls = true;
    options.cert = cert;
    return options;
}

class HttpWorkerTest : public brenvik_test::HttpFixture {
protected:
    HttpWorkerTest() { ca.write_cert(ca_file); }

    std::string https(const HttpTestServer& server) const {
        return "https://localhost:" + std::to_string(server.port()) + "/";
    }

    brenvik_test::TempDir dir;
    std::filesystem::path ca_file = dir / "ca.pem";
    brenvik_test::TestCa ca;
    // The system's roots are the test CA: a context trusts the test servers
    // and is built in no time.
    std::optional<brenvik_test::EnvOverride> bundle;
    void trust_test_ca_as_system() { bundle.emplace("SSL_CERT_FILE", ca_file.string()); }
};

}  // namespace

TEST_F(HttpWorkerTest, RequestsWaitForTheTlsContextWhileTheLoopGoesOn) {
    trust_test_ca_as_system();
    brenvik_test::LogCapture log;
    const std::string loaded = "http: loaded 1 CA cert(s) from OS trust store";
    HttpTestServer secure({}, tls_with(ca.issue(brenvik_test::loopback_names())));
    HttpTestServer plain;
    HttpClient first(io);
    HttpClient second(io);

    HeldWorkers workers;
    ASSERT_TRUE(workers.held);
    std::vector<std::shared_ptr<brenvik_test::HttpOutcome>> waiting = {
        start(first, request(https(secure))), start(first, request(https(secure))),
        start(second, request(https(secure)))};
    // No context yet: plain HTTP and the loop go on.
    EXPECT_EQ(fetch(first, request(plain.url("/"))).status, 200);
    for (const auto& outcome : waiting) EXPECT_EQ(outcome->calls, 0);
    EXPECT_EQ(log.count(loaded), 0u);

    workers.release();
    for (const auto& outcome : waiting) {
        wait(outcome);
        EXPECT_EQ(outcome->response.status, 200) << outcome->response.error;
    }
    EXPECT_EQ(log.count(loaded), 1u);
    // The clients keep the context: later requests start at once.
    EXPECT_EQ(fetch(second, request(https(secure))).status, 200);
    EXPECT_EQ(log.count(loaded), 1u);
}

TEST_F(HttpWorkerTest, TlsContextThatDoesNotComeInTimeFailsTheRequest) {
    trust_test_ca_as_system();
    HttpTestServer secure({}, tls_with(ca.issue(brenvik_test::loopback_names())));
    HttpClient client(io);
    {
        HeldWorkers workers;
        ASSERT_TRUE(workers.held);
        auto r = request(https(secure));
        r.timeout_ms = 100;
        const auto response = fetch(client, r);
        EXPECT_EQ(response.status, 0);
        EXPECT_EQ(response.error, "request not sent: TLS context not ready after 100 ms");
    }
    // The build goes on and serves the next request.
    EXPECT_EQ(fetch(client, request(https(secure))).status, 200);
    EXPECT_EQ(secure.requests().size(), 1u);
}

TEST_F(HttpWorkerTest, LookUpsAreInjectedAndAddressesNeedNone) {
    HttpTestServer server;
    const std::string port = std::to_string(server.port());
    struct Asked {
        std::string host;
        std::string port;
    };
    std::vector<Asked> asked;
    boost::system::error_code answer_error;
    HttpClientSettings settings;
    settings.lookup = [&](const std::string& host, const std::string& service, HostLookupDone done) {
        asked.push_back({host, service});
        if (answer_error) return done(answer_error, {});
        // Answered inside the call: still reaches the request from the loop.
        done({}, {tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port())});
    };
    HttpClient client(io, settings);

    auto response = fetch(client, request("http://printer.test:" + port + "/named"));
    EXPECT_EQ(response.status, 200) << response.error;
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].host, "printer.test");
    EXPECT_EQ(asked[0].port, port);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Host"), "printer.test:" + port);

    EXPECT_EQ(fetch(client, request("http://127.0.0.1:" + port + "/literal")).status, 200);
    EXPECT_EQ(asked.size(), 1u);

    // A failed look-up of a GET is tried again like any failed attempt.
    answer_error = boost::asio::error::host_not_found;
    response = fetch(client, request("http://printer.test:" + port + "/"));
    EXPECT_EQ(response.status, 0);
    EXPECT_TRUE(response.error.starts_with("resolve: ")) << response.error;
    EXPECT_EQ(asked.size(), 4u);
}

// A look-up hung in the resolver holds a worker, never the loop: the request
// fails at its deadline, others go on meanwhile, and the late answer is
// dropped.
TEST_F(HttpWorkerTest, HungLookUpTimesOutAndItsLateAnswerIsDropped) {
    HttpTestServer server;
    auto gate = std::make_shared<WorkerGate>();
    auto answered = std::make_shared<std::atomic<int>>(0);
    HttpClientSettings settings;
    settings.lookup = [&](const std::string&, const std::string&, HostLookupDone done) {
        http_worker_pool().enqueue_([gate, answered, done, port = server.port()] {
            gate->pass();
            done({}, {tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port)});
            ++*answered;
        });
    };
    HttpClient client(io, settings);

    auto r = request("http://printer.test:" + std::to_string(server.port()) + "/");
    r.timeout_ms = 300;
    r.max_retries = 0;
    const auto hung = start(client, r);
    EXPECT_EQ(fetch(client, request(server.url("/meanwhile"))).status, 200);
    wait(hung);
    EXPECT_EQ(hung->response.status, 0);
    EXPECT_EQ(hung->response.error, "resolve: host name look-up timed out after 300 ms");

    gate->release();
    ASSERT_TRUE(brenvik_test::run_until(io, [&] { return answered->load() == 1; }));
    brenvik_test::run_for(io, 20ms);
    EXPECT_EQ(hung->calls, 1);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/meanwhile");
}

// A worker answering after the loop has gone finds nothing to call: the
// answer is dropped on the worker.
TEST_F(HttpWorkerTest, AnswersForALoopThatHasGoneAreDropped) {
    trust_test_ca_as_system();
    brenvik_test::LogCapture log;
    auto answered = std::make_shared<std::atomic<int>>(0);
    {
        HeldWorkers workers;
        ASSERT_TRUE(workers.held);
        {
            boost::asio::io_context gone;
            HttpClientSettings settings;
            settings.lookup = [answered](const std::string&, const std::string&, HostLookupDone done) {
                http_worker_pool().enqueue_([answered, done] {
                    done(boost::asio::error::host_not_found, {});
                    ++*answered;
                });
            };
            HttpClient client(gone, settings);
            client.async_request(request("https://localhost:1/"), [](HttpResponse) { ADD_FAILURE(); });
            client.async_request(request("http://printer.test:1/"), [](HttpResponse) { ADD_FAILURE(); });
            brenvik_test::run_for(gone, 20ms);
        }
    }
    EXPECT_TRUE(wait_for([&] { return answered->load() == 1; }));
    EXPECT_TRUE(wait_for([&] { return log.count("http: loaded 1 CA cert(s) from OS trust store") == 1; }));
    // Every worker free again, so the build has returned before the capture goes.
    HeldWorkers idle;
    EXPECT_TRUE(idle.held);
}
