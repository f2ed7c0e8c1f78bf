#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Keeping credentials out of plain sight: a reversible scrambling of stored
// values (not encryption: the key ships with the daemon) and the redaction of
// credential-like JSON members before logging.
namespace BrenvikDaemon::dc::security {

// The store's scrambling key unless configured otherwise. Files written with
// one key read back only with the same key, so this value must never change.
inline constexpr std::string_view kDefaultScrambleKey = "Brenvik-LAN-credential-scramble/key#v0:2026!";
static_assert(kDefaultScrambleKey.size() == 44);

// The marker that starts every scrambled value.
inline constexpr std::string_view kScrambledPrefix = "enc:v0:";

// kDefaultScrambleKey, set up once for the process.
const std::string& default_scramble_key();

// "enc:v0:" + Base64 of the value XOR-ed with the key; "" for "". A value that
// already carries the marker is scrambled again. An empty key leaves the
// bytes as they are.
std::string encrypt(std::string_view value, std::string_view key = default_scramble_key());

// The value behind a scrambled text; any text without the exact marker comes
// back unchanged. The body is decoded leniently: characters outside the
// Base64 alphabet are skipped and trailing bits dropped, never an error.
std::string decrypt(std::string_view stored, std::string_view key = default_scramble_key());

// True when the ASCII-lower-cased name contains "password", "privatekey",
// "certificate", "keystore", "clientid", "token" or "authorization".
bool is_sensitive_key(std::string_view name);

// A copy of the value with every member under a sensitive name, at any depth,
// replaced by "***redacted(<byte length of a string value, else 0>)***".
nlohmann::json redact_for_log(const nlohmann::json& value);

}  // namespace BrenvikDaemon::dc::security
