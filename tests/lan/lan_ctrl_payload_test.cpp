/*
 * Tests `decrypt_lan_ctrl_payload`. Each test encrypts a JSON payload with the test helper, using
 * the same token and IV the decoder gets, then checks the result. The checks cover the copied
 * fields, how the broker address becomes an MQTT URL, which PEM member names win, the exact error
 * for each bad key, IV, ciphertext or field, and the single warning line for a TLS broker that has
 * no certificate. `decrypt` and `with_broker` are shared by every test, and a `LogCapture`
 * collects what the decoder logs.
 */
#include "lan/lan_ctrl_payload.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/lan_crypto.hpp"
#include "support/log_capture.hpp"

namespace {

using json = nlohmann::json;
using namespace BrenvikDaemon;

// 32 characters long. Only characters 16 to 31 form the AES key: dropping one character gives "too
// short", and changing the first 16 still decrypts.
const std::string kToken = "AbCdEfGhIjKlMnOp0123456789abcdef";  // key: the second half
// Must be exactly 16 bytes. 15 or 17 are rejected, and the error names the length received.
const std::string kIv = "fedcba9876543210";
// Counts as PEM because it starts with "-----BEGIN". Its body is never parsed.
const std::string kPem = "-----BEGIN CERTIFICATE-----\nMIIBfake\n-----END CERTIFICATE-----\n";
// Start of the one warning logged when the broker declares TLS but the payload has no CA or device
// certificate.
const std::string kWarningStart = "lan: broker declares ";

// Encrypts and decrypts with matching token and IV, so any failure comes from parsing the payload,
// not from the cipher.
LanFetchResult decrypt(const json& payload) {
    return decrypt_lan_ctrl_payload(kToken, kIv, brenvik_test::encrypt_ctrl_info(payload.dump(), kToken, kIv));
}

// The four required members. Dropping or emptying any one of them is an error in `FieldChecks`.
json with_broker(const char* broker) {
    return json{{"broker", broker}, {"deviceId", "FX-0001"}, {"username", "bench"}, {"password", "pw-secret-1"}};
}

TEST(LanCtrlPayload, FullPayloadFillsEveryField) {
    json payload = with_broker("mqtts://10.0.0.5:8883");
    payload.update(json{{"cacrt", kPem}, {"devicecert", kPem + "cert"}, {"devicepk", kPem + "key"},
                        {"usn", "uuid:fx"}, {"cn", "CN1"}, {"deviceName", "Bench"}, {"modelId", "M20"},
                        {"modelName", "Fox"}, {"deviceType", "printer"}, {"ip", "10.0.0.5"}});
    brenvik_test::LogCapture log;
    // Taken before decrypting, so `fetched_at` (whole seconds since the epoch) can be held between
    // this time and a time taken afterwards.
    const auto before = std::chrono::system_clock::now();
    const LanFetchResult r = decrypt(payload);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.device_id, "FX-0001");
    EXPECT_EQ(r.broker_url, "mqtts://10.0.0.5:8883");
    EXPECT_EQ(r.username, "bench");
    EXPECT_EQ(r.password, "pw-secret-1");
    // The payload has no client id member, and the field stays empty.
    EXPECT_EQ(r.client_id, "");
    EXPECT_EQ(r.ca_pem, kPem);
    EXPECT_EQ(r.cert_pem, kPem + "cert");
    EXPECT_EQ(r.key_pem, kPem + "key");
    EXPECT_EQ(r.identity.usn, "uuid:fx");
    EXPECT_EQ(r.identity.cn, "CN1");
    EXPECT_EQ(r.identity.device_name, "Bench");
    EXPECT_EQ(r.identity.model_id, "M20");
    EXPECT_EQ(r.identity.model_name, "Fox");
    EXPECT_EQ(r.identity.device_type, "printer");
    EXPECT_EQ(r.identity.ip, "10.0.0.5");
    const auto seconds = [](auto t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    EXPECT_GE(r.fetched_at, seconds(before));
    EXPECT_LE(r.fetched_at, seconds(std::chrono::system_clock::now()));
    // No warning, because the mqtts broker comes with a CA PEM.
    EXPECT_TRUE(log.lines().empty());
}

TEST(LanCtrlPayload, BrokerTransportAndPort) {
    const struct {
        const char* broker;
        // The empty string means no PEM member is added to the payload.
        const char* pem_key;  // "" none; a PEM under this member
        // The empty string means decryption must fail with one of the three broker errors checked
        // below.
        const char* url;      // "" for a failure
        bool warns;
    } kCases[] = {
        {"mqtts://10.0.0.5:8883", "cacrt", "mqtts://10.0.0.5:8883", false},
        {"mqtts://10.0.0.5:8883", "", "mqtts://10.0.0.5:8883", true},
        {"ssl://h", "", "mqtts://h:9883", true},
        {"ssl://h", "cert", "mqtts://h:9883", false},
        {"10.0.0.5", "", "mqtt://10.0.0.5:9883", false},
        {"10.0.0.5", "cert", "mqtts://10.0.0.5:9883", false},
        {"10.0.0.5", "key", "mqtt://10.0.0.5:9883", false},  // a key alone is no certificate
        {"tcp://h:1883", "ca", "mqtt://h:1883", false},
        {"mqtt://h:1883", "caPem", "mqtt://h:1883", false},
        {"ws://h:1", "", "mqtt://h:1", false},
        {"ws://h:1", "certPem", "mqtts://h:1", false},
        {"MQTTS://h:1", "", "mqtt://h:1", false},  // schemes match exactly
        {"h:65535", "", "mqtt://h:65535", false},
        {"h:1883x", "", "mqtt://h:1883", false},
        {"h: +42", "", "mqtt://h:42", false},
        {"Printer-7.local:1883", "", "mqtt://Printer-7.local:1883", false},
        {"mqtt://h:0", "", "", false},
        {"mqtt://h:65536", "", "", false},
        {"mqtt://h:-1", "", "", false},
        {"mqtt://h:abc", "", "", false},
        {"mqtt://h:99999999999999999999999", "", "", false},
        {"mqtt://:1883", "", "", false},
        {"mqtt://", "", "", false},
        // A host holding what no host name or IPv4 address holds.
        {"devircp://:18tdevicecedevircp://:1883x", "", "", false},
        {"mqtt://h://h:1883", "", "", false},
        {"mqtt://h:1:1883", "", "", false},
        {"[fd00::5]:1883", "", "", false},
        {"mqtt://user@h:1883", "", "", false},
        {"mqtt://h/path:1883", "", "", false},
        {"mqtt://h h:1883", "", "", false},
        {"mqtt://h_1:1883", "", "", false},
        {"mqtt://h\xc3\xa9:1883", "", "", false},
    };
    // Each case gets a fresh payload and a fresh log capture, so warning counts never carry over
    // between cases.
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.broker) + " " + c.pem_key);
        json payload = with_broker(c.broker);
        if (*c.pem_key) payload[c.pem_key] = kPem;
        brenvik_test::LogCapture log;
        const LanFetchResult r = decrypt(payload);
        // The result must succeed exactly when the case gives an expected URL.
        EXPECT_EQ(r.ok, *c.url != '\0') << r.error;
        if (*c.url) {
            EXPECT_EQ(r.broker_url, c.url);
        } else {
            const std::string port_error = std::string("broker has an invalid port: ") + c.broker;
            const std::string host_error = std::string("broker has no host: ") + c.broker;
            const std::string bad_host_error = std::string("broker has an invalid host: ") + c.broker;
            // The table does not say which of the three errors applies. The exact messages are
            // pinned for three inputs after the loop.
            EXPECT_TRUE(r.error == port_error || r.error == host_error || r.error == bad_host_error) << r.error;
        }
        EXPECT_EQ(log.count_containing(kWarningStart), c.warns ? 1u : 0u);
    }
    EXPECT_EQ(decrypt(with_broker("mqtt://:1883")).error, "broker has no host: mqtt://:1883");
    EXPECT_EQ(decrypt(with_broker("mqtt://h:0")).error, "broker has an invalid port: mqtt://h:0");
    EXPECT_EQ(decrypt(with_broker("devircp://:18tdevicecedevircp://:1883x")).error,
              "broker has an invalid host: devircp://:18tdevicecedevircp://:1883x");
    // A 253-character host is accepted and gets the default port. One more character exceeds the
    // host length limit.
    EXPECT_EQ(decrypt(with_broker(std::string(253, 'h').c_str())).broker_url, "mqtt://" + std::string(253, 'h') + ":9883");
    EXPECT_EQ(decrypt(with_broker(std::string(254, 'h').c_str())).error,
              "broker has an invalid host: " + std::string(254, 'h'));
}

