/*
 * Tests how HttpClient verifies TLS servers whose certificates come from a per-fixture TestCa. The
 * fixture writes the CA certificate to a temp file, and trusting_ca passes that file as
 * extra_ca_file. Tests either use it, leave it out, or supply trust through SSL_CERT_FILE, which
 * shows how the client builds its trust store. Cases cover name and address matching, certificates
 * that must be refused, retrying a failed handshake, completing requests after the client is
 * destroyed, and when the system roots are read, which is checked through captured log lines.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include "net/http_fixture.hpp"
#include "support/env_override.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

using namespace BrenvikDaemon;
using brenvik_test::CertOptions;
using brenvik_test::HttpTestServer;
using brenvik_test::HttpTestServerOptions;
using brenvik_test::RecordedRequest;
using brenvik_test::ServerReply;
using brenvik_test::TestCert;

namespace {

class HttpTlsTest : public brenvik_test::HttpFixture {
protected:
    HttpTlsTest() { ca.write_cert(ca_file); }

    // Adds the fixture CA through extra_ca_file; settings without it leave the CA untrusted.
    HttpClientSettings trusting_ca() const {
        HttpClientSettings settings;
        settings.extra_ca_file = ca_file.string();
        return settings;
    }

    static HttpTestServerOptions tls_with(const TestCert& cert) {
        HttpTestServerOptions options;
        options.tls = true;
        options.cert = cert;
        return options;
    }

    static std::string https(const char* host, const HttpTestServer& server, const std::string& path = "/") {
        return std::string("https://") + host + ":" + std::to_string(server.port()) + path;
    }

    brenvik_test::TempDir dir;
    std::filesystem::path ca_file = dir / "ca.pem";
    brenvik_test::TestCa ca;
};

// Builds certificate options listing the given DNS names and IP addresses; expired asks for a
// certificate that is already out of date.
CertOptions names(std::vector<std::string> dns, std::vector<std::string> ips, bool expired = false) {
    CertOptions options;
    options.dns_names = std::move(dns);
    options.ip_addresses = std::move(ips);
    options.expired = expired;
    return options;
}

}  // namespace

TEST_F(HttpTlsTest, TrustedServerByNameAndByAddress) {
    HttpClient client(io, trusting_ca());
    // The loopback certificate must verify both under the name and under the address form of the
    // host, as the loop checks.
    HttpTestServer server({}, tls_with(ca.issue(brenvik_test::loopback_names())));
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        const auto response = fetch(client, request(https(host, server, "/tls?x=1")));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "ok");
        EXPECT_EQ(response.error, "");
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/tls?x=1");
    // The first request used "localhost", so its Host header carries that name together with the
    // port.
    EXPECT_EQ(seen[0].header("Host"), "localhost:" + std::to_string(server.port()));
}

// Every case must fail certificate verification during the handshake. The cases are a wrong name,
// an address the certificate does not list, an address given only as a DNS name while an address
// is dialed, a self-signed certificate, an expired one, and a chain from a CA the client was not
// given.
TEST_F(HttpTlsTest, CertificatesThatMustNotBeTrusted) {
    const struct {
        const char* name;
        TestCert cert;
        const char* host;
        bool trust_ca;
    } kCases[] = {
        {"other host name", ca.issue(names({"printer.other.test"}, {})), "localhost", true},
        {"other address", ca.issue(names({"localhost"}, {"127.0.0.2"})), "127.0.0.1", true},
        {"name where the address is asked for", ca.issue(names({"127.0.0.1"}, {})), "127.0.0.1", true},
        {"self-signed", brenvik_test::make_self_signed(brenvik_test::loopback_names()), "localhost", true},
        {"expired", ca.issue(names({"localhost"}, {"127.0.0.1"}, true)), "localhost", true},
        {"unknown CA", ca.issue(brenvik_test::loopback_names()), "localhost", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // HttpClientSettings{} has no extra CA file, which leaves the issuing CA unknown in the
        // last case.
        HttpClient client(io, c.trust_ca ? trusting_ca() : HttpClientSettings{});
        HttpTestServer server({}, tls_with(c.cert));
        auto r = request(https(c.host, server));
        r.max_retries = 0;
        const auto response = fetch(client, r);
        EXPECT_EQ(response.status, 0);
        EXPECT_TRUE(response.error.starts_with("tls_handshake: ")) << response.error;
        EXPECT_NE(response.error.find("certificate verify failed"), std::string::npos) << response.error;
        // The server may record a partial request once the connection opens, but none of them
        // completes.
        EXPECT_TRUE(server.requests().empty() || !server.requests()[0].complete);
    }
}

TEST_F(HttpTlsTest, HandshakeFailureOfAGetIsRetried) {
    HttpClient client(io);  // the test CA is not trusted
    HttpTestServer server({}, tls_with(ca.issue(brenvik_test::loopback_names())));
    const auto response = fetch(client, request(https("localhost", server)));
    EXPECT_TRUE(response.error.starts_with("tls_handshake: ")) << response.error;
    // A GET with the default retry count makes three attempts; the count is awaited on the loop
    // rather than read at once.
    EXPECT_TRUE(brenvik_test::run_until(io, [&] { return server.connections() == 3; }));
}

TEST_F(HttpTlsTest, DestroyedClientStillCompletesItsRequestsOnce) {
    // Each reply is held back 100 ms, so requests are still in flight when the client is reset.
    HttpTestServer server([](const RecordedRequest&) { return ServerReply{HttpTestServer::response(200, "late"), std::chrono::milliseconds(100)}; },
                          tls_with(ca.issue(brenvik_test::loopback_names())));
    auto client = std::make_unique<HttpClient>(io, trusting_ca());
    std::vector<std::shared_ptr<brenvik_test::HttpOutcome>> outcomes;
    for (int i = 0; i < 3; ++i) outcomes.push_back(start(*client, request(https("localhost", server))));
    // One runs a little first, so the client goes with requests in every phase.
    brenvik_test::run_for(io, std::chrono::milliseconds(5));
    // Destroying the client must not drop its pending requests: each outcome below still gets the
    // server's late reply.
    client.reset();
    for (const auto& outcome : outcomes) {
        wait(outcome);
        EXPECT_EQ(outcome->response.status, 200);
        EXPECT_EQ(outcome->response.body, "late");
    }
    // Let the TLS closes finish with no client left.
    brenvik_test::run_for(io, std::chrono::milliseconds(50));
}

TEST_F(HttpTlsTest, SystemTrustComesFromTheBundle) {
    const TestCert server_cert = ca.issue(brenvik_test::loopback_names());
    {
        brenvik_test::LogCapture log;
        // Each block has its own log capture and environment override, so the second block's
        // counts do not include the first block's lines.
        brenvik_test::EnvOverride bundle("SSL_CERT_FILE", ca_file.string());
        HttpClient client(io);
        HttpTestServer server({}, tls_with(server_cert));
        EXPECT_EQ(fetch(client, request(https("localhost", server))).status, 200);
        EXPECT_EQ(log.count("http: loaded 1 CA cert(s) from OS trust store"), 1u);
    }
    {
        brenvik_test::LogCapture log;
        brenvik_test::EnvOverride bundle("SSL_CERT_FILE", (dir / "missing.pem").string());
        HttpClientSettings settings;
        settings.extra_ca_file = (dir / "also-missing.pem").string();
        HttpClient client(io, settings);
        HttpTestServer server({}, tls_with(server_cert));
        auto r = request(https("localhost", server));
        r.max_retries = 0;
        // With the bundle and the extra file both missing, nothing trusts the CA, so the handshake
        // fails and both problems are logged once each.
        EXPECT_TRUE(fetch(client, r).error.starts_with("tls_handshake: "));
        EXPECT_EQ(log.count("http: no CA cert from OS trust store (relying on default verify paths)"), 1u);
        EXPECT_EQ(log.count_containing("http: cannot load CA file " + settings.extra_ca_file), 1u);
    }
}

// Reading the system's roots is slow: it waits for the first HTTPS request,
// and clients alive together share the roots read once.
TEST_F(HttpTlsTest, SystemTrustIsReadAtTheFirstHttpsRequestOnly) {
    brenvik_test::LogCapture log;
    brenvik_test::EnvOverride bundle("SSL_CERT_FILE", ca_file.string());
    const std::string loaded = "http: loaded 1 CA cert(s) from OS trust store";
    HttpClient first(io);
    HttpClient second(io);
    HttpTestServer plain;
    EXPECT_EQ(fetch(first, request("http://127.0.0.1:" + std::to_string(plain.port()) + "/")).status, 200);
    // A plain HTTP request does not cause the roots to be read.
    EXPECT_EQ(log.count(loaded), 0u);

    HttpTestServer server({}, tls_with(ca.issue(brenvik_test::loopback_names())));
    EXPECT_EQ(fetch(first, request(https("localhost", server))).status, 200);
    EXPECT_EQ(fetch(second, request(https("127.0.0.1", server))).status, 200);
    EXPECT_EQ(fetch(first, request(https("localhost", server))).status, 200);
    // Three HTTPS fetches from two clients that are alive together produce a single load.
    EXPECT_EQ(log.count(loaded), 1u);
}
