/*
 * Tests `LanDeviceApi::fetch` against a fake printer on loopback. A fetch makes a GET to "/info",
 * then a signed POST to the control URL the printer names. It decrypts the reply into broker
 * settings, credentials, PEM text and a merged identity, or it fails with a staged error that is
 * logged once. The `LanFetch` fixture must run `start()` before any fetch. `start()` builds a
 * `FakePrinter` at 127.0.0.k, then the API, bound to `io`, to `did`, and to a deadline plus that
 * printer's port. The fixture's `fetch()` drives `io` until the callback arrives. Intercepts
 * replace the printer's answer to "/info" or to the POST, to reach each error path.
 */
#include "lan/lan_device_api.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_printer.hpp"
#include "support/lan_crypto.hpp"
#include "support/log_capture.hpp"
#include "support/run_loop.hpp"

namespace {

using json = nlohmann::json;
using namespace BrenvikDaemon;
using brenvik_test::FakePrinter;
using brenvik_test::FakePrinterHandshake;
using brenvik_test::HttpTestServer;
using brenvik_test::RecordedRequest;
using brenvik_test::ServerReply;
using namespace std::chrono_literals;

// PEM-framed text used as the payload's CA and key; the first test checks that neither it nor its
// body line reaches the log.
const std::string kCertPem = "-----BEGIN CERTIFICATE-----\nMIIBfake\n-----END CERTIFICATE-----\n";

// Wraps a raw HTTP response built by HttpTestServer into a reply the fake printer sends instead of
// its own.
ServerReply reply(int status, const std::string& body) { return ServerReply{HttpTestServer::response(status, body)}; }

// Picks out info-stage requests, so intercept_info replaces that answer only.
bool is_info(const RecordedRequest& r) { return r.target == "/info"; }

// Each test has its own printer address, 127.0.0.k.
class LanFetch : public ::testing::Test {
protected:
    // Phases on loopback take milliseconds; tests of a silent printer pass a short deadline.
    void start(int k, std::chrono::milliseconds timeout = 2000ms) {
        // The printer is built first because the API's settings take its port.
        printer.emplace(k);
        api.emplace(io, did, LanFetchSettings{timeout, printer->port()});
    }

    // Runs one fetch to its end; checks the callback ran once, outside fetch().
    LanFetchResult fetch(const std::string& ip) {
        // Counting calls rather than flagging them lets both a missing and a repeated callback
        // fail the test.
        int calls = 0;
        LanFetchResult result;
        api->fetch(ip, [&](LanFetchResult r) {
            ++calls;
            result = std::move(r);
        });
        // Zero here shows the callback is deferred to the loop, not run during fetch().
        EXPECT_EQ(calls, 0) << "called back inside fetch()";
        EXPECT_TRUE(brenvik_test::run_until(io, [&] { return calls > 0; }));
        // poll runs any handler already ready, so a second callback queued behind the first would
        // raise calls to 2 below.
        io.poll();
        EXPECT_EQ(calls, 1);
        return result;
    }
    // Fetches from the fixture printer's own address.
    LanFetchResult fetch() { return fetch(printer->ip()); }

    // An error with no HTTP answer ends in the client's own reason.
    static void expect_error(const LanFetchResult& r, const std::string& error) {
        // Failures with no HTTP answer end in a reason the client chooses, so only the prefix is
        // fixed and something must follow it; for example, "stage2 info request failed (http 0): "
        // must have at least one more character.
        if (error.ends_with("(http 0): ")) {
            EXPECT_TRUE(r.error.starts_with(error)) << r.error;
            EXPECT_GT(r.error.size(), error.size());
        } else {
            EXPECT_EQ(r.error, error);
        }
    }

    std::string failure_line(const std::string& error) const {
        return "lan: param fetch failed (" + printer->ip() + ":" + std::to_string(printer->port()) + "): " + error;
    }

    // Replaces only the "/info" answer; returning nullopt lets the fake printer answer every other
    // request normally.
    void intercept_info(ServerReply answer) {
        printer->set_intercept([answer](const RecordedRequest& r) -> std::optional<ServerReply> {
            if (is_info(r)) return answer;
            return std::nullopt;
        });
    }
    // Matches on method because the control target varies with ctrlInfoUrl and the signed query.
    void intercept_ctrl(ServerReply answer) {
        printer->set_intercept([answer](const RecordedRequest& r) -> std::optional<ServerReply> {
            if (r.method == "POST") return answer;
            return std::nullopt;
        });
    }

