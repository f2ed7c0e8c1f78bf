// Registration and the two captcha checks: checked here, asked of the cloud,
// and answered with a digest of the cloud's answer. No state, no binding, no
// event.

#include <utility>

#include <boost/log/trivial.hpp>

#include "cloud/account_manager.hpp"
#include "cloud/account_readers.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::make_error_response;
using Brenvik::IPC::make_response;
using nlohmann::json;

namespace {

// Answers the request when the cloud answers; keeps the session alive until then.
CloudUserApi::Completion answer_with_cloud_reply(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    // The completion holds the session's shared_ptr by value, so the session outlives the cloud
    // call. It also owns the moved request, so the reply can still be built after the handler
    // returns. Every cloud outcome, a transport failure included, goes back as a normal response
    // and not an error response. The slicer must read transport_ok and code to tell them apart.
    return [session, request = std::move(request)](HttpResponse response) {
        session->transport->async_send(make_response(request, http_response_to_payload(response)));
    };
}

}  // namespace

// The checks run in order: payload shape, required fields, region, then the API pointer. A
// malformed request is therefore rejected even before start-up sets cloud_user_api.
void AccountManager::handle_register(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    const std::uint64_t sid = session->id;
    const json& payload = request.payload;
    if (!payload.is_object()) {
        BOOST_LOG_TRIVIAL(warning) << "account: register rejected, payload not an object (sid=" << sid << ")";
        session->transport->async_send(
            make_error_response(request, ErrorCode::INVALID_MESSAGE, "register payload must be an object"));
        return;
    }
    CloudUserApi::RegisterRequest cloud_request;
    cloud_request.username = json_get_string(payload, "username", "");
    cloud_request.user_nickname = json_get_string(payload, "user_nickname", "");
    cloud_request.password = json_get_string(payload, "password", "");
    cloud_request.verification_code = json_get_string(payload, "verification_code", "");
    // The request's country code defaults to "CN". Region resolution below reads the payload
    // itself, and a missing country code also resolves to CN.
    cloud_request.mobile_country_code = json_get_string(payload, "mobile_country_code", "CN");
    // user_nickname is optional and may go to the cloud as an empty string.
    if (cloud_request.username.empty() || cloud_request.password.empty() || cloud_request.verification_code.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "account: register rejected, missing required fields (sid=" << sid << ")";
        session->transport->async_send(make_error_response(
            request, ErrorCode::INVALID_MESSAGE, "register requires username, password and verification_code"));
        return;
    }
    bool invalid_region = false;
    cloud_request.region = resolve_region_from_payload(payload, invalid_region);
    if (invalid_region) {
        BOOST_LOG_TRIVIAL(warning) << "account: register rejected, invalid region (sid=" << sid
                                   << ", region=" << log_text(json_get_string(payload, "region", "")) << ")";
        session->transport->async_send(make_error_response(request, ErrorCode::INVALID_MESSAGE,
                                                           "register region must be \"CN\" or \"Global\""));
        return;
    }
    if (!cloud_user_api) {
        BOOST_LOG_TRIVIAL(error) << "account: register failed, cloud user api not set (sid=" << sid << ")";
        session->transport->async_send(
            make_error_response(request, ErrorCode::INTERNAL_ERROR, "account service is not initialized"));
        return;
    }
    // The language comes from the session, never from the payload.
    cloud_request.language = session->language;
    // `request` moves into the completion here. After this line neither it nor `payload`, which
    // refers into it, may be used.
    cloud_user_api->register_user(std::move(cloud_request), answer_with_cloud_reply(session, std::move(request)));
}

void AccountManager::handle_can_send_sms(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    // The flag picks the cloud call and the action name used in texts.
    handle_captcha(session, std::move(request), false);
}

void AccountManager::handle_user_exists(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    handle_captcha(session, std::move(request), true);
}

void AccountManager::handle_captcha(const std::shared_ptr<ClientSession>& session, IPCMessage&& request,
                                    bool user_exists) {
    const std::uint64_t sid = session->id;
    // This name starts every rejection text and log line, for example "canSendSms requires
    // mobile".
    const std::string name = user_exists ? "userExists" : "canSendSms";
    const json& payload = request.payload;
    // reject captures `request` by reference, so it works only before `request` is moved into a
    // completion further down.
    auto reject = [&](ErrorCode code, const std::string& text) {
        session->transport->async_send(make_error_response(request, code, name + " " + text));
    };
    if (!payload.is_object()) {
        BOOST_LOG_TRIVIAL(warning) << "account: " << name << " rejected, payload not an object (sid=" << sid << ")";
        return reject(ErrorCode::INVALID_MESSAGE, "payload must be an object");
    }
    CloudUserApi::CaptchaRequest cloud_request;
    // Read through json_scalar_to_int, so 3 and "3" both pass. A missing, float or out-of-range
    // type becomes 0 and fails the 1-8 check.
    cloud_request.type = json_scalar_to_int(payload, "type", 0);
    if (cloud_request.type < 1 || cloud_request.type > 8) {
        BOOST_LOG_TRIVIAL(warning) << "account: " << name << " rejected, invalid type (sid=" << sid
                                   << ", type=" << cloud_request.type << ")";
        return reject(ErrorCode::INVALID_MESSAGE, "requires a valid type (1-8)");
    }
    cloud_request.mobile = json_scalar_to_string(payload, "mobile");
    if (cloud_request.mobile.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "account: " << name << " rejected, missing mobile (sid=" << sid
                                   << ", type=" << cloud_request.type << ")";
        return reject(ErrorCode::INVALID_MESSAGE, "requires mobile");
    }
    cloud_request.mobile_country_code = json_get_string(payload, "mobile_country_code", "CN");
    bool invalid_region = false;
    cloud_request.region = resolve_region_from_payload(payload, invalid_region);
    if (invalid_region) {
        BOOST_LOG_TRIVIAL(warning) << "account: " << name << " rejected, invalid region (sid=" << sid
                                   << ", region=" << log_text(json_get_string(payload, "region", "")) << ")";
        return reject(ErrorCode::INVALID_MESSAGE, "region must be \"CN\" or \"Global\"");
    }
    // The API pointer is checked only after the payload has passed, as in handle_register.
    if (!cloud_user_api) {
        BOOST_LOG_TRIVIAL(error) << "account: " << name << " failed, cloud user api not set (sid=" << sid << ")";
        session->transport->async_send(
            make_error_response(request, ErrorCode::INTERNAL_ERROR, "account service is not initialized"));
        return;
    }
    cloud_request.language = session->language;
    if (user_exists) {
        // Only userExists sends a password, and it is not checked for emptiness.
        cloud_request.password = json_scalar_to_string(payload, "password");
        cloud_user_api->user_exists(std::move(cloud_request), answer_with_cloud_reply(session, std::move(request)));
    } else {
        cloud_user_api->can_send_sms(std::move(cloud_request), answer_with_cloud_reply(session, std::move(request)));
    }
}

}  // namespace BrenvikDaemon
