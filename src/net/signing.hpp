#pragma once

// The signed "XX-" headers of cloud REST calls, and the nonce and digest
// helpers that other components use for message ids and fingerprints.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "datacenter/user_records.hpp"

namespace BrenvikDaemon::sign {

// The two client constants that enter every signature (never sent, never
// logged): 32 lower-case hexadecimal characters each, set at build time.
struct SigningKeys {
    std::string a;
    std::string b;
};
const SigningKeys& default_signing_keys();

// A random version-4 UUID text, lower case: "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx".
std::string gen_nonce();

// MD5 of the bytes as 32 lower-case hexadecimal characters.
std::string md5_hex(std::string_view text);

// "XX-Timestamp", "XX-Nonce", "XX-Signature", "XX-Version", "XX-IS-CN",
// "XX-Device-Type", "XX-LANGUAGE", and "XX-Token" when the record has one.
nlohmann::json build_signed_headers(const dc::UserAuth& auth, const std::string& language);
nlohmann::json build_signed_headers(const dc::UserAuth& auth, const std::string& language,
                                    const SigningKeys& keys);

}  // namespace BrenvikDaemon::sign
