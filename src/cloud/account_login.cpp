// The three login actions and the completions of their cloud requests.

#include <algorithm>
#include <set>
#include <utility>

#include <boost/log/trivial.hpp>

#include "cloud/account_manager.hpp"
#include "cloud/account_readers.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"
#include "ipc/routes.hpp"

namespace BrenvikDaemon {

using Brenvik::IPC::ErrorCode;
using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::make_error_response;
using Brenvik::IPC::make_response;
using nlohmann::json;

namespace {

// Marks a reply payload as accepted and tags it with the path the request took ("started",
// "joined" or "already_authenticated"). The payload is taken by value, so the caller's copy stays
// untouched.
json with_operation(json payload, const char* operation) {
    payload["accepted"] = true;
    payload["operation"] = operation;
    return payload;
}

// An empty language is logged as "<default>", so a missing language stays visible in the log line.
// Any other value goes through log_text.
std::string language_for_log(const std::string& language) {
    return language.empty() ? std::string("<default>") : log_text(language);
}

// Returns the server's "msg" only when it is a string. An absent or non-string member gives an
// empty text, so a failure text then ends with ": " and nothing after it.
std::string msg_text(const json& body) {
    const auto it = body.find("msg");
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Tries four cases in order, and each sends one reply to the request. A bound session gets a no-op
// or a conflict. An account already logged in with the same credentials takes the session without
// a cloud request. An attempt with the same credentials still authenticating takes the session as
// a waiter. Otherwise a new attempt and an HTTP login start.
void AccountManager::handle_login(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    const std::uint64_t sid = session->id;
    const json& payload = request.payload;
    // Sends an error reply for this request. Each check returns through it, so a rejected request
    // gets exactly one reply.
    auto reject = [&](ErrorCode code, const std::string& text) {
        session->transport->async_send(make_error_response(request, code, text));
    };
    if (!payload.is_object()) {
        BOOST_LOG_TRIVIAL(warning) << "account: login rejected, payload not an object (sid=" << sid << ")";
        return reject(ErrorCode::INVALID_MESSAGE, "login payload must be an object");
    }
    const std::string username = json_get_string(payload, "username", "");
    const std::string password = json_get_string(payload, "password", "");
    // "CN" is the value json_get_string falls back to; an explicitly empty country still fails the
    // check below.
    const std::string country = json_get_string(payload, "mobile_country_code", "CN");
    if (username.empty() || password.empty() || country.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "account: login rejected, missing credential fields (sid=" << sid << ")";
        return reject(ErrorCode::INVALID_MESSAGE, "login requires username, password and mobile_country_code");
    }
    bool invalid_region = false;
    // The region is only meaningful when invalid_region stays false; the out flag is the only
    // signal of a bad "region" member.
    const cloud_env::Region region = resolve_region_from_payload(payload, invalid_region);
    if (invalid_region) {
        BOOST_LOG_TRIVIAL(warning) << "account: login rejected, invalid region (sid=" << sid
                                   << ", region=" << log_text(json_get_string(payload, "region", "")) << ")";
        return reject(ErrorCode::INVALID_MESSAGE, "login region must be \"CN\" or \"Global\"");
    }
    if (!cloud_user_api) {
        BOOST_LOG_TRIVIAL(error) << "account: login failed, cloud user api not set (sid=" << sid << ")";
        return reject(ErrorCode::INTERNAL_ERROR, "login service is not initialized");
    }
    // The same salted hash keys both the accounts' records and pending_logins. Equal credentials
    // in the same region therefore find each other without the password being kept.
    const std::string fingerprint = credential_fingerprint(username, password, country, region);

    // A bound session with the same credentials (its record's fingerprint matches) is answered at
    // once. Other credentials, or a bound user with no record, get ACCOUNT_CONFLICT instead of a
    // silent switch of account.
    if (!session->user_id.empty()) {
        const std::string bound = session->user_id;
        const auto record = accounts.find(bound);
        if (record != accounts.end() && record->second.fingerprint == fingerprint) {
            BOOST_LOG_TRIVIAL(info) << "account: login no-op, session already bound to same account (sid=" << sid
                                    << ", user=" << log_text(bound) << ")";
            session->transport->async_send(
                make_response(request, with_operation(authenticated_payload(bound), "already_authenticated")));
            return;
        }
        BOOST_LOG_TRIVIAL(warning) << "account: login rejected, session bound to another account (sid=" << sid
                                   << ", bound_user=" << log_text(bound) << ")";
        return reject(ErrorCode::ACCOUNT_CONFLICT, "this connection is already bound to another account");
    }

    for (const auto& [user_id, record] : accounts) {
        if (record.fingerprint != fingerprint) continue;
        // The loop returns right after the bind, so it never steps on after the map has changed.
        const std::string bound = user_id;  // binding may change the map
        bind_client_session(session, bound);
        BOOST_LOG_TRIVIAL(info) << "account: login bound session to authenticated account (sid=" << sid
                                << ", user=" << log_text(bound) << ")";
        const json answer = with_operation(authenticated_payload(bound), "already_authenticated");
        publish_state(kAuthRouteKey, answer);
        session->transport->async_send(make_response(request, answer));
        return;
    }

    // Only an attempt that is still authenticating can be joined. A failed attempt under the same
    // fingerprint falls through and is restarted below with a fresh epoch.
    if (const auto it = pending_logins.find(fingerprint);
        it != pending_logins.end() && it->second.state == LoginState::authenticating) {
        PendingLogin& attempt = it->second;
        // Waiters are keyed by session id, so a repeated login from the same session only
        // overwrites its own entry.
        attempt.waiters[sid] = session;
        BOOST_LOG_TRIVIAL(info) << "account: login joined in-flight task (sid=" << sid << ", epoch=" << attempt.epoch
                                << ", waiters=" << attempt.waiters.size() << ")";
        session->transport->async_send(make_response(
            request,
            with_operation(unauthenticated_payload(attempt.state, attempt.epoch, attempt.last_error), "joined")));
        return;
    }

    // Every new attempt takes the next value of the counter that logout also advances. Replies
    // carry the epoch they were sent with, and current_attempt drops a reply whose epoch no longer
    // matches. For example, a reply tagged 5 that arrives after a retry set the entry to 6 is
    // ignored.
    const std::uint64_t epoch = ++epoch_counter;
    // operator[] reuses the entry of a failed attempt for this fingerprint. Every field is reset,
    // so no error, token or waiter of the failed try carries over.
    PendingLogin& attempt = pending_logins[fingerprint];
    attempt.state = LoginState::authenticating;
    attempt.epoch = epoch;
    attempt.last_error.clear();
    attempt.region = region;
    // A password login has no access token until its reply. handle_login_http_response then takes
    // casdoor_user_token from the user object.
    attempt.access_token.clear();
    attempt.language = session->language;
    attempt.waiters.clear();
    attempt.waiters[sid] = session;
    publish_state(kAuthRouteKey, unauthenticated_payload(LoginState::authenticating, epoch, ""));
    BOOST_LOG_TRIVIAL(info) << "account: login started, dispatching HTTP auth (sid=" << sid << ", epoch=" << epoch
                            << ", region=" << cloud_env::to_string(region)
                            << ", language=" << language_for_log(session->language) << ")";
    // The callback runs the handler only while the manager's lifetime token still exists. It
    // captures the fingerprint and epoch rather than a reference to the attempt, because the map
    // entry may be erased or replaced before the reply comes.
    std::weak_ptr<int> alive = lifetime;
    cloud_user_api->login(
        CloudUserApi::LoginRequest{username, password, country, region, session->language},
        [this, alive, fingerprint, epoch](HttpResponse response) {
            if (!alive.expired()) handle_login_http_response(fingerprint, epoch, response);
        });
    // "started" only acknowledges the request. The outcome reaches the clients as
    // login_state_changed events published by the reply handlers.
    session->transport->async_send(make_response(
        request, with_operation(unauthenticated_payload(LoginState::authenticating, epoch, ""), "started")));
}

// Code login goes down the single-sign-on path with the code in the "code" member; token login
// below reads "access_token".
void AccountManager::handle_login_with_code(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    handle_casdoor_request(session, std::move(request), CasdoorEntry::code, "login_with_code", "code");
}

void AccountManager::handle_login_with_token(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    handle_casdoor_request(session, std::move(request), CasdoorEntry::token, "login_with_token", "access_token");
}

// The two single-sign-on entries differ only in their name and the member
// that carries the code or token.
void AccountManager::handle_casdoor_request(const std::shared_ptr<ClientSession>& session, IPCMessage&& request,
                                            CasdoorEntry entry, const std::string& action,
                                            const std::string& member) {
    // Each check replies with an error and returns. Only a request that passes them all reaches
    // start_casdoor_login.
    const std::uint64_t sid = session->id;
    const json& payload = request.payload;
    if (!payload.is_object()) {
        BOOST_LOG_TRIVIAL(warning) << "account: " << action << " rejected, payload not an object (sid=" << sid
                                   << ")";
        session->transport->async_send(
            make_error_response(request, ErrorCode::INVALID_MESSAGE, action + " payload must be an object"));
        return;
    }
    const std::string value = json_get_string(payload, member.c_str(), "");
    if (value.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "account: " << action << " rejected, missing " << member << " (sid=" << sid
                                   << ")";
        session->transport->async_send(
            make_error_response(request, ErrorCode::INVALID_MESSAGE, action + " requires " + member));
        return;
    }
    bool invalid_region = false;
    const cloud_env::Region region = resolve_region_from_payload(payload, invalid_region);
    if (invalid_region) {
        BOOST_LOG_TRIVIAL(warning) << "account: " << action << " rejected, invalid region (sid=" << sid
                                   << ", region=" << log_text(json_get_string(payload, "region", "")) << ")";
        session->transport->async_send(make_error_response(request, ErrorCode::INVALID_MESSAGE,
                                                           action + " region must be \"CN\" or \"Global\""));
        return;
    }
    if (!cloud_user_api) {
        BOOST_LOG_TRIVIAL(error) << "account: " << action << " failed, cloud user api not set (sid=" << sid << ")";
        session->transport->async_send(
            make_error_response(request, ErrorCode::INTERNAL_ERROR, "login service is not initialized"));
        return;
    }
    start_casdoor_login(session, request, entry, value, region);
}

// Unlike a password login, a session that is already bound gets "already_authenticated" whatever
// the code or token is. There is also no joining of an in-flight attempt and no reuse of another
// account's record here.
void AccountManager::start_casdoor_login(const std::shared_ptr<ClientSession>& session, const IPCMessage& request,
                                         CasdoorEntry entry, const std::string& value, cloud_env::Region region) {
    const std::uint64_t sid = session->id;
    const bool by_code = entry == CasdoorEntry::code;
    const char* action = by_code ? "login_with_code" : "login_with_token";
    if (!session->user_id.empty()) {
        BOOST_LOG_TRIVIAL(info) << "account: " << action << " no-op, session already bound (sid=" << sid
                                << ", user=" << log_text(session->user_id) << ")";
        session->transport->async_send(make_response(
            request, with_operation(authenticated_payload(session->user_id), "already_authenticated")));
        return;
    }
    // The fixed prefix takes the username's place and the value the password's, with an empty
    // country. Code and token logins therefore hash different inputs from each other.
    const std::string fingerprint =
        credential_fingerprint(by_code ? "casdoor_code" : "casdoor_token", value, "", region);
    const std::uint64_t epoch = ++epoch_counter;
    // An attempt under the same fingerprint still in flight is superseded:
    // its reply will carry the old epoch.
    PendingLogin& attempt = pending_logins[fingerprint];
    attempt.state = LoginState::authenticating;
    attempt.epoch = epoch;
    attempt.last_error.clear();
    attempt.region = region;
    attempt.language = session->language;
    // A token login keeps the given token as its access token. A code login leaves it empty until
    // handle_oauth_token_response gets one from getoauthToken.
    attempt.access_token = by_code ? std::string() : value;
    attempt.waiters.clear();
    attempt.waiters[sid] = session;
    publish_state(kAuthRouteKey, unauthenticated_payload(LoginState::authenticating, epoch, ""));
    BOOST_LOG_TRIVIAL(info) << "account: " << action << " started, dispatching "
                            << (by_code ? "getoauthToken" : "loginWithAccessToken") << " (sid=" << sid
                            << ", epoch=" << epoch << ", region=" << cloud_env::to_string(region)
                            << ", language=" << language_for_log(session->language) << ")";
    std::weak_ptr<int> alive = lifetime;
    // A code login needs two requests: getoauthToken, then login_with_access_token. A token login
    // goes straight to the second. Both end in handle_login_http_response under the same
    // fingerprint and epoch.
    if (by_code) {
        cloud_user_api->get_oauth_token(region, session->language, value,
                                        [this, alive, fingerprint, epoch](HttpResponse response) {
                                            if (!alive.expired())
                                                handle_oauth_token_response(fingerprint, epoch, response);
                                        });
    } else {
        cloud_user_api->login_with_access_token(region, session->language, value,
                                                [this, alive, fingerprint, epoch](HttpResponse response) {
                                                    if (!alive.expired())
                                                        handle_login_http_response(fingerprint, epoch, response);
                                                });
    }
    session->transport->async_send(make_response(
        request, with_operation(unauthenticated_payload(LoginState::authenticating, epoch, ""), "started")));
}

// The entry stays in pending_logins with its waiters in state failed, so login_state_for_session
// keeps reporting the error to them. The entry is reset by the next attempt under this fingerprint
// or erased once its waiters leave.
void AccountManager::fail_attempt(PendingLogin& attempt, const std::string& text) {
    attempt.state = LoginState::failed;
    attempt.last_error = text;
    publish_state(kAuthRouteKey, unauthenticated_payload(LoginState::failed, attempt.epoch, text));
}

// The attempt a cloud reply belongs to, while it still waits for that reply;
// null (logged) when it has gone or moved on to a newer epoch.
AccountManager::PendingLogin* AccountManager::current_attempt(const std::string& fingerprint, std::uint64_t epoch,
                                                              const char* what) {
    const auto it = pending_logins.find(fingerprint);
    if (it == pending_logins.end()) {
        BOOST_LOG_TRIVIAL(info) << "account: " << what << " dropped, no pending task (epoch=" << epoch << ")";
        return nullptr;
    }
    PendingLogin& attempt = it->second;
    // A reply is stale when a newer attempt took over the entry or the attempt already failed or
    // finished.
    if (attempt.epoch != epoch || attempt.state != LoginState::authenticating) {
        BOOST_LOG_TRIVIAL(info) << "account: " << what << " ignored as stale (cb_epoch=" << epoch
                                << ", pending_epoch=" << attempt.epoch << ")";
        return nullptr;
    }
    return &attempt;
}

void AccountManager::handle_oauth_token_response(const std::string& fingerprint, std::uint64_t epoch,
                                                 const HttpResponse& response) {
    // First step of a code login: turns the getoauthToken reply into an access token and sends the
    // second request. Every failure marks the attempt failed and publishes it.
    PendingLogin* current = current_attempt(fingerprint, epoch, "getoauthToken response");
    if (!current) return;
    PendingLogin& attempt = *current;
    auto fail = [&](const std::string& text) {
        BOOST_LOG_TRIVIAL(warning) << "account: login_with_code failed at getoauthToken (epoch=" << epoch
                                   << "): " << log_text(text);
        fail_attempt(attempt, text);
    };
    if (!response.error.empty()) return fail("getoauthToken transport failed: " + response.error);
    const json body = parse_peer_json(response.body);
    if (!body.is_object())
        return fail("getoauthToken returned a non-JSON response (HTTP " + std::to_string(response.status) + ")");
    std::string token;
    // The token is accepted under "data.access_token" first and at the top level second.
    if (const auto data = body.find("data"); data != body.end() && data->is_object())
        token = json_get_string(*data, "access_token", "");
    if (token.empty()) token = json_get_string(body, "access_token", "");
    if (token.empty())
        return fail("getoauthToken did not return access_token (code " + std::to_string(login_response_code(body)) +
                    "): " + msg_text(body));
    // Without the API the second request cannot go out, so the attempt fails here instead of
    // staying in authenticating.
    if (!cloud_user_api) return fail("login service is not initialized");
    BOOST_LOG_TRIVIAL(info) << "account: getoauthToken ok, exchanging access_token (epoch=" << epoch << ")";
    // Kept so that handle_login_http_response stores this token as the account's access token.
    attempt.access_token = token;
    std::weak_ptr<int> alive = lifetime;
    // The epoch is not advanced: this request continues the same attempt, so its reply still
    // passes current_attempt.
    cloud_user_api->login_with_access_token(attempt.region, attempt.language, token,
                                            [this, alive, fingerprint, epoch](HttpResponse reply) {
                                                if (!alive.expired())
                                                    handle_login_http_response(fingerprint, epoch, reply);
                                            });
}

void AccountManager::handle_login_http_response(const std::string& fingerprint, std::uint64_t epoch,
                                                const HttpResponse& response) {
    // Final step of every login path. It checks the reply, stores the account in the data center,
    // records it here, binds every live waiter and publishes the authenticated state.
    PendingLogin* current = current_attempt(fingerprint, epoch, "login response");
    if (!current) return;
    PendingLogin& attempt = *current;
    auto fail = [&](const std::string& text) {
        BOOST_LOG_TRIVIAL(warning) << "account: login failed (epoch=" << epoch << "): " << log_text(text);
        fail_attempt(attempt, text);
    };
    if (!response.error.empty()) return fail("login transport failed: " + response.error);
    const json body = parse_peer_json(response.body);
    if (!body.is_object())
        return fail("login returned a non-JSON response (HTTP " + std::to_string(response.status) + ")");
    const std::int32_t code = login_response_code(body);
    // Only code 1 counts as success; any other code fails with the server's code and message in
    // the text.
    if (code != 1) return fail("server login failed (code " + std::to_string(code) + "): " + msg_text(body));
    const auto data = body.find("data");
    if (data == body.end() || !data->is_object()) return fail("login response is missing object data");
    const std::string token = json_scalar_to_string(*data, "token");
    const auto user = data->find("user");
    if (token.empty() || user == data->end() || !user->is_object())
        return fail("login response is missing token or user");
    // The token goes out as a header field of every signed request: anything
    // but visible ASCII (a line break above all) could add fields of its own.
    if (!std::all_of(token.begin(), token.end(), [](char c) {
            // For example, "ab\r\nX-Other: 1" fails here; space (0x20) and DEL (0x7F) are refused
            // too.
            const auto u = static_cast<unsigned char>(c);
            return u > 0x20 && u < 0x7F;
        }))
        return fail("invalid token");
    const std::string user_id = json_scalar_to_string(*user, "id");
    if (user_id.empty()) return fail("login response user is missing id");

    // The fields are laid over the region's template from the cloud API. An empty UserAuth is used
    // when the API is not set.
    dc::UserAuth auth = cloud_user_api ? cloud_user_api->make_login_auth_template(attempt.region) : dc::UserAuth{};
    auth.logged_in = true;
    auth.login_token = token;
    // A password login has no access token of its own, so the user's casdoor_user_token stands in.
    auth.access_token =
        !attempt.access_token.empty() ? attempt.access_token : json_scalar_to_string(*user, "casdoor_user_token");
    auth.region = cloud_env::to_string(attempt.region);
    // CN accounts keep the mobile number; any other region keeps the email.
    if (attempt.region == cloud_env::Region::CN)
        auth.mobile = json_scalar_to_string(*user, "mobile");
    else
        auth.email = json_scalar_to_string(*user, "user_email");
    // The raw copy is stored without casdoor_user_token, so that token is kept only in
    // auth.access_token.
    json user_info = *user;
    user_info.erase("casdoor_user_token");
    auth.user_info_raw = user_info.dump();
    auth.language = attempt.language;
    const dc::UserProfile profile = profile_from_login_user(*user, user_id);
    // Without a set_user_auth hook, the data center gets nothing, but the account is still
    // recorded and bound below.
    if (data_center.set_user_auth) data_center.set_user_auth(user_id, profile, auth);

    AccountRecord& record = accounts[user_id];
    record.fingerprint = fingerprint;
    // authenticated_payload reports this epoch as login_epoch.
    record.login_epoch = epoch;

    // Every waiter of this attempt leaves every attempt it waits on; the
    // live ones are bound to the user.
    const std::map<std::uint64_t, SessionRef> waiters = std::move(attempt.waiters);
    // The waiters and the language are copied out before the erase, because erasing destroys the
    // attempt that the attempt reference points at.
    const std::string language = attempt.language;
    pending_logins.erase(fingerprint);
    // For example, if session 4 also waited on another attempt as its only waiter, that entry is
    // erased, and its later reply finds no pending task.
    for (auto pending = pending_logins.begin(); pending != pending_logins.end();) {
        for (const auto& [sid, weak] : waiters) pending->second.waiters.erase(sid);
        if (pending->second.waiters.empty())
            pending = pending_logins.erase(pending);
        else
            ++pending;
    }
    // Waiters whose session has closed fail to lock and are skipped.
    for (const auto& [sid, weak] : waiters) {
        if (const auto session = weak.lock()) bind_client_session(session, user_id);
    }

    const json payload = authenticated_payload(user_id);
    // The auth route gets the state without tokens. The user's own route gets the full payload,
    // tokens included, for its bound sessions only.
    publish_state(kAuthRouteKey, payload);
    publish_state(Brenvik::IPC::routes::user_route(user_id), payload);
    kick_off_post_login_bootstrap(user_id, language);
}

// Starts the first cloud fetches after a login. It does nothing unless the API and the data
// center's user_auth hook are set and the stored auth has both a base URL and a login token.
void AccountManager::kick_off_post_login_bootstrap(const std::string& user_id, const std::string& language) {
    if (!cloud_user_api || !data_center.user_auth) return;
    const dc::UserAuth* auth = data_center.user_auth(user_id);
    if (!auth || auth->base_url.empty() || auth->login_token.empty()) return;
    BOOST_LOG_TRIVIAL(info) << "account: post-login bootstrap(user=" << log_text(user_id) << ")";
    cloud_user_api->fetch_printer_list(user_id, language);
    cloud_user_api->fetch_messages(user_id, language);
    cloud_user_api->fetch_storage(user_id, language);
}

}  // namespace BrenvikDaemon
