// Cloud answers of any status and body into the completions of the account
// actions: the password and token login replies, the single-sign-on code
// exchange (and the login it leads to), and the digest that registration and
// captcha checks send back. The first byte picks the completion and whether
// the answer carries a transport error, the next two the HTTP status, the
// rest is the body. Nothing may throw; each attempt ends exactly once (a
// second delivery of the same reply changes nothing), and every answer and
// event still encodes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/log/core.hpp>
#include <nlohmann/json.hpp>

#include "cloud/account_manager.hpp"
#include "cloud/account_readers.hpp"
#include "cloud/cloud_user_api.hpp"
#include "daemon/event_dispatcher.hpp"
#include "daemon/ipc_server.hpp"
#include "ipc/ipc_message.hpp"
#include "report/track_service.hpp"

namespace {

using namespace BrenvikDaemon;
using Brenvik::IPC::IPCMessage;
using nlohmann::json;

// Keeps the requests' handlers so the fuzzer can speak for a slicer; every
// answer is encoded as the socket transport would.
class Transport : public Brenvik::IPC::IPCTransport {
public:
    bool is_open() const override { return open; }
    void async_send(const IPCMessage& message) override { (void)Brenvik::IPC::encode_shared_frame(message); }
    void start_receive(MessageHandler m, ErrorHandler e) override {
        on_message = std::move(m);
        on_error = std::move(e);
    }
    void close() override {
        open = false;
        on_message = nullptr;
        on_error = nullptr;
    }
    void request(const std::string& action, json payload) {
        IPCMessage r;
        r.action = action;
        r.request_id = "f";
        r.payload = std::move(payload);
        if (on_message) on_message(std::move(r));
    }
    void end() {
        auto handler = std::move(on_error);
        close();
        if (handler) handler("gone");
    }

private:
    bool open = true;
    MessageHandler on_message;
    ErrorHandler on_error;
};

struct World {
    World() {
        boost::log::core::get()->set_logging_enabled(false);
        const auto folder = std::filesystem::temp_directory_path() / ("fuzz_cloud_" + std::to_string(::getpid()));
        track = std::make_unique<report::TrackService>(io, "pc-fuzz", folder / "track", json::object());
        server = std::make_unique<IPCServer>(io, dispatcher, *track, (folder / "s.sock").string(), "0", [] {});
        UserDataServices data;
        data.set_user_auth = [this](const std::string& id, const dc::UserProfile& p, const dc::UserAuth& a) {
            auto& u = users.users[id];
            u.profile = p;
            u.auth = a;
        };
        data.find_user = [this](const std::string& id) -> const dc::UserShadow* {
            const auto it = users.users.find(id);
            return it == users.users.end() ? nullptr : &it->second;
        };
        // The requests the actions start go to a closed loopback port and
        // fail there; their late answers are stale by then.
        CloudUserApiSettings settings;
        settings.resolve = [](cloud_env::Region) {
            return cloud_env::Endpoints{"https://127.0.0.1:1/api", "127.0.0.1", "", "1"};
        };
        api = std::make_unique<CloudUserApi>(io, data, settings);
        accounts = std::make_unique<AccountManager>(dispatcher, data);
        accounts->cloud_user_api = api.get();
        accounts->register_actions(*server);
    }

    boost::asio::io_context io;
    EventDispatcher dispatcher;
    struct {
        std::map<std::string, dc::UserShadow> users;
    } users;
    std::unique_ptr<report::TrackService> track;
    std::unique_ptr<IPCServer> server;
    std::unique_ptr<CloudUserApi> api;
    std::unique_ptr<AccountManager> accounts;
};

World& world() {
    static World* w = new World();  // lives for the process
    return *w;
}

void check_ended_once(AccountManager& accounts, const std::string& fingerprint, std::uint64_t epoch,
                      const HttpResponse& response) {
    const auto& pending = accounts.pending();
    const auto it = pending.find(fingerprint);
    if (it != pending.end() && it->second.epoch == epoch && it->second.state == AccountManager::LoginState::authenticating)
        std::abort();  // the reply did not end the attempt
    const auto before_pending = pending.size();
    const auto before_accounts = accounts.account_records().size();
    accounts.handle_login_http_response(fingerprint, epoch, response);
    if (accounts.pending().size() != before_pending || accounts.account_records().size() != before_accounts)
        std::abort();  // a second delivery had an effect
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    World& w = world();
    w.io.poll();
    HttpResponse response;
    response.status = data[1] | (data[2] << 8);
    response.body.assign(reinterpret_cast<const char*>(data + 3), size - 3);
    if (data[0] & 0x80) response.error = "read: end of stream";
    const int kind = data[0] & 0x03;

    if (kind == 3) {
        const json payload = http_response_to_payload(response);
        IPCMessage request;
        request.action = "register";
        (void)Brenvik::IPC::encode_shared_frame(Brenvik::IPC::make_response(request, payload));
        return 0;
    }

    auto transport = std::make_shared<Transport>();
    w.server->on_client_accepted(transport);
    transport->request("hello", {{"protocol_version", 1}});
    if (kind == 0)
        transport->request("login", {{"username", "fuzz"}, {"password", "pw"}, {"mobile_country_code", "CN"}});
    else if (kind == 1)
        transport->request("login_with_token", {{"access_token", "tok"}});
    else
        transport->request("login_with_code", {{"code", "code"}});

    std::string fingerprint;
    std::uint64_t epoch = 0;
    for (const auto& [key, attempt] : w.accounts->pending()) {
        if (attempt.epoch > epoch) {
            fingerprint = key;
            epoch = attempt.epoch;
        }
    }
    if (kind == 2) {
        w.accounts->handle_oauth_token_response(fingerprint, epoch, response);
        const auto it = w.accounts->pending().find(fingerprint);
        // Exchanged: the same answer now comes back as the login reply.
        if (it != w.accounts->pending().end() && it->second.state == AccountManager::LoginState::authenticating)
            w.accounts->handle_login_http_response(fingerprint, epoch, response);
    } else {
        w.accounts->handle_login_http_response(fingerprint, epoch, response);
    }
    check_ended_once(*w.accounts, fingerprint, epoch, response);
    // Log the session out again so that the next input starts unbound.
    transport->request("logout", json::object());
    transport->end();
    return 0;
}
