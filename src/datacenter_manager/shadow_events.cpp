// The outlet of the data center: shadow deltas, the snapshot replayed to a
// new subscriber, and the list and user events.

#include <exception>

#include <boost/log/trivial.hpp>

#include "datacenter_manager/data_center_manager.hpp"
#include "datacenter_manager/shadow_views.hpp"
#include "datacenter/display_status.hpp"
#include "datacenter/security.hpp"
#include "ipc/peer_text.hpp"
#include "ipc/routes.hpp"

namespace BrenvikDaemon {

using nlohmann::json;
namespace routes = Brenvik::IPC::routes;

namespace {

// Chooses which of the LAN and cloud shadows of one device to replay. If one is missing, the other
// is returned. A LAN shadow that is not "online" loses to an online cloud one, and an empty LAN
// running_state loses to a filled cloud one. After that, a busy shadow wins, with LAN checked
// first, and a tie goes to LAN. Example: LAN online and idle, cloud online and busy gives cloud;
// both idle gives LAN.
const dc::DeviceShadow* pick_shadow(const dc::DeviceShadow* lan, const dc::DeviceShadow* cloud, std::uint64_t now_s) {
    if (!lan) return cloud;
    if (!cloud) return lan;
    if (lan->status.online_state != "online" && cloud->status.online_state == "online") return cloud;
    if (lan->status.running_state.empty() && !cloud->status.running_state.empty()) return cloud;
    if (dc::is_display_busy(*lan, now_s)) return lan;
    if (dc::is_display_busy(*cloud, now_s)) return cloud;
    return lan;
}

const dc::DeviceShadow* find_cloud_by_mac_key(const dc::UserShadow& user, const std::string& mac_key) {
    if (mac_key.empty()) return nullptr;
    for (const auto& [id, shadow] : user.cloud_devices) {
        if (shadow.identity.mac_key == mac_key) return &shadow;
    }
    return nullptr;
}

// Slicers keep boxes they are not told are gone: a frame whose box list is
// empty goes first, then the boxes that remain.
dc::DeviceShadow without_boxes(const dc::DeviceShadow& shadow) {
    // Copies the whole shadow and empties only the box list. Sent first, this frame makes a slicer
    // drop every box before the next frame lists the ones that remain.
    dc::DeviceShadow cleared = shadow;
    cleared.multiColorBox.multi_color_box.clear();
    return cleared;
}

// Formats ids for the log only. For example, {3,7} gives "[3,7]" and an empty list gives "[]".
std::string join_ids(const std::vector<std::int32_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ",";
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

}  // namespace

// Mutates the caller's shadow (busy fields) before sending. trackers[device_id] creates a tracker
// the first time a device is seen.
void DataCenterManager::broadcast_shadow_delta(const std::string& device_id, dc::DeviceShadow& shadow) {
    const std::uint64_t now_s = timings.unix_now();
    // Must run before any get_delta so that work_status and the busy sub-state in the delta match
    // now_s.
    dc::recompute_display_busy(shadow, now_s);
    dc::DeviceShadowTracker& tracker = trackers[device_id];

    std::vector<std::int32_t> removed;
    // The two-step clear happens only when the tracker reports at least one removed box id. A
    // plain change in the box list sends one delta.
    if (tracker.multicolorbox_removed(shadow, &removed) && !removed.empty()) {
        BOOST_LOG_TRIVIAL(info) << "data_center: [multiColorBox] two-step clear dev=" << log_text(device_id)
                                << " removed=" << join_ids(removed);
        try {
            const std::string route = routes::dev_shadow_route(device_id);
            // The clear frame is a delta of the box-less copy. If it fails, only a warning is
            // logged, and the real delta below is still published.
            dispatcher.publish(route, "device_shadow_updated", tracker.get_delta(without_boxes(shadow), now_s));
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(warning) << "data_center: dropping multiColorBox clear frame for " << log_text(device_id)
                                       << ": " << e.what();
        }
    }

    // The delta that is actually sent. Everything from here down to the publish only logs from it
    // and never changes it.
    json delta = tracker.get_delta(shadow, now_s);
    const auto fields = delta.find("changed_fields");
    // With no changed_fields object, all diagnostic logging is skipped and the delta is still
    // published.
    if (fields != delta.end() && fields->is_object()) {
        // The fields are redacted before dumping. error_handler_t::replace keeps invalid UTF-8
        // from throwing inside the log statement.
        if (fields->contains("multiColorBox")) {
            BOOST_LOG_TRIVIAL(info) << "data_center: shadow delta[multiColorBox] dev=" << log_text(device_id)
                                    << " changed_fields="
                                    << dc::security::redact_for_log(*fields).dump(
                                           -1, ' ', false, json::error_handler_t::replace);
        }
        if (fields->contains("features")) {
            BOOST_LOG_TRIVIAL(info) << "data_center: shadow delta[aiDetection] dev=" << log_text(device_id)
                                    << " fod_support=" << (shadow.features.fod_support ? 1 : 0)
                                    << " spaghetti_support=" << (shadow.features.spaghetti_support ? 1 : 0);
        }
        const auto print = fields->find("print");
        if (print != fields->end() && print->is_object()) {
            if (const auto ps = print->find("print_status"); ps != print->end()) {
                // A missing or non-numeric biz_seq logs as 0, and a missing or non-string
                // identifier logs as empty.
                const auto seq = delta.find("biz_seq");
                const auto identifier = delta.find("identifier");
                BOOST_LOG_TRIVIAL(info)
                    << "data_center: shadow delta[printStatus] dev=" << log_text(device_id)
                    << " print_status=" << ps->dump() << " progress=" << shadow.print.progress << " biz_seq="
                    << (seq != delta.end() && seq->is_number() ? seq->get<std::uint64_t>() : 0)
                    << " identifier="
                    << (identifier != delta.end() && identifier->is_string()
                            ? log_text(identifier->get_ref<const std::string&>())
                            : std::string());
            }
            // Fires if either detail key changed. The values logged come from the shadow, not the
            // delta, so they are the complete current set.
            if (print->contains("detailed_status_key") || print->contains("detailed_status_params")) {
                const auto& p = shadow.print.detailed_status_params;
                BOOST_LOG_TRIVIAL(info) << "data_center: shadow delta[detailStatus] dev=" << log_text(device_id)
                                        << " detailed_key=" << log_text(shadow.print.detailed_status_key)
                                        << " target_temp=" << p.target_temp << " unit_no=" << p.unit_no
                                        << " channel_no=" << p.channel_no;
            }
        }
    }

    // The delta is moved into publish and not used again. A failure is logged and swallowed, so
    // callers never see it.
    try {
        dispatcher.publish(routes::dev_shadow_route(device_id), "device_shadow_updated", std::move(delta));
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: dropping shadow delta for " << log_text(device_id) << ": "
                                   << e.what();
    }
}

// A fresh subscriber gets the snapshot alone, with no clear frame in front.
void DataCenterManager::replay_shadow_on_subscribe(const std::shared_ptr<ClientSession>& session,
                                                   const std::string& route_key) {
    replay_shadow(session, route_key, false);
}

// Same snapshot, preceded by a box-less frame when the shadow has boxes.
void DataCenterManager::replay_shadow_after_dropped_events(const std::shared_ptr<ClientSession>& session,
                                                           const std::string& route_key) {
    // A box removed among the dropped deltas is missing from the snapshot
    // too, and the slicer would keep it.
    replay_shadow(session, route_key, true);
}

// Accepts only routes of the form "dev:<id>:shadow". It looks up the LAN shadow by id, and the
// session user's cloud shadow by id or else by the LAN shadow's mac_key. It picks one with
// pick_shadow and delivers full snapshots to this session alone instead of publishing them.
void DataCenterManager::replay_shadow(const std::shared_ptr<ClientSession>& session, const std::string& route_key,
                                      bool boxes_cleared_first) {
    if (!session) return;
    static const std::string kPrefix = "dev:";
    static const std::string kSuffix = ":shadow";
    // The length must exceed 11 (4 + 7) so the id has at least one character. Example:
    // "dev:ab:shadow" is 13 long and yields substr(4, 2) = "ab".
    if (route_key.size() <= kPrefix.size() + kSuffix.size() || route_key.compare(0, 4, kPrefix) != 0 ||
        route_key.compare(route_key.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
        return;
    }
    const std::string device_id = route_key.substr(4, route_key.size() - 11);
    if (device_id.empty()) return;

    const dc::DeviceShadow* lan = nullptr;
    if (const auto it = data_center.lan_devices.find(device_id); it != data_center.lan_devices.end()) lan = &it->second;
    const dc::DeviceShadow* cloud = nullptr;
    // A session that resolves to no user can only be replayed the LAN shadow.
    if (const dc::UserShadow* user = resolve_user(session)) {
        if (const auto it = user->cloud_devices.find(device_id); it != user->cloud_devices.end()) {
            cloud = &it->second;
        } else if (lan) {
            cloud = find_cloud_by_mac_key(*user, lan->identity.mac_key);
        }
    }
    const std::uint64_t now_s = timings.unix_now();
    const dc::DeviceShadow* shadow = pick_shadow(lan, cloud, now_s);
    // Null only when neither a LAN nor a cloud shadow exists, and then nothing is sent.
    if (!shadow) return;
    try {
        const auto deliver = [&](const dc::DeviceShadow& sent) {
            json payload = dc::DeviceShadowTracker::make_full_snapshot_event(sent, now_s);
            // The route key is added so a client with several subscriptions can tell which one the
            // snapshot answers.
            payload["route_key"] = route_key;
            // Each frame advances the dispatcher's shared sequence counter and carries the new
            // value.
            const std::uint64_t seq = ++dispatcher.sequence;
            session->deliver_event("device_shadow_updated", payload, seq);
        };
        // A snapshot without boxes is its own clear frame.
        if (boxes_cleared_first && !shadow->multiColorBox.multi_color_box.empty()) deliver(without_boxes(*shadow));
        // Always sent, whether or not a clear frame went first.
        deliver(*shadow);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: replay shadow snapshot failed for " << log_text(device_id) << ": "
                                   << e.what();
    }
}

// An empty user id publishes nothing. The event carries only the user id, on the user's route.
void DataCenterManager::broadcast_device_list_changed(const std::string& user_id) {
    if (user_id.empty()) return;
    try {
        dispatcher.publish("user:" + user_id, "cloud_device_list_changed", json{{"user_id", user_id}});
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: dropping device_list_changed for " << log_text(user_id) << ": "
                                   << e.what();
    }
}

void DataCenterManager::broadcast_lan_device_list_changed() {
    try {
        // Published on the fixed "lan_printers" route with an empty object as payload.
        dispatcher.publish("lan_printers", "lan_device_list_changed", json::object());
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: dropping lan_device_list_changed: " << e.what();
    }
}

// An unknown user sends nothing. The three message kinds send the whole messages list on the
// message route. Storage sends the total and used bytes on the "user:<id>" route. Every other kind
// sends nothing.
void DataCenterManager::broadcast_user_delta(const std::string& user_id, dc::UserReadKind kind) {
    const dc::UserShadow* user = find_user(user_id);
    if (!user) return;
    try {
        json payload = {{"user_id", user_id}};
        switch (kind) {
            case dc::UserReadKind::Messages:
            case dc::UserReadKind::MessageInfo:
            case dc::UserReadKind::MessageRead:
                payload["messages"] = user->messages;
                dispatcher.publish(routes::user_msg_route(user_id), "user_message_updated", std::move(payload));
                break;
            case dc::UserReadKind::Storage:
                payload["storage"] = {{"total_bytes", user->storage.total_bytes},
                                      {"used_bytes", user->storage.used_bytes}};
                dispatcher.publish("user:" + user_id, "user_storage_updated", std::move(payload));
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: dropping user delta for " << log_text(user_id) << ": "
                                   << e.what();
    }
}

}  // namespace BrenvikDaemon
