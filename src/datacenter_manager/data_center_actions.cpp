// The slicer's data queries: the user's profile, messages and storage, the
// material catalogue, one printer's shadow and the device lists; three of
// them also pass a request on to the cloud.

#include <boost/log/trivial.hpp>

#include "daemon/ipc_server.hpp"
#include "datacenter_manager/data_center_manager.hpp"
#include "datacenter_manager/shadow_views.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"
#include "lan/lan_manager_daemon.hpp"

namespace BrenvikDaemon {

using nlohmann::json;
using Brenvik::IPC::ErrorCode;
using Brenvik::IPC::IPCMessage;
using Brenvik::IPC::make_error_response;
using Brenvik::IPC::make_response;

namespace {

// A null session drops the reply without notice.
void send(const std::shared_ptr<ClientSession>& session, const IPCMessage& message) {
    if (session) session->transport->async_send(message);
}

}  // namespace

// Each name in the table is registered with a lambda that calls the member function through its
// pointer. A second registration of a name depends on IPCServer's handling.
void DataCenterManager::register_actions(IPCServer& server) {
    using Handler = void (DataCenterManager::*)(const std::shared_ptr<ClientSession>&, IPCMessage&&);
    const std::pair<const char*, Handler> kActions[] = {
        {"user_profile_get", &DataCenterManager::handle_user_profile_get},
        {"user_messages_get", &DataCenterManager::handle_user_messages_get},
        {"user_storage_get", &DataCenterManager::handle_user_storage_get},
        {"material_catalog_get", &DataCenterManager::handle_material_catalog_get},
        {"user_message_info_fetch", &DataCenterManager::handle_user_message_info_fetch},
        {"user_message_read_set", &DataCenterManager::handle_user_message_read_set},
        {"device_shadow_get", &DataCenterManager::handle_device_shadow_get},
        {"device_list_get", &DataCenterManager::handle_device_list_get},
        {"refresh_device_list", &DataCenterManager::handle_refresh_device_list},
    };
    for (const auto& [name, handler] : kActions) {
        // The init-capture copies the pointer into the lambda. A structured binding cannot be
        // named in a lambda capture before C++20.
        server.register_action(name, [this, handler = handler](const std::shared_ptr<ClientSession>& session,
                                                               IPCMessage&& request) {
            (this->*handler)(session, std::move(request));
        });
    }
}

// resolve_user only requires a stored user for the session's id, not auth.logged_in. The "not
// logged in" error therefore means there is no session user id or no stored record.
void DataCenterManager::handle_user_profile_get(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    const dc::UserShadow* user = resolve_user(session);
    if (!user) return send(session, make_error_response(request, ErrorCode::INVALID_MESSAGE, "not logged in"));
    send(session, make_response(request, json{{"user_id", user->user_id}, {"profile", user->profile}}));
}

void DataCenterManager::handle_user_messages_get(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    const dc::UserShadow* user = resolve_user(session);
    if (!user) return send(session, make_error_response(request, ErrorCode::INVALID_MESSAGE, "not logged in"));
    send(session, make_response(request, json{{"user_id", user->user_id}, {"messages", user->messages}}));
}

void DataCenterManager::handle_user_storage_get(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    const dc::UserShadow* user = resolve_user(session);
    if (!user) return send(session, make_error_response(request, ErrorCode::INVALID_MESSAGE, "not logged in"));
    send(session, make_response(request, json{{"user_id", user->user_id}, {"storage", user->storage}}));
}

// This is answered without a user as well, and then user_id is sent as an empty string.
void DataCenterManager::handle_material_catalog_get(const std::shared_ptr<ClientSession>& session,
                                                    IPCMessage&& request) {
    const dc::UserShadow* user = resolve_user(session);
    send(session, make_response(request, json{{"user_id", user ? user->user_id : std::string()},
                                              {"material_catalog", data_center.material_catalog}}));
}

// "accepted" is true only when the request went to the cloud: with the cloud
// user API absent, or a user who is logged out, nothing is sent.
void DataCenterManager::handle_user_message_info_fetch(const std::shared_ptr<ClientSession>& session,
                                                       IPCMessage&& request) {
    // This is read first, but the user check comes before the empty-id check. A request lacking
    // both gets "not logged in".
    const std::string message_id = json_get_string(request.payload, "message_id", "");
    const dc::UserShadow* user = resolve_user(session);
    if (!user) return send(session, make_error_response(request, ErrorCode::INVALID_MESSAGE, "not logged in"));
    if (message_id.empty()) {
        return send(session, make_error_response(request, ErrorCode::INVALID_MESSAGE, "message_id required"));
    }
    const std::string user_id = user->user_id;
    bool accepted = false;
    if (user->auth.logged_in && user_api.fetch_message_info) {
        // session is non-null here, because resolve_user returned a user only for a non-null
        // session.
        accepted = user_api.fetch_message_info(user_id, message_id, session->language);
    }
    send(session, make_response(request, json{{"user_id", user_id}, {"accepted", accepted}}));
}

void DataCenterManager::handle_user_message_read_set(const std::shared_ptr<ClientSession>& session,
                                                     IPCMessage&& request) {
    const dc::UserShadow* user = resolve_user(session);
    if (!user) return send(session, make_error_response(request, ErrorCode::INVALID_MESSAGE, "not logged in"));
    // "all" is used when the payload is not an object, or when read_ids is missing or neither an
    // array nor a string. For example, read_ids: 5 marks all.
    json read_ids = "all";
    if (request.payload.is_object()) {
        const auto it = request.payload.find("read_ids");
        if (it != request.payload.end() && (it->is_array() || it->is_string())) read_ids = *it;
    }
    const std::string user_id = user->user_id;
    bool accepted = false;
    if (user->auth.logged_in && user_api.mark_message_read) {
        accepted = user_api.mark_message_read(user_id, read_ids, session->language);
    }
    send(session, make_response(request, json{{"user_id", user_id}, {"accepted", accepted}}));
}

// The snapshot reply is sent first. After that, the code may start a connection, start shadow
// sync, and refresh cloud feed modules.
void DataCenterManager::handle_device_shadow_get(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    const std::string device_id = json_get_string(request.payload, "device_id", "");
    BOOST_LOG_TRIVIAL(info) << "handle_device_shadow_get for device " << log_text(device_id);
    if (device_id.empty()) {
        return send(session, make_error_response(request, ErrorCode::INVALID_MESSAGE, "device_id required"));
    }
    // This is recorded before the lookup, so it is set even for an unknown device.
    focused_device_id = device_id;
    const dc::DeviceShadow* shadow = nullptr;
    // A LAN shadow wins over a cloud shadow with the same id. Cloud devices are searched only
    // under the session's own user.
    if (const auto it = data_center.lan_devices.find(device_id); it != data_center.lan_devices.end()) {
        shadow = &it->second;
    } else if (const dc::UserShadow* user = resolve_user(session)) {
        if (const auto c = user->cloud_devices.find(device_id); c != user->cloud_devices.end()) shadow = &c->second;
    }
    json payload = {{"device_id", device_id}, {"found", shadow != nullptr}};
    if (shadow) {
        json device;
        dc::write_snapshot(device, *shadow, timings.unix_now());
        payload["device"] = std::move(device);
    }
    // A "found": false reply still succeeds as a response. Only the log marks it as an error.
    send(session, make_response(request, std::move(payload)));
    if (!shadow) {
        BOOST_LOG_TRIVIAL(error) << "device " << log_text(device_id) << " not found";
        return;
    }

    // Copies: the steps below may change the maps the shadow lives in.
    const bool cloud = shadow->source == "cloud";
    const std::uint32_t sync_flag = shadow->shadow_sync_flag;
    const std::string user_id = session ? session->user_id : std::string();
    const std::string language = session ? session->language : std::string();
    if (cloud) {
        if (cloud_sessions.is_account_connected && !cloud_sessions.is_account_connected(user_id) &&
            cloud_sessions.attempt_connect) {
            cloud_sessions.attempt_connect(user_id);
        }
    } else if (lan_manager) {
        // Only an existing LAN connection entry whose link is down is retried. A missing entry
        // causes no new connection.
        if (LanManagerDaemon::DeviceConnection* link = lan_manager->find_connection(device_id);
            link && !link->link_up) {
            lan_manager->attempt_connect(*link);
        }
    }
    // A zero sync flag means nothing is missing, so no initial queries are started.
    if (sync_flag != 0) {
        if (cloud) {
            start_cloud_shadow_sync(user_id, device_id, language);
        } else if (lan_manager) {
            lan_manager->start_initial_queries(device_id);
        }
    }
    // For cloud devices this runs on every request, whatever the sync flag.
    if (cloud) refresh_cloud_feed_modules(user_id, device_id, language);
}

void DataCenterManager::handle_device_list_get(const std::shared_ptr<ClientSession>& session, IPCMessage&& request) {
    // An empty source returns both lists. Any other value than "cloud" or "lan" returns only
    // user_id.
    const std::string source = json_get_string(request.payload, "source", "");
    const dc::UserShadow* user = resolve_user(session);
    const std::uint64_t now_s = timings.unix_now();
    json payload = {{"user_id", user ? user->user_id : std::string()}};
    if (source.empty() || source == "cloud") {
        json list = json::array();
        if (user) {
            // The cloud list follows cloud_device_order. Ids in the order that are missing from
            // the map are skipped.
            for (const auto& id : user->cloud_device_order) {
                const auto it = user->cloud_devices.find(id);
                if (it != user->cloud_devices.end()) list.push_back(dc::make_device_list_entry(it->second, now_s));
            }
        }
        payload["cloud"] = std::move(list);
    }
    if (source.empty() || source == "lan") {
        json list = json::array();
        // LAN entries come in the map's iteration order.
        for (const auto& [id, shadow] : data_center.lan_devices) list.push_back(dc::make_device_list_entry(shadow, now_s));
        payload["lan"] = std::move(list);
    }
    send(session, make_response(request, std::move(payload)));
}

void DataCenterManager::handle_refresh_device_list(const std::shared_ptr<ClientSession>& session,
                                                   IPCMessage&& request) {
    const dc::UserShadow* user = resolve_user(session);
    if (!user) return send(session, make_error_response(request, ErrorCode::INVALID_MESSAGE, "not logged in"));
    const std::string user_id = user->user_id;
    bool accepted = false;
    // accepted stays false for a logged-out user or when the fetch_printer_list hook is unset.
    // Otherwise it is whatever the hook returns.
    if (!user_id.empty() && user->auth.logged_in && user_api.fetch_printer_list) {
        accepted = user_api.fetch_printer_list(user_id, session->language);
    }
    send(session, make_response(request, json{{"user_id", user_id}, {"accepted", accepted}}));
}

}  // namespace BrenvikDaemon
