// What the cloud sessions ask of the data center: the device topics of an
// account, its printers going offline with the account's connection, a
// fresh printer list after a reconnect, the v1 file-list page memory.

#include <boost/log/trivial.hpp>

#include "datacenter_manager/data_center_manager.hpp"
#include "ipc/peer_text.hpp"

namespace BrenvikDaemon {

namespace {

// Maps device id to model id for the devices whose protocol matches exactly. A matching device
// with an empty model_id is left out, so it gets no topic until its identity is filled in.
std::map<std::string, std::string> collect_cloud_device_topics(const dc::UserShadow& user,
                                                               const std::string& protocol) {
    std::map<std::string, std::string> topics;
    for (const auto& [device_id, shadow] : user.cloud_devices) {
        if (shadow.protocol == protocol && !shadow.identity.model_id.empty())
            topics.emplace(device_id, shadow.identity.model_id);
    }
    return topics;
}

}  // namespace

// An empty user id or an unknown user gives an empty map and no lookup error. The v1 variant below
// differs only in the protocol it asks for.
std::map<std::string, std::string> DataCenterManager::cloud_device_topics(const std::string& user_id) const {
    const dc::UserShadow* user = user_id.empty() ? nullptr : find_user(user_id);
    return user ? collect_cloud_device_topics(*user, "v2") : std::map<std::string, std::string>{};
}

std::map<std::string, std::string> DataCenterManager::cloud_device_topics_v1(const std::string& user_id) const {
    const dc::UserShadow* user = user_id.empty() ? nullptr : find_user(user_id);
    return user ? collect_cloud_device_topics(*user, "v1") : std::map<std::string, std::string>{};
}

// Only the first user whose cloud_devices holds the device is examined. If that device is v2, the
// method returns without a log line. If it is v1, the init query runs only when sync bits are
// still pending and the device is the focused one.
void DataCenterManager::on_cloud_mqtt_subscribed(const std::string& device_id) {
    for (const auto& [user_id, user] : data_center.users) {
        const auto it = user.cloud_devices.find(device_id);
        if (it == user.cloud_devices.end()) continue;
        if (it->second.protocol != "v1") return;
        // An owner stored under an empty user id is treated as having no owner, so control falls
        // through to the warning.
        if (user_id.empty()) break;
        const std::uint32_t flag = it->second.shadow_sync_flag;
        if (flag != 0 && device_id == focused_device_id) try_run_v1_init_query(user_id, device_id, flag);
        return;
    }
    BOOST_LOG_TRIVIAL(warning) << "Found no user_id for device" << log_text(device_id);
}

// Marks every printer of the account offline, clears its running states and protocol, and
// broadcasts a delta for each one. The id sent falls back to the map key when the identity has no
// device id.
void DataCenterManager::on_cloud_mqtt_disconnected(const std::string& user_id) {
    const auto user = data_center.users.find(user_id);
    if (user == data_center.users.end()) return;
    for (auto& [device_id, shadow] : user->second.cloud_devices) {
        shadow.status.online_state = "offline";
        shadow.status.running_state.clear();
        shadow.status.running_state_l2.clear();
        shadow.status.running_state_l3.clear();
        // With protocol cleared, start_cloud_shadow_sync and refresh_cloud_feed_modules take
        // neither the v1 nor the v2 branch for this device until its protocol is set again.
        shadow.protocol.clear();
        broadcast_shadow_delta(shadow.identity.device_id.empty() ? device_id : shadow.identity.device_id, shadow);
    }
}

// Without a fetch hook, a reconnect does nothing. The language defaults to CN; a stored language
// wins, and otherwise a Global region gives EN.
void DataCenterManager::on_cloud_mqtt_reconnected(const std::string& user_id) {
    if (!user_api.fetch_printer_list) return;
    std::string language = "CN";
    if (const dc::UserAuth* auth = user_id.empty() ? nullptr : user_auth(user_id)) {
        if (!auth->language.empty())
            language = auth->language;
        else if (auth->region == "Global")
            language = "EN";
    }
    user_api.fetch_printer_list(user_id, language);
}

// A limit below 1 is ignored and keeps any earlier entry for the device. Any other request
// replaces the stored page outright.
void DataCenterManager::record_v1_file_list_request(const std::string& device_id, int page, int limit) {
    if (limit < 1) return;
    v1_file_list_requests[device_id] = FileListPage{page, limit};
}

// Returns false and leaves page and limit untouched when no request was recorded for the device.
bool DataCenterManager::v1_file_list_request_page(const std::string& device_id, int& page, int& limit) const {
    const auto it = v1_file_list_requests.find(device_id);
    if (it == v1_file_list_requests.end()) return false;
    page = it->second.page;
    limit = it->second.limit;
    return true;
}

}  // namespace BrenvikDaemon
