#pragma once

// Generic forwarding of a slicer's cloud REST request: one IPC request
// becomes one HTTPS call, signed with the cloud headers of the account the
// session is bound to, and the reply envelope goes back to the session.
// The signed headers, and with them the account's token, go only to the
// scheme, host and port of the account's own API base URL; a call aimed at
// any other origin goes unsigned and its reply changes nothing here (no
// logout, no write-back, no rename).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/client_session.hpp"
#include "daemon/cloud_env.hpp"
#include "datacenter/biz_source.hpp"
#include "datacenter/rules/v2_property_modules.hpp"
#include "datacenter/user_records.hpp"
#include "ipc/ipc_message.hpp"
#include "net/http_client.hpp"

namespace BrenvikDaemon {

// The data center manager's and the cloud user API's services that a
// forward uses, bound by start-up to the operations of the same name. An
// empty hook reads as "not held" or does nothing.
struct CloudForwardServices {
    // The user's auth while the user is held and logged in; read at once.
    std::function<const dc::UserAuth*(const std::string& user_id)> user_auth;
    // The logged-out auth record of a region (base URL and public headers),
    // which signs the few public calls made without a user.
    std::function<dc::UserAuth(cloud_env::Region region)> login_auth_template;
    std::function<bool(const std::string& user_id, const std::string& device_id, dc::BizSource source,
                       const nlohmann::json& reply, dc::V2ReadKind kind, const std::string& module_hint)>
        apply_v2_read_result;
    std::function<void(const std::string& user_id, std::int64_t printer_id, const std::string& name)>
        apply_cloud_printer_rename;
    std::function<void(const std::string& user_id, const std::string& language)> refresh_printer_list;
};

// Called with the user and the token a rejected call carried (HTTP 401 or
// envelope code 10001).
using CloudAuthFailureHook = std::function<void(const std::string& user_id, const std::string& token)>;

// Answers the session exactly once: at once with an INVALID_MESSAGE error
// when the request is refused, otherwise from the HTTP completion with
// {"transport_ok", "http_status", and "error" or the reply envelope}. The
// client and the services must outlive the call.
void forward_cloud_request(HttpClient& http, const CloudForwardServices& services,
                           std::shared_ptr<ClientSession> session, Brenvik::IPC::IPCMessage&& request,
                           bool write_back, CloudAuthFailureHook auth_failed);

// The five calls that may go out without a logged-in user, signed with the
// public headers of the payload's region. One leading "/" is ignored; the
// match is whole and case-sensitive.
bool is_public_rest_request(const std::string& method, const std::string& path);

// The envelope's "code": an integer as it is, a string read as a decimal
// integer from its start; 0 when missing, of another type, or out of range.
int envelope_code(const nlohmann::json& reply);

// True when the content type contains "urlencoded" (case-sensitive).
bool is_form_urlencoded(const std::string& content_type);

// True when both URLs are http(s) URLs with the same scheme, host (ASCII
// case-insensitive) and port, an absent port read as the scheme's default.
bool same_origin(const std::string& a, const std::string& b);

}  // namespace BrenvikDaemon
