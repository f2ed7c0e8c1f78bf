#include "lan/lan_ctrl_payload.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string_view>

#include <boost/log/trivial.hpp>
#include <openssl/evp.h>

#include "ipc/json_util.hpp"
#include "lan/base64.hpp"

namespace BrenvikDaemon {

namespace {

using nlohmann::json;

// The first member of the list holding a non-empty string; numbers and other
// types do not count.
std::string pem_field(const json& payload, std::initializer_list<const char*> names) {
    // Names are tried in list order, so an earlier name wins when the payload carries several.
    for (const char* name : names) {
        const auto it = payload.find(name);
        if (it != payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    return {};
}

bool looks_like_pem(std::string_view text) { return text.find("-----BEGIN") != std::string_view::npos; }

char type_letter(const json& value) {
    if (value.is_object()) return 'o';
    if (value.is_array()) return 'a';
    if (value.is_string()) return 's';
    if (value.is_boolean()) return 'b';
    if (value.is_number()) return 'n';
    return '?';
}

// The payload's shape for a log line: keys, types, lengths and counts, never
// a value.
std::string payload_key_inventory(const json& payload, int& budget) {
    // budget counts top-level keys and is shared through the reference; nested keys are listed
    // without spending it. Example: with a budget of 24 and 30 keys, 24 are listed and then ",
    // ..." is appended.
    std::string text;
    if (!payload.is_object()) return text;
    for (const auto& [key, value] : payload.items()) {
        if (budget <= 0) {
            text += ", ...";
            break;
        }
        --budget;
        if (!text.empty()) text += ", ";
        text += key;
        if (value.is_object()) {
            text += "<o{";
            bool first = true;
            for (const auto& [inner_key, inner] : value.items()) {
                if (!first) text += ",";
                first = false;
                text += inner_key;
                text += ':';
                text += type_letter(inner);
            }
            text += "}>";
        } else if (value.is_array()) {
            text += "<a:" + std::to_string(value.size()) + ">";
        } else if (value.is_string()) {
            const auto& s = value.get_ref<const std::string&>();
            // Only the length and whether a PEM header is present are reported, so no credential
            // text reaches the log.
            text += "<s:len=" + std::to_string(s.size()) + (looks_like_pem(s) ? ",pem" : "") + ">";
        } else if (value.is_boolean()) {
            text += "<b>";
        } else if (value.is_number()) {
            text += "<n>";
        } else {
            text += "<?>";
        }
    }
    return text;
}

// EVP_DecryptFinal_ex checks and strips the block padding, so a wrong key or IV usually fails here
// rather than returning garbage. no_context separates a failed context allocation from a failed
// decryption, and the caller reports the two with different error texts.
bool aes_128_cbc_decrypt(const std::string& ciphertext, const unsigned char* key, const unsigned char* iv,
                         std::string& plaintext, bool& no_context) {
    no_context = false;
    // EVP takes int lengths; the buffer needs a spare block beyond the input.
    if (ciphertext.size() > static_cast<std::size_t>(INT_MAX) - 32) return false;
    // The unique_ptr frees the cipher context on every return path.
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    if (!ctx) {
        no_context = true;
        return false;
    }
    // The string is sized up front so EVP writes straight into its buffer.
    plaintext.assign(ciphertext.size() + 32, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    int written = 0;
    int final_written = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &written, reinterpret_cast<const unsigned char*>(ciphertext.data()),
                          static_cast<int>(ciphertext.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + written, &final_written) != 1) {
        // Cleared so no partial plaintext survives a failure.
        plaintext.clear();
        return false;
    }
    // Trimmed to the bytes EVP actually produced, which drops the padding and the spare room.
    plaintext.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(final_written));
    return true;
}

// The decimal integer the text starts with (leading white space and a sign
// allowed), 0 when there is none; values beyond the long range are held at
// its limits, which are invalid ports anyway.
long leading_integer(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

// Letters, digits, "-" and ".": all a host name or a dotted IPv4 address can
// hold, within the longest name DNS carries. Anything else ("://" or ":" of a
// doubled broker text, "/", "@", spaces) would reach the MQTT library as a
// broker URL of another shape.
bool is_host_text(std::string_view host) {
    // A host is limited to 253 characters, the longest name DNS carries.
    if (host.size() > 253) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

}  // namespace

// Checks run in order (token lengths, Base64, decryption, JSON, broker, then required fields), and
// the first failure is returned.
LanFetchResult decrypt_lan_ctrl_payload(const std::string& info_token, const std::string& data_token,
                                        const std::string& data_info) {
    LanFetchResult result;
    // The key is read from characters 16 to 31, so anything shorter than 32 characters cannot
    // supply it.
    if (info_token.size() < 32) {
        result.error = "stage2 token is too short for AES key derivation";
        return result;
    }
    if (data_token.size() != 16) {
        result.error = "stage3 token must be 16 bytes for the AES IV (got " + std::to_string(data_token.size()) + ")";
        return result;
    }
    std::string ciphertext;
    std::string decode_error;
    if (!base64_decode(data_info, ciphertext, decode_error)) {
        result.error = "info is not valid base64: " + decode_error;
        return result;
    }
    std::string plaintext;
    bool no_context = false;
    // AES-128 reads 16 bytes from info_token + 16. The token's first 16 characters play no part in
    // decryption.
    if (!aes_128_cbc_decrypt(ciphertext, reinterpret_cast<const unsigned char*>(info_token.data() + 16),
                             reinterpret_cast<const unsigned char*>(data_token.data()), plaintext, no_context)) {
        result.error = no_context ? "EVP_CIPHER_CTX_new failed" : "AES-128-CBC decryption failed (bad key/iv/padding)";
        return result;
    }

    const json payload = parse_peer_json(plaintext);
    if (!payload.is_object()) {
        result.error = "decrypted payload is not a JSON object";
        return result;
    }
    const std::string broker = json_scalar_to_string(payload, "broker");
    if (broker.empty()) {
        result.error = "decrypted payload is missing broker";
        return result;
    }
    std::string scheme;
    std::string rest = broker;
    if (const auto sep = broker.find("://"); sep != std::string::npos) {
        scheme = broker.substr(0, sep);
        rest = broker.substr(sep + 3);
    }
    std::string host = rest;
    long port = kLanDefaultBrokerPort;
    // The last colon splits host from port. A trailing colon ("host:") fails colon + 1 < size, so
    // host keeps the colon and is_host_text rejects it. "host:abc" reads port 0 and is refused as
    // an invalid port.
    if (const auto colon = rest.rfind(':'); colon != std::string::npos && colon + 1 < rest.size()) {
        host = rest.substr(0, colon);
        port = leading_integer(rest.substr(colon + 1));
    }
    if (port < 1 || port > 65535) {
        result.error = "broker has an invalid port: " + broker;
        return result;
    }
    if (host.empty()) {
        result.error = "broker has no host: " + broker;
        return result;
    }
    if (!is_host_text(host)) {
        result.error = "broker has an invalid host: " + broker;
        return result;
    }

    // These fields are copied before the required-field checks below, but a failed check still
    // returns ok false.
    result.device_id = json_scalar_to_string(payload, "deviceId");
    result.identity = parse_lan_identity_fields(payload);
    result.username = json_scalar_to_string(payload, "username");
    result.password = json_scalar_to_string(payload, "password");
    result.ca_pem = pem_field(payload, {"cacrt", "ca", "ca_cert", "caPem"});
    result.cert_pem = pem_field(payload, {"devicecert", "device_cert", "devicecrt", "cert", "certPem"});
    result.key_pem = pem_field(payload, {"devicepk", "device_key", "key", "keyPem"});
    if (result.device_id.empty()) {
        result.error = "decrypted payload is missing deviceId";
        return result;
    }
    if (result.username.empty() || result.password.empty()) {
        result.error = "decrypted payload is missing username/password";
        return result;
    }

    // With an unrecognised or missing scheme, TLS is chosen only when the CA or device certificate
    // holds a PEM header; the key PEM is not consulted. "mqtts" or "ssl" forces TLS, and "mqtt" or
    // "tcp" forces plain.
    const bool has_pem = looks_like_pem(result.ca_pem) || looks_like_pem(result.cert_pem);
    const char* prefix = has_pem ? "mqtts://" : "mqtt://";
    if (scheme == "mqtts" || scheme == "ssl") {
        prefix = "mqtts://";
        if (!has_pem) {
            // The warning lists at most 24 top-level keys.
            int budget = 24;
            BOOST_LOG_TRIVIAL(warning) << "lan: broker declares " << scheme
                                       << ":// but payload carries no ca/device cert pem; TLS handshake will likely fail (payload keys: "
                                       << payload_key_inventory(payload, budget) << ")";
        }
    } else if (scheme == "mqtt" || scheme == "tcp") {
        prefix = "mqtt://";
    }
    // The URL is rebuilt from the validated host and port, so nothing else in the broker text
    // reaches it.
    result.broker_url = prefix + host + ":" + std::to_string(port);
    // fetched_at is whole seconds since the system clock's epoch.
    result.fetched_at = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    result.ok = true;
    return result;
}

}  // namespace BrenvikDaemon