// Missing or empty required members fail, and so does a `deviceId` holding an object. JSON that is
// not an object fails too. Numbers and booleans are accepted as their JSON text: 42 becomes "42"
// and true becomes "true".
TEST(LanCtrlPayload, FieldChecks) {
    const struct {
        json payload;
        const char* error;
    } kCases[] = {
        {json{{"deviceId", "D"}, {"username", "u"}, {"password", "p"}}, "decrypted payload is missing broker"},
        {json{{"broker", ""}, {"deviceId", "D"}, {"username", "u"}, {"password", "p"}},
         "decrypted payload is missing broker"},
        {json{{"broker", "h"}, {"username", "u"}, {"password", "p"}}, "decrypted payload is missing deviceId"},
        {json{{"broker", "h"}, {"deviceId", json::object()}, {"username", "u"}, {"password", "p"}},
         "decrypted payload is missing deviceId"},
        {json{{"broker", "h"}, {"deviceId", "D"}, {"password", "p"}}, "decrypted payload is missing username/password"},
        {json{{"broker", "h"}, {"deviceId", "D"}, {"username", "u"}, {"password", ""}},
         "decrypted payload is missing username/password"},
        {json::array({1, 2}), "decrypted payload is not a JSON object"},
        {json("text"), "decrypted payload is not a JSON object"},
        // Numbers count as their text.
        {json{{"broker", "h"}, {"deviceId", 42}, {"username", 7}, {"password", true}}, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.payload.dump());
        const LanFetchResult r = decrypt(c.payload);
        // Success also requires the error to be exactly "".
        EXPECT_EQ(r.ok, *c.error == '\0');
        EXPECT_EQ(r.error, c.error);
    }
    const LanFetchResult numbers = decrypt(json{{"broker", "h"}, {"deviceId", 42}, {"username", 7}, {"password", true}});
    EXPECT_EQ(numbers.device_id, "42");
    EXPECT_EQ(numbers.username, "7");
    EXPECT_EQ(numbers.password, "true");
    // Plaintext that is not JSON at all reports the same error as valid JSON that is not an
    // object.
    const LanFetchResult text = decrypt_lan_ctrl_payload(kToken, kIv, brenvik_test::encrypt_ctrl_info("not json{", kToken, kIv));
    EXPECT_EQ(text.error, "decrypted payload is not a JSON object");
}

