#pragma once

// Parsing JSON texts from peers, tolerant reading of their members (a
// missing, null or mistyped member gives the caller's default, never an
// exception), and the content-addressed writer of certificate and key files.

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace BrenvikDaemon {

// Every JSON text a peer sends (slicer, printer, cloud) is parsed here: the
// parsed value, or a discarded one when the text is not JSON or nests arrays
// and objects deeper than the IPC body limit. Copying, dumping and redacting
// a value recurse once per level, so a deep reply would cost the stack; no
// reply we read comes near that depth. Never throws a parse error.
nlohmann::json parse_peer_json(std::string_view text);

std::string json_get_string(const nlohmann::json& object, const char* key, const std::string& fallback);
nlohmann::json json_get_object(const nlohmann::json& object, const char* key);
// The member when it is a JSON boolean, else the default.
bool json_get_bool(const nlohmann::json& object, const char* key, bool fallback);

// A string's text; an integer's decimal text (unsigned values as signed
// 64-bit); a real in fixed notation with six decimals; "true"/"false";
// empty for null, objects and arrays.
std::string json_scalar_to_string(const nlohmann::json& value);
// The scalar text of `object[key]`; empty when `object` is not an object or
// lacks the member.
std::string json_scalar_to_string(const nlohmann::json& object, const char* key);

namespace detail {

// A JSON number into an integer as a cast would, but defined for every input:
// reals are cut toward zero and, beyond the 64-bit range, held at T's limits;
// integers keep their low bits.
template <std::integral T>
T json_number_to(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return static_cast<T>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<T>(value.get<std::int64_t>());
    const long double real = std::trunc(static_cast<long double>(value.get<double>()));
    if (std::isnan(real)) return 0;
    if (real < static_cast<long double>(std::numeric_limits<std::int64_t>::min()))
        return std::numeric_limits<T>::min();
    if (real >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<T>::max();
    if (real >= static_cast<long double>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<T>(static_cast<std::uint64_t>(real));
    return static_cast<T>(static_cast<std::int64_t>(real));
}

template <typename T>
T json_get_number(const nlohmann::json& object, const char* key, T fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return fallback;
    if constexpr (std::integral<T>)
        return json_number_to<T>(*it);
    else
        return it->template get<T>();
}

}  // namespace detail
}  // namespace BrenvikDaemon

extern "C" void md5Sum(const unsigned char* data, std::size_t length, unsigned char* digest);

// Exactly 2 * length characters, high nibble first, no terminator.
void bin2hex(char* out, const unsigned char* data, std::size_t length, const char* alphabet);

// Writes data to <folder>/<upper-case hex MD5 of data>, owner-only. On success
// out_path receives the full path; on failure it is untouched and no partial
// file is left behind.
bool write_file(std::string& out_path, const std::string& folder, const void* data, std::size_t length);
