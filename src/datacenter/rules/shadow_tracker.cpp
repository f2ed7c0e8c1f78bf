/*
 * Turns successive states of one device shadow into device_shadow_updated events. A fixed table of
 * watches pairs each tracked path with a member comparison and a JSON writer, so get_delta
 * compares a new shadow with the stored copy `last` member by member and builds JSON only where
 * members differ. The display status key, which is derived from the shadow and a time, is compared
 * against last_status_key instead. get_delta and get_full_snapshot both end with take_snapshot,
 * which copies the shadow into `last`, and a compile-time member count checks that this copy
 * covers every member of DeviceShadow. JsonPath provides the same dotted-path reads, writes and
 * diffs on plain JSON.
 */
#include "datacenter/rules/shadow_tracker.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "datacenter/display_status.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

namespace {

// The pieces of a dotted path, empty ones skipped.
std::vector<std::string_view> path_pieces(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // start runs up to path.size() inclusive so that the piece after the last dot is taken, and
    // the npos returned by find is clamped to the end. For "a..b." the empty gaps have dot ==
    // start and are skipped, which leaves "a" and "b".
    while (start <= path.size()) {
        const std::size_t dot = std::min(path.find('.', start), path.size());
        if (dot > start) pieces.push_back(path.substr(start, dot - start));
        start = dot + 1;
    }
    return pieces;
}

// set_nested for a value the caller gives away.
bool put_nested(json& root, std::string_view path, json&& value) {
    // Any non-object on the way, the root included, becomes an empty object, so writing
    // "print.progress" replaces a scalar found at "print".
    const auto pieces = path_pieces(path);
    if (pieces.empty()) return false;
    json* current = &root;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!current->is_object()) *current = json::object();
        // operator[] creates a missing member as null, and the next step of the loop turns that
        // null into an object.
        json& slot = (*current)[std::string(pieces[i])];
        if (i + 1 == pieces.size()) {
            slot = std::move(value);
        } else {
            current = &slot;
        }
    }
    return true;
}

// One watched path: how to tell cheaply that it is unchanged between two
// shadows (equal members write equal JSON), and its JSON value, which is
// exactly what the shadow's writer puts at that path. The status key is
// derived, not a member, and handled apart.
struct Watch {
    const char* path;
    // Both function pointers are null only in the status key watch, which get_delta handles apart.
    bool (*same)(const DeviceShadow&, const DeviceShadow&);
    json (*value)(const DeviceShadow&);
};

// Watches a whole top-level member of DeviceShadow, compared with that member's == and written
// through its JSON conversion.
template <auto Top>
constexpr Watch top(const char* path) {
    return {path, [](const DeviceShadow& a, const DeviceShadow& b) { return a.*Top == b.*Top; },
            [](const DeviceShadow& s) { return json(s.*Top); }};
}

// Watches one member of a section, reached by applying two member pointers one after the other.
template <auto Section, auto Member>
constexpr Watch in(const char* path) {
    return {path,
            [](const DeviceShadow& a, const DeviceShadow& b) { return (a.*Section).*Member == (b.*Section).*Member; },
            [](const DeviceShadow& s) { return json((s.*Section).*Member); }};
}

// Null function pointers mark the derived status key; a path alone is enough for it.
constexpr Watch status_key_watch(const char* path) { return {path, nullptr, nullptr}; }

