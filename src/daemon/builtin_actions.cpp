// The actions the server answers itself: handshake, keep-alive, event routes,
// status and the slicer's usage events.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/log/trivial.hpp>
#include <nlohmann/json.hpp>

#include "daemon/cloud_env.hpp"
#include "daemon/ipc_server.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"
#include "report/track_service.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::make_error_response;
using Brenvik::IPC::make_response;
using nlohmann::json;

// Handshake: the client's version must equal the daemon's exactly. A missing version reads as the
// default 0, so it is refused with UNSUPPORTED_VERSION and the session stays not handshaked.
void IPCServer::handle_hello(const std::shared_ptr<ClientSession>& session, const IPCMessage& request) {
    const auto& payload = request.payload;
    const int protocol_version = detail::json_get_number<int>(payload, "protocol_version", 0);
    if (protocol_version != kIpcProtocolVersion) {
        BOOST_LOG_TRIVIAL(warning) << "session " << session->id << ": unsupported protocol version "
                                   << protocol_version;
        session->transport->async_send(make_error_response(
            request, ErrorCode::UNSUPPORTED_VERSION,
            "daemon speaks protocol version " + std::to_string(kIpcProtocolVersion)));
        return;
    }
    // Absent fields are recorded as 0 or empty strings; an empty language shows as <default> in
    // the log.
    session->set_handshaked(detail::json_get_number<int>(payload, "pid", 0),
                            json_get_string(payload, "build_version", ""), json_get_string(payload, "language", ""));
    BOOST_LOG_TRIVIAL(info) << "session " << session->id << " handshake ok: pid " << session->pid << ", build '"
                            << log_text(session->build_version) << "'" << ", language '"
                            << (session->language.empty() ? std::string("<default>") : log_text(session->language))
                            << "'";
    // Reported after set_handshaked, so the session handed over already carries the pid, build and
    // language.
    report_session_event("IPCClientConnected", *session);
    // The answer tells the client its session id, which is also the sink id the dispatcher keys
    // its subscriptions by.
    session->transport->async_send(make_response(
        request, json{{"build_version", build_version}, {"client_id", session->id},
                      {"protocol_version", kIpcProtocolVersion}}));
}

// Keep-alive only: on_message has already refreshed the session's last activity before passing the
// request on.
void IPCServer::handle_ping(const std::shared_ptr<ClientSession>& session, const IPCMessage& request) {
    session->transport->async_send(make_response(request, json{{"pong", true}}));
}

// Subscribes the session to one route key. An installed subscribe_guard may refuse and fill in its
// reason, which goes back as OWNERSHIP_REQUIRED; otherwise the key is recorded both in the
// dispatcher and in the session's route_keys.
void IPCServer::handle_subscribe(const std::shared_ptr<ClientSession>& session, const IPCMessage& request) {
    const std::string route_key = json_get_string(request.payload, "route_key", "");
    if (route_key.empty()) {
        session->transport->async_send(
            make_error_response(request, ErrorCode::INVALID_MESSAGE, "subscribe requires a route_key"));
        return;
    }
    std::string refusal;
    if (subscribe_guard && !subscribe_guard(*session, route_key, refusal)) {
        BOOST_LOG_TRIVIAL(warning) << "session " << session->id << ": subscribe refused: " << log_text(refusal);
        session->transport->async_send(make_error_response(request, ErrorCode::OWNERSHIP_REQUIRED, refusal));
        return;
    }
    // A repeated subscribe to the same key still leaves one entry in each place, because the
    // dispatcher keys sinks by session id and route_keys is a set; the listeners do run again.
    dispatcher.subscribe(route_key, session);
    session->route_keys.insert(route_key);
    // Answer before the listeners run: what they send for this key (a replay
    // of the current state) must reach the slicer after the answer.
    session->transport->async_send(make_response(request, json{{"route_key", route_key}}));
    for (const auto& listener : route_subscribed_listeners) listener(session, route_key);
}

// Unsubscribing from a key the session never had still succeeds: the dispatcher's false return is
// ignored and the key is echoed back.
void IPCServer::handle_unsubscribe(const std::shared_ptr<ClientSession>& session, const IPCMessage& request) {
    const std::string route_key = json_get_string(request.payload, "route_key", "");
    if (route_key.empty()) {
        session->transport->async_send(
            make_error_response(request, ErrorCode::INVALID_MESSAGE, "unsubscribe requires a route_key"));
        return;
    }
    dispatcher.unsubscribe(route_key, session->id);
    session->route_keys.erase(route_key);
    session->transport->async_send(make_response(request, json{{"route_key", route_key}}));
}

// subscription_count sums the sinks of every route, so one session on three keys counts three.
void IPCServer::handle_daemon_status(const std::shared_ptr<ClientSession>& session, const IPCMessage& request) {
    // Whole seconds since start-up, truncated: 59.9 s reports 59.
    const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(now() - started_at).count();
    json status{{"build_version", build_version},
                {"cloud_env", json{{"env", cloud_env::to_string(cloud_env::Config::instance().env)}}},
                {"protocol_version", kIpcProtocolVersion},
                {"session_count", static_cast<std::uint64_t>(sessions.size())},
                {"subscription_count", static_cast<std::uint64_t>(dispatcher.subscription_count())},
                {"uptime_seconds", static_cast<std::int64_t>(uptime)}};
    session->transport->async_send(make_response(request, std::move(status)));
}

// Forwards one slicer usage event to the tracking service. Identity comes from the session, not
// the payload: the user id from the account binding, the instance id from the session's random
// UUID and the app version from the handshake.
void IPCServer::handle_report_event(const std::shared_ptr<ClientSession>& session, const IPCMessage& request) {
    const auto& payload = request.payload;
    std::string event = json_get_string(payload, "event", "");
    if (event.empty()) {
        session->transport->async_send(make_error_response(request, ErrorCode::INVALID_MESSAGE,
                                                           "report_event requires a non-empty 'event'"));
        return;
    }
    json props = json_get_object(payload, "props");
    const std::string language = json_get_string(payload, "language", "");
    // A non-empty language overwrites any 'language' key already in the properties.
    if (!language.empty()) props["language"] = language;
    const std::string region = json_get_string(payload, "region", "");
    const std::string current_mode = json_get_string(payload, "current_mode", "");

    report::TrackEventInput input;
    input.event = std::move(event);
    input.properties = std::move(props);
    // A missing ts is passed on as 0.
    input.time = detail::json_get_number<std::int64_t>(payload, "ts", 0);
    input.user_id = session->user_id;
    input.instance_id = session->client_uuid;
    input.app_version = session->build_version;
    // An empty region or mode is left at the input's default instead of being set to an empty
    // string.
    if (!region.empty()) input.region = region;
    if (!current_mode.empty()) input.current_mode = current_mode;
    std::string error;
    // A refusal goes back as INVALID_MESSAGE with the tracking service's own reason; success
    // answers with an empty object.
    if (!track.report(std::move(input), error)) {
        session->transport->async_send(make_error_response(request, ErrorCode::INVALID_MESSAGE, error));
        return;
    }
    session->transport->async_send(make_response(request, json::object()));
}

}  // namespace BrenvikDaemon
