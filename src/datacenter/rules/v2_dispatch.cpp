/*
 * Routes a v2 printer message to its applier by the tail of its topic, then keeps the shadow's
 * bookkeeping. apply_v2_message parses the topic and finds the kV2Tails row. It hands property
 * messages to apply_v2_read, events to apply_v2_event and service replies to
 * apply_v2_service_call_reply. Only when the applier reports a change does it advance biz_seq, the
 * update time, the online state and last_report. The two out flags tell the caller to remove the
 * printer or to forward the payload raw.
 */
#include "datacenter/rules/v2_dispatch.hpp"

#include <algorithm>

#include <boost/log/trivial.hpp>

#include "datacenter/peer_limits.hpp"
#include "datacenter/rules/json_readers.hpp"
#include "datacenter/rules/shared_appliers.hpp"
#include "datacenter/rules/topics.hpp"
#include "datacenter/rules/v2_event_appliers.hpp"
#include "datacenter/rules/v2_property_modules.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

namespace {

enum class Path { Property, Event, Service };

// rest is compared with the parsed topic tail as exact text; full is passed on to apply_v2_read.
struct TailRow {
    const char* rest;
    Path path;
    bool full;
    const char* identifier;  // LastReport identifier when the message names none
};

constexpr TailRow kV2Tails[] = {
    {"property/report", Path::Property, true, "propertyReport"},
    {"property/read/reply", Path::Property, true, "propertyReadReply"},
    {"property/set/reply", Path::Property, false, "propertySetReply"},
    {"event/report", Path::Event, false, ""},
    {"service/call/reply", Path::Service, false, ""},
};

// Log texts only: a printer's bytes must never make a log line throw.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// These events reach the slicer only raw; the shadow has nothing of them.
bool is_raw_only_event(const std::string& module, const std::string& identifier) {
    // Events matched here return before bound_shadow and the bookkeeping, and count as no change.
    return (module == "video" && identifier == "captureStatus") ||
           (module == "fileTransfer" && identifier == "transferStatus") ||
           (module == "slice" && identifier == "statusChanged");
}

}  // namespace

bool apply_v2_service_call_reply(DeviceShadow& shadow, const std::string& module, const std::string& identifier,
                                 const json& params) {
    if (module == "print" && identifier == "getSkipObjects") return apply_skip_objects_report(shadow, params);
    // Example: error_code 1203 sets reason_id to "1203"; a later reply with 1203 returns false, so
    // no duplicate change is published. A code of 0 never clears the reason.
    if (module == "slice" && identifier == "syncStatus") {
        const int code = get_int_tol(params, "error_code", 0);
        if (code == 0) return false;
        const std::string text = std::to_string(code);
        if (shadow.print.reason_id == text) return false;
        shadow.print.reason_id = text;
        return true;
    }
    if (module == "info" && identifier == "statistic-query") {
        // This always counts as a change, whatever the statistics held.
        apply_statistics(shadow, params);
        return true;
    }
    return false;
}

bool apply_v2_message(DeviceShadow& shadow, const std::string& topic, const json& payload, BizSource /*source*/,
                      std::uint64_t seq, bool* out_unbound, bool* out_forward_raw) {
    // Both flags are reset first, so every early return leaves them down.
    if (out_unbound != nullptr) *out_unbound = false;
    if (out_forward_raw != nullptr) *out_forward_raw = false;
    if (!payload.is_object()) return false;

    const V2Topic parsed = parse_v2_topic(topic);
    if (!parsed.valid) return false;
    const auto row =
        std::find_if(std::begin(kV2Tails), std::end(kV2Tails), [&](const TailRow& r) { return parsed.rest == r.rest; });
    if (row == std::end(kV2Tails)) return false;

    bool changed = false;
    switch (row->path) {
    case Path::Property: {
        const auto params = payload.find("params");
        // Logging only; this block writes nothing to the shadow.
        if (params != payload.end() && params->is_object()) {
            const auto profile = params->find("hardwareProfile");
            if (profile != params->end()) {
                BOOST_LOG_TRIVIAL(info) << "data_center: [hw-diag] v2 mqtt hardwareProfile device="
                                        << shadow.identity.device_id << " msg_class=" << parsed.rest
                                        << " params=" << compact(*profile);
            }
        }
        changed = apply_v2_read(shadow, payload, V2ReadKind::ModuleMap, std::string(), row->full);
        break;
    }
    case Path::Event: {
        const std::string module = get_str(payload, "module", "");
        const std::string identifier = get_str(payload, "identifier", "");
        const json params = get_obj(payload, "params");
        if (module == "print") {
            BOOST_LOG_TRIVIAL(info) << "data_center: [print-event-diag] v2 print event dev="
                                    << shadow.identity.device_id << " identifier=" << identifier
                                    << " params=" << compact(params);
        }
        if (is_raw_only_event(module, identifier)) {
            if (out_forward_raw != nullptr) *out_forward_raw = true;
            return false;
        }
        changed = apply_v2_event(shadow, module, identifier, params, out_unbound);
        break;
    }
    case Path::Service: {
        // Every service reply goes to the slicer raw, whatever it changes here.
        if (out_forward_raw != nullptr) *out_forward_raw = true;
        changed = apply_v2_service_call_reply(shadow, get_str(payload, "module", ""),
                                              get_str(payload, "identifier", ""), get_obj(payload, "params"));
        break;
    }
    }
    // Runs after every routed message, changed or not, except the raw-only events returned above.
    bound_shadow(shadow);
    if (!changed) return false;

    // max keeps the sequence from moving back when an older message arrives late.
    shadow.biz_seq = std::max(shadow.biz_seq, seq);
    // A "timestamp" that is not a number reads as none rather than stopping
    // the call after the change was applied: the change must still be
    // published and the raw forward still happen.
    const std::int64_t ts = get_i64(payload, "timestamp", 0);
    // A zero or negative timestamp leaves last_update_epoch as it was, though last_report still
    // records it below.
    if (ts > 0) shadow.last_update_epoch = static_cast<std::uint64_t>(ts);
    if (shadow.status.online_state != "online") shadow.status.online_state = "online";

    LastReport& report = shadow.last_report;
    report.msgId = get_str(payload, "msgId", "");
    report.module = get_str(payload, "module", "");
    report.identifier = get_str(payload, "identifier", "");
    report.timestamp = ts;
    // Example: a property/report without "identifier" is recorded as "propertyReport"; events and
    // service replies have an empty fallback.
    if (report.identifier.empty()) report.identifier = row->identifier;
    return true;
}

}  // namespace BrenvikDaemon::dc