using S = DeviceShadow;
// The entries are compared in this order, and TRACKED_PATHS lists them in the same order. Adding
// an entry also requires raising kTrackedPathCount, as the assertion below checks.
constexpr Watch kWatches[] = {
    in<&S::print, &TaskProject::progress>("print.progress"),
    in<&S::print, &TaskProject::download_progress>("print.download_progress"),
    in<&S::print, &TaskProject::print_status>("print.print_status"),
    in<&S::print, &TaskProject::pause>("print.pause"),
    in<&S::print, &TaskProject::work_action_type>("print.work_action_type"),
    in<&S::print, &TaskProject::work_status>("print.work_status"),
    in<&S::print, &TaskProject::curr_layer>("print.curr_layer"),
    in<&S::print, &TaskProject::total_layers>("print.total_layers"),
    in<&S::print, &TaskProject::print_time>("print.print_time"),
    in<&S::print, &TaskProject::remain_time>("print.remain_time"),
    in<&S::print, &TaskProject::supplies_usage>("print.supplies_usage"),
    in<&S::print, &TaskProject::model_height>("print.model_height"),
    in<&S::print, &TaskProject::z_thick>("print.z_thick"),
    in<&S::print, &TaskProject::detailed_status_key>("print.detailed_status_key"),
    in<&S::print, &TaskProject::detailed_status_fallback>("print.detailed_status_fallback"),
    in<&S::print, &TaskProject::detailed_status_params>("print.detailed_status_params"),
    in<&S::print, &TaskProject::reason_id>("print.reason_id"),
    in<&S::print, &TaskProject::reason_desc>("print.reason_desc"),
    in<&S::print, &TaskProject::reason_help_url>("print.reason_help_url"),
    in<&S::print, &TaskProject::print_speed_mode>("print.print_speed_mode"),
    in<&S::print, &TaskProject::print_speed_pct>("print.print_speed_pct"),
    in<&S::print, &TaskProject::skip>("print.skip"),
    in<&S::print, &TaskProject::z_comp>("print.z_comp"),
    in<&S::print, &TaskProject::slice_param>("print.slice_param"),
    in<&S::print, &TaskProject::task_settings>("print.task_settings"),
    in<&S::print, &TaskProject::ams_settings>("print.ams_settings"),
    in<&S::print, &TaskProject::ai_tip>("print.ai_tip"),
    in<&S::print, &TaskProject::thumbnail>("print.thumbnail"),
    in<&S::print, &TaskProject::file_key>("print.file_key"),
    in<&S::tempature, &Temperatures::curr_nozzle_temp>("tempature.curr_nozzle_temp"),
    in<&S::tempature, &Temperatures::target_nozzle_temp>("tempature.target_nozzle_temp"),
    in<&S::tempature, &Temperatures::curr_hotbed_temp>("tempature.curr_hotbed_temp"),
    in<&S::tempature, &Temperatures::target_hotbed_temp>("tempature.target_hotbed_temp"),
    in<&S::tempature, &Temperatures::curr_chamber_temp>("tempature.curr_chamber_temp"),
    in<&S::tempature, &Temperatures::target_chamber_temp>("tempature.target_chamber_temp"),
    in<&S::tempature, &Temperatures::chamber_hold_status>("tempature.chamber_hold_status"),
    in<&S::fan, &Fans::fan_speed_pct>("fan.fan_speed_pct"),
    in<&S::fan, &Fans::aux_fan_speed_pct>("fan.aux_fan_speed_pct"),
    in<&S::fan, &Fans::box_fan_speed_pct>("fan.box_fan_speed_pct"),
    top<&S::light>("light"),
    in<&S::video, &Camera::view_url>("video.view_url"),
    top<&S::multiColorBox>("multiColorBox"),
    top<&S::extfilbox>("extfilbox"),
    status_key_watch("status.status_key"),
    in<&S::status, &DeviceRuntimeStatus::online_state>("status.online_state"),
    in<&S::status, &DeviceRuntimeStatus::running_state>("status.running_state"),
    in<&S::status, &DeviceRuntimeStatus::running_state_l2>("status.running_state_l2"),
    in<&S::status, &DeviceRuntimeStatus::running_state_l3>("status.running_state_l3"),
    in<&S::status, &DeviceRuntimeStatus::running_notice>("status.running_notice"),
    top<&S::deviceSettings>("deviceSettings"),
    top<&S::hardwareProfile>("hardwareProfile"),
    top<&S::aiSettings>("aiSettings"),
    top<&S::slice>("slice"),
    top<&S::axis>("axis"),
    in<&S::ota, &FirmwareVersion::firmware>("ota.firmware"),
    in<&S::ota, &FirmwareVersion::peripheral_version>("ota.peripheral_version"),
    in<&S::ota, &FirmwareVersion::need_update>("ota.need_update"),
    in<&S::ota, &FirmwareVersion::update_status>("ota.update_status"),
    in<&S::ota, &FirmwareVersion::target_version>("ota.target_version"),
    in<&S::ota, &FirmwareVersion::update_desc>("ota.update_desc"),
    in<&S::ota, &FirmwareVersion::force_update>("ota.force_update"),
    in<&S::ota, &FirmwareVersion::version_info>("ota.version_info"),
    in<&S::ota, &FirmwareVersion::boxes>("ota.boxes"),
    in<&S::ota, &FirmwareVersion::ota_state>("ota.ota_state"),
    in<&S::ota, &FirmwareVersion::component_updates>("ota.component_updates"),
    in<&S::ota, &FirmwareVersion::current_progress>("ota.current_progress"),
    in<&S::ota, &FirmwareVersion::total_step>("ota.total_step"),
    in<&S::ota, &FirmwareVersion::current_step>("ota.current_step"),
    in<&S::info, &DeviceInfo::wifi_signal_strength>("info.wifi_signal_strength"),
    in<&S::info, &DeviceInfo::firmware_version>("info.firmware_version"),
    in<&S::info, &DeviceInfo::print_total_minutes>("info.print_total_minutes"),
    in<&S::info, &DeviceInfo::print_count>("info.print_count"),
    in<&S::info, &DeviceInfo::material_used_value>("info.material_used_value"),
    in<&S::info, &DeviceInfo::material_unit>("info.material_unit"),
    in<&S::info, &DeviceInfo::last_taskid>("info.last_taskid"),
    top<&S::features>("features"),
    top<&S::peripherie>("peripherie"),
    top<&S::protocol>("protocol"),
    top<&S::biz_seq>("biz_seq"),
    top<&S::last_update_epoch>("last_update_epoch"),
    top<&S::shadow_synced>("shadow_synced"),
};
// If the header's count and this table disagree, the build fails.
static_assert(std::size(kWatches) == DeviceShadowTracker::kTrackedPathCount);

