/*
 * Turns loosely typed request and cloud JSON into the values the account actions use: a region
 * taken from "region" or from the mobile country code, 32-bit integers read from JSON numbers or
 * numeric strings, a user profile from a login reply, and the digest of an HTTP reply sent back to
 * the slicer. The functions share no state. http_response_to_payload reads the envelope's code
 * through login_response_code, which reads it through json_scalar_to_int.
 */
#include "cloud/account_readers.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "ipc/json_util.hpp"

namespace BrenvikDaemon {

using nlohmann::json;

// An explicit "region" beats the country code. A region that does not parse still returns CN, so
// callers must check `invalid` and not the returned value. The country test is case-sensitive:
// {"mobile_country_code":"US"} and {"mobile_country_code":"cn"} both give Global.
cloud_env::Region resolve_region_from_payload(const json& payload, bool& invalid) {
    // Cleared first, so a flag the caller set earlier never survives a valid call.
    invalid = false;
    const std::string region_text = json_get_string(payload, "region", "");
    if (!region_text.empty()) {
        cloud_env::Region region = cloud_env::Region::CN;
        if (cloud_env::parse_region(region_text, region)) return region;
        invalid = true;
        return cloud_env::Region::CN;
    }
    const std::string country = json_get_string(payload, "mobile_country_code", "");
    return country.empty() || country == "CN" ? cloud_env::Region::CN : cloud_env::Region::Global;
}

std::int32_t json_scalar_to_int(const json& value, const char* key, std::int32_t fallback) {
    if (!value.is_object()) return fallback;
    const auto it = value.find(key);
    if (it == value.end()) return fallback;
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    // Unsigned and signed JSON integers are checked apart. An unsigned 3000000000 is above kMax
    // and gives `fallback` instead of wrapping to a negative value.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        return v <= static_cast<std::uint64_t>(kMax) ? static_cast<std::int32_t>(v) : fallback;
    }
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return v >= kMin && v <= kMax ? static_cast<std::int32_t>(v) : fallback;
    }
    if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        const char* begin = text.c_str();
        char* end = nullptr;
        // errno is reset so that an ERANGE left by earlier code cannot reject a good number. end
        // == begin catches text with no digits, such as "" or "abc". Trailing text is accepted, so
        // "42px" gives 42.
        errno = 0;
        const long long v = std::strtoll(begin, &end, 10);
        if (end == begin || errno == ERANGE || v < kMin || v > kMax) return fallback;
        return static_cast<std::int32_t>(v);
    }
    // A JSON float such as 3.5 is neither integer branch nor a string, so it gets `fallback`.
    return fallback;
}

std::int32_t login_response_code(const json& value) { return json_scalar_to_int(value, "code", 0); }

dc::UserProfile profile_from_login_user(const json& user, const std::string& user_id) {
    dc::UserProfile profile;
    profile.id = user_id;
    profile.user_nickname = json_scalar_to_string(user, "user_nickname");
    // user_login is used only when the nickname is empty.
    profile.name = profile.user_nickname.empty() ? json_scalar_to_string(user, "user_login") : profile.user_nickname;
    profile.email = json_scalar_to_string(user, "user_email");
    profile.avatar = json_scalar_to_string(user, "avatar");
    if (user.is_object()) {
        const auto it = user.find("apply_designer_status");
        // Only a JSON integer is read here. A string "1" is ignored and the profile keeps its
        // default, even though json_scalar_to_int would accept it.
        if (it != user.end() && it->is_number_integer()) profile.apply_designer_status = json_scalar_to_int(user, "apply_designer_status", 0);
    }
    return profile;
}

json http_response_to_payload(const HttpResponse& response) {
    json payload = json::object();
    payload["transport_ok"] = response.error.empty();
    payload["http_status"] = response.status;
    // On a transport error the digest is just transport_ok false, http_status and error. The body
    // is not looked at.
    if (!response.error.empty()) {
        payload["error"] = response.error;
        return payload;
    }
    const json body = parse_peer_json(response.body);
    // A body that is not a JSON object leaves only transport_ok and http_status, with no code, msg
    // or data.
    if (!body.is_object()) return payload;
    payload["code"] = login_response_code(body);
    const auto msg = body.find("msg");
    payload["msg"] = msg != body.end() && msg->is_string() ? msg->get<std::string>() : std::string();
    // "data" is copied whatever its type, and is left out when missing.
    if (const auto data = body.find("data"); data != body.end()) payload["data"] = *data;
    return payload;
}

}  // namespace BrenvikDaemon
