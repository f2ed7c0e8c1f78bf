/*
 * Keeps the in-memory data center, with users and their cloud device shadows plus machine-level
 * LAN device shadows, and moves it to and from the store. load() fills the model and then asks the
 * LAN reconnect hook to connect each stored LAN device. save() writes everything and cancels a
 * pending debounced LAN save, which schedule_lan_save arms and save_lan_devices_now carries out.
 * The lookup methods return pointers into the maps, and these stay usable only until those maps
 * change.
 */
#include "datacenter_manager/data_center_manager.hpp"

#include <boost/log/trivial.hpp>

#include "daemon/logging.hpp"
#include "ipc/peer_text.hpp"

namespace BrenvikDaemon {

DataCenterManager::DataCenterManager(boost::asio::io_context& io, EventDispatcher& dispatcher, DataCenterStore& store,
                                     DataCenterTimings timings, HttpClientSettings rest)
    : io(io),
      dispatcher(dispatcher),
      store(store),
      timings(std::move(timings)),
      lan_save_timer(io),
      rest_client(io, std::move(rest)) {
    data_center.schema_version = 2;
}

DataCenterManager::~DataCenterManager() = default;

bool DataCenterManager::load(std::string& error) {
    // On failure the store's error is returned, and no reconnect hook is called.
    if (!store.load_all(data_center, error)) return false;
    std::size_t cloud_count = 0;
    for (const auto& [id, user] : data_center.users) cloud_count += user.cloud_devices.size();
    BOOST_LOG_TRIVIAL(info) << "data_center: loaded " << data_center.users.size() << " user(s), "
                            << data_center.lan_devices.size() + cloud_count << " device(s) ("
                            << data_center.lan_devices.size() << " lan, machine-level)";
    for (const auto& [id, shadow] : data_center.lan_devices) {
        // Without a hook the loop ends at its first entry, so no LAN device is connected.
        if (!lan_reconnect_hook) break;
        BOOST_LOG_TRIVIAL(info) << "lan device_id=" << log_text(shadow.identity.device_id)
                                << " ip=" << log_text(shadow.lan.ip) << " loaded, start connect";
        // Copies: the hook may reach back into the map.
        const std::string device_id = shadow.identity.device_id;
        const std::string ip = shadow.lan.ip;
        lan_reconnect_hook(device_id, ip);
    }
    return true;
}

bool DataCenterManager::save(std::string& error) {
    // This write covers whatever a pending LAN save would have written.
    if (save_pending) {
        save_pending = false;
        lan_save_timer.cancel();
    }
    return store.save_all(data_center, error);
}

void DataCenterManager::schedule_lan_save() {
    // Calls made while a save is pending do not push the deadline back. With a 5 s delay, calls at
    // t=0 and t=3 give one save at t=5.
    if (save_pending) return;
    save_pending = true;
    lan_save_timer.expires_after(timings.lan_save_delay);
    // The weak pointer expires once the manager's lifetime owner is gone, so a late callback does
    // nothing. A cancelled wait arrives with ec set.
    lan_save_timer.async_wait([this, alive = std::weak_ptr<int>(lifetime)](const boost::system::error_code& ec) {
        if (ec || alive.expired() || !save_pending) return;
        save_lan_devices_now();
    });
}

void DataCenterManager::save_lan_devices_now() {
    // The flag is cleared first, so a change after a failed write can schedule a new save.
    // lan_saves also counts failed attempts.
    save_pending = false;
    ++lan_saves;
    std::string error;
    if (!store.save_lan_devices(data_center.lan_devices, error)) {
        BOOST_LOG_TRIVIAL(error) << "data_center: saving lan devices failed: " << error;
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "data_center: saved " << data_center.lan_devices.size() << " lan device(s)";
}

dc::DeviceShadow* DataCenterManager::locate_or_create_device(const std::string& user_id, const std::string& device_id,
                                                             dc::BizSource source) {
    dc::DeviceShadow* shadow = nullptr;
    const char* kind = "lan";
    // Nothing is inserted here. A device not already in its map gives null.
    if (source == dc::BizSource::Lan) {
        const auto it = data_center.lan_devices.find(device_id);
        if (it != data_center.lan_devices.end()) shadow = &it->second;
    } else {
        kind = "cloud";
        // Cloud devices need a known user. An empty or unknown user_id gives null.
        if (user_id.empty()) return nullptr;
        const auto user = data_center.users.find(user_id);
        if (user == data_center.users.end()) return nullptr;
        const auto it = user->second.cloud_devices.find(device_id);
        if (it != user->second.cloud_devices.end()) shadow = &it->second;
    }
    if (!shadow) return nullptr;
    // Missing identity and source fields are filled from the call's arguments, and existing values
    // are kept.
    if (shadow->identity.device_id.empty()) shadow->identity.device_id = device_id;
    if (shadow->source.empty()) shadow->source = kind;
    return shadow;
}

// LAN devices are searched first, then each user's cloud devices in map order. The first user
// holding the id wins.
dc::LocatedDevice DataCenterManager::locate_device(const std::string& device_id) const {
    dc::LocatedDevice out;
    if (device_id.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: locate_device called with empty device_id";
        return out;
    }
    auto fill = [&out](const dc::DeviceShadow& shadow) {
        out.found = true;
        out.model_id = shadow.identity.model_id;
        out.protocol = shadow.protocol;
        // This points into the map, so it must not be used after that map changes.
        out.shadow = &shadow;
    };
    if (const auto it = data_center.lan_devices.find(device_id); it != data_center.lan_devices.end()) {
        fill(it->second);
        out.source = "lan";
        BRENVIK_LOG(debug) << "data_center: locate_device hit (lan) device=" << log_text(device_id)
                           << " protocol=" << (out.protocol.empty() ? "(empty)" : out.protocol);
        return out;
    }
    for (const auto& [user_id, user] : data_center.users) {
        const auto it = user.cloud_devices.find(device_id);
        if (it == user.cloud_devices.end()) continue;
        fill(it->second);
        out.source = "cloud";
        out.user_id = user.user_id;
        out.printer_id = it->second.cloud.printer_id;
        BRENVIK_LOG(debug) << "data_center: locate_device hit (cloud) device=" << log_text(device_id)
                           << " user=" << log_text(out.user_id)
                           << " protocol=" << (out.protocol.empty() ? "(empty)" : out.protocol);
        return out;
    }
    BOOST_LOG_TRIVIAL(warning) << "data_center: locate_device miss device=" << log_text(device_id);
    return out;
}

const dc::UserShadow* DataCenterManager::find_user(const std::string& user_id) const {
    if (user_id.empty()) return nullptr;
    const auto it = data_center.users.find(user_id);
    return it == data_center.users.end() ? nullptr : &it->second;
}

const dc::UserAuth* DataCenterManager::user_auth(const std::string& user_id) const {
    const dc::UserShadow* user = find_user(user_id);
    // A stored but logged-out user gives null, just like an unknown one.
    return user && user->auth.logged_in ? &user->auth : nullptr;
}

// A null session or an empty session user id gives null before any map lookup.
const dc::UserShadow* DataCenterManager::resolve_user(const std::shared_ptr<ClientSession>& session) const {
    if (!session || session->user_id.empty()) return nullptr;
    return find_user(session->user_id);
}

}  // namespace BrenvikDaemon
