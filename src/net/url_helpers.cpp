/*
 * Builds and takes apart the URLs, query strings and form bodies of outgoing HTTP requests, and
 * masks them for logs. append_query and form_encode both turn JSON members into url_encode'd
 * name=value pairs but skip different things: append_query drops empty strings and nested objects
 * and repeats array keys, while form_encode keeps empty strings and writes every non-string as
 * compact JSON. Both log redactors share redact_query, which walks the "&"-separated pairs and
 * differs only in which names it masks.
 */
#include "net/url_helpers.hpp"

#include <cstdint>
#include <string_view>

#include "datacenter/security.hpp"

namespace BrenvikDaemon {

namespace {

// One query parameter for a scalar or an array element; false when it adds nothing.
bool query_value_text(const nlohmann::json& value, std::string& out) {
    // Null and "" add nothing; numbers, booleans and objects inside an array become their JSON
    // text, e.g. 1.5 gives "1.5" and true gives "true".
    if (value.is_null()) return false;
    if (value.is_string()) {
        out = value.get<std::string>();
        return !out.empty();
    }
    out = value.dump();
    return true;
}

// The "&"-separated pairs of a query or form text, each value whose name
// `hide` picks replaced by "***redacted(<length>)***"; a pair without "="
// is kept as it is.
template <typename Hide>
std::string redact_query(std::string_view query, Hide hide) {
    std::string redacted;
    std::size_t pos = 0;
    // The "<=" visits an empty last pair too, so "a=1&" keeps its trailing "&" and becomes
    // "a=***redacted(1)***&".
    while (pos <= query.size()) {
        std::size_t end = query.find('&', pos);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair = query.substr(pos, end - pos);
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && hide(pair.substr(0, equals))) {
            redacted += pair.substr(0, equals + 1);
            // The length counts the raw, still-encoded value: "s=ab%20c" gives
            // "s=***redacted(6)***".
            redacted += "***redacted(" + std::to_string(pair.size() - equals - 1) + ")***";
        } else {
            redacted += pair;
        }
        if (end == query.size()) break;
        redacted += '&';
        pos = end + 1;
    }
    return redacted;
}

}  // namespace

std::string join_url(const std::string& base, const std::string& path) {
    if (base.empty()) return path;
    if (path.empty()) return base;
    const bool base_slash = base.back() == '/';
    const bool path_slash = path.front() == '/';
    if (base_slash && path_slash) return base + path.substr(1);
    if (base_slash || path_slash) return base + path;
    return base + "/" + path;
}

std::string form_encode(const nlohmann::json& object) {
    if (!object.is_object()) return {};
    std::string out;
    for (const auto& [key, value] : object.items()) {
        // Unlike append_query, an empty string is kept here and gives "key=".
        if (value.is_null()) continue;
        const std::string text = value.is_string()
                                     ? value.get<std::string>()
                                     : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (!out.empty()) out += '&';
        out += url_encode(key);
        out += '=';
        out += url_encode(text);
    }
    return out;
}

std::string append_query(const std::string& url, const nlohmann::json& query) {
    // A URL with a query already gets its next parameter after "&".
    const char* first_separator = url.find('?') == std::string::npos ? "?" : "&";
    if (query.is_string()) {
        const auto& text = query.get_ref<const std::string&>();
        if (text.empty()) return url;
        // A leading "?" becomes "&" when the URL already has a query: "x?a=1" with "?b=2" gives
        // "x?a=1&b=2", while "x" with it gives "x?b=2".
        if (text.front() == '?') return url + (*first_separator == '?' ? text : "&" + text.substr(1));
        return url + first_separator + text;
    }
    if (!query.is_object()) return url;

    std::string out = url;
    bool first = true;
    auto add = [&](const std::string& key, const nlohmann::json& value) {
        std::string text;
        if (!query_value_text(value, text)) return;
        // first_separator is used only for the first pair that actually adds text, so skipped
        // members leave no stray "?".
        out += first ? first_separator : "&";
        first = false;
        out += url_encode(key);
        out += '=';
        out += url_encode(text);
    };
    for (const auto& [key, value] : query.items()) {
        // {"ids":[1,2]} adds "ids=1&ids=2"; a nested object adds nothing, while an object inside
        // an array goes out as its JSON text.
        if (value.is_array()) {
            for (const auto& element : value) add(key, element);
        } else if (!value.is_object()) {
            add(key, value);
        }
    }
    return out;
}

HttpHeaders to_http_headers(const nlohmann::json& json) {
    HttpHeaders headers;
    if (!json.is_object()) return headers;
    for (const auto& [key, value] : json.items()) {
        // Floats, nulls, arrays and objects are left out of the map.
        if (value.is_string()) {
            headers[key] = value.get<std::string>();
        } else if (value.is_number_integer()) {  // unsigned included, read as signed 64-bit
            headers[key] = std::to_string(value.get<std::int64_t>());
        } else if (value.is_boolean()) {
            headers[key] = value.get<bool>() ? "true" : "false";
        }
    }
    return headers;
}

bool split_url(const std::string& url, UrlParts& out) {
    std::string rest;
    if (url.starts_with("https://")) {
        out.tls = true;
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        out.tls = false;
        rest = url.substr(7);
    } else {
        return false;
    }
    const std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    out.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (out.target.empty()) out.target = "/";
    const std::size_t at = authority.find('@');
    // Everything up to the first "@" goes: "u:p@h:8443" leaves host "h" and port "8443".
    if (at != std::string::npos) authority.erase(0, at + 1);
    const std::size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    out.port = colon == std::string::npos ? (out.tls ? "443" : "80") : authority.substr(colon + 1);
    return !out.host.empty();
}

std::string redact_url_for_log(const std::string& url) {
    std::string out = url;
    const std::size_t scheme = out.find("://");
    const std::size_t authority_begin = scheme == std::string::npos ? 0 : scheme + 3;
    std::size_t authority_end = out.find_first_of("/?#", authority_begin);
    if (authority_end == std::string::npos) authority_end = out.size();
    const std::size_t at = out.rfind('@', authority_end - 1);
    if (at != std::string::npos && at >= authority_begin && at < authority_end)
        out.erase(authority_begin, at + 1 - authority_begin);

    // The fragment is kept after the redacted query: "h/x?s=abc#top" gives
    // "h/x?s=***redacted(3)***#top".
    const std::size_t question = out.find('?');
    if (question == std::string::npos) return out;
    const std::size_t fragment = out.find('#', question);
    const std::string query = out.substr(question + 1, fragment == std::string::npos ? std::string::npos
                                                                                     : fragment - question - 1);
    // Every value: a printer's upload token rides as "s", and no list of
    // names can know what else a URL carries.
    return out.substr(0, question + 1) + redact_query(query, [](std::string_view) { return true; }) +
           (fragment == std::string::npos ? "" : out.substr(fragment));
}

std::string redact_form_for_log(const std::string& form) {
    return redact_query(form, [](std::string_view name) {
        // "code" is the one-time authorization code of a single sign-on.
        return dc::security::is_sensitive_key(std::string(name)) || name == "code";
    });
}

}  // namespace BrenvikDaemon
