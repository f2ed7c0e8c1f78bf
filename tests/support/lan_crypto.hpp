#pragma once

// The printer's side of the control payload: AES-128-CBC encryption and
// Base64 encoding, for tests and the fake printer.

#include <string>
#include <string_view>

namespace brenvik_test {

// `key` and `iv` must be 16 bytes. Without padding the plaintext must be a
// whole number of blocks.
std::string aes_128_cbc_encrypt(std::string_view plaintext, std::string_view key, std::string_view iv,
                                 bool pkcs7_padding = true);

// Standard alphabet, with "=" padding.
std::string base64_encode(std::string_view bytes);

// The "info" a printer answers: Base64 of `plaintext` encrypted with
// characters 16 to 31 of `info_token` as key and `iv`.
std::string encrypt_ctrl_info(std::string_view plaintext, std::string_view info_token, std::string_view iv);

}  // namespace brenvik_test
