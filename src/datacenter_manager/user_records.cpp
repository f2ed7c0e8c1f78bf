// The user records: written by logins and logouts, filled by the replies of
// the user's cloud reads.

#include <boost/log/trivial.hpp>

#include "datacenter_manager/data_center_manager.hpp"
#include "datacenter/rules/cloud_catalog.hpp"
#include "ipc/peer_text.hpp"

namespace BrenvikDaemon {

using nlohmann::json;

namespace {

// Seconds during which a rename the user just made overrides the name in a newly received printer
// list.
constexpr std::uint64_t kRenameWindowS = 120;

}  // namespace

// Creates the record if absent and forces profile.id to the map key. It marks the auth logged in
// and copies a non-empty language into extensions. It then empties the cloud devices and their
// order, so after a login the record holds no devices until a printer list is applied. Nothing is
// published here.
void DataCenterManager::set_user_auth(const std::string& user_id, const dc::UserProfile& profile,
                                      dc::UserAuth auth) {
    if (user_id.empty()) {
        BOOST_LOG_TRIVIAL(error) << "data_center: set_user_auth called with                                     "
                                    "empty user_id";
        return;
    }
    dc::UserShadow& user = data_center.users[user_id];
    if (user.user_id.empty()) user.user_id = user_id;
    user.profile = profile;
    user.profile.id = user_id;
    auth.logged_in = true;
    if (!auth.language.empty()) user.extensions.language = auth.language;
    user.auth = std::move(auth);
    const std::size_t had = user.cloud_devices.size();
    user.cloud_devices.clear();
    user.cloud_device_order.clear();
    if (had > 0) {
        BOOST_LOG_TRIVIAL(info) << "data_center: relogin cleared cloud devices, user=" << log_text(user_id)
                                << " devices=" << had;
    }
}

void DataCenterManager::update_user_auth_language(const std::string& user_id, const std::string& language) {
    // Either argument empty is a no-op. find is used rather than [], so an unknown user is not
    // created.
    if (user_id.empty() || language.empty()) return;
    const auto it = data_center.users.find(user_id);
    if (it == data_center.users.end()) return;
    it->second.auth.language = language;
    it->second.extensions.language = language;
}

void DataCenterManager::mark_user_logged_out(const std::string& user_id) {
    const auto it = data_center.users.find(user_id);
    // The record is kept with its tokens cleared. The list-changed event is published so
    // subscribers can react to the logout.
    if (user_id.empty() || it == data_center.users.end()) return;
    it->second.auth.logged_in = false;
    it->second.auth.login_token.clear();
    it->second.auth.access_token.clear();
    broadcast_device_list_changed(user_id);
}

bool DataCenterManager::apply_user_read_result(const std::string& user_id, const json& data, dc::UserReadKind kind,
                                               const json& extra, const std::string& language) {
    (void)language;
    // Only object or array data is applied. The language argument is ignored.
    if (!(data.is_object() || data.is_array()) || user_id.empty()) return false;
    const auto it = data_center.users.find(user_id);
    if (it == data_center.users.end()) return false;
    dc::UserShadow& user = it->second;
    // If the read changes nothing, nothing is broadcast and false is returned.
    if (!dc::apply_user_read(user, data, kind, extra)) return false;
    if (kind != dc::UserReadKind::PrinterList) {
        broadcast_user_delta(user_id, kind);
        return true;
    }
    // The list stamps each printer's busy/free latch with the system clock;
    // every stamp it left is this moment, taken from our clock instead.
    const std::uint64_t listed_at = timings.unix_now();
    for (auto& [id, shadow] : user.cloud_devices) {
        // Stamps of 0 stay 0. Only stamps the list actually set are rewritten.
        if (shadow.status_latch_epoch != 0) shadow.status_latch_epoch = listed_at;
    }
    // Renames the user made moments ago win over a list taken before them.
    reconcile_pending_renames(user);
    broadcast_user_delta(user_id, kind);
    // The optional hook runs before the list-changed event is published.
    if (cloud_devices_changed_hook) cloud_devices_changed_hook(user_id);
    broadcast_device_list_changed(user_id);
    return true;
}

// Walks every pending rename, skipping other users'. erase returns the next iterator, so the loop
// advances without ++ on removal. There are four outcomes: device gone, drop; list already shows
// the name, drop; within 120 s, rewrite the name and keep it; otherwise drop. Example: set at 100,
// now 180, 80 ≤ 120, kept; now 230, 130, expired.
void DataCenterManager::reconcile_pending_renames(dc::UserShadow& user) {
    if (pending_renames.empty()) return;
    const std::uint64_t now_s = timings.unix_now();
    for (auto r = pending_renames.begin(); r != pending_renames.end();) {
        const std::string& device_id = r->first;
        const PendingRename& rename = r->second;
        if (rename.user_id != user.user_id) {
            ++r;
            continue;
        }
        const auto device = user.cloud_devices.find(device_id);
        if (device == user.cloud_devices.end()) {
            r = pending_renames.erase(r);
            continue;
        }
        std::string& name = device->second.identity.name;
        if (name == rename.name) {
            BOOST_LOG_TRIVIAL(info) << "data_center: pending rename settled device=" << log_text(device_id)
                                    << " name=" << log_text(name);
            r = pending_renames.erase(r);
        } else if (now_s - rename.set_at_s <= kRenameWindowS) {
            // Unsigned: a rename stamped after now (the clock went back) has expired.
            BOOST_LOG_TRIVIAL(info) << "data_center: pending rename protects device=" << log_text(device_id)
                                    << " keep=" << log_text(rename.name) << " cloud_list_returned=" << log_text(name);
            name = rename.name;
            ++r;
        } else {
            BOOST_LOG_TRIVIAL(warning) << "data_center: pending rename expired device=" << log_text(device_id)
                                       << " want=" << log_text(rename.name)
                                       << " cloud_list_returned=" << log_text(name);
            r = pending_renames.erase(r);
        }
    }
}

void DataCenterManager::apply_cloud_printer_rename(const std::string& user_id, std::int64_t printer_id,
                                                   const std::string& new_name) {
    // Zero or negative printer ids, an empty name and an empty user are all ignored.
    if (printer_id <= 0 || new_name.empty() || user_id.empty()) return;
    const auto user = data_center.users.find(user_id);
    if (user == data_center.users.end()) return;
    dc::DeviceShadow* shadow = nullptr;
    std::string device_id;
    // The first cloud device with this printer_id is the one renamed.
    for (auto& [id, device] : user->second.cloud_devices) {
        if (device.cloud.printer_id == printer_id) {
            shadow = &device;
            device_id = id;
            break;
        }
    }
    if (!shadow) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: cloud printer rename, no cloud device with printer_id="
                                   << printer_id << " for user=" << log_text(user_id);
        return;
    }
    const bool changed = shadow->identity.name != new_name;
    shadow->identity.name = new_name;
    // Recorded even when the name did not change. A later rename of the same device replaces the
    // entry, restarting the window.
    pending_renames[device_id] = PendingRename{user_id, new_name, timings.unix_now()};
    BOOST_LOG_TRIVIAL(info) << "data_center: cloud printer rename applied device=" << log_text(device_id)
                            << " printer_id=" << printer_id << " name=" << log_text(new_name)
                            << " changed=" << (changed ? "1" : "0");
    // A shadow delta goes out only on a real change, but the list-changed event always does.
    if (changed) broadcast_shadow_delta(device_id, *shadow);
    broadcast_device_list_changed(user_id);
}

