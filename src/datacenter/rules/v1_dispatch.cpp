/*
 * Applies first-generation (v1) business frames to a DeviceShadow. apply_v1_message parses the
 * envelope, picks a rule by (type, action) from a fixed table and runs it on the frame's data. For
 * "print" frames it then folds the envelope's result code into the error state. Only when the
 * frame counts as a change are its sequence, timestamp and identity recorded as the last report.
 * Two out flags, reset to false on every call, let rules ask the caller to remove the device or
 * forward the raw frame.
 */
#include "datacenter/rules/v1_dispatch.hpp"

#include <exception>
#include <string_view>

#include <boost/log/trivial.hpp>

#include "datacenter/peer_limits.hpp"
#include "datacenter/rules/box_model.hpp"
#include "datacenter/rules/json_readers.hpp"
#include "datacenter/rules/shared_appliers.hpp"
#include "datacenter/rules/sync_flags.hpp"
#include "datacenter/rules/v1_firmware.hpp"
#include "datacenter/rules/v1_modules.hpp"
#include "datacenter/rules/v1_print.hpp"
#include "ipc/biz_envelope.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

namespace {

// One frame as the rules see it. `data` is the frame's "data" when that is an
// object, else an empty object.
struct V1Frame {
    // Every reference points into apply_v1_message's arguments or locals, so a frame must not
    // outlive that call.
    DeviceShadow& shadow;
    const std::string& topic;
    const Brenvik::IPC::BizEnvelope& env;
    const json& data;
    // Either pointer may be null, and each rule checks before writing through it.
    bool* out_unbound;
    bool* out_forward_raw;
};

// A rule applies one (type, action) and says whether the frame counts as a
// change. Rows that count every frame, or every frame with data, do so
// whether or not a value differs: the change tracker finds what really did.
using Rule = bool (*)(V1Frame&);

// An object with no members counts as no data, which is also how a missing or non-object data
// reads.
bool has_data(const V1Frame& f) { return !f.data.empty(); }

bool online_report(V1Frame& f) {
    const std::string& state = f.env.state;
    // Any other state changes nothing and does not count as a change.
    if (state != "online" && state != "offline") return false;
    auto& status = f.shadow.status;
    status.online_state = state;
    // Going offline clears all three running-state levels. Coming online with no top-level state
    // clears only the third level.
    if (state == "offline") {
        status.running_state.clear();
        status.running_state_l2.clear();
        status.running_state_l3.clear();
    } else if (status.running_state.empty()) {
        status.running_state_l3.clear();
    }
    return true;
}

bool info_report(V1Frame& f) {
    DeviceShadow& shadow = f.shadow;
    const json& data = f.data;

    // The state goes through the same status applier as workReport frames, but without data.
    if (has(data, "state")) apply_v1_status(shadow, get_str(data, "state", ""), nullptr);

    // A cloud printer's name is the one its owner gave it in the cloud; the
    // printer's own name only fills a gap.
    std::string name = get_str(data, "printerName", "");
    // Example: a cloud printer named "Lab" keeps that name when the report says "Desk", while a
    // local one takes "Desk". An empty reported name never overwrites.
    if (!name.empty() && (shadow.source != "cloud" || shadow.identity.name.empty())) {
        shadow.identity.name = std::move(name);
    }
    if (has(data, "model")) shadow.identity.model_name = get_str(data, "model", "");
    if (has(data, "ip")) shadow.info.ip = get_str(data, "ip", "");
    if (has(data, "version")) {
        const std::string version = get_str(data, "version", "");
        shadow.info.firmware_version = version;
        shadow.ota.firmware = version;
        // Every "printer" entry with component_id -1 takes the version, and one is inserted only
        // when none exists. An empty version still updates the two firmware fields.
        if (!version.empty()) {
            bool found = false;
            for (auto& entry : shadow.ota.version_info) {
                if (entry.component_type == "printer" && entry.component_id == -1) {
                    entry.firmware_version = version;
                    found = true;
                }
            }
            if (!found) {
                v1_upsert_version_info(shadow, "printer", -1, shadow.identity.model_id,
                                       json{{"firmware_version", version}});
            }
        }
    }

    const json urls = v1_object_member(data, "urls", "info/report");
    if (!urls.empty()) {
        // Some firmware writes "fileUploadurl".
        if (has(urls, "fileUploadUrl")) {
            shadow.info.file_upload_url = get_str(urls, "fileUploadUrl", "");
        } else if (has(urls, "fileUploadurl")) {
            shadow.info.file_upload_url = get_str(urls, "fileUploadurl", "");
        }
        if (has(urls, "rtspUrl")) shadow.video.view_url = get_str(urls, "rtspUrl", "");
    }

    // This is not a full fan report, so fans that info/report omits keep their values.
    apply_fan(shadow, data, false);
    if (has(data, "print_speed_mode")) shadow.print.print_speed_mode = get_int(data, "print_speed_mode", 0);
    if (has(data, "print_speed_pct")) shadow.print.print_speed_pct = get_int(data, "print_speed_pct", 0);

    const json temp = v1_object_member(data, "temp", "info/report");
    if (!temp.empty()) apply_temperature(shadow, temp);
    const json features = v1_object_member(data, "features", "info/report");
    if (!features.empty()) apply_features(shadow, features);
    const json project = v1_object_member(data, "project", "info/report");
    // The project's own state is passed, not the envelope's.
    if (!project.empty()) apply_v1_project(shadow, project, get_str(project, "state", ""));

    clear_sync_bit(shadow, sync_bits::kInfo);
    // The sync bit clears even for an empty report, but only a report with data counts as a
    // change.
    return has_data(f);
}

bool print_query(V1Frame& f) {
    apply_v1_project(f.shadow, f.data, f.env.state);
    // The project applier has already run. The frame counts, and the bit clears, only when data or
    // an envelope state came.
    if (!has_data(f) && f.env.state.empty()) return false;
    clear_sync_bit(f.shadow, sync_bits::kV1PrintQuery);
    return true;
}

bool user_unbind(V1Frame& f) {
    // Only the state "done" raises out_unbound. The frame never counts as a change, so
    // commit_report does not run for it.
    if (f.env.state == "done") {
        BOOST_LOG_TRIVIAL(info) << "data_center: v1 user/unbind notification received (device will be removed)";
        if (f.out_unbound != nullptr) *f.out_unbound = true;
    } else {
        BOOST_LOG_TRIVIAL(info) << "data_center: v1 user/unbind notification with state =" << f.env.state
                                << " (not unbound, no action)";
    }
    return false;
}

// File lists and details of v1 printers reach the slicer only this way.
bool file_forward(V1Frame& f) {
    BOOST_LOG_TRIVIAL(info) << "data_center: v1 file reply forwarded raw, action=" << f.env.action;
    // The data is not applied, and the frame is never a change.
    if (f.out_forward_raw != nullptr) *f.out_forward_raw = true;
    return false;
}

bool fan_full(V1Frame& f) {
    apply_fan(f.shadow, f.data, true);
    return has_data(f);
}

// Every multiColorBox action except getInfo passes false as the third argument.
bool multicolorbox_partial(V1Frame& f) { return apply_v1_multicolorbox(f.shadow, f.data, false); }

struct DispatchRow {
    std::string_view type;
    std::string_view action;
    Rule rule;
};

// clang-format off
constexpr DispatchRow kV1Dispatch[] = {
    {"status", "workReport", [](V1Frame& f) { return apply_v1_status(f.shadow, f.env.state, &f.data); }},
    {"lastWill", "onlineReport", online_report},
    {"info", "report", info_report},
    {"info", "statistics", [](V1Frame& f) { apply_statistics(f.shadow, f.data); return has_data(f); }},
    {"info", "statistic-reported", [](V1Frame& f) { apply_statistics(f.shadow, f.data); return has_data(f); }},
    {"fan", "query", fan_full},
    {"fan", "setSpeed", [](V1Frame& f) { apply_fan(f.shadow, f.data, false); return has_data(f); }},
    {"fan", "report", fan_full},
    {"fan", "auto", fan_full},
    {"tempature", "query", [](V1Frame& f) { apply_temperature(f.shadow, f.data); return true; }},
    {"tempature", "auto", [](V1Frame& f) { apply_temperature(f.shadow, f.data); return true; }},
    {"preheating", "set", [](V1Frame& f) { apply_temperature(f.shadow, f.data); return true; }},
    {"peripherie", "query", [](V1Frame& f) { apply_peripherie(f.shadow, f.data); return true; }},
    {"light", "control", [](V1Frame& f) { apply_light(f.shadow, f.data); return true; }},
    {"light", "query", [](V1Frame& f) { apply_light(f.shadow, f.data); return true; }},
    {"aiSettings", "query", [](V1Frame& f) { return apply_v1_ai_settings(f.shadow, f.data); }},
    {"aiSettings", "set", [](V1Frame& f) { return apply_v1_ai_settings(f.shadow, f.data); }},
    {"calibration", "reportStatus", [](V1Frame& f) { return apply_v1_calibration_status(f.shadow, f.data); }},
    {"calibration", "getInfo", [](V1Frame& f) { return apply_v1_calibration_status(f.shadow, f.data); }},
    {"skip", "query_obj", [](V1Frame& f) { return apply_v1_skip(f.shadow, f.data); }},
    {"extrudeControl", "getInfo", [](V1Frame& f) { return apply_v1_extrude_info(f.shadow, f.data); }},
    {"extrudeControl", "switchChannel", [](V1Frame& f) { apply_v1_extrude_switch(f.shadow, f.data); return true; }},
    {"extrudeControl", "updateStatus", [](V1Frame& f) {
        return apply_v1_extrude_status(f.shadow, f.env.state, f.data); }},
    {"properties", "report", [](V1Frame& f) { return apply_v1_properties(f.shadow, f.data); }},
    {"properties", "read", [](V1Frame& f) { return apply_v1_properties(f.shadow, f.data); }},
    {"properties", "write", [](V1Frame& f) { return apply_v1_properties(f.shadow, f.data); }},
    {"hardwareProfile", "query", [](V1Frame& f) { return apply_v1_hardware_profile(f.shadow, f.data); }},
    {"hardwareProfile", "auto", [](V1Frame& f) { return apply_v1_hardware_profile(f.shadow, f.data); }},
    {"hardwareProfile", "report", [](V1Frame& f) { return apply_v1_hardware_profile(f.shadow, f.data); }},
    {"extfilbox", "reportInfo", [](V1Frame& f) { return apply_v1_extfilbox(f.shadow, f.data); }},
    {"extfilbox", "getInfo", [](V1Frame& f) { return apply_v1_extfilbox(f.shadow, f.data); }},
    {"extfilbox", "auto", [](V1Frame& f) { apply_extfilbox_kiv_connect(f.shadow, f.data); return true; }},
    {"multiColorBox", "getInfo", [](V1Frame& f) { return apply_v1_multicolorbox(f.shadow, f.data, true); }},
    {"multiColorBox", "autoUpdateInfo", multicolorbox_partial},
    {"multiColorBox", "refresh", multicolorbox_partial},
    {"multiColorBox", "setInfo", multicolorbox_partial},
    {"multiColorBox", "setDry", multicolorbox_partial},
    {"multiColorBox", "autoUpdateDryStatus", multicolorbox_partial},
    {"multiColorBox", "feedFilament", multicolorbox_partial},
    {"multiColorBox", "finishFeedFilament", multicolorbox_partial},
    {"multiColorBox", "setAutoFeed", multicolorbox_partial},
    {"print", "query", print_query},
    {"print", "start", [](V1Frame& f) {
        apply_v1_project(f.shadow, f.data, f.env.state);
        // A start frame counts even without data when the envelope carries a state.
        return has_data(f) || !f.env.state.empty(); }},
    {"print", "pause", [](V1Frame& f) { return apply_v1_print_pause_resume(f.shadow, f.data, f.env.state); }},
    {"print", "resume", [](V1Frame& f) { return apply_v1_print_pause_resume(f.shadow, f.data, f.env.state); }},
    {"print", "stop", [](V1Frame& f) { return apply_v1_print_pause_resume(f.shadow, f.data, f.env.state); }},
    {"print", "getSliceParam", [](V1Frame& f) { apply_v1_slice_param(f.shadow, f.data); return true; }},
    {"print", "getTaskSettings", [](V1Frame& f) { return apply_v1_task_settings(f.shadow, f.data); }},
    {"print", "tip", [](V1Frame& f) { apply_v1_ai_tip(f.shadow, f.data); return true; }},
    {"print", "update", [](V1Frame& f) { return apply_v1_print_update(f.shadow, f.data); }},
    {"ota", "reportVersion", [](V1Frame& f) {
        return apply_v1_ota_version(f.shadow, f.topic, f.data, v1_is_box_ota_report(f.shadow, f.topic, f.data)); }},
    {"ota", "update", [](V1Frame& f) {
        return apply_v1_ota_upgrade(f.shadow, f.env.state, f.data, v1_ota_update_component(f.topic, f.data)); }},
    {"ota", "cancel", [](V1Frame& f) {
        return apply_v1_ota_upgrade(f.shadow, f.env.state, f.data, v1_ota_update_component(f.topic, f.data)); }},
    {"user", "unbind", user_unbind},
};
// clang-format on

Rule find_rule(const std::string& type, const std::string& action) {
    // This check comes before the table, so every file action gets the forwarder, including
    // actions listed in no row.
    if (type == "file") return file_forward;
    // The first matching row wins, and a pair found in no row gives nullptr.
    for (const auto& row : kV1Dispatch) {
        if (row.type == type && row.action == action) return row.rule;
    }
    return nullptr;
}

bool is_success_code(std::int32_t code) {
    // 200 and the ranges 10501..10599 and 10601..10699 count as success. 10600 and every other
    // code do not.
    return code == 200 || (code >= 10501 && code <= 10599) || (code >= 10601 && code <= 10699);
}

// Every "print" frame carries the outcome of the print in "code": success
// codes clear the error state, any other non-zero code becomes it.
bool apply_print_result_code(DeviceShadow& shadow, const Brenvik::IPC::BizEnvelope& env) {
    const std::int32_t code = env.code;
    // A code of 0 leaves the error state unchanged.
    if (code == 0) return false;
    auto& reason_id = shadow.print.reason_id;
    auto& notices = shadow.status.running_notice;
    if (is_success_code(code)) {
        // A success code with nothing to clear is not a change.
        if (reason_id.empty() && notices.empty()) return false;
        reason_id.clear();
        notices.clear();
        return true;
    }
    bool changed = false;
    std::string text = std::to_string(code);
    // Example: code 10201 sets reason_id "10201" and one notice whose third value is 1, while a
    // code in 10101..10137 gets 2. A repeat of the same code and message reports no change.
    if (reason_id != text) {
        reason_id = std::move(text);
        changed = true;
    }
    const RunningNotice notice{code, env.msg, code >= 10101 && code <= 10137 ? 2 : 1};
    if (notices.size() != 1 || notices.front() != notice) {
        // The notice list is replaced whole, so at most one notice remains after an error code.
        notices.assign(1, notice);
        changed = true;
    }
    return changed;
}

void commit_report(DeviceShadow& shadow, const Brenvik::IPC::BizEnvelope& env, std::uint64_t seq) {
    // The sequence only moves forward, so an older seq never lowers it.
    if (shadow.biz_seq < seq) shadow.biz_seq = seq;
    // A timestamp of 0 or less leaves last_update_epoch alone, but report.timestamp below takes it
    // either way.
    if (env.timestamp > 0) shadow.last_update_epoch = static_cast<std::uint64_t>(env.timestamp);
    auto& report = shadow.last_report;
    report.msgId = env.msgid;
    // The skip report answers the v2 print.getSkipObjects call; name it so.
    if (env.type == "skip" && env.action == "query_obj") {
        report.module = "print";
        report.identifier = "getSkipObjects";
    } else {
        report.module = env.type;
        report.identifier = env.action;
    }
    report.timestamp = env.timestamp;
}

}  // namespace