    // All asynchronous work of a fetch runs here, driven only from fetch() or by the tests that
    // run it directly.
    boost::asio::io_context io;
    // The did the API puts into the signed control query; the first test checks that the printer
    // received this value.
    const std::string did = "0123456789ABCDEF0123456789ABCDEF";
    // Held in optionals so start() can build them per test with that test's address and deadline.
    std::optional<FakePrinter> printer;
    // Declared after the printer and io, so it is destroyed before them.
    std::optional<LanDeviceApi> api;
};

TEST_F(LanFetch, SignedFetchDecryptsAndMergesIdentity) {
    start(11);
    printer->update([](FakePrinterHandshake& h) {
        // With "modelId" removed and only "modeId" present, the identity's model must come from
        // "modeId".
        h.info.erase("modelId");
        h.info["modeId"] = "FX20-OLD";
        h.payload["broker"] = "127.0.0.11:1883";
        h.payload["deviceName"] = "Payload name";
        h.payload["deviceType"] = "";
        // cacrt fills ca_pem and devicepk fills key_pem, so cert_pem stays empty.
        h.payload["cacrt"] = kCertPem;
        h.payload["devicepk"] = kCertPem + "key";
    });
    brenvik_test::LogCapture log;
    // Kept so the handshake's token and iv can be searched for in the log afterwards.
    const FakePrinterHandshake h = printer->handshake();
    // fetched_at is in whole seconds since the epoch, so it must be at least this moment truncated
    // to seconds.
    const auto before = std::chrono::system_clock::now();
    const LanFetchResult r = fetch();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.device_id, "FAKE-DEVICE-11");
    EXPECT_EQ(r.broker_url, "mqtts://127.0.0.11:1883");  // no scheme, a CA: TLS
    EXPECT_EQ(r.username, "bench");
    EXPECT_EQ(r.password, "pw-11-not-for-logs");
    EXPECT_EQ(r.client_id, "");
    EXPECT_EQ(r.ca_pem, kCertPem);
    EXPECT_EQ(r.cert_pem, "");
    EXPECT_EQ(r.key_pem, kCertPem + "key");
    EXPECT_EQ(r.identity.device_name, "Payload name");  // the payload's own wins
    EXPECT_EQ(r.identity.device_type, "printer");       // an empty one is filled from "/info"
    EXPECT_EQ(r.identity.model_id, "FX20-OLD");
    EXPECT_EQ(r.identity.usn, "uuid:fake-printer-11");
    EXPECT_EQ(r.identity.ip, "127.0.0.11");
    EXPECT_GE(r.fetched_at, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());

    const auto requests = printer->requests();
    // Exactly two requests: a successful fetch makes no retries.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/info");
    EXPECT_EQ(requests[1].method, "POST");
    // The POST has no body; all signing data travels in the query string.
    EXPECT_EQ(requests[1].body_size, 0u);
    const auto queries = printer->ctrl_queries();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_TRUE(queries[0].signature_ok) << queries[0].target;
    EXPECT_EQ(queries[0].did, did);
    const auto names = brenvik_test::query_params(queries[0].target);
    ASSERT_EQ(names.size(), 4u);
    // Joining the four names checks their set and their order at once: ts, nonce, sign, did.
    EXPECT_EQ(names[0].first + names[1].first + names[2].first + names[3].first, "tsnoncesigndid");
    // ts is in milliseconds since the epoch and must fall within the last minute.
    const std::int64_t ts = std::stoll(queries[0].ts);
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(ts, now_ms);
    EXPECT_GT(ts, now_ms - 60000);
    EXPECT_EQ(queries[0].nonce.size(), 36u);

    EXPECT_EQ(log.count("lan: posting stage3 /ctrl (did=" + did + ")"), 1u);
    // Neither the token, its tail from character 16, the iv, the password nor any PEM text may
    // appear anywhere in the captured log.
    for (const std::string& secret : {h.token, h.token.substr(16), h.iv, r.password, kCertPem, std::string("MIIBfake")})
        EXPECT_EQ(log.count_containing(secret), 0u) << secret;
}

TEST_F(LanFetch, ControlUrlForms) {
    start(12);
    // Each form is resolved against the printer; when the URL already has a query, the signed
    // parameters follow "&" instead of "?".
    const struct {
        std::string ctrl_info_url;
        std::string expected_target;  // what the printer sees before the signed query
    } kCases[] = {
        {"/ctrl", "/ctrl?ts="},
        {"ctrl", "/ctrl?ts="},
        {"/ctrl?fw=2", "/ctrl?fw=2&ts="},
        {printer->url("/ctrl?fw=2"), "/ctrl?fw=2&ts="},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.ctrl_info_url);
        printer->update([&](FakePrinterHandshake& h) { h.info["ctrlInfoUrl"] = c.ctrl_info_url; });
        // Counting earlier queries lets each case check for exactly one new, validly signed query.
        const auto seen = printer->ctrl_queries().size();
        const LanFetchResult r = fetch();
        EXPECT_TRUE(r.ok) << r.error;
        const auto queries = printer->ctrl_queries();
        ASSERT_EQ(queries.size(), seen + 1);
        EXPECT_TRUE(queries.back().target.starts_with(c.expected_target)) << queries.back().target;
        EXPECT_TRUE(queries.back().signature_ok);
    }
}

