// The user records: written by logins and logouts, filled by the replies of
// the user's cloud reads.

#include <boost/log/trivial.hpp>

#include "datacenter/manager/data_center_manager.hpp"
#include "ipc/peer_text.hpp"

namespace BrenvikDaemon {

using nlohmann::json;

namespace {

// How long a pending rename overrides a differing name in a fresh printer list. For example, a
// rename set at 1000 s still wins over a list taken at 1120 s, but it expires against a list taken
// at 1121 s.
constexpr std::uint64_t kRenameWindowS = 120;

}  // namespace

void DataCenterManager::set_user_auth(const std::string& user_id, const dc::UserProfile& profile,
                                      dc::UserAuth auth) {
    // An empty id is rejected before operator[] below, which would otherwise create a record under
    // the empty key.
    if (user_id.empty()) {
        BOOST_LOG_TRIVIAL(error) << "data_center: set_user_auth called with                                     "
                                    "empty user_id";
        return;
    }
    // operator[] creates the user record on the first login and reuses it on later ones.
    dc::UserShadow& user = data_center.users[user_id];
    if (user.user_id.empty()) user.user_id = user_id;
    user.profile = profile;
    // The profile's id is forced to the key, whatever id the caller's profile carried.
    user.profile.id = user_id;
    auth.logged_in = true;
    // An empty language keeps the language the user already had, so a login without one does not
    // erase it.
    if (!auth.language.empty()) user.extensions.language = auth.language;
    user.auth = std::move(auth);
    // Every login drops the cloud devices and their order, so they stay empty until the next
    // printer list read fills them again.
    const std::size_t had = user.cloud_devices.size();
    user.cloud_devices.clear();
    user.cloud_device_order.clear();
    if (had > 0) {
        BOOST_LOG_TRIVIAL(info) << "data_center: relogin cleared cloud devices, user=" << log_text(user_id)
                                << " devices=" << had;
    }
}

// Does nothing for an empty value or an unknown user; unlike set_user_auth it never creates a
// record.
void DataCenterManager::update_user_auth_language(const std::string& user_id, const std::string& language) {
    if (user_id.empty() || language.empty()) return;
    const auto it = data_center.users.find(user_id);
    if (it == data_center.users.end()) return;
    it->second.auth.language = language;
    it->second.extensions.language = language;
}

// Keeps the user record, its profile and its cloud devices, and clears only the login state and
// both tokens before announcing the device list change.
void DataCenterManager::mark_user_logged_out(const std::string& user_id) {
    const auto it = data_center.users.find(user_id);
    if (user_id.empty() || it == data_center.users.end()) return;
    it->second.auth.logged_in = false;
    it->second.auth.login_token.clear();
    it->second.auth.access_token.clear();
    broadcast_device_list_changed(user_id);
}

bool DataCenterManager::apply_user_read_result(const std::string& user_id, const json& data, dc::UserReadKind kind,
                                               const json& extra, const std::string& language) {
    (void)language;
    // Returns false without any broadcast when the data is neither an object nor an array, the
    // user is unknown, or apply_user_read rejects it.
    if (!(data.is_object() || data.is_array()) || user_id.empty()) return false;
    const auto it = data_center.users.find(user_id);
    if (it == data_center.users.end()) return false;
    dc::UserShadow& user = it->second;
    if (!dc::apply_user_read(user, data, kind, extra)) return false;
    // Kinds other than the printer list only announce the user delta; the latch and rename steps
    // below apply to printer lists alone.
    if (kind != dc::UserReadKind::PrinterList) {
        broadcast_user_delta(user_id, kind);
        return true;
    }
    // The list stamps each printer's busy/free latch with the system clock;
    // every stamp it left is this moment, taken from our clock instead.
    const std::uint64_t listed_at = timings.unix_now();
    // A stamp of 0 stays 0, so only the printers that the list latched get the daemon's own time.
    for (auto& [id, shadow] : user.cloud_devices) {
        if (shadow.status_latch_epoch != 0) shadow.status_latch_epoch = listed_at;
    }
    // Renames the user made moments ago win over a list taken before them.
    if (!pending_renames.empty()) {
        const std::uint64_t now_s = timings.unix_now();
        // Walks every pending rename but touches only this user's; erase returns the next
        // iterator, so an entry is either erased or stepped past, never both.
        for (auto r = pending_renames.begin(); r != pending_renames.end();) {
            const std::string& device_id = r->first;
            const PendingRename& rename = r->second;
            if (rename.user_id != user.user_id) {
                ++r;
                continue;
            }
            const auto device = user.cloud_devices.find(device_id);
            // A device missing from the new list cannot be renamed, so its pending rename is
            // dropped.
            if (device == user.cloud_devices.end()) {
                r = pending_renames.erase(r);
                continue;
            }
            std::string& name = device->second.identity.name;
            // The list already carries the wanted name, so the rename is settled and no longer
            // needed.
            if (name == rename.name) {
                BOOST_LOG_TRIVIAL(info) << "data_center: pending rename settled device=" << log_text(device_id)
                                        << " name=" << log_text(name);
                r = pending_renames.erase(r);
            } else if (now_s - rename.set_at_s <= kRenameWindowS) {
                BOOST_LOG_TRIVIAL(info) << "data_center: pending rename protects device=" << log_text(device_id)
                                        << " keep=" << log_text(rename.name)
                                        << " cloud_list_returned=" << log_text(name);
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
    // The order is the user delta first, then the hook, then the device list change, so the hook
    // runs on the list that already has its latches and renames applied.
    broadcast_user_delta(user_id, kind);
    if (cloud_devices_changed_hook) cloud_devices_changed_hook(user_id);
    broadcast_device_list_changed(user_id);
    return true;
}

// Does nothing for an unknown or logged-out user, or when no fetch_printer_list callback is set;
// otherwise it only hands the fetch to that callback.
void DataCenterManager::refresh_printer_list(const std::string& user_id, const std::string& language) {
    const dc::UserShadow* user = find_user(user_id);
    if (!user || !user->auth.logged_in || !user_api.fetch_printer_list) return;
    user_api.fetch_printer_list(user_id, language);
}

}  // namespace BrenvikDaemon
