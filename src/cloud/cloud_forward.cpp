/*
 * Turns one IPC request into one outgoing HTTP call, and that call's reply into one IPC answer.
 * forward_cloud_request checks the payload and picks a base URL and a signer: the session user's
 * auth, or a region's public template for the listed public calls. It then builds the headers,
 * body and URL, and packs everything the reply needs into a PendingForward that moves into the
 * HTTP completion. complete reshapes the reply envelope and reports auth failures. When the call
 * went to the account's own origin, it writes a read result or a rename back through the services,
 * and then it answers the session.
 */
#include "cloud/cloud_forward.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <boost/log/trivial.hpp>

#include "datacenter/security.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"
#include "net/signing.hpp"
#include "net/url_helpers.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using nlohmann::json;

namespace {

constexpr const char* kRenamePath = "api/work/printer/Info";
constexpr const char* kFileMovePath = "v5/cloud-file/item/move";
constexpr const char* kPrintOptionPath = "v2/device/getPrintOption";

// Strips exactly one leading slash, so "/v2/x" and "v2/x" compare equal, while "//x" becomes "/x".
std::string without_leading_slash(const std::string& path) {
    return !path.empty() && path.front() == '/' ? path.substr(1) : path;
}

// Lowers byte by byte; the unsigned char cast keeps std::tolower defined for bytes above 127.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Single-line dump that replaces invalid UTF-8 instead of throwing, so neither a log line nor a
// JSON body can fail on bad text.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A value as it may appear in a log: credential-like members redacted, a
// form text's credential-like parameters too.
std::string loggable(const json* value) {
    // A string that parses as a JSON object or array is redacted as JSON; any other string is
    // treated as form text and its parameters are redacted.
    if (!value) return "<none>";
    if (value->is_string()) {
        const std::string& text = value->get_ref<const std::string&>();
        const json parsed = parse_peer_json(text);
        if (parsed.is_object() || parsed.is_array()) return compact(dc::security::redact_for_log(parsed));
        return compact(json(redact_form_for_log(text)));
    }
    return compact(dc::security::redact_for_log(*value));
}

// Yields null for a non-object such as the null reply of a failed call, so callers can look up
// members of any reply without checking its type first.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Anything that is not a number, including a numeric string such as "7", reads as 0.
std::int64_t number_or_zero(const json* value) {
    return value && value->is_number() ? detail::json_number_to<std::int64_t>(*value) : 0;
}

std::string string_or_empty(const json* value) {
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// What one call keeps from dispatch to reply.
struct PendingForward {
    std::shared_ptr<ClientSession> session;
    Brenvik::IPC::IPCMessage request;
    // Set only for read-style calls; device_id, source, read_kind and module below are filled only
    // when it is true.
    bool write_back = false;
    std::string device_id;
    dc::BizSource source = dc::BizSource::Cloud;
    dc::V2ReadKind read_kind = dc::V2ReadKind::OneModule;
    std::string module;
    std::string user_id;
    std::string language;
    std::string token;
    std::string method;
    std::string path;  // without its leading "/"
    // Taken from the request body; apply_rename falls back to these when the reply's data lacks a
    // usable id or name.
    std::int64_t rename_printer_id = 0;
    std::string rename_name;
    // True when the base URL's origin differs from the account's; it turns off the auth hook, the
    // write-back and the rename in complete.
    bool foreign = false;
    // Held by the pending record, so the completion can reach the hooks after
    // forward_cloud_request has returned.
    CloudForwardServices services;
    CloudAuthFailureHook auth_failed;
};

// A throwing send is logged and swallowed, so it never escapes from the HTTP completion handler.
void answer(const std::shared_ptr<ClientSession>& session, const Brenvik::IPC::IPCMessage& message) {
    try {
        session->transport->async_send(message);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "cloud: forward answer failed: " << e.what();
    }
}

void refuse(const std::shared_ptr<ClientSession>& session, const Brenvik::IPC::IPCMessage& request,
            const std::string& text) {
    answer(session, Brenvik::IPC::make_error_response(request, ErrorCode::INVALID_MESSAGE, text));
}

// The reply's data id wins when it is at least 1, and its name wins when it is non-empty. For
// example, data {"id":0,"name":""} with body id 7 and name "A" renames printer 7 to "A". The
// printer list is then refreshed for the user's language.
void apply_rename(const PendingForward& p, const json& reply) {
    const json* data = member(reply, "data");
    std::int64_t id = p.rename_printer_id;
    std::string name;
    if (data && data->is_object()) {
        id = number_or_zero(member(*data, "id"));
        name = string_or_empty(member(*data, "name"));
        if (id < 1) id = p.rename_printer_id;
    }
    if (name.empty()) name = p.rename_name;
    BOOST_LOG_TRIVIAL(info) << "[rename-diag] rename-reply printer_id=" << id << " reply_name=\"" << log_text(name)
                            << "\" body_name=\"" << log_text(p.rename_name) << "\" data=" << loggable(data);
    if (p.services.apply_cloud_printer_rename) p.services.apply_cloud_printer_rename(p.user_id, id, name);
    if (p.services.refresh_printer_list) p.services.refresh_printer_list(p.user_id, p.language);
}

// Runs once per sent call. It builds the answer first, then applies side effects, and always ends
// by answering the session.
void complete(const PendingForward& p, const HttpResponse& response) {
    const bool transport_ok = response.error.empty();
    json result{{"transport_ok", transport_ok}, {"http_status", response.status}};
    if (!transport_ok) result["error"] = response.error;

    json reply;  // null unless the body is a JSON object
    if (transport_ok) {
        json parsed = parse_peer_json(response.body);
        if (parsed.is_object()) reply = std::move(parsed);
    }
    const bool is_object = reply.is_object();
    if (is_object) {
        const json* code = member(reply, "code");
        // A missing or null code becomes 0; any other value is copied with its JSON type
        // unchanged.
        result["code"] = code && !code->is_null() ? *code : json(0);
        result["msg"] = string_or_empty(member(reply, "msg"));
        if (const json* data = member(reply, "data")) result["data"] = *data;
        if (const json* page = member(reply, "pageData")) result["pageData"] = *page;
    }

    // pending.path has already lost its leading slash, so the comparison matches either spelling
    // of the path.
    if (p.method == "POST" && p.path == kFileMovePath) {
        const json* msg = member(reply, "msg");
        BOOST_LOG_TRIVIAL(info) << "[cloud-file-move] response http_status=" << response.status
                                << " transport_ok=" << (transport_ok ? 1 : 0) << " error=\""
                                << log_text(response.error) << "\" code=" << loggable(member(reply, "code"))
                                << " msg="
                                << (msg && msg->is_string() ? "\"" + log_text(msg->get<std::string>()) + "\""
                                                            : "<none>")
                                << " data=" << loggable(member(reply, "data"));
    }
    if (p.path == kPrintOptionPath) {
        BOOST_LOG_TRIVIAL(info) << "[print-option-diag] getPrintOption response http_status=" << response.status
                                << " transport_ok=" << (transport_ok ? 1 : 0)
                                << " code=" << loggable(member(reply, "code"))
                                << " data=" << loggable(member(reply, "data"));
    }

    // Success means a transport without error and a status from 200 to 299; a 2xx with a transport
    // error never counts.
    const bool success_status = transport_ok && response.status >= 200 && response.status <= 299;
    // Hooks run inside try so that one of them throwing is only logged, and the session still gets
    // its answer below.
    try {
        // HTTP 401 triggers the hook even without a JSON body; code 10001 needs a parsed object.
        // The token passed is the one the call carried.
        if (!p.foreign && p.auth_failed && !p.user_id.empty() &&
            (response.status == 401 || (transport_ok && is_object && envelope_code(reply) == 10001))) {
            p.auth_failed(p.user_id, p.token);
        }
        // Write-back needs a "data" member that is an object. A list or a scalar is ignored, even
        // on success.
        if (!p.foreign && p.write_back && success_status && is_object && !p.device_id.empty()) {
            const json* data = member(reply, "data");
            if (data && data->is_object() && p.services.apply_v2_read_result)
                p.services.apply_v2_read_result(p.user_id, p.device_id, p.source, *data, p.read_kind, p.module);
        }
        // A rename is applied only when the envelope code reads as 1, for a POST to the rename
        // path.
        if (!p.foreign && !p.user_id.empty() && success_status && is_object && envelope_code(reply) == 1 &&
            p.method == "POST" && p.path == kRenamePath) {
            apply_rename(p, reply);
        }
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "cloud: forward reply of " << log_text(p.method) << " " << log_text(p.path)
                                 << " not applied: " << e.what();
    }
    answer(p.session, Brenvik::IPC::make_response(p.request, std::move(result)));
}

}  // namespace

bool is_public_rest_request(const std::string& method, const std::string& path) {
    static const std::pair<const char*, const char*> kPublic[] = {
        {"GET", "v3/engine/getLatestVersion"},
        {"POST", "user/public/check_nickname"},
        {"POST", "user/verification_code/newSend"},
        {"POST", "user/public/passwordReset"},
        {"POST", "portal/index/get_version"},
    };
    const std::string bare = without_leading_slash(path);
    for (const auto& [m, p] : kPublic)
        if (method == m && bare == p) return true;
    return false;
}

int envelope_code(const json& reply) {
    const json* code = member(reply, "code");
    if (!code) return 0;
    // A value beyond int is no code we know; read as 0 rather than cut down
    // to one (2^32 + 1 must not read as success).
    const auto in_range = [](std::int64_t v) {
        return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
    };
    // An unsigned value above INT_MAX reads as 0, not as a wrapped negative number.
    if (code->is_number_unsigned()) {
        const std::uint64_t v = code->get<std::uint64_t>();
        return v <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? static_cast<int>(v) : 0;
    }
    if (code->is_number_integer()) {
        const std::int64_t v = code->get<std::int64_t>();
        return in_range(v) ? static_cast<int>(v) : 0;
    }
    if (!code->is_string()) return 0;
    const std::string& text = code->get_ref<const std::string&>();
    // Leading whitespace and one sign are consumed here. from_chars then stops at the first
    // non-digit, so " -5" reads as -5 and "12abc" reads as 12.
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t magnitude = 0;
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, magnitude);
    // A second sign, as in "+-5", gives a negative magnitude. Digits beyond int64 give an error,
    // and both read as 0.
    if (ec != std::errc() || end == first || magnitude < 0) return 0;
    const std::int64_t v = negative ? -magnitude : magnitude;
    return in_range(v) ? static_cast<int>(v) : 0;
}