TEST_F(LanFetch, ControlUrlMustStayOnThePrinter) {
    start(13);
    FakePrinter elsewhere(14);  // a host the signed request must never reach
    const std::string port = std::to_string(elsewhere.port());
    const std::string kCases[] = {
        elsewhere.url("/ctrl"),
        "//127.0.0.14:" + port + "/ctrl",
        "http://127.0.0.13@127.0.0.14:" + port + "/ctrl",
        "http://127.0.0.13:" + std::to_string(printer->port()) + "\\@127.0.0.14:" + port + "/ctrl",
        "https://127.0.0.13:" + std::to_string(printer->port()) + "/ctrl",
        "http://127.0.0.130:" + port + "/ctrl",
        "/ctrl HTTP/1.1\r\nHost: 127.0.0.14:" + port + "\r\n\r\nPOST /ctrl",
    };
    brenvik_test::LogCapture log;
    for (const auto& url : kCases) {
        SCOPED_TRACE(url);
        printer->update([&](FakePrinterHandshake& h) { h.info["ctrlInfoUrl"] = url; });
        const LanFetchResult r = fetch();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "stage2 ctrlInfoUrl points outside the printer");
    }
    // One failure line per rejected URL.
    EXPECT_EQ(log.count(failure_line("stage2 ctrlInfoUrl points outside the printer")), std::size(kCases));
    EXPECT_TRUE(elsewhere.requests().empty());
    // The rejection happens before any POST, so the printer itself sees no control query either.
    EXPECT_TRUE(printer->ctrl_queries().empty());
}

TEST_F(LanFetch, AddressMustBeDottedIpv4) {
    start(15);
    // A hostname, IPv6, an added port, a path, a trailing space and the empty string all fail the
    // same way, before any request is made.
    for (const std::string ip : {"localhost", "::1", "127.0.0.15:80", "127.0.0.15/info?x=", "127.0.0.15 ", ""}) {
        SCOPED_TRACE(ip);
        const LanFetchResult r = fetch(ip);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "stage2 info request failed (http 0): printer address is not an IPv4 address");
    }
    EXPECT_TRUE(printer->requests().empty());
}

TEST_F(LanFetch, InfoStageErrors) {
    start(16);
    // One character short of the 32 the info stage requires.
    const std::string token31(31, 't');
    // The cases go through the info checks in order: HTTP status, with a 3xx carrying a valid body
    // still failing, then a non-object body, token length and ctrlInfoUrl presence.
    const struct {
        ServerReply answer;
        std::string error;
    } kCases[] = {
        // 1xx is interim in HTTP/1.1: the final answer never comes.
        {reply(199, "{}"), "stage2 info request failed (http 0): "},
        {reply(300, printer->handshake().info.dump()), "stage2 info request failed (http 300): "},
        {reply(500, "oops"), "stage2 info request failed (http 500): "},
        {reply(200, ""), "stage2 info response invalid: info response is not a JSON object"},
        {reply(200, "<html>"), "stage2 info response invalid: info response is not a JSON object"},
        {reply(200, "[1]"), "stage2 info response invalid: info response is not a JSON object"},
        {reply(200, json{{"token", token31}, {"ctrlInfoUrl", "/ctrl"}}.dump()),
         "stage2 info response invalid: info response token is not 32+ chars (len 31)"},
        {reply(200, json{{"token", std::string(40, 't')}}.dump()),
         "stage2 info response invalid: info response is missing ctrlInfoUrl"},
    };
    brenvik_test::LogCapture log;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.error);
        intercept_info(c.answer);
        // Cleared per case, so the count of one below belongs to this case alone.
        log.clear();
        const LanFetchResult r = fetch();
        EXPECT_FALSE(r.ok);
        expect_error(r, c.error);
        EXPECT_EQ(log.count(failure_line(r.error)), 1u);
    }
    // No info-stage failure reaches the control stage.
    EXPECT_TRUE(printer->ctrl_queries().empty());

    // A token of exactly 32 characters is enough.
    printer->set_intercept({});
    EXPECT_EQ(printer->handshake().token.size(), 32u);
    EXPECT_TRUE(fetch().ok);
}

