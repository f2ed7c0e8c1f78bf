/*
 * Pins the behaviour of the security helpers: the reversible text scrambling with its "enc:v0:"
 * prefix, the check for sensitive setting names, and redaction of JSON before logging. Encryption
 * is checked against fixed outputs, for round trips over arbitrary bytes, and with a key passed as
 * an argument. Decryption is also checked for texts it must leave alone and for the noise and
 * missing padding it tolerates. The redaction cases show which values are replaced and that the
 * input is not modified.
 */
#include "datacenter/security.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
namespace security = BrenvikDaemon::dc::security;

TEST(Security, ScrambledFormAndLengths) {
    // An empty value maps to an empty text in both directions, so an empty setting is stored
    // without the prefix.
    EXPECT_EQ(security::encrypt(""), "");
    EXPECT_EQ(security::decrypt(""), "");
    // Pinned vectors: a changed key or encoding would make stored files
    // unreadable. The long value passes every byte of the key and wraps
    // around, so a change anywhere in the key shows here.
    EXPECT_EQ(security::encrypt("A"), "enc:v0:Aw==");
    EXPECT_EQ(security::encrypt("abc"), "enc:v0:IxAG");
    const std::string long_value = "a LAN password long enough to wrap around the key!";
    ASSERT_GT(long_value.size(), security::kDefaultScrambleKey.size());
    const std::string long_scrambled =
        "enc:v0:I1IpLzhJG0w/MjlCERZFCAoAE0kEAkIGBBpBGQ1MEl0KFVlCBF9PXFQSQkknUg4LD0g=";
    EXPECT_EQ(security::encrypt(long_value), long_scrambled);
    // The pinned long form also decrypts back to the value, so the vector is checked in both
    // directions.
    EXPECT_EQ(security::decrypt(long_scrambled), long_value);

    const struct {
        std::string value;
        std::size_t length;
        const char* tail;
    } kCases[] = {{"x", 11, "=="}, {"xy", 11, "="}, {"xyz", 11, ""}, {"wxyz", 15, "=="}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        const std::string s = security::encrypt(c.value);
        EXPECT_EQ(s.size(), c.length);
        // rfind with position 0 is the starts-with test: every scrambled text begins with the
        // prefix.
        EXPECT_EQ(s.rfind("enc:v0:", 0), 0u);
        const std::string tail = c.tail;
        EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
        // With fewer than two pad characters expected, the character before the tail must not be
        // '=', so "xy" carries exactly one pad and "xyz" none.
        if (tail.size() < 2) {
            EXPECT_NE(s[s.size() - tail.size() - 1], '=');
        }
    }
}

TEST(Security, RoundTripsAnyBytes) {
    std::string all;
    // Every byte value from 0 to 255, including NUL and the high bytes.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // The two NULs need an explicit length because the literal alone would end at the first NUL;
    // all and all+all are far longer than the key, which is shorter than the 50-byte value above.
    const std::string kValues[] = {"p", std::string("\0\0", 2), "\xc3\xa9\xff\x80", all, all + all};
    for (const auto& v : kValues) {
        SCOPED_TRACE(v.size());
        EXPECT_EQ(security::decrypt(security::encrypt(v)), v);
    }
    // Scrambling twice and unscrambling once gives the once-scrambled form.
    EXPECT_EQ(security::decrypt(security::encrypt(security::encrypt("secret"))), security::encrypt("secret"));
}

TEST(Security, KeyIsASetting) {
    // Any key other than the default will do; this one is 44 copies of one letter.
    const std::string other(44, 'k');
    const std::string s = security::encrypt("broker-password", other);
    EXPECT_NE(s, security::encrypt("broker-password"));
    EXPECT_EQ(security::decrypt(s, other), "broker-password");
    // A wrong key gives other bytes, never an error.
    EXPECT_NE(security::decrypt(s), "broker-password");
    EXPECT_EQ(security::default_scramble_key(), security::kDefaultScrambleKey);
}

TEST(Security, DecryptLeavesOtherTextsAndIsLenient) {
    // The prefix must match exactly and case-sensitively: no final colon, upper-case letters or a
    // leading space each mean the text is returned unchanged.
    for (const char* text : {"plain", "enc:v0", "ENC:v0:Aw==", "enc:V0:Aw==", " enc:v0:Aw=="}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(security::decrypt(text), text);
    }
    // A bare prefix decodes to an empty value.
    EXPECT_EQ(security::decrypt("enc:v0:"), "");
    EXPECT_EQ(security::decrypt("enc:v0:A"), "");  // 6 bits make no byte

    const std::string value = "a longer LAN password!";
    const std::string body = security::encrypt(value).substr(7);
    std::string noisy;
    for (std::size_t i = 0; i < body.size(); ++i) {
        noisy += body[i];
        // Noise goes in after body positions 2, 7, 12 and so on, and holds line breaks, a stray
        // '=', '*', '-' and a space; decoding skips all of it.
        if (i % 5 == 2) noisy += "\r\n=*- ";
    }
    EXPECT_EQ(security::decrypt("enc:v0:" + noisy), value);
    // Padding missing altogether: the same bytes.
    EXPECT_EQ(security::decrypt("enc:v0:Aw"), "A");
    // Bits left over after the last whole byte are dropped, whatever they hold.
    EXPECT_EQ(security::decrypt("enc:v0:Ax=="), "A");
}

TEST(Security, SensitiveNames) {
    for (const char* name : {"XX-Token", "Authorization", "Proxy-Authorization", "clientId", "privateKey",
                             "mqtt_password", "CERTIFICATE_pem", "keyStore", "access_token"}) {
        // The pinned lists show that camelCase forms match while underscored ones do not
        // ("clientId" and "privateKey", but not "client_id" or "private_key"), and that "cert",
        // "secret", "passwd" and the empty name are not sensitive.
        EXPECT_TRUE(security::is_sensitive_key(name)) << name;
    }
    for (const char* name : {"client_id", "private_key", "cert", "api_key", "secret", "", "Host", "passwd"}) {
        EXPECT_FALSE(security::is_sensitive_key(name)) << name;
    }
}

TEST(Security, RedactForLog) {
    const json input = json::parse(R"({
        "password": "abc",
        "token": 42,
        "XX-Token": {"inner": "kept whole"},
        "nested": {"access_token": "xyz1", "host": "h"},
        "list": [{"password": "p", "n": 1}, "token", ["password"]],
        "names": ["password", "token"],
        "utf8_token": "\u00e9",
        "n": null
    })");
    // Strings inside arrays stay, even when they read "password" or "token": only member names
    // trigger redaction.
    const json expected = json::parse(R"({
        "password": "***redacted(3)***",
        "token": "***redacted(0)***",
        "XX-Token": "***redacted(0)***",
        "nested": {"access_token": "***redacted(4)***", "host": "h"},
        "list": [{"password": "***redacted(1)***", "n": 1}, "token", ["password"]],
        "names": ["password", "token"],
        "utf8_token": "***redacted(2)***",
        "n": null
    })");
    const json copy = input;
    EXPECT_EQ(security::redact_for_log(input), expected);
    // Redaction builds a new value; the input compares equal to its earlier copy.
    EXPECT_EQ(input, copy);
    // A value that is not an object comes back unchanged.
    EXPECT_EQ(security::redact_for_log(json("password")), json("password"));
    EXPECT_EQ(security::redact_for_log(json::array()), json::array());
}

}  // namespace
