// Which printer topics an account's connection subscribes: one filter per v2
// printer, two per v1 printer (its business frames and its change
// notifications), applied in full after a connect and as a difference when
// the account's printer list changes; and the broker's grants.

#include <boost/log/trivial.hpp>

#include "cloud/cloud_session_manager.hpp"
#include "datacenter/rules/topics.hpp"
#include "ipc/peer_text.hpp"
#include "net/mqtt_client.hpp"

namespace BrenvikDaemon {

CloudSessionManager::DeviceMap CloudSessionManager::wanted_devices(
    const std::function<DeviceMap(const std::string&)>& provider, const std::string& user_id) const {
    DeviceMap wanted;
    if (!provider) return wanted;
    for (auto& [device, model] : provider(user_id)) {
        // An id of "+" or "#" would widen the filter to other printers.
        if (!dc::is_valid_topic_id(device) || !dc::is_valid_topic_id(model)) {
            BOOST_LOG_TRIVIAL(warning) << "cloud: skipping device with an unusable topic id (user="
                                       << log_text(user_id) << ", device=" << log_text(device)
                                       << ", model=" << log_text(model) << ")";
            continue;
        }
        wanted.emplace(device, model);
    }
    return wanted;
}

void CloudSessionManager::subscribe_topic(Connection& conn, const std::string& topic) {
    // The layer subscribes its filters again after each connect by itself;
    // asking it twice would make it keep the filter past one unsubscribe.
    if (conn.layer_topics.count(topic) != 0) return;
    if (mqtt_subscribe(conn.client, topic.c_str()) == 0) conn.layer_topics.insert(topic);
}

void CloudSessionManager::unsubscribe_topic(Connection& conn, const std::string& topic) {
    mqtt_unsubscribe(conn.client, topic.c_str());
    conn.layer_topics.erase(topic);
}

void CloudSessionManager::apply_device_topics(Connection& conn, DeviceMap& remembered, const DeviceMap& wanted,
                                              TopicBuilder builder, const char* kind) {
    if (!conn.live || !conn.client) return;
    // Devices are matched as (device, model) pairs: a printer whose model id
    // changed leaves its old topic first, so that the old topic's answer
    // cannot take back the grant of the new one.
    for (const auto& [device, model] : wanted) {
        const auto it = remembered.find(device);
        if (it != remembered.end() && it->second == model) continue;
        if (it != remembered.end()) {
            const std::string old_topic = builder(it->second, device);
            BOOST_LOG_TRIVIAL(info) << "cloud: unsubscribe " << kind << " device (user=" << log_text(conn.user_id)
                                    << ", device=" << log_text(device) << ", topic=" << log_text(old_topic) << ")";
            unsubscribe_topic(conn, old_topic);
        }
        const std::string topic = builder(model, device);
        BOOST_LOG_TRIVIAL(info) << "cloud: subscribe " << kind << " device (user=" << log_text(conn.user_id)
                                << ", device=" << log_text(device) << ", topic=" << log_text(topic) << ")";
        subscribe_topic(conn, topic);
    }
    for (const auto& [device, model] : remembered) {
        if (wanted.count(device) != 0) continue;
        const std::string topic = builder(model, device);
        BOOST_LOG_TRIVIAL(info) << "cloud: unsubscribe " << kind << " device (user=" << log_text(conn.user_id)
                                << ", device=" << log_text(device) << ", topic=" << log_text(topic) << ")";
        unsubscribe_topic(conn, topic);
    }
    remembered = wanted;
}

void CloudSessionManager::resubscribe_all(Connection& conn) {
    if (!conn.live || !conn.client) return;
    conn.subscribed_v1.clear();
    conn.subscribed_v2.clear();
    conn.subscribed_notify.clear();
    conn.granted_v1.clear();
    conn.granted_v2.clear();
    const DeviceMap v1 = wanted_devices(v1_device_topics_provider, conn.user_id);
    const DeviceMap v2 = wanted_devices(v2_device_topics_provider, conn.user_id);
    // Filters the layer put back on its own but that are no longer wanted
    // (the list changed while the connection was down) go first.
    std::set<std::string> wanted_topics;
    for (const auto& [device, model] : v1) {
        wanted_topics.insert(dc::make_v1_up_topic(model, device));
        wanted_topics.insert(dc::make_notify_topic(model, device));
    }
    for (const auto& [device, model] : v2) wanted_topics.insert(dc::make_v2_up_topic(model, device));
    const std::set<std::string> held = conn.layer_topics;
    for (const auto& topic : held) {
        if (wanted_topics.count(topic) != 0) continue;
        BOOST_LOG_TRIVIAL(info) << "cloud: unsubscribe stale topic (user=" << log_text(conn.user_id)
                                << ", topic=" << log_text(topic) << ")";
        unsubscribe_topic(conn, topic);
    }
    apply_device_topics(conn, conn.subscribed_v1, v1, &dc::make_v1_up_topic, "v1");
    apply_device_topics(conn, conn.subscribed_v2, v2, &dc::make_v2_up_topic, "v2");
    apply_device_topics(conn, conn.subscribed_notify, v1, &dc::make_notify_topic, "notify");
}

void CloudSessionManager::sync_account_devices(const std::string& user_id) {
    Connection* conn = find_conn(user_id);
    if (conn == nullptr || !conn->live) return;
    const DeviceMap v1 = wanted_devices(v1_device_topics_provider, user_id);
    const DeviceMap v2 = wanted_devices(v2_device_topics_provider, user_id);
    conn = find_conn(user_id);
    if (conn == nullptr || !conn->live) return;
    apply_device_topics(*conn, conn->subscribed_v1, v1, &dc::make_v1_up_topic, "v1");
    apply_device_topics(*conn, conn->subscribed_v2, v2, &dc::make_v2_up_topic, "v2");
    apply_device_topics(*conn, conn->subscribed_notify, v1, &dc::make_notify_topic, "notify");
}

std::string CloudSessionManager::extract_acked_topic(const std::string& text) {
    constexpr std::string_view kPrefix = "topic=";
    if (text.rfind(kPrefix, 0) != 0) return {};
    const auto rest = text.substr(kPrefix.size());
    return rest.substr(0, rest.find(' '));
}

void CloudSessionManager::update_granted(Connection& conn, Brenvik::MQTT::Event event, bool ok,
                                         const std::string& text) {
    const std::string topic = extract_acked_topic(text);
    std::set<std::string>* granted = nullptr;
    std::string device;
    if (const auto v1 = dc::parse_v1_topic(topic); v1.valid) {
        granted = &conn.granted_v1;
        device = v1.device;
    } else if (const auto v2 = dc::parse_v2_topic(topic); v2.valid) {
        granted = &conn.granted_v2;
        device = v2.device;
    } else {
        return;
    }
    if (event == Brenvik::MQTT::SUBCRIBE && ok) {
        granted->insert(device);
        if (device_subscribed_handler) {
            try {
                device_subscribed_handler(device);
            } catch (const std::exception& e) {
                BOOST_LOG_TRIVIAL(warning) << "cloud: subscription handler threw for device " << log_text(device)
                                           << ": " << e.what();
            }
        }
        return;
    }
    granted->erase(device);
}

bool CloudSessionManager::is_device_v1_subscribed(const std::string& user_id, const std::string& device_id) const {
    const Connection* conn = find_conn(user_id);
    return conn != nullptr && conn->granted_v1.count(device_id) != 0;
}

bool CloudSessionManager::is_device_v2_subscribed(const std::string& user_id, const std::string& device_id) const {
    const Connection* conn = find_conn(user_id);
    return conn != nullptr && conn->granted_v2.count(device_id) != 0;
}

}  // namespace BrenvikDaemon
