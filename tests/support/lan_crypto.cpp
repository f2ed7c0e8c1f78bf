/*
 * Builds the printer's encrypted control payload with OpenSSL: AES-128-CBC through an EVP context,
 * Base64 through EVP_EncodeBlock, and encrypt_ctrl_info composing the two with a key cut from the
 * info token.
 */
#include "support/lan_crypto.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace brenvik_test {

std::string aes_128_cbc_encrypt(std::string_view plaintext, std::string_view key, std::string_view iv,
                                bool pkcs7_padding) {
    if (key.size() != 16 || iv.size() != 16) throw std::invalid_argument("AES-128 needs a 16-byte key and IV");
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            &EVP_CIPHER_CTX_free);
    // Padding adds at most one block, so 16 spare bytes suffice: 20 bytes of plaintext give 32 of
    // ciphertext. The context is freed on every path, throw included.
    std::string out(plaintext.size() + 16, '\0');
    auto* buffer = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    int final_written = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), pkcs7_padding ? 1 : 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), buffer, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), buffer + written, &final_written) != 1)
        throw std::runtime_error("AES-128-CBC encryption failed");
    out.resize(static_cast<std::size_t>(written + final_written));
    return out;
}

std::string base64_encode(std::string_view bytes) {
    // Four characters per started group of three: 5 bytes need 4 * ((5 + 2) / 3) = 8, plus one for
    // the NUL, which the resize drops.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string encrypt_ctrl_info(std::string_view plaintext, std::string_view info_token, std::string_view iv) {
    // A token of exactly 16 characters gives an empty key and invalid_argument; one shorter than
    // 16 makes substr throw out_of_range.
    return base64_encode(aes_128_cbc_encrypt(plaintext, info_token.substr(16, 16), iv));
}

}  // namespace brenvik_test
