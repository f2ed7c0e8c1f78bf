/*
 * Tests HttpClient end to end against a local HttpTestServer that records each request and replies
 * with scripted raw bytes. Most cases go through the fixture's fetch, which runs the io loop until
 * the callback fires once and then returns the HttpResponse. Assertions cover three things: what
 * goes out on the wire, how received answers and failures come back in status, body, headers and
 * error, and what the logs show. Retry back-off is checked both through log lines and directly
 * through retry_delay_ms.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include "net/http_fixture.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"

using namespace BrenvikDaemon;
using brenvik_test::HttpTestServer;
using brenvik_test::RecordedRequest;
using brenvik_test::ServerReply;

namespace {

// Each test gets one client bound to the fixture's io, so fetch and run_until drive its I/O.
class HttpClientTest : public brenvik_test::HttpFixture {
protected:
    HttpClient client{io};
};

// Wraps raw response bytes so a server script can hand them back unchanged.
ServerReply reply(const std::string& raw) { return ServerReply{raw}; }

}  // namespace

TEST_F(HttpClientTest, RequestLineAndFields) {
    HttpTestServer server;
    // Kept so the default Host field can be compared against the exact host:port the client
    // dialled.
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());

    auto plain = request("http://" + authority);
    // The caller's keep-alive is expected to be replaced: the recorded request carries Connection:
    // close.
    plain.headers["connection"] = "keep-alive";
    plain.headers["X-Extra"] = "1";
    auto response = fetch(client, plain);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok");
    EXPECT_EQ(response.error, "");

    // Credentials in the URL are dropped; a caller may override Host and User-Agent.
    auto post = request("http://user:pw@" + authority + "/a?b=1", "POST");
    post.headers["Host"] = "printer.local";
    post.headers["user-agent"] = "other";
    EXPECT_EQ(fetch(client, post).status, 200);

    // BREW is not a verb the client knows, and the request still reaches the server.
    EXPECT_EQ(fetch(client, request("http://" + authority + "/x", "BREW")).status, 200);

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/");
    EXPECT_EQ(seen[0].header("Host"), authority);
    EXPECT_EQ(seen[0].header("User-Agent"), "BrenvikDaemon/Boost.Beast/352");
    EXPECT_EQ(seen[0].header("Connection"), "close");
    EXPECT_EQ(seen[0].header("X-Extra"), "1");
    // A GET with no body gets no Content-Length, while the POST below gets an explicit 0.
    EXPECT_FALSE(seen[0].has_header("Content-Length"));
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].target, "/a?b=1");
    EXPECT_EQ(seen[1].header("Host"), "printer.local");
    EXPECT_EQ(seen[1].header("User-Agent"), "other");
    EXPECT_EQ(seen[1].header("Content-Length"), "0");
    EXPECT_FALSE(seen[1].has_header("Authorization"));
    EXPECT_EQ(seen[2].method, "GET");  // an unknown verb is sent as GET
}

TEST_F(HttpClientTest, GetAndPostJsonSetContentType) {
    HttpTestServer server;
    auto outcome = std::make_shared<brenvik_test::HttpOutcome>();
    // The caller supplies a lowercase content-type, and the checks at /g expect its value to be
    // replaced by application/json.
    client.async_get(server.url("/g"), {{"content-type", "text/plain"}}, [outcome](HttpResponse r) {
        ++outcome->calls;
        outcome->response = std::move(r);
    });
    client.async_post_json(server.url("/p"), {{"b", "\xC3\xA9"}, {"a", 1}}, {}, [outcome](HttpResponse r) {
        ++outcome->calls;
        outcome->response = std::move(r);
    });
    client.async_get(server.url("/none"), {}, nullptr);  // no callback: nothing to deliver
    // Waits for both callbacks and all three requests, since the /none request has no callback to
    // count.
    ASSERT_TRUE(brenvik_test::run_until(io, [&] { return outcome->calls == 2 && server.requests().size() == 3; }));

    for (const auto& seen : server.requests()) {
        if (seen.target == "/g") {
            EXPECT_EQ(seen.method, "GET");
            // No field spelled exactly Content-Type exists, so the caller's lowercase spelling is
            // kept and only its value changes.
            ASSERT_EQ(seen.headers.end(), std::find_if(seen.headers.begin(), seen.headers.end(),
                                                       [](const auto& f) { return f.first == "Content-Type"; }));
            EXPECT_EQ(seen.header("content-type"), "application/json");
        } else if (seen.target == "/p") {
            EXPECT_EQ(seen.method, "POST");
            EXPECT_EQ(seen.header("Content-Type"), "application/json");
            // Keys come out sorted ("a" before "b") and the UTF-8 bytes of the value pass through
            // unescaped.
            EXPECT_EQ(seen.body, "{\"a\":1,\"b\":\"\xC3\xA9\"}");
        }
    }
    // Invalid UTF-8 makes JSON serialisation throw from the call itself, before any callback is
    // involved.
    EXPECT_THROW(client.async_post_json(server.url(), {{"bad", "\xFF"}}, {}, nullptr), nlohmann::json::exception);
}

TEST_F(HttpClientTest, ReceivedAnswersAreDeliveredAsTheyCame) {
    const struct {
        const char* name;
        std::string raw;
        const char* method;
        int status;
        std::string body;
    } kCases[] = {
        {"server error", HttpTestServer::response(500, "broken"), "GET", 500, "broken"},
        {"unavailable", HttpTestServer::response(503, ""), "GET", 503, ""},
        {"redirect", HttpTestServer::response(302, "", {{"Location", "/elsewhere"}}), "GET", 302, ""},
        {"chunked", HttpTestServer::chunked_response(200, {"ab", std::string(5000, 'c'), "d"}), "GET", 200,
         "ab" + std::string(5000, 'c') + "d"},
        {"interim answers first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n" +
                                      HttpTestServer::response(201, "made"),
         "POST", 201, "made"},
        {"head", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "HEAD", 200, ""},
        {"no length, body to close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil-close", "GET", 200,
         "until-close"},
    };
    // A fresh server per case, so connections() counts only that case's traffic.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server([&](const RecordedRequest&) { return reply(c.raw); });
        // Each case expects the status and body as received, an empty error and a single
        // connection, including for 5xx and redirects.
        const auto response = fetch(client, request(server.url(), c.method));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.error, "");
        EXPECT_EQ(server.connections(), 1);  // statuses are never retried
        if (c.status == 302) {
            // Response header names are looked up in lowercase here, although the server sent
            // Location.
            EXPECT_EQ(response.headers.at("location"), "/elsewhere");
        }
    }
}

TEST_F(HttpClientTest, LaterFieldOfTheSameNameWins) {
    HttpTestServer server([](const RecordedRequest&) {
        return reply(HttpTestServer::response(200, "", {{"Set-Cookie", "a"}, {"set-cookie", "b"}}));
    });
    const auto response = fetch(client, request(server.url()));
    ASSERT_EQ(response.headers.count("Set-Cookie"), 1u);
    // The map holds one entry, keeps the first spelling Set-Cookie, and is found by any case; the
    // later value "b" wins.
    EXPECT_EQ(response.headers.find("SET-COOKIE")->first, "Set-Cookie");
    EXPECT_EQ(response.headers.at("set-cookie"), "b");
}

TEST_F(HttpClientTest, InvalidUrlsFailFromTheLoop) {
    // The error names the url as the logs do: without its user part.
    const struct { const char* url; const char* shown; } kCases[] = {
        {"HTTPS://127.0.0.1/", "HTTPS://127.0.0.1/"}, {"ftp://127.0.0.1/", "ftp://127.0.0.1/"},
        {"http://", "http://"}, {"http://@:80/", "http://:80/"}, {"127.0.0.1", "127.0.0.1"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.url);
        const auto response = fetch(client, request(c.url));
        // Invalid urls fail through the callback with status 0 and no connection.
        EXPECT_EQ(response.status, 0);
        EXPECT_EQ(response.error, std::string("invalid or unsupported url: ") + c.shown);
    }
}

TEST_F(HttpClientTest, ResponseBodyCap) {
    const std::string body(1000, 'x');
    HttpTestServer server([&](const RecordedRequest&) { return reply(HttpTestServer::response(200, body)); });
    auto capped = request(server.url());
    capped.max_response_bytes = 999;
    auto response = fetch(client, capped);
    // A 1000-byte body against a 999-byte cap fails with status 0 instead of a truncated body;
    // 1000 exactly passes.
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.error, "response exceeded max_response_bytes (999)");
    EXPECT_EQ(server.connections(), 1);  // not retried

    capped.max_response_bytes = 1000;
    EXPECT_EQ(fetch(client, capped).body, body);

    // 0 lifts the cap; the default of 16 MiB would refuse this one.
    const std::string big(17 * 1024 * 1024, 'y');
    server.set_script([&](const RecordedRequest&) { return reply(HttpTestServer::response(200, big)); });
    auto unlimited = request(server.url());
    unlimited.max_response_bytes = 0;
    EXPECT_EQ(fetch(client, unlimited).body.size(), big.size());
    // Without an explicit cap the default 16777216 bytes (16 MiB) refuses the 17 MiB body.
    EXPECT_EQ(fetch(client, request(server.url())).error, "response exceeded max_response_bytes (16777216)");
}

TEST_F(HttpClientTest, FailuresOfTheAnswerAndWhichAreRetried) {
    const struct {
        const char* name;
        ServerReply reply;
        const char* method;
        int max_retries;
        const char* error;
        int connections;
    } kCases[] = {
        {"header block over 8 KiB",
         reply("HTTP/1.1 200 OK\r\nX-Big: " + std::string(9000, 'h') + "\r\nContent-Length: 0\r\n\r\n"), "GET", -1,
         "read: header limit exceeded", 3},
        {"close mid-body", reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"), "GET", -1,
         "read: partial message", 3},
        {"closed without answer", reply(""), "GET", -1, "read: end of stream", 3},
        {"POST never retried by default", reply(""), "POST", -1, "read: end of stream", 1},
        {"POST with retries asked for", reply(""), "POST", 2, "read: end of stream", 3},
        {"garbage", reply("SMTP ready\r\n\r\n"), "GET", 0, "read: bad version", 1},
        {"bad chunk", reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"), "GET", 0,
         "read: bad chunk", 1},
        {"never answers", ServerReply{"", {}, true}, "GET", 0, "read: The socket was closed due to a timeout", 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server([&](const RecordedRequest&) { return c.reply; });
        auto r = request(server.url(), c.method);
        // A value of -1 keeps the default. With it, GET is tried 3 times and POST once, while 0
        // means a single attempt.
        r.max_retries = c.max_retries;
        // A short timeout keeps the never-answering case to a fraction of a second.
        r.timeout_ms = 300;
        const auto response = fetch(client, r);
        EXPECT_EQ(response.status, 0);
        EXPECT_EQ(response.error, c.error);
        // Runs the loop until the expected number of connections is seen before the exact
        // comparison below.
        EXPECT_TRUE(brenvik_test::run_until(io, [&] { return server.connections() >= c.connections; }));
        EXPECT_EQ(server.connections(), c.connections);
    }
}

TEST_F(HttpClientTest, ConnectFailureIsRetriedWithBackOff) {
    brenvik_test::LogCapture log;
    const std::string url = "http://127.0.0.1:" + std::to_string(brenvik_test::unused_loopback_port()) + "/r";
    auto r = request(url);
    // With base 15 the two retries wait 15 and 30 ms, so the whole fetch takes at least 45 ms.
    r.retry_base_ms = 15;
    const auto began = std::chrono::steady_clock::now();
    const auto response = fetch(client, r);
    EXPECT_EQ(response.error, "connect: Connection refused");
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(15 + 30));
    EXPECT_EQ(log.count("http: retry #1 in 15ms GET " + url), 1u);
    EXPECT_EQ(log.count("http: retry #2 in 30ms GET " + url), 1u);
    // Each of the three attempts logs its own failure line.
    EXPECT_EQ(log.count("http: GET " + url + " failed: connect: Connection refused"), 3u);
}

TEST(HttpRetryDelay, DoublesUpToTheCapPlusJitter) {
    HttpRequest r;
    const struct {
        int n;
        std::int64_t delay;
    } kDefaults[] = {{0, 300}, {1, 600}, {2, 1200}, {3, 2400}, {4, 4800}, {5, 5000}, {40, 5000}, {63, 5000}};
    // The defaults double 300 ms per retry and cap at 5000. For example, n=4 gives 4800 and n=5
    // would give 9600, which is capped to 5000. Large n such as 63 still yields the cap. The
    // random value 12345 has no effect because the default adds no jitter.
    for (const auto& c : kDefaults) EXPECT_EQ(retry_delay_ms(r, c.n, 12345), c.delay) << c.n;

    r.retry_jitter_ms = 100;
    // A fixed seed makes the 50 random draws repeatable.
    std::srand(7);
    for (int i = 0; i < 50; ++i) {
        // Jitter adds random % (jitter + 1), so with jitter 100 the delay stays within 300 to 400.
        const auto delay = retry_delay_ms(r, 0, static_cast<std::uint32_t>(std::rand()));
        EXPECT_GE(delay, 300);
        EXPECT_LE(delay, 400);
    }
    EXPECT_EQ(retry_delay_ms(r, 1, 101), 600);  // 101 % 101
    // 150 % 101 = 49, so 600 + 49 = 649.
    EXPECT_EQ(retry_delay_ms(r, 1, 150), 649);
}

TEST_F(HttpClientTest, RetriesUseTheJitterSource) {
    brenvik_test::LogCapture log;
    HttpClientSettings settings;
    // The injected source always returns 7, so every retry gets the same jitter.
    settings.random = [] { return 7u; };
    HttpClient seeded(io, settings);
    HttpTestServer server([](const RecordedRequest&) { return reply(""); });
    auto r = request(server.url());
    r.retry_jitter_ms = 5;  // 7 % 6 = 1
    fetch(seeded, r);
    // The fixture's base of 10 ms plus 1 gives 11, then 20 plus 1 gives 21.
    EXPECT_EQ(log.count("http: retry #1 in 11ms GET " + server.url()), 1u);
    EXPECT_EQ(log.count("http: retry #2 in 21ms GET " + server.url()), 1u);
}

TEST_F(HttpClientTest, LogsKeepSecretsOut) {
    brenvik_test::LogCapture log;
    HttpTestServer server;
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
    auto r = request("http://me:hunter2@" + authority + "/q?token=abc&page=1");
    r.headers["XX-Token"] = "tok";
    r.headers["Authorization"] = "Bearer x";
    r.headers["Accept"] = "*/*";
    fetch(client, r);
    // Every query value and the Authorization and XX-Token values are replaced by a marker giving
    // only their length ("abc" becomes 3, "Bearer x" becomes 8). Accept stays readable, the header
    // names appear sorted, and the user:password part is dropped.
    EXPECT_EQ(log.count("http: GET http://" + authority + "/q?token=***redacted(3)***&page=***redacted(1)*** headers="
                        "{\"Accept\":\"*/*\",\"Authorization\":\"***redacted(8)***\","
                        "\"XX-Token\":\"***redacted(3)***\"}"),
              1u);
    EXPECT_EQ(log.count_containing("hunter2"), 0u);
    EXPECT_EQ(log.count_containing("abc"), 0u);
}

