// LAN printer records as the LAN link manager reports on them, and the
// shadow bookkeeping of commands whose effect is known before the printer
// reports it.

#include <boost/log/trivial.hpp>

#include "datacenter_manager/data_center_manager.hpp"
#include "datacenter_manager/shadow_views.hpp"
#include "datacenter/peer_limits.hpp"
#include "ipc/peer_text.hpp"

namespace BrenvikDaemon {

namespace {

// Every initial read is missing again except the two cloud reads and the v1
// print query.
constexpr std::uint32_t kLanSyncFlag = 0xdffc;

// What "lan_devices.json" holds of a printer that a fetch can change.
bool same_stored_identity(const dc::DeviceShadow& a, const dc::DeviceShadow& b) {
    // Both identities are copies, so zeroing create_time never touches the live shadows.
    // apply_lan_identity stamps create_time with each fetch's time, so comparing it would make
    // every fetch look like a change worth saving.
    dc::DeviceIdentity ia = a.identity;
    dc::DeviceIdentity ib = b.identity;
    ia.create_time = ib.create_time = 0;
    return ia == ib && a.lan.ip == b.lan.ip && a.source == b.source;
}

}  // namespace

// The shadow is made on first sight and refreshed after that. Identity fields that the fetch
// leaves empty keep their stored values. Every fetch resets the sync flag and marks the shadow
// unsynced, so all of the LAN printer's initial reads count as missing again.
void DataCenterManager::on_lan_param_result(const std::string& device_id, const std::string& ip,
                                            const LanFetchResult& result) {
    if (device_id.empty()) return;
    auto [it, created] = data_center.lan_devices.try_emplace(device_id);
    dc::DeviceShadow& shadow = it->second;
    // This snapshot is taken before anything changes, because the stored-identity comparison below
    // needs the old values. A new entry compares against an empty shadow, although `created` alone
    // already forces the save.
    const dc::DeviceShadow before = created ? dc::DeviceShadow{} : shadow;
    // The id and "lan" are filled only when empty, so an existing shadow's values stay as they
    // are.
    if (shadow.identity.device_id.empty()) shadow.identity.device_id = device_id;
    if (shadow.source.empty()) shadow.source = "lan";
    apply_lan_identity(shadow, result, ip);
    shadow.shadow_sync_flag = kLanSyncFlag;
    shadow.shadow_synced = false;
    shadow.last_update_epoch = timings.unix_now();
    BOOST_LOG_TRIVIAL(info) << "data_center: lan identity applied device=" << log_text(device_id)
                            << " ip=" << log_text(ip) << " name=" << log_text(shadow.identity.name)
                            << " model_id=" << log_text(shadow.identity.model_id)
                            << " model_name=" << log_text(shadow.identity.model_name)
                            << " machine_type=" << log_text(shadow.identity.machine_type)
                            << " usn=" << log_text(shadow.identity.usn);
    // A new printer, or one that moved or was renamed, must survive a crash.
    if (created || !same_stored_identity(before, shadow)) schedule_lan_save();
    // The list change goes out on every good fetch, even when nothing changed; only the save
    // depends on a change.
    broadcast_lan_device_list_changed();
}

// Static, and it touches only the given shadow: each identity field replaces the stored one only
// when the fetch carries a non-empty value.
void DataCenterManager::apply_lan_identity(dc::DeviceShadow& shadow, const LanFetchResult& result,
                                           const std::string& ip) {
    const LanIdentity& id = result.identity;
    // The usn also yields the normalized MAC key, so the two are always set together.
    if (!id.usn.empty()) {
        shadow.identity.usn = id.usn;
        shadow.identity.mac_key = dc::normalize_mac(id.usn);
    }
    if (!id.device_name.empty()) shadow.identity.name = id.device_name;
    if (!id.model_name.empty()) shadow.identity.model_name = id.model_name;
    if (!id.model_id.empty()) shadow.identity.model_id = id.model_id;
    if (!id.device_type.empty()) shadow.identity.machine_type = id.device_type;
    // An address inside the handshake identity wins over the address the fetch was made to. When
    // both are empty, the stored ip is kept.
    if (!id.ip.empty()) {
        shadow.lan.ip = id.ip;
    } else if (!ip.empty()) {
        shadow.lan.ip = ip;
    }
    // Unlike the other fields, this is set on every fetch, even for a printer known for long;
    // same_stored_identity ignores it for that reason.
    shadow.identity.create_time = result.fetched_at;
    // The handshake's texts are the printer's own word; the name goes into
    // every device list and into "lan_devices.json".
    dc::bound_identity(shadow.identity);
    // The ip sits outside the identity, so bound_identity does not bound it; it is cut to the same
    // byte limit here.
    dc::cut_text_in_place(shadow.lan.ip, dc::kMaxNameBytes);
}

// The tracker is erased even when there is no LAN shadow. With no shadow, the method returns false
// without a save or a broadcast.
bool DataCenterManager::forget_lan_device(const std::string& device_id) {
    if (device_id.empty()) return false;
    trackers.erase(device_id);
    if (data_center.lan_devices.erase(device_id) == 0) return false;
    schedule_lan_save();
    broadcast_lan_device_list_changed();
    return true;
}

// The shadow stays in the LAN map and in the saved file; only its live state is cleared. Clearing
// the protocol makes the next message set the generation again, which also clears that
// generation's LAN sync mask anew in on_device_message.
void DataCenterManager::apply_lan_device_lost(const std::string& device_id) {
    const auto it = data_center.lan_devices.find(device_id);
    if (it == data_center.lan_devices.end()) return;
    dc::DeviceShadow& shadow = it->second;
    shadow.lan.device_status = 2;
    shadow.lan.is_printing = 0;
    shadow.status.online_state = "offline";
    shadow.status.running_state.clear();
    shadow.status.running_state_l2.clear();
    shadow.status.running_state_l3.clear();
    shadow.protocol.clear();
    broadcast_shadow_delta(device_id, shadow);
}

// running_state_l3 is cleared only when no top-level running state exists. is_printing is left as
// it was, unlike in apply_lan_device_lost.
void DataCenterManager::apply_lan_device_online(const std::string& device_id) {
    const auto it = data_center.lan_devices.find(device_id);
    if (it == data_center.lan_devices.end()) return;
    dc::DeviceShadow& shadow = it->second;
    shadow.lan.device_status = 1;
    shadow.status.online_state = "online";
    if (shadow.status.running_state.empty()) shadow.status.running_state_l3.clear();
    broadcast_shadow_delta(device_id, shadow);
}

// The whole print record is replaced with a default one, so the previous job's values are not
// shown for the new job. An empty task id or "-1" leaves the default task id. A null look-up
// returns early without broadcasting.
void DataCenterManager::reset_print_on_start_command(const std::string& user_id, const std::string& device_id,
                                                     dc::BizSource source, const std::string& task_id) {
    if (device_id.empty()) return;
    dc::DeviceShadow* shadow = locate_or_create_device(user_id, device_id, source);
    if (!shadow) return;
    shadow->print = dc::TaskProject{};
    if (!task_id.empty() && task_id != "-1") shadow->print.task_id = task_id;
    broadcast_shadow_delta(device_id, *shadow);
}

// The stop is shown before the printer reports it: the pause value is set, and the detailed status
// key and all of its parameters are zeroed.
void DataCenterManager::mark_print_stopped_on_command(const std::string& user_id, const std::string& device_id,
                                                      dc::BizSource source) {
    if (device_id.empty()) return;
    dc::DeviceShadow* shadow = locate_or_create_device(user_id, device_id, source);
    if (!shadow) return;
    shadow->print.pause = 4;
    shadow->print.detailed_status_key.clear();
    auto& p = shadow->print.detailed_status_params;
    p.target_temp = p.unit_no = p.channel_no = 0;
    p.dry_remain_time = p.dry_temp = p.dry_duration = p.dry_mode = 0;
    broadcast_shadow_delta(device_id, *shadow);
}

// The axis move shows at once, ahead of the printer's own report, and the shadow is forced online
// as well.
void DataCenterManager::mark_axis_moving_on_command(const std::string& user_id, const std::string& device_id,
                                                    dc::BizSource source) {
    if (device_id.empty()) return;
    dc::DeviceShadow* shadow = locate_or_create_device(user_id, device_id, source);
    if (!shadow) return;
    shadow->status.running_state = "busy";
    shadow->status.running_state_l2 = "manual_op";
    shadow->status.running_state_l3 = "axis_moving";
    shadow->status.online_state = "online";
    broadcast_shadow_delta(device_id, *shadow);
}

}  // namespace BrenvikDaemon