bool is_form_urlencoded(const std::string& content_type) {
    // A plain substring test, so any content type containing "urlencoded" selects form encoding.
    return content_type.find("urlencoded") != std::string::npos;
}

bool same_origin(const std::string& a, const std::string& b) {
    UrlParts left;
    UrlParts right;
    // A URL that split_url cannot parse is never treated as the same origin.
    if (!split_url(a, left) || !split_url(b, right)) return false;
    return left.tls == right.tls && lower(left.host) == lower(right.host) && left.port == right.port;
}

void forward_cloud_request(HttpClient& http, const CloudForwardServices& services,
                           std::shared_ptr<ClientSession> session, Brenvik::IPC::IPCMessage&& request,
                           bool write_back, CloudAuthFailureHook auth_failed) {
    const json& payload = request.payload;
    // refuse answers the session at once; the early return leaves nothing pending.
    if (!payload.is_object()) return refuse(session, request, "payload must be an object");
    // The method defaults to POST and is passed on unvalidated.
    const std::string method = json_get_string(payload, "method", "POST");
    const std::string path = json_get_string(payload, "path", "");
    if (path.empty()) return refuse(session, request, "path is required");

    const std::string user_id = session->user_id;
    std::optional<dc::UserAuth> auth;
    if (services.user_auth) {
        // The pointer is copied into an optional right away, so no later step keeps a pointer into
        // the services' records.
        if (const dc::UserAuth* found = services.user_auth(user_id)) auth = *found;
    }

    std::string base = json_get_string(payload, "base_url", "");
    std::optional<dc::UserAuth> signer;
    bool foreign = false;
    // With a user, an absent base_url means the account's own. Exact text equality short-circuits
    // the origin parse before the foreign test.
    if (auth) {
        if (base.empty()) base = auth->base_url;
        // The account's token goes only to the account's own API origin.
        foreign = base != auth->base_url && !same_origin(base, auth->base_url);
        if (!foreign) signer = auth;
    } else if (base.empty() && is_public_rest_request(method, path) && services.login_auth_template) {
        signer = services.login_auth_template(
            cloud_env::parse_region_or(json_get_string(payload, "region", ""), cloud_env::Region::CN));
        base = signer->base_url;
    }
    if (base.empty()) return refuse(session, request, "base_url (or logged-in user auth) and path are required");

    HttpHeaders headers = to_http_headers(json_get_object(payload, "headers"));
    if (signer) {
        // The caller's headers win over signed ones of the same name.
        const json signed_headers = sign::build_signed_headers(*signer, session->language);
        for (const auto& [name, value] : signed_headers.items())
            if (value.is_string()) headers.emplace(name, value.get<std::string>());
    }
    // Defaults to JSON, and only matters when a body is present.
    const std::string content_type = json_get_string(payload, "content_type", "application/json");

    std::optional<std::string> body;
    const json* body_member = member(payload, "body");
    // A string body is sent as it stands, and a non-empty object is encoded by content type. An
    // empty object, an array or a number sends no body and no Content-Type.
    if (body_member && body_member->is_string()) {
        body = body_member->get<std::string>();
    } else if (body_member && body_member->is_object() && !body_member->empty()) {
        body = is_form_urlencoded(content_type) ? form_encode(*body_member) : compact(*body_member);
    }

    std::string url = join_url(base, path);
    const json* query = member(payload, "query");
    if (query && !query->is_null()) url = append_query(url, *query);

    PendingForward pending;
    pending.write_back = write_back;
    // source is "lan" only on an exact match and Cloud otherwise. read_kind "batch" maps to
    // ModuleMap, "shadow" to ShadowState, and anything else to OneModule.
    if (write_back) {
        pending.device_id = json_get_string(payload, "device_id", "");
        pending.source = json_get_string(payload, "source", "cloud") == "lan" ? dc::BizSource::Lan : dc::BizSource::Cloud;
        const std::string kind = json_get_string(payload, "read_kind", "");
        pending.read_kind = kind == "batch"    ? dc::V2ReadKind::ModuleMap
                            : kind == "shadow" ? dc::V2ReadKind::ShadowState
                                               : dc::V2ReadKind::OneModule;
        pending.module = json_get_string(payload, "module", "");
    }
    pending.method = method;
    pending.path = without_leading_slash(path);
    // The body's id and name are kept as fallbacks for a reply that does not echo them.
    if (method == "POST" && pending.path == kRenamePath && body_member && body_member->is_object()) {
        pending.rename_printer_id = number_or_zero(member(*body_member, "id"));
        pending.rename_name = string_or_empty(member(*body_member, "name"));
    }
    if (method == "POST" && pending.path == kFileMovePath) {
        BOOST_LOG_TRIVIAL(info) << "[cloud-file-move] request method=" << method << " path=" << log_text(path)
                                << " url=" << log_text(redact_url_for_log(url)) << " query=" << loggable(query)
                                << " body=" << loggable(body_member);
    }
    pending.user_id = user_id;
    pending.language = session->language;
    pending.foreign = foreign;
    // The token is recorded only when it was actually signed into the call, so the auth hook
    // reports the token the server rejected.
    if (auth && !foreign) pending.token = auth->login_token;
    pending.services = services;
    pending.auth_failed = std::move(auth_failed);

    HttpRequest http_request;
    http_request.method = method;
    http_request.url = std::move(url);
    http_request.headers = std::move(headers);
    if (body) {
        http_request.body = std::move(*body);
        // Content-Type is added only with a body, and a caller's header of the same name is not
        // replaced.
        http_request.headers.emplace("Content-Type", content_type);
    }
    // The moves come last because `payload` refers into `request`, and session->language was read
    // above; moving earlier would leave those reads on moved-from objects.
    pending.session = std::move(session);
    pending.request = std::move(request);
    // The completion owns the pending record, which keeps the session alive until the answer is
    // sent.
    http.async_request(std::move(http_request), [pending = std::move(pending)](HttpResponse response) {
        complete(pending, response);
    });
}

}  // namespace BrenvikDaemon