// Built at compile time from the table, so TRACKED_PATHS always matches what get_delta compares.
constexpr std::array<const char*, DeviceShadowTracker::kTrackedPathCount> watched_paths() {
    std::array<const char*, DeviceShadowTracker::kTrackedPathCount> paths{};
    for (std::size_t i = 0; i < paths.size(); ++i) paths[i] = kWatches[i].path;
    return paths;
}

// Every member of DeviceShadow, for the snapshot's section-wise copy.
constexpr auto kShadowMembers = std::tuple{
    &S::shadow_sync_flag, &S::identity, &S::source, &S::status, &S::status_latch_kind,
    &S::status_latch_epoch, &S::lan, &S::cloud, &S::protocol, &S::biz_seq,
    &S::last_update_epoch, &S::last_report, &S::shadow_synced, &S::print, &S::tempature,
    &S::fan, &S::light, &S::video, &S::info, &S::features,
    &S::peripherie, &S::ota, &S::multiColorBox, &S::extfilbox, &S::file,
    &S::fileTransfer, &S::aiSettings, &S::deviceSettings, &S::hardwareProfile, &S::slice,
    &S::axis};

// The number of members of an aggregate: the most initialisers it takes.
struct AnyMember {
    // Converts to any type, so it can stand for any initialiser. The operator is only declared
    // because it is used only inside an unevaluated requires check.
    template <typename T>
    operator T() const;
};
// Adds one AnyMember at a time for as long as brace-initialising T with one more still compiles.
// An aggregate of three members accepts three initialisers but not four, so the result is 3.
template <typename T, typename... A>
constexpr std::size_t member_count() {
    if constexpr (requires { T{A{}..., AnyMember{}}; }) {
        return member_count<T, A..., AnyMember>();
    } else {
        return sizeof...(A);
    }
}
static_assert(member_count<DeviceShadow>() == std::tuple_size_v<decltype(kShadowMembers)>,
              "a new DeviceShadow member must be listed in kShadowMembers, or snapshots would miss it");

// The fields every event starts with. Callers pass false for a delta without changes, which leaves
// the route out.
json event_head(const DeviceShadow& shadow, bool with_route) {
    json event = json::object();
    event["event"] = "device_shadow_updated";
    if (with_route) event["route"] = "dev:" + shadow.identity.device_id + ":shadow";
    event["device_id"] = shadow.identity.device_id;
    event["source"] = shadow.source;
    event["timestamp"] = shadow.last_update_epoch;
    event["biz_seq"] = shadow.biz_seq;
    return event;
}

}  // namespace

