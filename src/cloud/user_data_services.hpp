#pragma once

// The data center manager's services that the cloud user API and the account
// manager use: hooks that start-up binds to the data center manager, each to
// the operation of the same name. An empty hook reads as "not held" (null,
// false) or does nothing.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "datacenter/rules/cloud_user_reads.hpp"
#include "datacenter/user_records.hpp"

namespace BrenvikDaemon {

struct UserDataServices {
    // The user's auth while the user is held and logged in; read at once,
    // never kept.
    std::function<const dc::UserAuth*(const std::string& user_id)> user_auth;
    // The user's record, logged in or not; read at once, never kept.
    std::function<const dc::UserShadow*(const std::string& user_id)> find_user;
    std::function<void(const std::string& user_id, const dc::UserProfile& profile, const dc::UserAuth& auth)>
        set_user_auth;
    std::function<void(const std::string& user_id, const std::string& language)> update_user_auth_language;
    std::function<void(const std::string& user_id)> mark_user_logged_out;
    std::function<bool(const std::string& user_id, const nlohmann::json& data, dc::UserReadKind kind,
                       const nlohmann::json& context, const std::string& language)>
        apply_user_read_result;
    std::function<bool(const nlohmann::json& data)> apply_material_catalog_result;
};

}  // namespace BrenvikDaemon
