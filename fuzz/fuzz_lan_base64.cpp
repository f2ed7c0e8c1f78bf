// Any text into the Base64 decoder: it never crashes, fails only with an
// error, and what OpenSSL encodes (the input bytes, padded or not, broken
// over lines) decodes back to the bytes.

#include <cstdint>
#include <cstdlib>
#include <string>

#include <openssl/evp.h>

#include "lan/base64.hpp"

namespace {

std::string encode(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

void expect_decodes_to(const std::string& text, const std::string& bytes) {
    std::string out;
    std::string error;
    if (!BrenvikDaemon::base64_decode(text, out, error) || out != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string out;
    std::string error;
    if (!BrenvikDaemon::base64_decode(input, out, error) && error.empty()) std::abort();
    if (out.size() > size) std::abort();

    const std::string encoded = encode(input);
    expect_decodes_to(encoded, input);
    std::string unpadded = encoded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    expect_decodes_to(unpadded, input);
    std::string wrapped;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (i > 0 && i % 76 == 0) wrapped += "\r\n";
        wrapped += encoded[i];
    }
    expect_decodes_to(wrapped, input);
    return 0;
}
