/*
 * Binds IPC client sessions to cloud accounts and publishes their login state. Two maps hold the
 * state: accounts, by user id, with the credential fingerprint, login epoch and bound sessions;
 * and pending_logins, by fingerprint, with each attempt's state, epoch and waiting sessions. State
 * changes go out through the dispatcher, on the shared auth route without tokens and on each
 * user's own route with them. Manual logout and a cloud auth failure both go through
 * force_logout_account. It tells the data center and connection hooks, unbinds every session of
 * the account and removes the user's routes. One epoch counter, shared with the login paths,
 * numbers attempts and logouts.
 */
#include "cloud/account_manager.hpp"

#include <utility>
#include <vector>

#include <boost/log/trivial.hpp>

#include "daemon/ipc_server.hpp"
#include "ipc/peer_text.hpp"
#include "ipc/routes.hpp"
#include "net/signing.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::make_error_response;
using Brenvik::IPC::make_response;
using nlohmann::json;

// Every state not listed, idle included, reads as "idle".
const char* to_string(AccountManager::LoginState state) {
    switch (state) {
        case AccountManager::LoginState::authenticating:
            return "authenticating";
        case AccountManager::LoginState::authenticated:
            return "authenticated";
        case AccountManager::LoginState::failed:
            return "failed";
        default:
            return "idle";
    }
}

// Removes both tokens from an object payload; any other payload passes through unchanged.
json without_tokens(json payload) {
    if (payload.is_object()) {
        payload.erase("login_token");
        payload.erase("access_token");
    }
    return payload;
}

// The salt is a fresh nonce for each manager, so fingerprints match only within one instance and
// are never comparable across restarts.
AccountManager::AccountManager(EventDispatcher& dispatcher, UserDataServices data_center)
    : dispatcher(dispatcher), data_center(std::move(data_center)), fingerprint_salt(sign::gen_nonce()) {}

// Every handler captures this, so the manager must outlive the server's use of these actions.
void AccountManager::register_actions(IPCServer& server) {
    server.register_action("login", [this](const std::shared_ptr<ClientSession>& s, IPCMessage&& r) {
        handle_login(s, std::move(r));
    });
    server.register_action("login_with_code", [this](const std::shared_ptr<ClientSession>& s, IPCMessage&& r) {
        handle_login_with_code(s, std::move(r));
    });
    server.register_action("login_with_token", [this](const std::shared_ptr<ClientSession>& s, IPCMessage&& r) {
        handle_login_with_token(s, std::move(r));
    });
    server.register_action("logout", [this](const std::shared_ptr<ClientSession>& s, IPCMessage&& r) {
        handle_logout(s, std::move(r));
    });
    server.register_action("get_login_state", [this](const std::shared_ptr<ClientSession>& s, IPCMessage&& r) {
        handle_get_login_state(s, std::move(r));
    });
    server.register_action("register", [this](const std::shared_ptr<ClientSession>& s, IPCMessage&& r) {
        handle_register(s, std::move(r));
    });
    server.register_action("captcha_can_send_sms", [this](const std::shared_ptr<ClientSession>& s, IPCMessage&& r) {
        handle_can_send_sms(s, std::move(r));
    });
    server.register_action("captcha_user_exists", [this](const std::shared_ptr<ClientSession>& s, IPCMessage&& r) {
        handle_user_exists(s, std::move(r));
    });
}

// Hashes salt, first, third, region and second, joined by newlines. For example, ("alice", "pw",
// "CN", CN) hashes salt, "alice", "CN", "CN" and "pw" in that order. The separators keep "ab"+"c"
// apart from "a"+"bc".
std::string AccountManager::credential_fingerprint(const std::string& first, const std::string& second,
                                                   const std::string& third, cloud_env::Region region) const {
    return sign::md5_hex(fingerprint_salt + "\n" + first + "\n" + third + "\n" + cloud_env::to_string(region) + "\n" +
                         second);
}

// Every state that is not authenticated reports an empty user_id.
json AccountManager::unauthenticated_payload(LoginState state, std::uint64_t epoch,
                                             const std::string& last_error) const {
    return json{{"login_state", to_string(state)}, {"login_epoch", epoch}, {"last_error", last_error},
                {"user_id", ""}};
}

