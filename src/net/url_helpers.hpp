#pragma once

// Putting cloud URLs together, splitting request URLs, and the header map of
// a JSON object.

#include <string>

#include <nlohmann/json.hpp>

#include "ipc/url_encode.hpp"
#include "net/http_types.hpp"

namespace BrenvikDaemon {

// base + "/" + path with exactly one slash added or removed at the seam.
std::string join_url(const std::string& base, const std::string& path);

// An object adds its members as encoded parameters, in key order, after "?"
// or, when the URL already has a query, after "&"; arrays repeat their key;
// null, objects and empty strings add nothing. A string is appended as it
// stands, after "?" or "&" unless it starts with "?". Anything else leaves
// the URL as it is.
std::string append_query(const std::string& url, const nlohmann::json& query);

// An object as application/x-www-form-urlencoded text: members in key order,
// nulls skipped, strings as they are and other values as compact JSON, key
// and value percent-encoded. Anything but an object gives "".
std::string form_encode(const nlohmann::json& object);

// Strings, integers and booleans of an object; other members are skipped.
HttpHeaders to_http_headers(const nlohmann::json& json);

// A request URL split as the client connects: scheme exactly "https://" or
// "http://", credentials before "@" dropped, host and port split at the
// first ":", target from the first "/" on ("/" when there is none).
struct UrlParts {
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;
};
bool split_url(const std::string& url, UrlParts& out);

// The URL as it may appear in a log or an error text: no "user:password@",
// and the value of every query parameter replaced by
// "***redacted(<length>)***" (names kept).
std::string redact_url_for_log(const std::string& url);

// A form text ("a=1&b=2") as it may appear in a log: the values of
// credential-like names and of "code" redacted as above, the rest kept.
std::string redact_form_for_log(const std::string& form);

}  // namespace BrenvikDaemon
