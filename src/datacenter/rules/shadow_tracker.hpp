#pragma once

// Change tracking of one printer's shadow: each new state becomes the
// "device_shadow_updated" event that slicer sessions receive, either a delta
// of a fixed list of watched fields since the previous event or a full
// snapshot of the shadow.
//
// Event payload (keys in sorted order when serialized):
//   "event"             "device_shadow_updated"
//   "route"             "dev:<device_id>:shadow"; absent from a delta without changes
//   "device_id", "source", "timestamp" (last_update_epoch), "biz_seq"
//   "is_full_snapshot"  true, in a full snapshot only
//   "changed_fields"    the changed watched values nested by path
//                       ({"print": {"progress": 42}}), null where a value is
//                       gone; the whole shadow in a full snapshot
//   "changed_modules"   the top-level keys of "changed_fields" but "biz_seq"
//                       and "last_update_epoch"
//   "msgId", "module", "identifier"  from the shadow's last report, left out
//                       when the reported module is not among the changed ones

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "datacenter/device_shadow.hpp"

namespace BrenvikDaemon::dc {

// Values at dotted paths inside JSON objects ("print.progress"). Empty
// pieces of a path are skipped, so "a..b." is "a.b".
class JsonPath {
public:
    // False, with `out` untouched, when a piece is missing or passes through a
    // value that is not an object. A path without pieces reads the root.
    static bool get_nested(const nlohmann::json& root, const std::string& path, nlohmann::json& out);
    // Writes `value` at the path, replacing whatever is not an object on the
    // way by an empty one. False, writing nothing, for a path without pieces.
    static bool set_nested(nlohmann::json& root, const std::string& path, const nlohmann::json& value);
    // The values of `after` at the paths where `before` and `after` differ
    // (present in one only, or unequal), nested by path; null where a path is
    // gone from `after`. Always an object.
    static nlohmann::json diff(const nlohmann::json& before, const nlohmann::json& after,
                               const std::vector<std::string>& paths);
};

// One per device. Not thread-safe: runs on the event loop with its shadow.
class DeviceShadowTracker {
public:
    static constexpr std::size_t kTrackedPathCount = 81;
    // The watched paths into the shadow's JSON form, in the order compared. A
    // path of one piece watches a whole section.
    static const std::array<const char*, kTrackedPathCount> TRACKED_PATHS;

    DeviceShadowTracker() = default;

    // The event since the last snapshot, or a full snapshot when there is
    // none; the shadow becomes the snapshot. `now_s` is the time the display
    // status is derived at.
    nlohmann::json get_delta(const DeviceShadow& shadow);
    nlohmann::json get_delta(const DeviceShadow& shadow, std::uint64_t now_s);
    // A full snapshot event; the shadow becomes the snapshot.
    nlohmann::json get_full_snapshot(const DeviceShadow& shadow);
    nlohmann::json get_full_snapshot(const DeviceShadow& shadow, std::uint64_t now_s);
    // A full snapshot event that touches no tracker (replay to one session).
    static nlohmann::json make_full_snapshot_event(const DeviceShadow& shadow);
    static nlohmann::json make_full_snapshot_event(const DeviceShadow& shadow, std::uint64_t now_s);

    void snapshot(const DeviceShadow& shadow);
    void snapshot(const DeviceShadow& shadow, std::uint64_t now_s);
    // The next get_delta yields a full snapshot.
    void clear_snapshot();

    static nlohmann::json shadow_to_json(const DeviceShadow& shadow);

    // Whether boxes of the snapshot are gone from `shadow`; their ids are
    // appended to `removed` in ascending order when it is given. Changes
    // neither the snapshot nor the shadow.
    bool multicolorbox_removed(const DeviceShadow& shadow, std::vector<std::int32_t>* removed = nullptr) const;

    // Adds "changed_modules" and the report fields to an event.
    static void attach_report_metadata(const DeviceShadow& shadow, nlohmann::json& event,
                                       const nlohmann::json& changed_fields);

    bool has_snapshot() const { return snapshot_taken; }
    const DeviceShadow& last_shadow() const { return last; }

private:
    // Keeps `last` equal to `shadow`, copying only the sections that differ:
    // most reports touch one or two of them.
    void take_snapshot(const DeviceShadow& shadow, std::string status_key);

    DeviceShadow last;
    // "status"."status_key" as derived when the snapshot was taken; it is the
    // one watched value that does not follow from `last` alone.
    std::string last_status_key;
    bool snapshot_taken = false;
};

}  // namespace BrenvikDaemon::dc
