/*
 * Tests the request-signing helpers. gen_nonce must give distinct version-4 UUIDs in lower-case
 * hex. md5_hex must match fixed digests, and the default keys must be 32 lower-case hex
 * characters. build_signed_headers must produce a header object whose XX-Signature is the MD5 of
 * key a, timestamp, version, key b, nonce and key a again, using the values actually sent.
 */
#include "net/signing.hpp"

#include <set>

#include <gtest/gtest.h>

using namespace BrenvikDaemon;

namespace {

bool lower_hex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Checks the 8-4-4-4-12 layout with dashes at 8, 13, 18 and 23. The version digit at 14 must be
// '4' and the variant digit at 19 must be one of 8, 9, a or b.
bool is_v4_uuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (const std::size_t dash : {8u, 13u, 18u, 23u})
        if (text[dash] != '-') return false;
    std::string digits = text;
    std::erase(digits, '-');
    return digits.size() == 32 && lower_hex(digits) && text[14] == '4' &&
           std::string("89ab").find(text[19]) != std::string::npos;
}

}  // namespace

TEST(Signing, NonceIsAVersion4Uuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string nonce = sign::gen_nonce();
        ASSERT_TRUE(is_v4_uuid(nonce)) << nonce;
        seen.insert(nonce);
    }
    // 200 draws must give 200 different nonces.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Signing, Md5HexMatchesKnownDigests) {
    EXPECT_EQ(sign::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(sign::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(sign::md5_hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(Signing, DefaultKeysAre32LowerCaseHex) {
    for (const std::string& key : {sign::default_signing_keys().a, sign::default_signing_keys().b}) {
        EXPECT_EQ(key.size(), 32u);
        EXPECT_TRUE(lower_hex(key));
    }
}

TEST(Signing, HeadersAreSignedOverTheValuesSent) {
    const sign::SigningKeys keys{"00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100"};
    dc::UserAuth auth;
    auth.headers.xx_is_cn = "0";
    auth.headers.xx_device_type = "pcf";

    const auto anonymous = sign::build_signed_headers(auth, "", keys);
    EXPECT_EQ(anonymous.size(), 7u);
    EXPECT_FALSE(anonymous.contains("XX-Token"));
    EXPECT_EQ(anonymous["XX-LANGUAGE"], "CN");
    EXPECT_EQ(anonymous["XX-Version"], "2.0.1.373");
    EXPECT_EQ(anonymous["XX-IS-CN"], "0");
    EXPECT_EQ(anonymous["XX-Device-Type"], "pcf");
    const std::string ts = anonymous["XX-Timestamp"];
    const std::string nonce = anonymous["XX-Nonce"];
    EXPECT_EQ(anonymous["XX-Signature"], sign::md5_hex(keys.a + ts + "2.0.1.373" + keys.b + nonce + keys.a));
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The timestamp is in milliseconds since the epoch and must be within 5 s of now.
    EXPECT_LE(std::abs(std::stoll(ts) - now_ms), 5000);

    auth.login_token = "tok-en";
    auth.headers.xx_version = "9.9.9";
    const auto signed_in = sign::build_signed_headers(auth, "EN", keys);
    // The token adds an eighth header. The given language and version are used, and the version
    // also enters the signature.
    EXPECT_EQ(signed_in.size(), 8u);
    EXPECT_EQ(signed_in["XX-Token"], "tok-en");
    EXPECT_EQ(signed_in["XX-LANGUAGE"], "EN");
    EXPECT_EQ(signed_in["XX-Version"], "9.9.9");
    EXPECT_EQ(signed_in["XX-Signature"],
              sign::md5_hex(keys.a + signed_in["XX-Timestamp"].get<std::string>() + "9.9.9" + keys.b +
                            signed_in["XX-Nonce"].get<std::string>() + keys.a));
    // The two-argument form signs with the build's keys.
    const auto built = sign::build_signed_headers(auth, "EN");
    const auto& defaults = sign::default_signing_keys();
    EXPECT_EQ(built["XX-Signature"],
              sign::md5_hex(defaults.a + built["XX-Timestamp"].get<std::string>() + "9.9.9" + defaults.b +
                            built["XX-Nonce"].get<std::string>() + defaults.a));
}
