/*
 * Scrambles stored credentials by XOR-ing their bytes with a repeating key and Base64-encoding the
 * result behind a fixed marker, and reverses that on read; text without the marker reads back as
 * it is. Decoding first strips the text down to the Base64 alphabet, so it never fails.
 * redact_for_log separately copies JSON for logging, masking members whose names look like
 * credentials at any depth.
 */
#include "datacenter/security.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstddef>

namespace BrenvikDaemon::dc::security {

namespace {

using nlohmann::json;

// XOR is its own inverse, so this one call both scrambles and unscrambles; byte i meets key byte i
// mod key length, so with a 44-byte key byte 45 meets key byte 1.
std::string xor_transform(std::string_view bytes, std::string_view key) {
    std::string out(bytes);
    if (key.empty()) return out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
    return out;
}

bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock adds a terminating NUL; reserve room for it.
    out.push_back('\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // Drops the NUL the encoder wrote after the text; an empty input makes the encoder return 0
    // and the result empty.
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// Stored files may have been edited by hand: take only alphabet characters,
// wherever padding or line breaks stand, and drop a final partial byte.
std::string base64_decode_lenient(std::string_view text) {
    std::string clean;
    clean.reserve(text.size() + 2);
    for (char c : text) {
        if (in_alphabet(c)) clean.push_back(c);
    }
    // 1 leftover character holds fewer than 8 bits: no byte.
    const std::size_t rest = clean.size() % 4;
    if (rest == 1) clean.pop_back();
    // Byte count before padding is added. 6 clean characters give rest 2, so 3 + 1 = 4 bytes,
    // padded to 8 characters. For rest 1 the count uses the shortened text, so 5 characters yield
    // 3 bytes.
    const std::size_t bytes = clean.size() / 4 * 3 + (rest >= 2 ? rest - 1 : 0);
    if (rest >= 2) clean.append(4 - rest, '=');
    if (clean.empty()) return {};

    std::string out(clean.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) return {};  // cannot happen for alphabet-only input
    // The block decoder also counts the zero bytes behind padding, 6 for the 8-character example,
    // so this trims to the count from above.
    out.resize(bytes);
    return out;
}

constexpr std::array<std::string_view, 7> kSensitiveParts = {
    "password", "privatekey", "certificate", "keystore", "clientid", "token", "authorization"};

}  // namespace

const std::string& default_scramble_key() {
    static const std::string key(kDefaultScrambleKey);
    return key;
}

std::string encrypt(std::string_view value, std::string_view key) {
    if (value.empty()) return {};
    return std::string(kScrambledPrefix) + base64_encode(xor_transform(value, key));
}

std::string decrypt(std::string_view stored, std::string_view key) {
    // substr clamps to the text's length, so text shorter than the marker, empty text included,
    // compares unequal and comes back unchanged.
    if (stored.substr(0, kScrambledPrefix.size()) != kScrambledPrefix) return std::string(stored);
    return xor_transform(base64_decode_lenient(stored.substr(kScrambledPrefix.size())), key);
}

bool is_sensitive_key(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view part : kSensitiveParts) {
        if (lower.find(part) != std::string::npos) return true;
    }
    return false;
}

json redact_for_log(const json& value) {
    if (value.is_array()) {
        json out = json::array();
        for (const auto& element : value) out.push_back(redact_for_log(element));
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (is_sensitive_key(it.key())) {
                // A sensitive member that is not a string, an object included, shows length 0, and
                // its contents are not walked.
                const std::size_t length = it->is_string() ? it->get_ref<const std::string&>().size() : 0;
                out[it.key()] = "***redacted(" + std::to_string(length) + ")***";
            } else {
                out[it.key()] = redact_for_log(*it);
            }
        }
        return out;
    }
    return value;
}

}  // namespace BrenvikDaemon::dc::security