void DataCenterManager::refresh_printer_list(const std::string& user_id, const std::string& language) {
    const dc::UserShadow* user = find_user(user_id);
    // Does nothing for an unknown or logged-out user, or when no fetch callback is set.
    if (!user || !user->auth.logged_in || !user_api.fetch_printer_list) return;
    user_api.fetch_printer_list(user_id, language);
}

}  // namespace BrenvikDaemon

namespace BrenvikDaemon {

namespace {

// The limits of the catalogue's printer definitions onto one shadow; true
// when they changed what the shadow shows.
bool derive_limits(dc::DeviceShadow& shadow, const std::map<std::string, dc::PrinterDef>& printers) {
    // Only the temperature and fan parts are compared, so a change elsewhere from
    // apply_limits_to_device would not count.
    const dc::Temperatures temperatures = shadow.tempature;
    const dc::Fans fans = shadow.fan;
    dc::apply_limits_to_device(shadow, printers);
    return !(shadow.tempature == temperatures && shadow.fan == fans);
}

}  // namespace

void DataCenterManager::refresh_material_catalog(cloud_env::Region region, const std::string& language) {
    // A no-op when no fetch callback is set.
    if (user_api.fetch_material_catalog) user_api.fetch_material_catalog(region, language);
}

// After the catalogue is applied, limits are re-derived for every user's cloud devices and then
// every LAN device. Only shadows whose temperature or fan parts changed are logged and broadcast.
bool DataCenterManager::apply_material_catalog_result(const json& data) {
    if (!data.is_object()) return false;
    dc::MaterialCatalog& catalog = data_center.material_catalog;
    if (!dc::apply_material_catalog(catalog, data)) return false;
    const auto log_limits = [](const char* where, const std::string& device_id, const dc::DeviceShadow& shadow) {
        BOOST_LOG_TRIVIAL(info) << "data_center: apply printer limits (" << where << ") device="
                                << log_text(device_id) << " model_id=" << log_text(shadow.identity.model_id)
                                << " temp_limit=" << json(shadow.tempature.temp_limit).dump()
                                << ", free_temp_limit=" << json(shadow.tempature.free_temp_limit).dump();
    };
    for (auto& [user_id, user] : data_center.users) {
        for (auto& [device_id, shadow] : user.cloud_devices) {
            if (!derive_limits(shadow, catalog.printers)) continue;
            log_limits("cloud", device_id, shadow);
            broadcast_shadow_delta(device_id, shadow);
        }
    }
    for (auto& [device_id, shadow] : data_center.lan_devices) {
        if (!derive_limits(shadow, catalog.printers)) continue;
        log_limits("lan", device_id, shadow);
        broadcast_shadow_delta(device_id, shadow);
    }
    std::string error;
    // A failed save is only logged, and true is still returned because the in-memory catalogue and
    // shadows were already updated.
    if (!store.save_material_catalog(catalog, error)) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: save material_catalog failed: " << error;
    }
    return true;
}

}  // namespace BrenvikDaemon
