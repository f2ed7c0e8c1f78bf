// Fuzzed control payloads, encrypted as a printer would with a known key, so
// that every input reaches the JSON, broker and field checks. The first byte
// picks a variant of the IV or ciphertext so the cipher checks are reached
// too. A result is either a complete link description or a failure with a
// reason.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/log/core.hpp>
#include <openssl/evp.h>

#include "lan/lan_ctrl_payload.hpp"

namespace {

const std::string kToken = "FuzzFuzzFuzzFuzz0123456789abcdef";
const std::string kIv = "fedcba9876543210";

std::string encrypt(const std::string& plaintext) {
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    std::string out(plaintext.size() + 16, '\0');
    auto* buffer = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    int final_written = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(kToken.data() + 16),
                           reinterpret_cast<const unsigned char*>(kIv.data())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), buffer, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), buffer + written, &final_written) != 1)
        std::abort();
    out.resize(static_cast<std::size_t>(written + final_written));
    std::string text(4 * ((out.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(out.data()), static_cast<int>(out.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // TLS brokers without certificates are common inputs; their warning would flood the output.
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string plaintext(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string info = encrypt(plaintext);
    std::string iv = kIv;
    switch (data[0] % 8) {
    case 0: iv[0] ^= 1; break;                           // wrong IV: garbage first block
    case 1: info = plaintext; break;                     // the text itself as Base64
    case 2: if (!info.empty()) info.pop_back(); break;   // a cut ciphertext
    default: break;                                      // the payload as sent
    }
    using namespace BrenvikDaemon;
    const LanFetchResult r = decrypt_lan_ctrl_payload(kToken, iv, info);
    if (!r.ok) {
        if (r.error.empty()) std::abort();
        return 0;
    }
    if (!r.error.empty() || r.device_id.empty() || r.username.empty() || r.password.empty() || !r.client_id.empty())
        std::abort();
    if (!starts_with(r.broker_url, "mqtt://") && !starts_with(r.broker_url, "mqtts://")) std::abort();
    const auto colon = r.broker_url.rfind(':');
    const long port = std::strtol(r.broker_url.c_str() + colon + 1, nullptr, 10);
    if (port < 1 || port > 65535) std::abort();
    // The host: a host name or an IPv4 address, nothing of another URL.
    const auto host_start = r.broker_url.find("://") + 3;
    const std::string host = r.broker_url.substr(host_start, colon - host_start);
    if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") !=
                            std::string::npos)
        std::abort();
    return 0;
}
