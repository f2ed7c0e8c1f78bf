#pragma once

// The one place where slicer sessions log into the cloud and out again.
// Sessions share logins: an attempt is keyed by a salted fingerprint of its
// credentials, so sessions with the same password credentials share one
// cloud request and later ones are bound to the logged-in account at once.
// A bound session hears its user's events on "user:<user_id>"; every start,
// failure, completion and logout also goes out, without tokens, on "auth".
// Everything is in memory and runs on the event loop.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/cloud_user_api.hpp"
#include "cloud/user_data_services.hpp"
#include "daemon/client_session.hpp"
#include "daemon/cloud_env.hpp"
#include "daemon/event_dispatcher.hpp"
#include "ipc/ipc_message.hpp"
#include "net/http_types.hpp"

namespace BrenvikDaemon {

class IPCServer;

class AccountManager {
public:
    enum class LoginState : std::int32_t { idle = 0, authenticating = 1, authenticated = 2, failed = 3 };
    enum class CasdoorEntry : std::int32_t { code = 0, token = 1 };

    using SessionRef = std::weak_ptr<ClientSession>;

    struct PendingLogin {
        LoginState state = LoginState::authenticating;
        std::uint64_t epoch = 0;
        std::string last_error;
        cloud_env::Region region = cloud_env::Region::CN;
        std::string access_token;  // single sign-on only
        std::string language;
        std::map<std::uint64_t, SessionRef> waiters;
    };

    struct AccountRecord {
        std::string fingerprint;
        std::uint64_t login_epoch = 0;
        std::map<std::uint64_t, SessionRef> sessions;
    };

    AccountManager(EventDispatcher& dispatcher, UserDataServices data_center);
    AccountManager(const AccountManager&) = delete;
    AccountManager& operator=(const AccountManager&) = delete;

    void register_actions(IPCServer& server);

    // Set by start-up; the login, registration and captcha actions answer
    // "not initialized" while it is null.
    CloudUserApi* cloud_user_api = nullptr;
    // The cloud session manager's operations, bound by start-up; skipped
    // while empty.
    std::function<void(const std::string& user_id, std::uint64_t session_id)> ensure_account_connection;
    std::function<void(const std::string& user_id)> disconnect_account;

    // The IPC server's session-closed listener.
    void on_client_session_closed(std::uint64_t session_id);
    // The auth-failure hook of the cloud REST forwarding: logs the account
    // out only when `token` is still its login token.
    void on_cloud_auth_failed(const std::string& user_id, const std::string& token);
    void force_logout_account(const std::string& user_id, const std::string& reason);

    nlohmann::json login_state_for_session(const ClientSession& session) const;
    // The IPC server's subscribe guard. A user's routes ("user:<id>" and
    // "user:<id>:msg") carry its tokens and data, and user ids are public on
    // "auth": only a session bound to that user may follow them.
    bool may_subscribe(const ClientSession& session, const std::string& route_key, std::string& error) const;

    // Completions of the cloud requests, keyed by fingerprint and epoch.
    void handle_oauth_token_response(const std::string& fingerprint, std::uint64_t epoch,
                                     const HttpResponse& response);
    void handle_login_http_response(const std::string& fingerprint, std::uint64_t epoch,
                                    const HttpResponse& response);

    const std::map<std::string, PendingLogin>& pending() const { return pending_logins; }
    const std::map<std::string, AccountRecord>& account_records() const { return accounts; }

private:
    void handle_login(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_login_with_code(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_login_with_token(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_logout(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_get_login_state(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_register(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_can_send_sms(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_user_exists(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request);
    void handle_captcha(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request,
                        bool user_exists);

    PendingLogin* current_attempt(const std::string& fingerprint, std::uint64_t epoch, const char* what);
    void handle_casdoor_request(const std::shared_ptr<ClientSession>& session, Brenvik::IPC::IPCMessage&& request,
                                CasdoorEntry entry, const std::string& action, const std::string& member);
    void start_casdoor_login(const std::shared_ptr<ClientSession>& session, const Brenvik::IPC::IPCMessage& request,
                             CasdoorEntry entry, const std::string& value, cloud_env::Region region);
    void fail_attempt(PendingLogin& attempt, const std::string& text);
    void kick_off_post_login_bootstrap(const std::string& user_id, const std::string& language);

    std::string credential_fingerprint(const std::string& first, const std::string& second,
                                       const std::string& third, cloud_env::Region region) const;
    nlohmann::json unauthenticated_payload(LoginState state, std::uint64_t epoch, const std::string& last_error) const;
    nlohmann::json authenticated_payload(const std::string& user_id) const;
    void publish_state(const std::string& route_key, const nlohmann::json& payload);
    // Binds the session to the user, after taking it out of every pending
    // login and of any other account.
    void bind_client_session(const std::shared_ptr<ClientSession>& session, const std::string& user_id);
    void leave_pending_logins(std::uint64_t session_id);

    EventDispatcher& dispatcher;
    UserDataServices data_center;
    const std::string fingerprint_salt;
    std::uint64_t epoch_counter = 0;
    std::map<std::string, PendingLogin> pending_logins;
    std::map<std::string, AccountRecord> accounts;
    // Completions of requests still running when the object goes check this.
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);
};

// The route on which every session may follow every login.
inline constexpr const char* kAuthRouteKey = "auth";

// The state's name in payloads; anything unknown is "idle".
const char* to_string(AccountManager::LoginState state);

// The payload without "login_token" and "access_token": what any session
// may see.
nlohmann::json without_tokens(nlohmann::json payload);

}  // namespace BrenvikDaemon