// Per slot, the first member in name order holding a non-empty string wins, and numbers, arrays
// and null are skipped. For the CA, `cacrt` (5) and `ca` ("") are passed over, so `ca_cert` beats
// `caPem`.
TEST(LanCtrlPayload, PemNamesInOrderSkippingEmptyAndNonStrings) {
    json payload = with_broker("h");
    payload.update(json{{"cacrt", 5}, {"ca", ""}, {"ca_cert", "CA-3"}, {"caPem", "CA-4"},
                        {"devicecert", json::array()}, {"device_cert", "CERT-2"}, {"cert", "CERT-4"},
                        {"devicepk", nullptr}, {"device_key", ""}, {"key", "KEY-3"}, {"keyPem", "KEY-4"}});
    const LanFetchResult r = decrypt(payload);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.ca_pem, "CA-3");
    EXPECT_EQ(r.cert_pem, "CERT-2");
    EXPECT_EQ(r.key_pem, "KEY-3");
    // None of these values starts with "-----BEGIN", so none counts as a certificate and the bare
    // host stays plain mqtt.
    EXPECT_EQ(r.broker_url, "mqtt://h:9883");  // texts without "-----BEGIN" are no PEM
    // Without `device_cert`, the cert slot falls through to `cert`.
    payload.erase("device_cert");
    EXPECT_EQ(decrypt(payload).cert_pem, "CERT-4");
    for (const char* name : {"devicecrt", "certPem"}) {
        json only = with_broker("h");
        only[name] = "C";
        EXPECT_EQ(decrypt(only).cert_pem, "C") << name;
    }
    json only = with_broker("h");
    // With no `modelId` present, `modeId` fills the model id.
    only["modeId"] = "OLD";
    EXPECT_EQ(decrypt(only).identity.model_id, "OLD");
}