// login_epoch is 0 when the user has no record here. Profile, tokens and region are added only
// when the data center knows the user as logged in.
json AccountManager::authenticated_payload(const std::string& user_id) const {
    const auto record = accounts.find(user_id);
    json payload{{"login_state", to_string(LoginState::authenticated)},
                 {"login_epoch", record != accounts.end() ? record->second.login_epoch : 0},
                 {"last_error", ""},
                 {"user_id", user_id}};
    const dc::UserShadow* user = data_center.find_user ? data_center.find_user(user_id) : nullptr;
    if (user && user->auth.logged_in) {
        payload["profile"] = user->profile;
        payload["login_token"] = user->auth.login_token;
        payload["access_token"] = user->auth.access_token;
        if (!user->auth.region.empty()) payload["region"] = user->auth.region;
    }
    return payload;
}

// A failing publish is logged and dropped, so a login or logout still completes its own
// bookkeeping.
void AccountManager::publish_state(const std::string& route_key, const json& payload) {
    try {
        // Any session may listen on "auth": the tokens go only to the
        // account's own sessions.
        dispatcher.publish(route_key, "login_state_changed",
                           route_key == kAuthRouteKey ? without_tokens(payload) : payload);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(warning) << "account: dropping login state event: " << e.what();
    }
}

// A bound session whose account has a record reports authenticated. Otherwise the first attempt it
// waits on, in fingerprint order, is reported. Failing both, the state is idle with epoch 0.
json AccountManager::login_state_for_session(const ClientSession& session) const {
    if (!session.user_id.empty() && accounts.count(session.user_id)) return authenticated_payload(session.user_id);
    for (const auto& [fingerprint, attempt] : pending_logins) {
        if (attempt.waiters.count(session.id)) return unauthenticated_payload(attempt.state, attempt.epoch, attempt.last_error);
    }
    return unauthenticated_payload(LoginState::idle, 0, "");
}

// A user route needs a session bound both ways: its user_id is set, and that account's record
// lists its id. Even then only that user's own route and message route are allowed.
bool AccountManager::may_subscribe(const ClientSession& session, const std::string& route_key,
                                   std::string& error) const {
    error.clear();
    // Every key under "user:" is some user's route.
    if (!route_key.starts_with(Brenvik::IPC::routes::user_route(""))) return true;
    const std::string& user_id = session.user_id;
    const auto record = accounts.find(user_id);
    const bool bound = !user_id.empty() && record != accounts.end() && record->second.sessions.count(session.id);
    if (bound && (route_key == Brenvik::IPC::routes::user_route(user_id) ||
                  route_key == Brenvik::IPC::routes::user_msg_route(user_id)))
        return true;
    error = "subscribe to '" + route_key + "' requires a session logged in as that user";
    return false;
}

void AccountManager::handle_get_login_state(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    session->transport->async_send(make_response(request, login_state_for_session(*session)));
}

// erase returns 1 only when the session was a waiter. Entries with other waiters left are kept.
void AccountManager::leave_pending_logins(std::uint64_t session_id) {
    for (auto it = pending_logins.begin(); it != pending_logins.end();) {
        if (it->second.waiters.erase(session_id) && it->second.waiters.empty())
            it = pending_logins.erase(it);  // nobody waits: a reply still due is dropped
        else
            ++it;
    }
}

void AccountManager::bind_client_session(const std::shared_ptr<ClientSession>& session, const std::string& user_id) {
    const std::uint64_t sid = session->id;
    // A session belongs to one account: leave every other attempt and
    // account first, or a later logout of that account would unbind it here.
    leave_pending_logins(sid);
    const auto leave_routes = [&](const std::string& other_id) {
        for (const std::string& route :
             {Brenvik::IPC::routes::user_route(other_id), Brenvik::IPC::routes::user_msg_route(other_id)}) {
            dispatcher.unsubscribe(route, sid);
            session->route_keys.erase(route);
        }
    };
    // Leaves the sessions and routes of any other account that still lists this session.
    for (auto& [other_id, record] : accounts) {
        if (other_id != user_id && record.sessions.erase(sid)) leave_routes(other_id);
    }
    // Also covers a previous user_id that no record lists any more.
    if (!session->user_id.empty() && session->user_id != user_id) leave_routes(session->user_id);

    session->user_id = user_id;
    // operator[] creates the record when the user has none yet.
    accounts[user_id].sessions[sid] = session;
    const std::string route = Brenvik::IPC::routes::user_route(user_id);
    dispatcher.subscribe(route, session);
    session->route_keys.insert(route);
    if (!session->language.empty() && data_center.update_user_auth_language)
        data_center.update_user_auth_language(user_id, session->language);
    if (ensure_account_connection) ensure_account_connection(user_id, sid);
}

