/*
 * Exercises HttpClient's proxy support against a local ConnectProxy and HttpTestServer. The
 * fixture writes its test CA's certificate to a temp file so that clients trust any server the CA
 * issues for. It also builds clients whose proxy_for callback returns the loopback proxy for every
 * URL. HTTPS requests are expected to go through a CONNECT tunnel that still checks the server
 * name, while plain HTTP requests go to the proxy in absolute form. Each test compares what the
 * proxy and the server recorded with the status or error string the client reports.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include "net/http_fixture.hpp"
#include "support/connect_proxy.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

using namespace BrenvikDaemon;
using brenvik_test::ConnectProxy;
using brenvik_test::HttpTestServer;
using brenvik_test::HttpTestServerOptions;
using brenvik_test::TestCert;

namespace {

class HttpProxyTest : public brenvik_test::HttpFixture {
protected:
    // The constructor body runs after every member is built, so both ca and ca_file exist when the
    // CA certificate is written to the file that clients load as extra_ca_file.
    HttpProxyTest() { ca.write_cert(ca_file); }

    // A client that sends every request through the test proxy.
    std::unique_ptr<HttpClient> client_via_proxy(const std::string& credentials = "") {
        HttpClientSettings settings;
        settings.extra_ca_file = ca_file.string();
        const std::string port = std::to_string(proxy.port());
        // The callback ignores both the URL and the bool, so every request, HTTP or HTTPS, is sent
        // to the proxy; port and credentials are captured by value, so the lambda outlives this
        // function's locals.
        settings.proxy_for = [port, credentials](const std::string&, bool) {
            return std::optional<proxy_env::Endpoint>(proxy_env::Endpoint{"127.0.0.1", port, credentials});
        };
        return std::make_unique<HttpClient>(io, settings);
    }

    // The issued certificate names only dns_name, so a handshake can succeed only when the host in
    // the URL matches that name.
    HttpTestServerOptions tls_for(const std::string& dns_name) const {
        brenvik_test::CertOptions names;
        names.dns_names = {dns_name};
        HttpTestServerOptions options;
        options.tls = true;
        options.cert = ca.issue(names);
        return options;
    }

    // Declared before ca_file because ca_file is initialised from it, and members are built in
    // declaration order.
    brenvik_test::TempDir dir;
    std::filesystem::path ca_file = dir / "ca.pem";
    brenvik_test::TestCa ca;
    ConnectProxy proxy;
};

}  // namespace

TEST_F(HttpProxyTest, TlsGoesThroughATunnelAndChecksTheServerName) {
    proxy.require_credentials("alice:s3cret");
    // The proxy maps this name to loopback when it opens the tunnel; the CONNECT target checked
    // below carries the name, not an address.
    proxy.route_to_loopback("printer.brenvik.test");
    HttpTestServer server({}, tls_for("printer.brenvik.test"));
    auto client = client_via_proxy("alice:s3cret");
    const std::string authority = "printer.brenvik.test:" + std::to_string(server.port());

    const auto response = fetch(*client, request("https://" + authority + "/t"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.error, "");

    // The proxy records only the CONNECT; the request inside the tunnel is encrypted and shows up
    // only at the server.
    const auto tunnel = proxy.requests();
    ASSERT_EQ(tunnel.size(), 1u);
    EXPECT_EQ(tunnel[0].method, "CONNECT");
    EXPECT_EQ(tunnel[0].target, authority);
    EXPECT_EQ(tunnel[0].proxy_authorization, "Basic YWxpY2U6czNjcmV0");
    EXPECT_EQ(tunnel[0].headers.size(), 2u);  // Host and Proxy-Authorization only
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/t");
    EXPECT_EQ(seen[0].header("Host"), authority);
    // The proxy credentials stay on the CONNECT and are not carried into the tunnelled request.
    EXPECT_FALSE(seen[0].has_header("Proxy-Authorization"));
}

// Each case issues a fresh certificate for cert_name and fetches host through the tunnel. A "*"
// counts only as the whole left-most label, and it covers exactly one label, so "*.brenvik.test"
// refuses "a.b.brenvik.test". Name comparison ignores letter case.
TEST_F(HttpProxyTest, WildcardsMatchOnlyAWholeLeftMostLabel) {
    const struct {
        const char* cert_name;
        const char* host;
        bool trusted;
    } kCases[] = {
        {"*.brenvik.test", "www.brenvik.test", true},
        {"w*.brenvik.test", "www.brenvik.test", false},
        {"*w.brenvik.test", "www.brenvik.test", false},
        {"*.brenvik.test", "a.b.brenvik.test", false},
        {"www.brenvik.test", "WWW.Brenvik.Test", true},
    };
    auto client = client_via_proxy();
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.cert_name) + " for " + c.host);
        proxy.route_to_loopback(c.host);
        HttpTestServer server({}, tls_for(c.cert_name));
        auto r = request("https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/");
        // With no retries, a refused handshake ends the fetch after a single attempt.
        r.max_retries = 0;
        const auto response = fetch(*client, r);
        if (c.trusted) {
            EXPECT_EQ(response.status, 200);
        } else {
            // Status 0 means that no HTTP answer came back; the reason is in the error string.
            EXPECT_EQ(response.status, 0);
            EXPECT_TRUE(response.error.starts_with("tls_handshake: ")) << response.error;
        }
    }
}

// raw is what the proxy sends back to the CONNECT, and max_retries -1 keeps the request default.
// connections is the number of proxy connections a case should open. For example, "garbage" under
// the default opens 3, the first try plus two retries, while the 407 and 502 answers are not
// retried and open 1 even under the default.
TEST_F(HttpProxyTest, WhatAProxyAnswersToConnect) {
    const struct {
        const char* name;
        ConnectProxy::Mode mode;
        std::string raw;
        int max_retries;
        const char* error;
        int connections;
    } kCases[] = {
        {"407", ConnectProxy::Mode::answer, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
         -1, "proxy CONNECT failed: HTTP 407", 1},
        {"502", ConnectProxy::Mode::answer, "HTTP/1.1 502 Bad Gateway\r\n\r\n", -1, "proxy CONNECT failed: HTTP 502",
         1},
        {"garbage", ConnectProxy::Mode::answer, "\x16\x03\x01 not http\r\n\r\n", -1,
         "proxy_connect_read: bad version", 3},
        {"closes", ConnectProxy::Mode::close, "", 0, "proxy_connect_read: end of stream", 1},
        {"stalls", ConnectProxy::Mode::stall, "", 0,
         "proxy_connect_read: The socket was closed due to a timeout", 1},
    };
    auto client = client_via_proxy();
    HttpTestServer server({}, tls_for("localhost"));
    // The client makes its TLS context on a worker for its first HTTPS
    // request; made here, under a wait a loaded machine can meet, it takes
    // nothing off the short deadlines below.
    proxy.set_mode(ConnectProxy::Mode::answer, kCases[0].raw);
    auto first = request("https://localhost:" + std::to_string(server.port()) + "/");
    first.max_retries = 0;
    first.timeout_ms = 15000;
    // The warm-up request reuses the 407 case, so that case is also checked once under the long
    // deadline.
    EXPECT_EQ(fetch(*client, first).error, kCases[0].error);
    // Taken as a baseline so that each case below is charged only for the connections it opened
    // itself.
    int connections_before = proxy.connections();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        proxy.set_mode(c.mode, c.raw);
        auto r = request("https://localhost:" + std::to_string(server.port()) + "/");
        r.max_retries = c.max_retries;
        // The "stalls" case waits out this 300 ms deadline, which produces its timeout error.
        r.timeout_ms = 300;
        const auto response = fetch(*client, r);
        EXPECT_EQ(response.status, 0);
        EXPECT_EQ(response.error, c.error);
        EXPECT_EQ(proxy.connections() - connections_before, c.connections);
        connections_before = proxy.connections();
    }
    // No case reaches the server, because each failed CONNECT ends the request before a tunnel is
    // used.
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpProxyTest, TunnelAnswerEndsWithItsHeader) {
    auto client = client_via_proxy();
    HttpTestServer server({}, tls_for("localhost"));
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
    // A length on the 200 is ignored; bytes after the header are the proxy's
    // own and never reach the response.
    for (const std::string answer :
         {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
          "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged"}) {
        SCOPED_TRACE(answer);
        // In forward mode the proxy sends the given answer and then relays the tunnel to the
        // server, whose reply supplies the "ok" body.
        proxy.set_mode(ConnectProxy::Mode::forward, answer);
        const auto response = fetch(*client, request(url));
        EXPECT_EQ(response.status, 200);
        // In the second answer a reader that went past the first blank line would take the forged
        // 200 with the body "forged" as the response.
        EXPECT_EQ(response.body, "ok");
    }
}

TEST_F(HttpProxyTest, PlainHttpGoesToTheProxyInAbsoluteForm) {
    proxy.require_credentials("bob:pw");
    HttpTestServer server;
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());

    auto client = client_via_proxy("bob:pw");
    auto post = request("http://" + authority + "/p?q=1", "POST");
    post.body = "data";
    const auto response = fetch(*client, post);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok");
    const auto forwarded = proxy.requests();
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].method, "POST");
    // The proxy receives the full URL, query included, as the request target, while the server
    // behind it sees only the path and query and a Host naming the origin.
    EXPECT_EQ(forwarded[0].target, "http://" + authority + "/p?q=1");
    EXPECT_EQ(forwarded[0].proxy_authorization, "Basic Ym9iOnB3");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/p?q=1");
    EXPECT_EQ(seen[0].header("Host"), authority);
    EXPECT_EQ(seen[0].body, "data");

    // The proxy's refusal of a plain request is an answer like any other.
    auto refused = client_via_proxy("bob:wrong");
    // Here the proxy answers 407 itself; for plain HTTP that answer is the response the caller
    // gets, with an empty error, unlike a 407 to a CONNECT, which becomes an error.
    const auto denied = fetch(*refused, request("http://" + authority + "/"));
    EXPECT_EQ(denied.status, 407);
    EXPECT_EQ(denied.error, "");
}