const std::array<const char*, DeviceShadowTracker::kTrackedPathCount> DeviceShadowTracker::TRACKED_PATHS =
    watched_paths();

// Any throw during the walk reads as not found. An empty path leaves current at the root, so out
// receives the whole root.
bool JsonPath::get_nested(const json& root, const std::string& path, json& out) {
    try {
        const json* current = &root;
        for (const auto piece : path_pieces(path)) {
            if (!current->is_object()) return false;
            const auto it = current->find(piece);
            if (it == current->end()) return false;
            current = &*it;
        }
        out = *current;
        return true;
    } catch (...) {
        return false;
    }
}

// The value is copied once here and then moved into place by put_nested; a throw during the copy
// or the walk yields false.
bool JsonPath::set_nested(json& root, const std::string& path, const json& value) {
    try {
        return put_nested(root, path, json(value));
    } catch (...) {
        return false;
    }
}

// A path present in neither input is skipped, and a path gone from `after` is written as null.
// With paths {"a.b"}, before {"a":{"b":1}} and after {}, the result is {"a":{"b":null}}.
json JsonPath::diff(const json& before, const json& after, const std::vector<std::string>& paths) {
    json result = json::object();
    for (const auto& path : paths) {
        json old_value;
        json new_value;
        const bool in_before = get_nested(before, path, old_value);
        const bool in_after = get_nested(after, path, new_value);
        if (!in_before && !in_after) continue;
        if (in_before && in_after && old_value == new_value) continue;
        set_nested(result, path, in_after ? new_value : json());
    }
    return result;
}

json DeviceShadowTracker::get_delta(const DeviceShadow& shadow) { return get_delta(shadow, unix_now_seconds()); }

// Without a snapshot, the whole shadow is sent in place of a delta, and the snapshot is taken
// along the way.
json DeviceShadowTracker::get_delta(const DeviceShadow& shadow, std::uint64_t now_s) {
    if (!snapshot_taken) return get_full_snapshot(shadow, now_s);

    // The key is derived at now_s, so an unchanged shadow can still show a changed status key at a
    // later time.
    std::string status_key = derive_display_status(shadow, now_s).status_key;
    json changed = json::object();
    for (const Watch& w : kWatches) {
        if (w.same == nullptr) {
            if (status_key != last_status_key) put_nested(changed, w.path, json(status_key));
            continue;
        }
        // The cheap member comparison comes first; JSON is built only for members that differ.
        if (w.same(last, shadow)) continue;
        // Unequal members can still write equal JSON (0.0 and -0.0).
        json after = w.value(shadow);
        if (after == w.value(last)) continue;
        put_nested(changed, w.path, std::move(after));
    }

    // An event is returned even when nothing changed. It then has no route and an empty
    // changed_fields, and the snapshot is still refreshed.
    const bool any = !changed.empty();
    json event = event_head(shadow, any);
    attach_report_metadata(shadow, event, changed);
    event["changed_fields"] = std::move(changed);
    // The snapshot is taken after the event is built, so the next delta compares against this
    // shadow.
    take_snapshot(shadow, std::move(status_key));
    return event;
}

json DeviceShadowTracker::get_full_snapshot(const DeviceShadow& shadow) {
    return get_full_snapshot(shadow, unix_now_seconds());
}

json DeviceShadowTracker::get_full_snapshot(const DeviceShadow& shadow, std::uint64_t now_s) {
    json event = make_full_snapshot_event(shadow, now_s);
    // The key is read back from the JSON that was sent, so the stored key matches what sessions
    // saw. This requires write_snapshot to put a string at status.status_key; otherwise get
    // throws.
    take_snapshot(shadow, event["changed_fields"]["status"]["status_key"].get<std::string>());
    return event;
}

json DeviceShadowTracker::make_full_snapshot_event(const DeviceShadow& shadow) {
    return make_full_snapshot_event(shadow, unix_now_seconds());
}

