/*
 * Sends account requests to the cloud REST API over one HttpClient, in two kinds. Public calls
 * build a token-less auth record for the region, sign headers from it, and hand the raw
 * HttpResponse to the caller's completion. Signed reads look up the user's auth through the data
 * center hooks, send a GET or JSON POST, and route the reply through on_read_reply, which checks
 * status and size, parses the envelope and passes its "data" to apply_user_read_result. Every read
 * and catalogue completion holds a weak_ptr to lifetime, so replies arriving after the object is
 * destroyed are dropped.
 */
#include "cloud/cloud_user_api.hpp"

#include <memory>
#include <utility>

#include <boost/log/trivial.hpp>

#include "cloud/cloud_forward.hpp"
#include "datacenter/rules/cloud_user_reads.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"
#include "ipc/url_encode.hpp"
#include "net/signing.hpp"
#include "net/url_helpers.hpp"

namespace BrenvikDaemon {

using nlohmann::json;

namespace {

constexpr const char* kDaemonVersion = "2.0.1.373";
// Used by login, login_with_access_token and register_user, whose bodies are built as URL-encoded
// key=value pairs.
constexpr const char* kFormContentType = "application/x-www-form-urlencoded";

// Converts the signing library's headers into HttpHeaders; public calls sign with the template
// auth, reads with the user's stored auth.
HttpHeaders signed_headers(const dc::UserAuth& auth, const std::string& language) {
    return to_http_headers(sign::build_signed_headers(auth, language));
}

// Only for log lines: yields an empty string when "msg" is missing or not a string, so a malformed
// envelope cannot throw here.
std::string envelope_msg(const json& envelope) {
    const auto it = envelope.find("msg");
    return it != envelope.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// An empty settings.resolve is kept as is; make_login_auth_template falls back to the configured
// environment on each call.
CloudUserApi::CloudUserApi(boost::asio::io_context& io, UserDataServices data_center, CloudUserApiSettings settings)
    : data_center(std::move(data_center)),
      resolve(std::move(settings.resolve)),
      http(io, std::move(settings.http)) {}

dc::UserAuth CloudUserApi::make_login_auth_template(cloud_env::Region region) const {
    // The endpoint record is resolved on every call, so a change in the resolver or configuration
    // applies to the next request.
    const cloud_env::Endpoints endpoints = resolve ? resolve(region) : cloud_env::Config::instance().resolve(region);
    dc::UserAuth auth;
    auth.base_url = endpoints.api_base_url;
    auth.region = cloud_env::to_string(region);
    auth.headers.host = endpoints.api_host;
    auth.headers.xx_version = kDaemonVersion;
    auth.headers.xx_is_cn = endpoints.xx_is_cn;
    auth.headers.xx_device_type = "pcf";
    return auth;
}

void CloudUserApi::post_public(cloud_env::Region region, const std::string& language, const std::string& path,
                               const std::string& content_type, std::string body, Completion completion) {
    const dc::UserAuth auth = make_login_auth_template(region);
    HttpRequest request;
    request.method = "POST";
    request.url = join_url(auth.base_url, path);
    request.headers = signed_headers(auth, language);
    // Any Content-Type set by signing is removed before the caller's is set, so each body is
    // labelled as it was encoded.
    request.headers.erase("Content-Type");
    request.headers["Content-Type"] = content_type;
    request.body = std::move(body);
    http.async_request(std::move(request), std::move(completion));
}

void CloudUserApi::get_public(cloud_env::Region region, const std::string& language, const std::string& path,
                              const json& query, Completion completion) {
    const dc::UserAuth auth = make_login_auth_template(region);
    // The query is appended to the URL; GET requests carry no body.
    http.async_get(append_query(join_url(auth.base_url, path), query), signed_headers(auth, language),
                   std::move(completion));
}

void CloudUserApi::login(LoginRequest request, Completion completion) {
    // Every field is URL-encoded; pc_id is a fresh nonce on each call.
    std::string body = "username=" + url_encode(request.username) + "&password=" + url_encode(request.password) +
                       "&mobile_country_code=" + url_encode(request.mobile_country_code) +
                       "&pc_id=" + url_encode(sign::gen_nonce());
    post_public(request.region, request.language, "/user/public/login", kFormContentType, std::move(body),
                std::move(completion));
}

void CloudUserApi::login_with_access_token(cloud_env::Region region, const std::string& language,
                                           const std::string& access_token, Completion completion) {
    // Same form encoding as login, with device_type fixed to the value set in the auth template
    // headers.
    std::string body = "access_token=" + url_encode(access_token) + "&device_type=pcf" +
                       "&pc_id=" + url_encode(sign::gen_nonce());
    post_public(region, language, "/v3/public/loginWithAccessToken", kFormContentType, std::move(body),
                std::move(completion));
}

void CloudUserApi::get_oauth_token(cloud_env::Region region, const std::string& language, const std::string& code,
                                   Completion completion) {
    // The code goes out as a query parameter together with the fixed is_orca flag.
    get_public(region, language, "/v3/public/getoauthToken", json{{"code", code}, {"is_orca", 1}},
               std::move(completion));
}

void CloudUserApi::register_user(RegisterRequest request, Completion completion) {
    std::string body = "username=" + url_encode(request.username) + "&password=" + url_encode(request.password) +
                       "&verification_code=" + url_encode(request.verification_code) + "&device_type=pcf";
    // Optional fields join the form only when non-empty, so the server never sees them as blank
    // values.
    if (!request.user_nickname.empty()) body += "&user_nickname=" + url_encode(request.user_nickname);
    if (!request.mobile_country_code.empty())
        body += "&mobile_country_code=" + url_encode(request.mobile_country_code);
    post_public(request.region, request.language, "/user/public/register", kFormContentType, std::move(body),
                std::move(completion));
}

void CloudUserApi::can_send_sms(CaptchaRequest request, Completion completion) {
    // JSON body; mobile_country_code is added only when non-empty.
    json body{{"type", request.type}, {"mobile", request.mobile}};
    if (!request.mobile_country_code.empty()) body["mobile_country_code"] = request.mobile_country_code;
    // Invalid UTF-8 from a peer must not throw out of a handler: replace it.
    post_public(request.region, request.language, "/user/captcha/canSendSms", "application/json",
                body.dump(-1, ' ', false, json::error_handler_t::replace), std::move(completion));
}

void CloudUserApi::user_exists(CaptchaRequest request, Completion completion) {
    json body{{"type", request.type}, {"mobile", request.mobile}};
    if (!request.mobile_country_code.empty()) body["mobile_country_code"] = request.mobile_country_code;
    // Like can_send_sms, but with an optional password as well.
    if (!request.password.empty()) body["password"] = request.password;
    post_public(request.region, request.language, "/user/captcha/userExists", "application/json",
                body.dump(-1, ' ', false, json::error_handler_t::replace), std::move(completion));
}

bool CloudUserApi::send(const std::string& user_id, dc::UserReadKind kind, const std::string& method,
                        const std::string& path, const json& query_or_body, json context,
                        const std::string& language) {
    // An empty hook, an unknown or logged-out user, or an empty base URL all return false with
    // nothing sent.
    const dc::UserAuth* found = data_center.user_auth ? data_center.user_auth(user_id) : nullptr;
    if (!found || found->base_url.empty()) return false;
    const dc::UserAuth auth = *found;  // the data center may change before we use it
    std::string url = join_url(auth.base_url, path);
    HttpHeaders headers = signed_headers(auth, language);
    // The completion checks this weak_ptr before touching this, so a reply arriving after
    // destruction does nothing.
    std::weak_ptr<int> alive = lifetime;
    // user_id, kind, context and language are captured by value, so the caller's arguments need
    // not outlive the request.
    auto completion = [this, alive, user_id, kind, context = std::move(context), language](HttpResponse response) {
        if (alive.expired()) return;
        on_read_reply(user_id, kind, context, language, response);
    };
    // Any method other than "GET" is sent as a JSON POST with query_or_body as its body.
    if (method == "GET")
        http.async_get(append_query(url, query_or_body), std::move(headers), std::move(completion));
    else
        http.async_post_json(url, query_or_body, std::move(headers), std::move(completion));
    return true;
}

void CloudUserApi::on_read_reply(const std::string& user_id, dc::UserReadKind kind, const json& context,
                                 const std::string& language, const HttpResponse& response) {
    // A transport error or non-2xx status is logged and dropped; the caller already got true from
    // send and learns nothing of the failure.
    if (!response.error.empty() || response.status < 200 || response.status > 299) {
        BOOST_LOG_TRIVIAL(error) << "CloudUserApi:: failed: " << response.status << " " << log_text(response.error);
        return;
    }
    // A reply past its kind's bound is refused before it is parsed whole.
    if (!dc::user_read_within_cap(response.body, kind)) return;
    // A body that does not parse to an object is logged and dropped.
    json envelope = parse_peer_json(response.body);
    if (!envelope.is_object()) {
        BOOST_LOG_TRIVIAL(error) << "CloudUserApi:: failed: envelope is not an object";
        return;
    }
    const auto data_it = envelope.find("data");
    // A missing "data" key becomes an empty object, so the hook always receives JSON; data is
    // moved out, since only its type is read afterwards.
    const json data = data_it != envelope.end() ? std::move(*data_it) : json::object();
    bool applied = false;
    // An empty hook counts as not applied; an exception from the hook is logged and ends the reply
    // with no warning line.
    try {
        applied = data_center.apply_user_read_result &&
                  data_center.apply_user_read_result(user_id, data, kind, context, language);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "CloudUserApi:: failed: " << e.what();
        return;
    }
    // Failure logs the envelope's code, msg and data type for diagnosis; of the successes, only
    // the printer list is logged.
    if (!applied) {
        BOOST_LOG_TRIVIAL(warning) << "CloudUserApi: apply failed kind=" << static_cast<std::int32_t>(kind)
                                   << " user=" << log_text(user_id) << " http_code=" << envelope_code(envelope)
                                   << " msg=" << log_text(envelope_msg(envelope)) << " data_type=" << data.type_name();
    } else if (kind == dc::UserReadKind::PrinterList) {
        BOOST_LOG_TRIVIAL(info) << "CloudUserApi: printer_list applied user=" << log_text(user_id)
                                << " http_code=" << envelope_code(envelope);
    }
}

bool CloudUserApi::fetch_printer_list(const std::string& user_id, const std::string& language) {
    // Empty context: the printer list reply needs nothing beyond the user to be applied.
    return send(user_id, dc::UserReadKind::PrinterList, "GET", "v5/printer/list", json{{"include_features", true}},
         json::object(), language);
}

bool CloudUserApi::fetch_messages(const std::string& user_id, const std::string& language) {
    // Requests the first page of up to 20 messages with fixed filter values.
    return send(user_id, dc::UserReadKind::Messages, "POST", "farm/message/list",
         json{{"aggregate_mode", 0}, {"keyword", ""}, {"limit", 20}, {"page", 1}, {"status", -1},
              {"update_status", 0}},
         json::object(), language);
}

bool CloudUserApi::fetch_storage(const std::string& user_id, const std::string& language) {
    // Empty JSON object as body.
    return send(user_id, dc::UserReadKind::Storage, "POST", "work/index/getUserStore", json::object(), json::object(),
         language);
}

bool CloudUserApi::fetch_message_info(const std::string& user_id, const std::string& message_id,
                                      const std::string& language) {
    // message_id goes in both the query and the context, so the apply hook knows which message the
    // reply belongs to.
    return send(user_id, dc::UserReadKind::MessageInfo, "GET", "farm/message/info",
         json{{"message_id", message_id}, {"update_status", 0}}, json{{"message_id", message_id}}, language);
}

bool CloudUserApi::mark_message_read(const std::string& user_id, const json& ids, const std::string& language) {
    // A non-array ids is sent as an empty array, while the context keeps ids as given for the
    // apply hook.
    return send(user_id, dc::UserReadKind::MessageRead, "POST", "farm/message/read",
         json{{"message_ids", ids.is_array() ? ids : json::array()}}, json{{"read_ids", ids}}, language);
}

// A public GET, not tied to any user and returning nothing; its reply goes to on_catalog_reply
// only while the object lives.
void CloudUserApi::fetch_material_catalog(cloud_env::Region region, const std::string& language) {
    std::weak_ptr<int> alive = lifetime;
    get_public(region, language, "/v3/lan_network/index", json{{"type", "FDM"}, {"VerNum", 1}, {"ver_num", 1}},
               [this, alive](HttpResponse response) {
                   if (!alive.expired()) on_catalog_reply(response);
               });
}

// Same status checks as on_read_reply, but with no size cap; a non-object envelope is dropped
// without a log line, the hook's result is ignored, and an empty hook does nothing.
void CloudUserApi::on_catalog_reply(const HttpResponse& response) {
    if (!response.error.empty() || response.status < 200 || response.status > 299) {
        BOOST_LOG_TRIVIAL(error) << "CloudUserApi::fetch_material_catalog failed: " << response.status << " "
                                 << log_text(response.error);
        return;
    }
    const json envelope = parse_peer_json(response.body);
    if (!envelope.is_object()) return;
    const auto data_it = envelope.find("data");
    const json data = data_it != envelope.end() ? *data_it : json::object();
    try {
        if (data_center.apply_material_catalog_result) data_center.apply_material_catalog_result(data);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "CloudUserApi::fetch_material_catalog failed: " << e.what();
    }
}

}  // namespace BrenvikDaemon