TEST_F(LanFetch, InfoStageWithoutAnswerIsRetriedThenFails) {
    // A 100 ms deadline keeps the three timed-out attempts short.
    start(17, 100ms);
    // Two ways of never finishing: a reply that stays silent, and a body shorter than its
    // Content-Length before the connection closes.
    const struct {
        ServerReply answer;
        const char* what;
    } kCases[] = {
        {ServerReply{"", 0ms, true}, "never answers"},
        {ServerReply{"HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n{\"token\":\"abc"}, "closes mid-body"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        intercept_info(c.answer);
        const auto before = printer->requests().size();
        const LanFetchResult r = fetch();
        EXPECT_FALSE(r.ok);
        expect_error(r, "stage2 info request failed (http 0): ");
        EXPECT_EQ(printer->requests().size(), before + 3);  // the client's two retries of a GET
    }
}

TEST_F(LanFetch, ControlStageErrors) {
    start(18);
    const FakePrinterHandshake h = printer->handshake();
    // The handshake payload encrypted as the printer sends it, so later cases can break one field
    // at a time.
    const std::string good = printer->encrypt(h.payload.dump());
    // Wraps data in the code/data envelope the control parser expects.
    const auto body = [](const json& data) { return json{{"code", 0}, {"data", data}}.dump(); };
    // 32 characters like a real token, but not the handshake's, so decryption uses the wrong key.
    const std::string other_token = "OtherTokenOtherTokenOtherTokenOt";
    // In order, the cases reach each control check: status, JSON object, data object, token and
    // info presence, a 16-byte IV, base64, decryption, and deviceId in the payload.
    const struct {
        ServerReply answer;
        std::string error;
    } kCases[] = {
        {reply(199, FakePrinter::ctrl_reply(h.iv, good)), "stage3 ctrl request failed (http 0): "},
        {reply(300, FakePrinter::ctrl_reply(h.iv, good)), "stage3 ctrl request failed (http 300): "},
        {reply(403, "{}"), "stage3 ctrl request failed (http 403): "},
        {reply(200, ""), "stage3 ctrl response is not a JSON object"},
        {reply(200, "[]"), "stage3 ctrl response is not a JSON object"},
        {reply(200, R"({"code":0})"), "stage3 ctrl response is missing object data"},
        {reply(200, R"({"data":"x"})"), "stage3 ctrl response is missing object data"},
        {reply(200, body({{"info", good}})), "stage3 ctrl response data is missing token/info"},
        {reply(200, body({{"token", h.iv}, {"info", ""}})), "stage3 ctrl response data is missing token/info"},
        {reply(200, body({{"token", h.iv.substr(0, 15)}, {"info", good}})),
         "stage3 token must be 16 bytes for the AES IV (got 15)"},
        {reply(200, body({{"token", h.iv}, {"info", "not base64!"}})),
         "info is not valid base64: base64 input contains an invalid character"},
        {reply(200, body({{"token", h.iv}, {"info", "QUJD"}})), "AES-128-CBC decryption failed (bad key/iv/padding)"},
        {reply(200, FakePrinter::ctrl_reply(h.iv, brenvik_test::encrypt_ctrl_info(R"({"broker":"h"})", h.token, h.iv))),
         "decrypted payload is missing deviceId"},
        {ServerReply{"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"data\":"}, "stage3 ctrl request failed (http 0): "},
    };
    brenvik_test::LogCapture log;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.error);
        intercept_ctrl(c.answer);
        log.clear();
        const LanFetchResult r = fetch();
        EXPECT_FALSE(r.ok);
        expect_error(r, c.error);
        // Each failure, whatever stage raised it, logs one line.
        EXPECT_EQ(log.count(failure_line(r.error)), 1u);
    }

    // A payload under another key fails at the padding or the JSON check.
    intercept_ctrl(reply(200, FakePrinter::ctrl_reply(h.iv, brenvik_test::encrypt_ctrl_info(h.payload.dump(),
                                                                                            other_token, h.iv))));
    const LanFetchResult wrong_key = fetch();
    // A wrong key can still yield valid padding, so either the padding check or the JSON check may
    // reject it.
    EXPECT_TRUE(wrong_key.error == "AES-128-CBC decryption failed (bad key/iv/padding)" ||
                wrong_key.error == "decrypted payload is not a JSON object")
        << wrong_key.error;
    // Stage 3 is a POST: never retried.
    EXPECT_EQ(printer->ctrl_queries().size(), std::size(kCases) + 1);
}