bool apply_v1_message(DeviceShadow& shadow, const std::string& topic, const json& payload, BizSource /*source*/,
                      std::uint64_t seq, bool* out_unbound, bool* out_forward_raw) {
    // The flags are reset first so that every early return leaves both false.
    if (out_unbound != nullptr) *out_unbound = false;
    if (out_forward_raw != nullptr) *out_forward_raw = false;
    if (!payload.is_object()) return false;

    Brenvik::IPC::BizEnvelope env;
    if (!Brenvik::IPC::parse_biz_envelope(payload, env)) return false;

    const Rule rule = find_rule(env.type, env.action);
    const bool is_print = env.type == "print";
    // A print frame without a rule still continues, so that its result code is applied.
    if (rule == nullptr && !is_print) return false;

    // One static empty object serves every frame whose data is missing or not an object, so
    // frame.data can always be a reference.
    static const json kNoData = json::object();
    const auto data_it = payload.find("data");
    const bool data_is_object = data_it != payload.end() && data_it->is_object();
    // Only data that is present, non-null and not an object triggers the warning. The file
    // forwarder is exempt because it never reads data.
    if (rule != nullptr && rule != file_forward && data_it != payload.end() && !data_is_object &&
        !data_it->is_null()) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: v1 " << env.type << "/" << env.action << " data is "
                                   << data_it->type_name() << ", not an object; read as empty";
    }
    V1Frame frame{shadow, topic, env, data_is_object ? *data_it : kNoData, out_unbound, out_forward_raw};

    bool changed = false;
    if (rule != nullptr) {
        try {
            changed = rule(frame);
        } catch (const std::exception& e) {
            // The rules read every member tolerantly; should one still fail,
            // what it applied before stays and is published.
            BOOST_LOG_TRIVIAL(warning) << "data_center: v1 " << env.type << "/" << env.action
                                       << " partly applied: " << e.what();
            changed = true;
        }
    }
    // The result code can count as a change on its own, even when the rule found none or the print
    // frame had no rule.
    if (is_print && apply_print_result_code(shadow, env)) changed = true;
    if (changed) commit_report(shadow, env, seq);
    // This runs after every frame that had a rule or was a print frame, whether or not it changed
    // anything.
    bound_shadow(shadow);
    return changed;
}

}  // namespace BrenvikDaemon::dc