TEST_F(HttpClientTest, QueryValuesStayOutOfLogsAndErrorTexts) {
    // A printer's upload URL carries its token as "s": a name no list of
    // credential names knows.
    const std::string token = "up-7f3a9c";
    const std::string port = std::to_string(brenvik_test::unused_loopback_port());
    // The token is 9 bytes and "a.gx" is 4, so the markers carry those lengths.
    const std::string masked = "/upload?s=***redacted(9)***&name=***redacted(4)***";

    brenvik_test::LogCapture log;
    auto refused = request("http://127.0.0.1:" + port + "/upload?s=" + token + "&name=a.gx", "POST");
    refused.max_retries = 1;
    EXPECT_EQ(fetch(client, refused).error, "connect: Connection refused");
    // The POST is retried here only because max_retries is set to 1. The retry uses the fixture's
    // 10 ms base and the masked url.
    EXPECT_EQ(log.count("http: retry #1 in 10ms POST http://127.0.0.1:" + port + masked), 1u);
    // Two attempts give two failure lines.
    EXPECT_EQ(log.count("http: POST http://127.0.0.1:" + port + masked + " failed: connect: Connection refused"), 2u);

    const auto invalid = fetch(client, request("ftp://printer/upload?s=" + token));
    // The error text for a rejected url is masked the same way as the logs.
    EXPECT_EQ(invalid.error, "invalid or unsupported url: ftp://printer/upload?s=***redacted(9)***");

    EXPECT_GT(log.count_containing("http: POST http://127.0.0.1:" + port + masked + " headers="), 0u);
    // No log line may contain the raw token anywhere.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(HttpClientTest, RequestsThatCannotBeSentFailThroughTheCallback) {
    HttpTestServer server;
    // The cases append paths to base, so nothing is inserted between base and the appended text.
    const std::string base = server.url();  // ends in "/"
    const std::string long_name(70000, 'n');
    const struct {
        const char* name;
        std::string url;
        std::string header;
        std::string value;
        std::string error;
    } kCases[] = {
        {"value over the library's field size", base, "X-Big", std::string(70000, 'v'),
         "invalid request header: X-Big"},
        {"name over the library's field size", base, long_name, "1",
         "invalid request header: " + std::string(512, 'n') + "...(70000 bytes)"},
        {"line break in a value", base, "X-A", "1\r\nX-Injected: 1", "invalid request header: X-A"},
        {"bare line feed in a value", base, "X-A", "1\nX-Injected: 1", "invalid request header: X-A"},
        {"NUL in a value", base, "X-A", std::string("1\0" "2", 3), "invalid request header: X-A"},
        {"line break in a name", base, "X-A: 1\r\nX-B", "2", "invalid request header: X-A: 1\\r\\nX-B"},
        {"no name", base, "", "2", "invalid request header: "},
        {"separator in a name", base, "X A", "2", "invalid request header: X A"},
        {"line break in the path", base + "a\r\nX-Injected: 1", "", "",
         "invalid or unsupported url: " + base + "a\\r\\nX-Injected: 1"},
        {"NUL in the path", base + std::string("a\0b", 3), "", "", "invalid or unsupported url: " + base + "a\\x00b"},
        {"host over the library's field size", "http://" + std::string(70000, 'h') + "/", "", "",
         "invalid or unsupported url: http://" + std::string(505, 'h') + "...(70008 bytes)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto r = request(c.url, "POST");
        // The url-only cases set no header, while "no name" still adds an empty name because its
        // value is non-empty.
        if (!c.header.empty() || !c.value.empty()) r.headers[c.header] = c.value;
        const auto response = fetch(client, r);
        EXPECT_EQ(response.status, 0);
        EXPECT_EQ(response.error, c.error);
    }
    // None of the rejected requests opened a connection.
    EXPECT_EQ(server.connections(), 0);
    // What the checks let through still goes out.
    auto fine = request(base + "ok?a=%0D%0A", "POST");
    fine.headers["X-Tab"] = "a\tb";
    EXPECT_EQ(fetch(client, fine).status, 200);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("X-Tab"), "a\tb");
}
