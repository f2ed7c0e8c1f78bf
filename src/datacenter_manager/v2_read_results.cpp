// The applier of v2 read replies (a module, a batch of modules, a whole
// shadow): the command service's property reads, the cloud's shadow and
// module reads, forwarded cloud requests.

#include <boost/log/trivial.hpp>

#include "daemon/logging.hpp"
#include "datacenter_manager/data_center_manager.hpp"
#include "datacenter/security.hpp"
#include "ipc/peer_text.hpp"

namespace BrenvikDaemon {

namespace {

// Maps each read kind to the label used in the debug line; "unknown" is reached only by a value
// outside the three enumerators, because the switch has no default.
const char* read_kind_name(dc::V2ReadKind kind) {
    switch (kind) {
        case dc::V2ReadKind::OneModule: return "module";
        case dc::V2ReadKind::ModuleMap: return "batch";
        case dc::V2ReadKind::ShadowState: return "shadow";
    }
    return "unknown";
}

// Indent -1 gives single-line text, and the replace handler substitutes invalid UTF-8 instead of
// throwing, so logging a payload with bad bytes cannot throw.
std::string compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Returns false, with no broadcast, when the device id is empty, the payload is not an object, no
// shadow can be found or made, or dc::apply_v2_read rejects the payload; only a read that applied
// goes on to refresh limits and error reason and broadcast.
bool DataCenterManager::apply_v2_read_result(const std::string& user_id, const std::string& device_id,
                                             dc::BizSource source, const nlohmann::json& payload, dc::V2ReadKind kind,
                                             const std::string& module_hint) {
    if (device_id.empty() || !payload.is_object()) return false;
    const bool cloud = source == dc::BizSource::Cloud;
    // The payload text is built only when the record is let through.
    BRENVIK_LOG(debug) << "data_center: v2 read-result device=" << log_text(device_id)
                       << " source=" << (cloud ? "cloud" : "lan") << " kind=" << read_kind_name(kind)
                       << " module_hint=" << log_text(module_hint)
                       << " payload=" << compact(dc::security::redact_for_log(payload));
    dc::DeviceShadow* shadow = locate_or_create_device(user_id, device_id, source);
    if (!shadow) return false;
    if (!dc::apply_v2_read(*shadow, payload, kind, module_hint, true)) return false;
    // A full shadow read clears only the cloud-shadow-read bit, and shadow_synced turns true only
    // once no bit is left; a flag holding that bit and one other stays unsynced.
    if (kind == dc::V2ReadKind::ShadowState) {
        shadow->shadow_sync_flag &= ~dc::sync_bits::kCloudShadowRead;
        shadow->shadow_synced = shadow->shadow_sync_flag == 0;
    }
    // Limits and error reason are derived from the freshly applied fields before the delta goes
    // out, so the broadcast already carries them.
    apply_printer_limits(*shadow);
    apply_error_reason_info(*shadow);
    BOOST_LOG_TRIVIAL(info) << "data_center: v2 read device=" << log_text(device_id)
                            << " source=" << (cloud ? "cloud" : "lan") << " model_id=" << log_text(shadow->identity.model_id)
                            << " temp_limit=" << compact(shadow->tempature.temp_limit)
                            << ", free_temp_limit=" << compact(shadow->tempature.free_temp_limit);
    broadcast_shadow_delta(device_id, *shadow);
    return true;
}

}  // namespace BrenvikDaemon
