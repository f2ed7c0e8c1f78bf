/*
 * Builds the signed header object for cloud REST calls, along with the UUID-style nonce and MD5
 * hex helpers. build_signed_headers takes a millisecond timestamp, a fresh nonce and the version,
 * and wraps them between the two build-time keys. It sends the MD5 of that text as the signature,
 * alongside the timestamp, nonce and version that the server needs to recompute it. Nonces come
 * from OpenSSL's RAND_bytes; a per-thread Mersenne Twister is used only when that fails.
 */
#include "net/signing.hpp"

#include <chrono>
#include <cstdint>
#include <random>

#include <openssl/rand.h>

#include "ipc/json_util.hpp"

#ifndef BRENVIK_SIGNING_KEY_A
#error "BRENVIK_SIGNING_KEY_A must be defined by the build"
#endif
#ifndef BRENVIK_SIGNING_KEY_B
#error "BRENVIK_SIGNING_KEY_B must be defined by the build"
#endif

namespace BrenvikDaemon::sign {

namespace {

constexpr const char* kDaemonVersion = "2.0.1.373";

// Only used when the system's random source fails; seeded per thread.
std::mt19937_64& fallback_generator() {
    // Seeded once per thread: two random_device draws form the high and low 32 bits, and the
    // result is XORed with steady-clock ticks.
    thread_local std::mt19937_64 generator = [] {
        std::random_device device("/dev/urandom");
        const std::uint64_t high = device();
        const std::uint64_t low = device();
        const auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        return std::mt19937_64(((high << 32) | (low & 0xFFFFFFFFu)) ^ ticks);
    }();
    return generator;
}

}  // namespace

const SigningKeys& default_signing_keys() {
    static const SigningKeys keys{BRENVIK_SIGNING_KEY_A, BRENVIK_SIGNING_KEY_B};
    return keys;
}

std::string gen_nonce() {
    unsigned char bytes[16];
    // RAND_bytes returns 1 on success; any other value falls back to the generator. Its two 64-bit
    // draws fill the 16 bytes, most significant byte first.
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        auto& generator = fallback_generator();
        for (int half = 0; half < 2; ++half) {
            const std::uint64_t value = generator();
            for (int i = 0; i < 8; ++i) bytes[half * 8 + i] = static_cast<unsigned char>(value >> (56 - 8 * i));
        }
    }
    // Forces the version nibble to 4 and the variant bits to 10. For example, byte 6 = 0xF3
    // becomes 0x43, and byte 8 = 0x1C becomes 0x9C.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    char hex[2];
    for (int i = 0; i < 16; ++i) {
        bin2hex(hex, &bytes[i], 1, "0123456789abcdef");
        out.append(hex, 2);
        // Dashes after bytes 3, 5, 7 and 9 give the 8-4-4-4-12 grouping: 32 hex digits plus 4
        // dashes, which is why 36 is reserved.
        if (i == 3 || i == 5 || i == 7 || i == 9) out.push_back('-');
    }
    return out;
}

std::string md5_hex(std::string_view text) {
    unsigned char digest[16] = {};
    md5Sum(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string out(32, '0');
    bin2hex(out.data(), digest, sizeof digest, "0123456789abcdef");
    return out;
}

nlohmann::json build_signed_headers(const dc::UserAuth& auth, const std::string& language) {
    return build_signed_headers(auth, language, default_signing_keys());
}

nlohmann::json build_signed_headers(const dc::UserAuth& auth, const std::string& language,
                                    const SigningKeys& keys) {
    // An empty version in the auth record falls back to the daemon's built-in version; whichever
    // is chosen is both signed and sent.
    const std::string version = auth.headers.xx_version.empty() ? kDaemonVersion : auth.headers.xx_version;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string ts = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    const std::string nonce = gen_nonce();
    // Signs key a, timestamp, version, key b, nonce and key a again, concatenated without
    // separators. The keys themselves never appear in the headers.
    const std::string signature = md5_hex(keys.a + ts + version + keys.b + nonce + keys.a);

    nlohmann::json headers = nlohmann::json::object();
    headers["XX-Timestamp"] = ts;
    headers["XX-Nonce"] = nonce;
    headers["XX-Signature"] = signature;
    headers["XX-Version"] = version;
    headers["XX-IS-CN"] = auth.headers.xx_is_cn;
    headers["XX-Device-Type"] = auth.headers.xx_device_type;
    // An empty language is sent as "CN".
    headers["XX-LANGUAGE"] = language.empty() ? "CN" : language;
    // When there is no login token, XX-Token is left out rather than sent empty.
    if (!auth.login_token.empty()) headers["XX-Token"] = auth.login_token;
    return headers;
}

}  // namespace BrenvikDaemon::sign