TEST_F(LanFetch, SlowControlStageHitsTheDeadlineOnce) {
    // With a 200 ms deadline, finishing well under five seconds with one query shows the timed-out
    // POST is not retried.
    start(19, 200ms);
    intercept_ctrl(ServerReply{"", 0ms, true});
    const auto started = std::chrono::steady_clock::now();
    const LanFetchResult r = fetch();
    expect_error(r, "stage3 ctrl request failed (http 0): ");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(printer->ctrl_queries().size(), 1u);
}

TEST_F(LanFetch, BrokerRowsThroughThePrinter) {
    start(20);
    // The scheme is normalized: mqtt and tcp become mqtt, and ssl becomes mqtts. ws becomes mqtts
    // only when the PEM field holds text starting "-----BEGIN". A missing port becomes 9883, and
    // trailing characters after the digits are dropped. Port 0, port 65536 and an empty host are
    // errors.
    const struct {
        const char* broker;
        const char* pem_key;  // "" none
        const char* pem;
        const char* result;   // broker URL, or the error
    } kCases[] = {
        {"mqtt://127.0.0.20:1883", "cacrt", "-----BEGIN X", "mqtt://127.0.0.20:1883"},
        {"tcp://127.0.0.20:1883", "cert", "-----BEGIN X", "mqtt://127.0.0.20:1883"},
        {"mqtts://127.0.0.20:8883", "", "", "mqtts://127.0.0.20:8883"},
        {"ssl://127.0.0.20", "ca", "-----BEGIN X", "mqtts://127.0.0.20:9883"},
        {"ws://127.0.0.20:1", "devicecrt", "-----BEGIN X", "mqtts://127.0.0.20:1"},
        {"ws://127.0.0.20:1", "devicecrt", "no pem here", "mqtt://127.0.0.20:1"},
        {"127.0.0.20", "", "", "mqtt://127.0.0.20:9883"},
        {"127.0.0.20:1883x", "", "", "mqtt://127.0.0.20:1883"},
        {"127.0.0.20:0", "", "", "broker has an invalid port: 127.0.0.20:0"},
        {"127.0.0.20:65536", "", "", "broker has an invalid port: 127.0.0.20:65536"},
        {"mqtt://:1883", "", "", "broker has no host: mqtt://:1883"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.broker) + " " + c.pem_key);
        printer->update([&](FakePrinterHandshake& h) {
            // Replacing the whole payload means only the broker and at most one PEM field vary
            // between cases.
            h.payload = {{"broker", c.broker}, {"deviceId", "D-20"}, {"username", "u"}, {"password", "p"}};
            if (*c.pem_key) h.payload[c.pem_key] = c.pem;
        });
        const LanFetchResult r = fetch();
        // One comparison covers both outcomes: the broker URL on success, the error otherwise.
        EXPECT_EQ(r.ok ? r.broker_url : r.error, c.result);
    }
}

TEST_F(LanFetch, OverlappingFetchesEachAnswerOnce) {
    start(21);
    std::vector<LanFetchResult> results;
    // Four fetches to the printer and one to an invalid address are all in flight before the loop
    // runs.
    for (int i = 0; i < 4; ++i) api->fetch(printer->ip(), [&](LanFetchResult r) { results.push_back(std::move(r)); });
    api->fetch("not-an-address", [&](LanFetchResult r) { results.push_back(std::move(r)); });
    EXPECT_TRUE(results.empty());
    // Waiting for at least five and then polling lets the exact count below catch any duplicate
    // callback.
    ASSERT_TRUE(brenvik_test::run_until(io, [&] { return results.size() >= 5; }));
    io.poll();
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(std::count_if(results.begin(), results.end(), [](const LanFetchResult& r) { return r.ok; }), 4);
    std::set<std::string> nonces;
    for (const auto& q : printer->ctrl_queries()) {
        EXPECT_TRUE(q.signature_ok);
        nonces.insert(q.nonce);
    }
    // Each signed query had a fresh nonce.
    EXPECT_EQ(nonces.size(), 4u);
}

TEST(LanMachineId, ThirtyTwoUpperHexDrawnAfresh) {
    // Each call must return 32 uppercase hex characters, and two calls must differ.
    const std::string a = generate_machine_did();
    const std::string b = generate_machine_did();
    for (const auto& did : {a, b}) {
        EXPECT_EQ(did.size(), 32u);
        EXPECT_EQ(did.find_first_not_of("0123456789ABCDEF"), std::string::npos) << did;
    }
    EXPECT_NE(a, b);
}

}  // namespace