// Each case fails at a different stage: token length, IV length, base64, then AES with its padding
// check.
TEST(LanCtrlPayload, KeyIvAndCiphertextFailures) {
    // The last 16 token characters, so the helper can encrypt a chosen plaintext exactly as the
    // decoder will decrypt it.
    const std::string key = kToken.substr(16);
    const std::string block(16, 'x');
    // An empty input and a 17-byte input are not whole 16-byte blocks, so both fail in decryption.
    // Encrypting without padding (`false`) makes the final plaintext byte 0, which is not a valid
    // padding length.
    const struct {
        std::string info_token;
        std::string data_token;
        std::string info;
        const char* error;
    } kCases[] = {
        {kToken.substr(0, 31), kIv, "", "stage2 token is too short for AES key derivation"},
        {kToken, kIv.substr(0, 15), "", "stage3 token must be 16 bytes for the AES IV (got 15)"},
        {kToken, kIv + "7", "", "stage3 token must be 16 bytes for the AES IV (got 17)"},
        {kToken, kIv, "ab-c", "info is not valid base64: base64 input contains an invalid character"},
        {kToken, kIv, "QUJD\nR", "info is not valid base64: base64 input is truncated"},
        {kToken, kIv, "", "AES-128-CBC decryption failed (bad key/iv/padding)"},
        {kToken, kIv, brenvik_test::base64_encode(std::string(17, 'c')),
         "AES-128-CBC decryption failed (bad key/iv/padding)"},
        // A last block that decrypts to a zero byte has no valid padding.
        {kToken, kIv, brenvik_test::base64_encode(brenvik_test::aes_128_cbc_encrypt(
                          std::string(15, 'p') + std::string(1, '\0'), key, kIv, false)),
         "AES-128-CBC decryption failed (bad key/iv/padding)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.error);
        const LanFetchResult r = decrypt_lan_ctrl_payload(c.info_token, c.data_token, c.info);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
    }

    // A wrong key or IV fails at the padding or, when the garbage happens to
    // end in valid padding, at the JSON check.
    const std::string info = brenvik_test::encrypt_ctrl_info(with_broker("h").dump(), kToken, kIv);
    // A wrong second half of the token, or an all-'0' IV, must never yield a usable payload.
    for (const auto& [token, iv] : {std::pair{kToken.substr(0, 16) + "0123456789abcdeX", kIv},
                                   std::pair{kToken, std::string("0000000000000000")}}) {
        const LanFetchResult r = decrypt_lan_ctrl_payload(token, iv, info);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.error == "AES-128-CBC decryption failed (bad key/iv/padding)" ||
                    r.error == "decrypted payload is not a JSON object")
            << r.error;
    }
    // The first 16 token characters play no part in the key.
    EXPECT_TRUE(decrypt_lan_ctrl_payload("ZZZZZZZZZZZZZZZZ" + key + "tail", kIv, info).ok);
}

// The warning lists every top-level member in the JSON object's sorted key order, each with a type
// tag. The tags are a:N for an array of N items, s:len=N for a string (plus ",pem" for PEM text),
// n, b, ? and o{...}, which gives a nested object's member types. Values never appear. The PEM
// under "key" still warns, because a key alone is no certificate.
TEST(LanCtrlPayload, WarningShowsThePayloadShapeNeverItsValues) {
    json payload = with_broker("mqtts://h:1");
    payload.update(json{{"arr", {1, 2}}, {"flag", true}, {"nul", nullptr}, {"num", 1.5},
                        {"obj", {{"a", 1}, {"b", "x"}, {"c", json::object()}}}, {"key", kPem}});
    brenvik_test::LogCapture log;
    ASSERT_TRUE(decrypt(payload).ok);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
        "lan: broker declares mqtts:// but payload carries no ca/device cert pem; TLS handshake will likely fail "
        "(payload keys: arr<a:2>, broker<s:len=11>, deviceId<s:len=7>, flag<b>, key<s:len=" +
        std::to_string(kPem.size()) +
        ",pem>, nul<?>, num<n>, obj<o{a:n,b:s,c:o}>, password<s:len=11>, username<s:len=5>)"});

    // 34 members in all: sorted, these are broker, deviceId, m10 to m39, password and username.
    // The list stops after 24 entries (broker, deviceId, m10 to m31) and then adds "...".
    json wide = with_broker("ssl://h");
    for (int i = 0; i < 30; ++i) wide["m" + std::to_string(10 + i)] = i;
    log.clear();
    ASSERT_TRUE(decrypt(wide).ok);
    ASSERT_EQ(log.lines().size(), 1u);
    const std::string line = log.lines()[0];
    EXPECT_NE(line.find("broker declares ssl://"), std::string::npos);
    EXPECT_EQ(std::count(line.begin(), line.end(), '<'), 24);
    EXPECT_TRUE(line.ends_with("m31<n>, ...)")) << line;
    // The password value never reaches the log.
    EXPECT_EQ(line.find("pw-secret-1"), std::string::npos);
}

}  // namespace
