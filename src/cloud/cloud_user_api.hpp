#pragma once

// The daemon's HTTPS client for the account side of the cloud REST API: the
// public (token-less) account calls made before a user holds a token, and
// the signed reads that fill the data center with a logged-in user's
// printers, messages and storage, plus the public material catalogue.
// Public calls hand the raw response back; reads hand the reply's "data" to
// the data center and return nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "cloud/user_data_services.hpp"
#include "daemon/cloud_env.hpp"
#include "datacenter/rules/cloud_user_reads.hpp"
#include "datacenter/user_records.hpp"
#include "net/http_client.hpp"

namespace BrenvikDaemon {

// Namespace scope: a nested struct with defaults can't be a default argument.
struct CloudUserApiSettings {
    HttpClientSettings http;
    // The endpoint record of a region; empty: the configured environment's
    // built-in record (cloud_env::Config::resolve).
    std::function<cloud_env::Endpoints(cloud_env::Region)> resolve;
};

class CloudUserApi {
public:
    using Completion = std::function<void(HttpResponse response)>;

    struct LoginRequest {
        std::string username;
        std::string password;
        std::string mobile_country_code;
        cloud_env::Region region = cloud_env::Region::CN;
        std::string language;
    };
    struct RegisterRequest {
        std::string username;
        std::string user_nickname;
        std::string password;
        std::string verification_code;
        std::string mobile_country_code;
        cloud_env::Region region = cloud_env::Region::CN;
        std::string language;
    };
    struct CaptchaRequest {
        std::int32_t type = 0;
        std::string mobile;
        std::string mobile_country_code;
        std::string password;
        cloud_env::Region region = cloud_env::Region::CN;
        std::string language;
    };

    CloudUserApi(boost::asio::io_context& io, UserDataServices data_center, CloudUserApiSettings settings = {});
    CloudUserApi(const CloudUserApi&) = delete;
    CloudUserApi& operator=(const CloudUserApi&) = delete;

    // A logged-out auth record of the region: its base URL, region name and
    // public header values, no token.
    dc::UserAuth make_login_auth_template(cloud_env::Region region) const;

    void post_public(cloud_env::Region region, const std::string& language, const std::string& path,
                     const std::string& content_type, std::string body, Completion completion);
    void get_public(cloud_env::Region region, const std::string& language, const std::string& path,
                    const nlohmann::json& query, Completion completion);

    void login(LoginRequest request, Completion completion);
    void register_user(RegisterRequest request, Completion completion);
    void can_send_sms(CaptchaRequest request, Completion completion);
    void user_exists(CaptchaRequest request, Completion completion);
    void get_oauth_token(cloud_env::Region region, const std::string& language, const std::string& code,
                         Completion completion);
    void login_with_access_token(cloud_env::Region region, const std::string& language,
                                 const std::string& access_token, Completion completion);

    // Signed with the user's login; skipped silently when the user is not
    // logged in or has no base URL. True when the request went to the client.
    bool send(const std::string& user_id, dc::UserReadKind kind, const std::string& method, const std::string& path,
              const nlohmann::json& query_or_body, nlohmann::json context, const std::string& language);
    bool fetch_printer_list(const std::string& user_id, const std::string& language);
    bool fetch_messages(const std::string& user_id, const std::string& language);
    bool fetch_storage(const std::string& user_id, const std::string& language);
    bool fetch_message_info(const std::string& user_id, const std::string& message_id, const std::string& language);
    bool mark_message_read(const std::string& user_id, const nlohmann::json& ids, const std::string& language);
    void fetch_material_catalog(cloud_env::Region region, const std::string& language);

private:
    void on_read_reply(const std::string& user_id, dc::UserReadKind kind, const nlohmann::json& context,
                       const std::string& language, const HttpResponse& response);
    void on_catalog_reply(const HttpResponse& response);

    UserDataServices data_center;
    std::function<cloud_env::Endpoints(cloud_env::Region)> resolve;
    HttpClient http;
    // Completions of requests still running when the object goes check this.
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);
};

}  // namespace BrenvikDaemon
