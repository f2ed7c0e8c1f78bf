// Printer messages from the LAN links and the cloud sessions: the shadow they
// belong to, the protocol generation, the update rules, the model limits and
// reason texts, raw forwarding, unbinding and the shadow delta.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>

#include <boost/log/trivial.hpp>

#include "daemon/logging.hpp"
#include "datacenter_manager/data_center_manager.hpp"
#include "datacenter_manager/shadow_views.hpp"
#include "datacenter/rules/cloud_catalog.hpp"
#include "datacenter/rules/shared_appliers.hpp"
#include "datacenter/rules/v1_dispatch.hpp"
#include "datacenter/rules/v2_dispatch.hpp"
#include "datacenter/security.hpp"
#include "ipc/peer_text.hpp"

namespace BrenvikDaemon {

using nlohmann::json;

namespace {

// Initial reads a v2 LAN printer never answers: the v1 extrude-control and
// properties queries.
constexpr std::uint32_t kV2LanClearMask = 0x1200;
// The module reads a v1 LAN printer is never asked for.
constexpr std::uint32_t kV1LanClearMask = 0x9a0c;

// Any source other than Cloud is labelled "lan".
const char* source_text(dc::BizSource source) { return source == dc::BizSource::Cloud ? "cloud" : "lan"; }

// Printer payloads are logged with their secrets masked; the text is only
// built when the record is let through (it is evaluated inside the stream).
std::string payload_for_log(const json& payload) {
    // The replace error handler turns invalid UTF-8 in a printer's strings into replacement
    // characters instead of throwing inside the log statement.
    return dc::security::redact_for_log(payload).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The given bits are cleared, and the shadow counts as synced only once no bit is left. For
// example, flag 0x3 with mask 0x1 leaves 0x2, which is still unsynced.
void clear_sync_mask(dc::DeviceShadow& shadow, std::uint32_t mask) {
    shadow.shadow_sync_flag &= ~mask;
    shadow.shadow_synced = shadow.shadow_sync_flag == 0;
}

// "params"."protocol"."version" as 1 or 2; 0 for anything else.
int read_protocol_version(const json& payload) {
    // A missing level, or a "params" or "protocol" that is not an object, yields 0.
    const auto params = payload.find("params");
    if (params == payload.end() || !params->is_object()) return 0;
    const auto protocol = params->find("protocol");
    if (protocol == params->end() || !protocol->is_object()) return 0;
    const auto version = protocol->find("version");
    if (version == protocol->end()) return 0;
    long long value = 0;
    // Unsigned values are clamped to 1000 before the signed cast, so a huge value cannot wrap into
    // 1 or 2. For example, 2^64−1 becomes 1000 and is rejected.
    if (version->is_number_integer() || version->is_number_unsigned()) {
        value = version->is_number_unsigned() ? static_cast<long long>(std::min<std::uint64_t>(
                                                    version->get<std::uint64_t>(), 1000))
                                              : version->get<long long>();
    } else if (version->is_number_float()) {
        const double d = version->get<double>();
        // Values outside (−1000, 1000) are rejected before the cast, which would be undefined past
        // long long's range. NaN also fails this comparison. An in-range value truncates, so 2.7
        // reads as 2.
        if (!(d > -1000.0 && d < 1000.0)) return 0;
        value = static_cast<long long>(d);
    } else if (version->is_string()) {
        const std::string& text = version->get_ref<const std::string&>();
        const char* begin = text.c_str();
        char* end = nullptr;
        errno = 0;
        // strtoll reads leading digits only, so "2.0" and "2abc" both read as 2. Text without
        // digits yields 0 through the end == begin check.
        value = std::strtoll(begin, &end, 10);
        if (end == begin || errno == ERANGE) return 0;
    } else {
        return 0;
    }
    return value == 1 || value == 2 ? static_cast<int>(value) : 0;
}

}  // namespace

// on_v2_message and on_v1_message both go through on_device_message; the flag picks the v2 or v1
// rule set and the follow-up steps.
void DataCenterManager::on_v2_message(const std::string& user_id, const std::string& device_id,
                                      const std::string& topic, const json& payload, dc::BizSource source,
                                      std::uint64_t seq) {
    on_device_message(true, user_id, device_id, topic, payload, source, seq);
}

void DataCenterManager::on_v1_message(const std::string& user_id, const std::string& device_id,
                                      const std::string& topic, const json& payload, dc::BizSource source,
                                      std::uint64_t seq) {
    on_device_message(false, user_id, device_id, topic, payload, source, seq);
}

// The steps run in this order. The shadow is looked up, and a null look-up drops the message. The
// protocol generation is settled, and values are captured for change logging. The rule set is
// applied, and the raw frame is forwarded. An unbind is acted on only when nothing changed. Limits
// and reason texts are derived. Then come the delta, the follow-up cloud reads, and the status and
// print logs.
void DataCenterManager::on_device_message(bool v2, const std::string& user_id, const std::string& device_id,
                                          const std::string& topic, const json& payload, dc::BizSource source,
                                          std::uint64_t seq) {
    if (device_id.empty() || !payload.is_object()) return;
    BRENVIK_LOG(debug) << "data_center: " << (v2 ? "v2" : "v1") << " inbound device=" << log_text(device_id)
                       << " source=" << source_text(source) << " topic=" << log_text(topic) << " seq=" << seq
                       << " payload=" << payload_for_log(payload);
    dc::DeviceShadow* shadow = locate_or_create_device(user_id, device_id, source);
    if (!shadow) return;

    if (v2) {
        // A v2 message sets an empty or "v1" protocol to "v2", but a v1 message only fills an
        // empty one, so it never turns "v2" back. The LAN sync mask is cleared only when the
        // generation is set, not on every message.
        if (shadow->protocol.empty() || shadow->protocol == "v1") {
            BOOST_LOG_TRIVIAL(info) << "data_center: shadow protocol set to 'v2' device=" << log_text(device_id);
            shadow->protocol = "v2";
            if (shadow->source == "lan") clear_sync_mask(*shadow, kV2LanClearMask);
        }
    } else if (shadow->protocol.empty()) {
        BOOST_LOG_TRIVIAL(info) << "data_center: shadow protocol set to 'v1' device=" << log_text(device_id);
        shadow->protocol = "v1";
        if (shadow->source == "lan") clear_sync_mask(*shadow, kV1LanClearMask);
    }

    const bool cloud = source == dc::BizSource::Cloud;
    const std::uint64_t now_before = timings.unix_now();
    // The status and print values are captured before the rules run. Afterwards the same values
    // are compared against them, so change logs appear only for a real difference.
    const StatusTreeValues status_before = status_tree_values(*shadow, now_before);
    const PrintDetailValues print_before = print_detail_values(shadow->print);
    // Only a cloud printer's box set is watched.
    const std::string boxes_before = cloud ? box_set_snapshot(*shadow) : std::string();
    // The online edge below needs the state before the rules run. A shadow that was already online
    // triggers no follow-up reads.
    const bool was_online = shadow->status.online_state == "online";

    bool unbound = false;
    bool forward_raw = false;
    // The rule sets report the unbind notice and the need to forward the raw frame through the two
    // out-flags, apart from whether the shadow changed.
    const bool changed = v2 ? dc::apply_v2_message(*shadow, topic, payload, source, seq, &unbound, &forward_raw)
                            : dc::apply_v1_message(*shadow, topic, payload, source, seq, &unbound, &forward_raw);

    // The raw frame is forwarded whether or not the shadow changed. For v2, "msgId" or "msgid" is
    // copied to "msg_id", and "msgid" wins when both exist because it is written second. A v1
    // frame always gets an empty "msg_id".
    if (forward_raw) {
        json copy = payload;
        if (v2) {
            if (copy.is_object() && copy.contains("msgId")) copy["msg_id"] = copy["msgId"];
            if (copy.is_object() && copy.contains("msgid")) copy["msg_id"] = copy["msgid"];
        } else {
            copy["msg_id"] = "";
        }
        publish_device_raw(device_id, topic, copy, source, seq);
    }

    // An unbind is handled only on this no-change path. A message that both changed the shadow and
    // carried the unbind flag is not unbound here.
    if (!changed) {
        if (unbound) handle_device_unbind(user_id, device_id, source);
        return;
    }
    // Limits and reason texts are derived only after a change, so unchanged reports cost no
    // catalogue look-up.
    apply_printer_limits(*shadow);
    apply_error_reason_info(*shadow);
    // Only a cloud printer that turns online fires the follow-up reads; LAN printers never do.
    const bool online_edge = cloud && !was_online && shadow->status.online_state == "online";
    // A v2 shadow's delta goes out before its follow-up reads. A v1 delta goes out after the init
    // query and any firmware refetch.
    if (v2) {
        broadcast_shadow_delta(device_id, *shadow);
        if (online_edge && shadow->protocol == "v2") {
            BOOST_LOG_TRIVIAL(info) << "data_center: [hw-diag] online edge -> query hardwareProfile device="
                                    << log_text(device_id);
            fetch_v2_module_read(user_id, device_id, "hardwareProfile", "");
            fetch_v2_module_read(user_id, device_id, "deviceSettings", "");
        }
    } else if (online_edge) {
        try_run_v1_init_query(user_id, device_id, shadow->shadow_sync_flag);
    }
    // The reads above may have replaced the map entry: look the shadow up again.
    shadow = locate_or_create_device(user_id, device_id, source);
    if (!shadow) return;
    // A change in a cloud printer's box set starts the update-version read, which goes on to the
    // firmware versions. Then the shadow is looked up again for the same reason as above.
    if (cloud) {
        const std::string boxes_after = box_set_snapshot(*shadow);
        if (boxes_after != boxes_before) {
            BOOST_LOG_TRIVIAL(info) << "data_center: [ota-diag] box set changed -> refetch firmware versions device="
                                    << log_text(device_id) << " " << boxes_before << " -> " << boxes_after;
            fetch_printer_update_version(user_id, device_id, "");
            shadow = locate_or_create_device(user_id, device_id, source);
            if (!shadow) return;
        }
    }
    // Only v1 broadcasts here; the v2 delta already went out above.
    if (!v2) broadcast_shadow_delta(device_id, *shadow);
    // The texts are compared, as they are what the log shows; only values
    // that differ can make texts that differ.
    const StatusTreeValues status_values = status_tree_values(*shadow, timings.unix_now());
    // Comparing values first means the snapshot strings are built only when some value differs.
    if (status_values != status_before) {
        const std::string status_after = status_tree_snapshot(status_values);
        if (status_after != status_tree_snapshot(status_before)) {
            BOOST_LOG_TRIVIAL(info) << "data_center: status changed dev=" << log_text(device_id)
                                    << " proto=" << shadow->protocol << " " << status_after;
        }
    }
    // This is the same two-step check as the status values: values first, then the texts the log
    // would show.
    const PrintDetailValues print_values = print_detail_values(shadow->print);
    if (print_values != print_before) {
        const std::string print_after = print_detail_snapshot(print_values);
        if (print_after != print_detail_snapshot(print_before)) {
            BOOST_LOG_TRIVIAL(info) << "data_center: print detail changed dev=" << log_text(device_id)
                                    << " proto=" << shadow->protocol << " " << log_text(print_after);
        }
    }
}

void DataCenterManager::publish_device_raw(const std::string& device_id, const std::string& topic,
                                           const json& payload, dc::BizSource source, std::uint64_t seq) {
    // An exception from building or publishing the event is logged and the frame dropped, so it
    // does not leave on_device_message.
    try {
        json event = {{"device_id", device_id}, {"topic", topic}, {"seq", seq}, {"source", source_text(source)},
                      {"payload", payload}};
        dispatcher.publish("device_raw:" + device_id, "device_raw_event", std::move(event));
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: dropping raw frame for " << log_text(device_id) << ": "
                                   << e.what();
    }
}

// LAN unbinds are ignored. With an empty user id, the owner is the first user whose cloud devices
// hold the id.
void DataCenterManager::handle_device_unbind(const std::string& user_id, const std::string& device_id,
                                             dc::BizSource source) {
    if (device_id.empty()) return;
    if (source == dc::BizSource::Lan) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: ignoring unbind notification for LAN device "
                                   << log_text(device_id) << " (LAN devices are not bound to a user)";
        return;
    }
    std::string owner = user_id;
    if (owner.empty()) {
        for (const auto& [id, user] : data_center.users) {
            if (user.cloud_devices.count(device_id)) {
                owner = id;
                break;
            }
        }
        if (owner.empty()) {
            BOOST_LOG_TRIVIAL(info) << "data_center: unbind notification for unknown cloud device "
                                    << log_text(device_id) << " (already removed or never bound)";
            return;
        }
    }
    const auto it = data_center.users.find(owner);
    if (it == data_center.users.end()) {
        BOOST_LOG_TRIVIAL(info) << "data_center: unbind notification user " << log_text(owner) << " not found, device "
                                << log_text(device_id) << " already removed";
        return;
    }
    dc::UserShadow& user = it->second;
    // The device is removed from both the map and the order list, and its tracker is dropped. The
    // hook and the list broadcast run even when nothing was erased, as long as the owner exists.
    const std::size_t erased = user.cloud_devices.erase(device_id);
    auto& order = user.cloud_device_order;
    if (const auto pos = std::find(order.begin(), order.end(), device_id); pos != order.end()) order.erase(pos);
    trackers.erase(device_id);
    BOOST_LOG_TRIVIAL(info) << "data_center: cloud device " << log_text(device_id) << " unbound and removed from user "
                            << log_text(owner) << " (entries erased=" << erased << ")";
    if (cloud_devices_changed_hook) cloud_devices_changed_hook(owner);
    broadcast_device_list_changed(owner);
}

// A hit clears the warning marker, so a later miss warns again. A miss warns once per device and
// model. For example: model X misses and warns; X misses again and logs at debug; the model
// changes to Y and the miss warns again.
void DataCenterManager::apply_printer_limits(dc::DeviceShadow& shadow) {
    const std::string& device_id = shadow.identity.device_id;
    const std::string& model_id = shadow.identity.model_id;
    if (!model_id.empty() && dc::apply_limits_to_device(shadow, data_center.material_catalog.printers)) {
        limits_miss_warned.erase(device_id);
        return;
    }
    // This runs for every report that changes the shadow: a miss is warned
    // about once per device and model, its repeats only at debug.
    const auto warned = limits_miss_warned.find(device_id);
    const bool repeat = warned != limits_miss_warned.end() && warned->second == model_id;
    // The marker is recorded before the level check, so the once-only rule holds even while the
    // warning level is filtered out. An empty model id is recorded as "" as well.
    if (!repeat) limits_miss_warned[device_id] = model_id;
    const auto level = repeat ? boost::log::trivial::debug : boost::log::trivial::warning;
    // Most reports of a model the catalogue lacks end here: a repeat the
    // filter drops must not build a record.
    if (!logging::log_enabled(level)) return;
    auto& logger = boost::log::trivial::logger::get();
    if (model_id.empty()) {
        BOOST_LOG_SEV(logger, level) << "data_center: apply printer limits skipped, model_id empty device="
                                     << log_text(device_id);
        return;
    }
    BOOST_LOG_SEV(logger, level) << "data_center: apply printer limits missed, model_id=" << log_text(model_id)
                                 << " device=" << log_text(device_id)
                                 << " (机型表为空或未含该机型——检查 lan_network/index 是否拉取成功)";
}

// With no reason id, any leftover desc and help URL are cleared. With both filled, nothing is
// looked up. Otherwise only the empty ones are filled, so texts the printer already sent are kept.
// A main code of 0 does nothing.
void DataCenterManager::apply_error_reason_info(dc::DeviceShadow& shadow) {
    auto& print = shadow.print;
    if (print.reason_id.empty()) {
        if (!print.reason_desc.empty() || !print.reason_help_url.empty()) {
            print.reason_desc.clear();
            print.reason_help_url.clear();
        }
        return;
    }
    if (!print.reason_desc.empty() && !print.reason_help_url.empty()) return;
    const int code = dc::reason_id_main_code(print.reason_id);
    if (code == 0) return;
    std::string language;
    // The language is taken from the first user in the map's order: that user's auth language,
    // else the extensions language. A user with neither is skipped. A user with only an extensions
    // language ends the search, even if a later user has an auth language.
    for (const auto& [id, user] : data_center.users) {
        if (!user.auth.language.empty()) {
            language = user.auth.language;
            break;
        }
        if (!user.extensions.language.empty()) {
            language = user.extensions.language;
            break;
        }
    }
    std::string desc;
    std::string help_url;
    // A miss is logged at info on every changing report that still lacks texts.
    if (dc::resolve_reason_info(data_center.material_catalog.reason_list, code, language, desc, help_url)) {
        if (print.reason_desc.empty()) print.reason_desc = desc;
        if (print.reason_help_url.empty()) print.reason_help_url = help_url;
        BOOST_LOG_TRIVIAL(info) << "data_center: reason filled dev=" << log_text(shadow.identity.device_id)
                                << " code=" << code << " desc=" << log_text(print.reason_desc)
                                << " help_url=" << log_text(print.reason_help_url);
    } else {
        BOOST_LOG_TRIVIAL(info) << "data_center: reason miss dev=" << log_text(shadow.identity.device_id)
                                << " code=" << code;
    }
}

// An unreadable version, an unknown device or an unchanged protocol ends the call without a delta.
// The look-up searches LAN printers first. Unlike on_device_message, no sync mask is cleared here.
void DataCenterManager::on_protocol_changed(const std::string& user_id, const std::string& device_id,
                                            const json& payload) {
    if (device_id.empty() || !payload.is_object()) return;
    const int version = read_protocol_version(payload);
    if (version == 0) return;
    const std::string protocol = version == 1 ? "v1" : "v2";
    const dc::LocatedDevice located = locate_device(device_id);
    if (!located.found) return;
    // The look-up hands out a read-only view; the shadow is ours to change.
    auto* shadow = const_cast<dc::DeviceShadow*>(located.shadow);
    if (shadow->protocol == protocol) return;
    shadow->protocol = protocol;
    BOOST_LOG_TRIVIAL(info) << "data_center: protocol changed device=" << log_text(device_id) << " -> " << protocol;
    broadcast_shadow_delta(device_id, *shadow);
    // The cloud-devices hook runs only for a cloud shadow with a known user id; a LAN printer's
    // switch only sends the delta.
    if (located.source == "cloud" && !user_id.empty() && cloud_devices_changed_hook) cloud_devices_changed_hook(user_id);
}

}  // namespace BrenvikDaemon
