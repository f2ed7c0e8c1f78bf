/*
 * Builds a UserDataServices whose callbacks all capture `this` and work on the fixture's own
 * `shadow`, so the fixture has to outlive every services object it hands out. Logins, logouts and
 * the two appliers write into the shadow; `user_auth` and `find_user` read it back. Every applier
 * call is logged in `applied` with its outcome, and logouts, logins and catalog calls are recorded
 * as well, so tests can see what reached the data center even when nothing changed.
 */
#pragma once

// The data center's user services over a real dc::DataCenterShadow and the
// real cloud read appliers, standing in for the data center manager: what
// the account manager and the cloud user API store and read lands in
// `shadow`, and every call is counted.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/user_data_services.hpp"
#include "datacenter/data_center_store.hpp"
#include "datacenter/rules/cloud_catalog.hpp"
#include "datacenter/rules/cloud_user_reads.hpp"

namespace brenvik_test {

struct UserDataFixture {
    struct Applied {
        std::string user_id;
        BrenvikDaemon::dc::UserReadKind kind;
        nlohmann::json context;
        bool result = false;
    };

    BrenvikDaemon::UserDataServices services() {
        using namespace BrenvikDaemon;
        UserDataServices s;
        // This is the gate for signed reads: it returns null for an empty id, an unknown user or a
        // user whose auth is not logged in.
        s.user_auth = [this](const std::string& id) -> const dc::UserAuth* {
            const auto it = shadow.users.find(id);
            return !id.empty() && it != shadow.users.end() && it->second.auth.logged_in ? &it->second.auth : nullptr;
        };
        s.find_user = [this](const std::string& id) -> const dc::UserShadow* {
            const auto it = shadow.users.find(id);
            return it != shadow.users.end() ? &it->second : nullptr;
        };
        // Replaces both profile and auth, forces `profile.id` to the key and `logged_in` to true,
        // and clears the cloud devices and their order, so a new login never keeps devices read
        // for an earlier one.
        s.set_user_auth = [this](const std::string& id, const dc::UserProfile& profile, const dc::UserAuth& auth) {
            dc::UserShadow& user = shadow.users[id];
            user.user_id = id;
            user.profile = profile;
            user.profile.id = id;
            user.auth = auth;
            user.auth.logged_in = true;
            user.cloud_devices.clear();
            user.cloud_device_order.clear();
            ++set_auth_calls;
        };
        // Ignores unknown users and an empty language, keeping whatever language the login stored.
        s.update_user_auth_language = [this](const std::string& id, const std::string& language) {
            const auto it = shadow.users.find(id);
            if (it == shadow.users.end() || language.empty()) return;
            it->second.auth.language = language;
        };
        s.mark_user_logged_out = [this](const std::string& id) {
            // The id is recorded before the lookup, so even a logout for an unknown user shows up
            // in `logged_out`.
            logged_out.push_back(id);
            const auto it = shadow.users.find(id);
            if (it == shadow.users.end()) return;
            it->second.auth.logged_in = false;
            it->second.auth.login_token.clear();
            it->second.auth.access_token.clear();
        };
        s.apply_user_read_result = [this](const std::string& id, const nlohmann::json& data, dc::UserReadKind kind,
                                          const nlohmann::json& context, const std::string&) {
            const auto it = shadow.users.find(id);
            bool ok = false;
            // Data that is neither an object nor an array, or a reply for an unknown user, is
            // recorded with result false and never reaches `apply_user_read`.
            if (it != shadow.users.end() && (data.is_object() || data.is_array()))
                ok = dc::apply_user_read(it->second, data, kind, context);
            applied.push_back({id, kind, context, ok});
            return ok;
        };
        s.apply_material_catalog_result = [this](const nlohmann::json& data) {
            // Counted before the type check, so a non-object reply that got this far still shows
            // up in `catalog_calls`.
            ++catalog_calls;
            return data.is_object() && dc::apply_material_catalog(shadow.material_catalog, data);
        };
        return s;
    }

    std::size_t applied_ok(BrenvikDaemon::dc::UserReadKind kind) const {
        std::size_t n = 0;
        // Adds the boolean as 0 or 1: only successful applies of the given kind are counted.
        for (const auto& a : applied) n += a.kind == kind && a.result;
        return n;
    }

    BrenvikDaemon::dc::DataCenterShadow shadow;
    std::vector<Applied> applied;
    std::vector<std::string> logged_out;
    int set_auth_calls = 0;
    int catalog_calls = 0;
};

}  // namespace brenvik_test
