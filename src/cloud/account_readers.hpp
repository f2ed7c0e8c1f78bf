#pragma once

// Small readers that the account actions share: the request's region, the
// integer members of requests and cloud replies, the user profile of a login
// reply and the digest of a cloud answer sent back to the slicer.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "daemon/cloud_env.hpp"
#include "datacenter/user_records.hpp"
#include "net/http_types.hpp"

namespace BrenvikDaemon {

// "region" when it is a non-empty string (a word that parse_region does not
// know sets `invalid` and gives CN); otherwise CN for an empty or exactly
// "CN" "mobile_country_code", Global for any other.
cloud_env::Region resolve_region_from_payload(const nlohmann::json& payload, bool& invalid);

// The member as a 32-bit integer: a JSON integer, or the leading decimal
// number of a string (blanks and a sign before it, anything after it);
// `fallback` for anything else, a missing member, a non-object or a number
// that does not fit.
std::int32_t json_scalar_to_int(const nlohmann::json& value, const char* key, std::int32_t fallback);
// The cloud envelope's "code" read the same way, 0 when unreadable.
std::int32_t login_response_code(const nlohmann::json& value);

// The profile of the "user" object of a login reply.
dc::UserProfile profile_from_login_user(const nlohmann::json& user, const std::string& user_id);

// What the slicer is told of a registration or captcha answer: "transport_ok",
// "http_status", and "error" or the envelope's "code", "msg" and "data".
nlohmann::json http_response_to_payload(const HttpResponse& response);

}  // namespace BrenvikDaemon
