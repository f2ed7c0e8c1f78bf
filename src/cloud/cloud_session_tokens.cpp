// The slicer's own cloud token, kept for every slicer session to read: a
// mailbox between sessions that logs nobody in and feeds no connection; and
// "cloud_status", whether the session's account connection is up.

#include <exception>

#include <boost/log/trivial.hpp>

#include "cloud/cloud_session_manager.hpp"
#include "daemon/ipc_server.hpp"
#include "ipc/json_util.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using Brenvik::IPC::IPCMessage;
using nlohmann::json;

namespace {

// Sends only when a session is present, so a request with a null session is still handled in full
// but its reply is dropped; the handlers below rely on this instead of checking the session.
void reply(const std::shared_ptr<ClientSession>& session, const IPCMessage& message) {
    if (session) session->transport->async_send(message);
}

}  // namespace

// Binds each action name to a member-function pointer through a lambda that captures this, so the
// manager has to outlive the server's registered handlers.
void CloudSessionManager::register_actions(IPCServer& server) {
    using Handler = void (CloudSessionManager::*)(const std::shared_ptr<ClientSession>&, IPCMessage&&);
    const std::pair<const char*, Handler> kActions[] = {
        {"cloud_status", &CloudSessionManager::handle_cloud_status},
        {"cloud_token_set", &CloudSessionManager::handle_token_set},
        {"cloud_token_get", &CloudSessionManager::handle_token_get},
        {"cloud_token_clear", &CloudSessionManager::handle_token_clear},
    };
    for (const auto& [action, handler] : kActions) {
        // The pointer is copied into an init-capture so each lambda holds its own handler.
        server.register_action(action, [this, handler = handler](const std::shared_ptr<ClientSession>& session,
                                                                 IPCMessage&& request) {
            (this->*handler)(session, std::move(request));
        });
    }
}

// An exception from the dispatcher is logged and swallowed, so the set or clear that called this
// still stands, and its reply has already gone out.
void CloudSessionManager::publish_login_state() {
    try {
        dispatcher.publish("cloud", "cloud_login_state", json{{"logged_in", has_token}, {"user_info", user_info}});
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(warning) << "cloud: dropping cloud_login_state: " << e.what();
    }
}

void CloudSessionManager::handle_cloud_status(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    // A null session counts as not connected without asking is_account_connected; has_token is the
    // shared slicer token and says nothing of this session's account.
    const bool connected = session && is_account_connected(session->user_id);
    reply(session, Brenvik::IPC::make_response(request, json{{"connected", connected}, {"has_token", has_token}}));
}

void CloudSessionManager::handle_token_set(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    const json& p = request.payload;
    const std::string new_token = json_get_string(p, "token", "");
    // A missing or empty token falls back to "" and is refused with INVALID_MESSAGE, leaving the
    // cached state unchanged.
    if (new_token.empty()) {
        reply(session, Brenvik::IPC::make_error_response(request, ErrorCode::INVALID_MESSAGE,
                                                         "cloud_token_set requires a token"));
        return;
    }
    has_token = true;
    token = new_token;
    // Fields absent from the payload overwrite the cached ones with empty strings, unlike
    // access_token below.
    refresh_token = json_get_string(p, "refresh_token", "");
    expiry = json_get_string(p, "expiry", "");
    user_info = json_get_string(p, "user_info", "");
    // access_token changes only when the key is present: after set {token:a, access_token:x} then
    // set {token:b}, access_token is still x.
    if (p.is_object() && p.contains("access_token")) access_token = json_get_string(p, "access_token", "");
    BOOST_LOG_TRIVIAL(info) << "cloud: login token cached (access_token length = " << access_token.size()
                            << "), broadcasting logged-in state";
    // The requester gets its reply before the broadcast goes out.
    reply(session, Brenvik::IPC::make_response(request, json{{"logged_in", true}}));
    publish_login_state();
}

void CloudSessionManager::handle_token_get(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    // logged_in is the flag and has_token tests the string; set and clear keep them equal, since
    // set refuses an empty token.
    reply(session, Brenvik::IPC::make_response(request, json{{"logged_in", has_token},
                                                             {"has_token", !token.empty()},
                                                             {"token", token},
                                                             {"user_info", user_info},
                                                             {"access_token", access_token}}));
}

void CloudSessionManager::handle_token_clear(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    // Clearing is unconditional: an already empty cache is cleared again, and the handler still
    // replies and broadcasts logged out.
    has_token = false;
    token.clear();
    refresh_token.clear();
    expiry.clear();
    user_info.clear();
    access_token.clear();
    BOOST_LOG_TRIVIAL(info) << "cloud: login token cleared, broadcasting logged-out state";
    reply(session, Brenvik::IPC::make_response(request, json{{"logged_in", false}}));
    publish_login_state();
}

}  // namespace BrenvikDaemon