// The whole shadow is written at now_s, and its module list is taken from its top-level keys
// before it is moved into the event.
json DeviceShadowTracker::make_full_snapshot_event(const DeviceShadow& shadow, std::uint64_t now_s) {
    json whole;
    write_snapshot(whole, shadow, now_s);
    json event = event_head(shadow, true);
    event["is_full_snapshot"] = true;
    attach_report_metadata(shadow, event, whole);
    event["changed_fields"] = std::move(whole);
    return event;
}

void DeviceShadowTracker::snapshot(const DeviceShadow& shadow) { snapshot(shadow, unix_now_seconds()); }

void DeviceShadowTracker::snapshot(const DeviceShadow& shadow, std::uint64_t now_s) {
    take_snapshot(shadow, derive_display_status(shadow, now_s).status_key);
}

// Once snapshot_taken is false, get_delta sends a full snapshot next and multicolorbox_removed
// returns false.
void DeviceShadowTracker::clear_snapshot() {
    snapshot_taken = false;
    last = DeviceShadow{};
    last_status_key.clear();
}

json DeviceShadowTracker::shadow_to_json(const DeviceShadow& shadow) {
    json j;
    to_json(j, shadow);
    return j;
}

// Box ids are compared as sets, so duplicate ids count once and order does not matter; walking the
// set yields the removed ids in ascending order. A snapshot without boxes reports nothing.
bool DeviceShadowTracker::multicolorbox_removed(const DeviceShadow& shadow, std::vector<std::int32_t>* removed) const {
    if (!snapshot_taken) return false;
    std::set<std::int32_t> before;
    for (const auto& box : last.multiColorBox.multi_color_box) before.insert(box.id);
    if (before.empty()) return false;
    std::set<std::int32_t> now;
    for (const auto& box : shadow.multiColorBox.multi_color_box) now.insert(box.id);
    bool any = false;
    for (const std::int32_t id : before) {
        if (now.contains(id)) continue;
        if (removed != nullptr) removed->push_back(id);
        any = true;
    }
    return any;
}

void DeviceShadowTracker::attach_report_metadata(const DeviceShadow& shadow, json& event, const json& changed_fields) {
    // Built as the JSON array it goes out as; a name is only a view of its key.
    json modules = json::array();
    const auto listed = [&modules](std::string_view name) {
        return std::any_of(modules.begin(), modules.end(),
                           [name](const json& m) { return m.get_ref<const std::string&>() == name; });
    };
    if (changed_fields.is_object()) {
        for (auto it = changed_fields.begin(); it != changed_fields.end(); ++it) {
            const std::string& key = it.key();
            if (key == "biz_seq" || key == "last_update_epoch") continue;
            // The part of the key before its first dot, or the whole key when it has no dot.
            const std::string_view name = std::string_view(key).substr(0, key.find('.'));
            // listed keeps each module only once, in the order it is first met.
            if (!listed(name)) modules.emplace_back(std::string(name));
        }
    }
    const LastReport& report = shadow.last_report;
    // The report fields are kept when the report names no module, when nothing changed, or when
    // its module is among the changed ones. A report from "fan" with only "print" changed leaves
    // out msgId, module and identifier.
    const bool unrelated = !report.module.empty() && !modules.empty() && !listed(report.module);
    if (!unrelated) {
        // Empty report strings are left out rather than sent empty.
        if (!report.msgId.empty()) event["msgId"] = report.msgId;
        if (!report.module.empty()) event["module"] = report.module;
        if (!report.identifier.empty()) event["identifier"] = report.identifier;
    }
    event["changed_modules"] = std::move(modules);
}

void DeviceShadowTracker::take_snapshot(const DeviceShadow& shadow, std::string status_key) {
    // Compares before assigning, using each member's ==. After the fold, `last` equals `shadow` in
    // every listed member, and the member-count assertion keeps that list complete.
    std::apply(
        [&](auto... member) {
            ((last.*member == shadow.*member ? void() : void(last.*member = shadow.*member)), ...);
        },
        kShadowMembers);
    last_status_key = std::move(status_key);
    // Set last, so that a throw during the copies leaves the previous snapshot state still marked.
    snapshot_taken = true;
}

}  // namespace BrenvikDaemon::dc