// Logs out the whole account, so every session bound to it is unbound, not only the one asking.
void AccountManager::handle_logout(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    const std::string user_id = session->user_id;
    if (user_id.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "account: logout rejected, session not logged in (sid=" << session->id << ")";
        session->transport->async_send(make_error_response(request, ErrorCode::INVALID_MESSAGE, "not logged in"));
        return;
    }
    force_logout_account(user_id, "manual");
    session->transport->async_send(make_response(request, json{{"user_id", user_id}, {"logged_out", true}}));
}

// The events are published before the unbinding, so the sessions still subscribed to the user's
// route hear the logout.
void AccountManager::force_logout_account(const std::string& user_id, const std::string& reason) {
    if (user_id.empty()) return;
    const std::uint64_t epoch = ++epoch_counter;
    const json payload{{"login_state", to_string(LoginState::idle)},
                       {"login_epoch", epoch},
                       {"last_error", ""},
                       {"user_id", user_id},
                       {"logged_out", true},
                       {"reason", reason}};
    const std::string route = Brenvik::IPC::routes::user_route(user_id);
    publish_state(route, payload);
    publish_state(kAuthRouteKey, payload);
    if (data_center.mark_user_logged_out) data_center.mark_user_logged_out(user_id);
    if (disconnect_account) disconnect_account(user_id);

    const std::string msg_route = Brenvik::IPC::routes::user_msg_route(user_id);
    if (const auto record = accounts.find(user_id); record != accounts.end()) {
        BOOST_LOG_TRIVIAL(info) << "account: logout, unbinding all sessions (user=" << log_text(user_id)
                                << ", sessions=" << record->second.sessions.size() << ")";
        // An attempt still in flight under the account's credentials is dropped, so its reply
        // finds no pending task.
        pending_logins.erase(record->second.fingerprint);
        for (const auto& [sid, weak] : record->second.sessions) {
            dispatcher.unsubscribe(route, sid);
            if (const auto session = weak.lock()) {
                session->route_keys.erase(route);
                session->route_keys.erase(msg_route);
                // A session that has already moved to another user keeps its user_id.
                if (session->user_id == user_id) session->user_id.clear();
            }
        }
        accounts.erase(record);
    }
    // Every other subscriber of the user's routes goes too (the bound
    // sessions' "user:<id>:msg", anyone the subscribe guard did not stop):
    // the next login's tokens and messages must reach only its own sessions.
    dispatcher.remove_route(route);
    dispatcher.remove_route(msg_route);
}

// Logs out only when the failed token is the one still stored. A 401 for a token replaced by a
// newer login is ignored.
void AccountManager::on_cloud_auth_failed(const std::string& user_id, const std::string& token) {
    if (user_id.empty()) return;
    const dc::UserAuth* auth = data_center.user_auth ? data_center.user_auth(user_id) : nullptr;
    if (auth && auth->login_token == token) {
        BOOST_LOG_TRIVIAL(warning) << "account: cloud auth failed (HTTP 401 / code 10001), forcing logout (user="
                                   << log_text(user_id) << ")";
        force_logout_account(user_id, "10001");
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "account: stale 401 ignored, token already refreshed/cleared (user="
                            << log_text(user_id) << ")";
}

// Only drops the closed session from the accounts' session maps; pending_logins is left unchanged
// here.
void AccountManager::on_client_session_closed(std::uint64_t session_id) {
    for (auto& [user_id, record] : accounts) {
        if (!record.sessions.erase(session_id)) continue;
        BOOST_LOG_TRIVIAL(info) << "account: session closed, unbound from account (sid=" << session_id
                                << ", user=" << log_text(user_id) << ")";
    }
}

}  // namespace BrenvikDaemon
