/*
 * Tests JsonPath's dotted-path reads, writes and diffs, and DeviceShadowTracker, which turns
 * successive shadows into update events. The tracker's first event is a full snapshot; each later
 * get_delta compares against the shadow it stored last and then stores the new one.
 * reference_delta rebuilds the expected event from the whole JSON snapshot of both shadows at
 * every tracked path, and delta seeds a fresh tracker with the earlier shadow, so the two can be
 * compared over many changes. Other cases pin which report fields the event carries and how
 * removed colour boxes are found.
 */
#include "datacenter/rules/shadow_tracker.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/filled_shadow.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

// One fixed clock value goes to every snapshot and get_delta call, so the tracker and the
// reference write identical snapshots.
constexpr std::uint64_t kTrackerNow = 1765800000;

// The event built the plain way: the whole JSON form of both shadows,
// compared at every watched path.
json reference_delta(const DeviceShadow& before, const DeviceShadow& after) {
    json b;
    json a;
    write_snapshot(b, before, kTrackerNow);
    write_snapshot(a, after, kTrackerNow);
    const std::vector<std::string> paths(DeviceShadowTracker::TRACKED_PATHS.begin(),
                                         DeviceShadowTracker::TRACKED_PATHS.end());
    // Only tracked paths take part in the diff; changes elsewhere never reach the event.
    const json changed = JsonPath::diff(b, a, paths);
    json event = {{"event", "device_shadow_updated"},
                  {"device_id", after.identity.device_id},
                  {"source", after.source},
                  {"timestamp", after.last_update_epoch},
                  {"biz_seq", after.biz_seq},
                  {"changed_fields", changed}};
    // The route is present only when at least one tracked value changed.
    if (!changed.empty()) event["route"] = "dev:" + after.identity.device_id + ":shadow";
    // Report metadata is added by the tracker's own static helper, so the reference differs from
    // the tracker only in how changed fields are found.
    DeviceShadowTracker::attach_report_metadata(after, event, changed);
    return event;
}

// A box with only its id set, enough for the removal checks.
MultiColorBox box(std::int32_t id) {
    MultiColorBox b;
    b.id = id;
    return b;
}

json delta(const DeviceShadow& before, const DeviceShadow& after) {
    // A fresh tracker seeded with the earlier shadow, so get_delta returns a delta rather than a
    // first full snapshot.
    DeviceShadowTracker tracker;
    tracker.snapshot(before, kTrackerNow);
    return tracker.get_delta(after, kTrackerNow);
}

TEST(JsonPath, ReadsWritesAndDiffs) {
    const json root = json::parse(R"({"a":{"b":{"c":1}},"n":5})");
    json out = "untouched";
    // The empty path yields the root itself.
    EXPECT_TRUE(JsonPath::get_nested(root, "", out));
    EXPECT_EQ(out, root);
    // Empty segments from leading, doubled or trailing dots are skipped, so this reads a.b.
    EXPECT_TRUE(JsonPath::get_nested(root, ".a..b.", out));
    EXPECT_EQ(out, json::parse(R"({"c":1})"));
    out = "untouched";
    EXPECT_FALSE(JsonPath::get_nested(root, "n.x", out));
    EXPECT_FALSE(JsonPath::get_nested(root, "a.x", out));
    // Arrays are not indexed by a numeric segment; each failed read leaves out untouched.
    EXPECT_FALSE(JsonPath::get_nested(json::array({1}), "0", out));
    EXPECT_EQ(out, "untouched");

    json target = json::parse(R"({"a":5})");
    // A scalar in the way is replaced by an object so the path can be written.
    EXPECT_TRUE(JsonPath::set_nested(target, "a.b", 7));
    EXPECT_EQ(target, json::parse(R"({"a":{"b":7}})"));
    json scalar = 3;
    EXPECT_TRUE(JsonPath::set_nested(scalar, "x.y", true));
    EXPECT_EQ(scalar, json::parse(R"({"x":{"y":true}})"));
    // A path with no segments, empty or only dots, is refused and changes nothing.
    EXPECT_FALSE(JsonPath::set_nested(target, "", 1));
    EXPECT_FALSE(JsonPath::set_nested(target, "..", 1));
    EXPECT_EQ(target, json::parse(R"({"a":{"b":7}})"));

    const json before = json::parse(R"({"p":{"x":1,"y":2,"f":1.0,"gone":[1]},"same":{"k":1}})");
    const json after = json::parse(R"({"p":{"x":1,"y":3,"f":1,"new":"n"},"same":{"k":1}})");
    // Only the listed paths are compared: 1.0 equals 1 so p.f is absent, a path gone from the
    // later form reports null, a new one reports its value, results nest by path, and a path
    // absent from both is skipped.
    EXPECT_EQ(JsonPath::diff(before, after, {"p.x", "p.y", "p.f", "p.gone", "p.new", "same", "nowhere"}),
              json::parse(R"({"p":{"y":3,"gone":null,"new":"n"}})"));
    EXPECT_EQ(JsonPath::diff(before, before, {"p"}), json::object());
}

TEST(ShadowTracker, FirstEventIsAFullSnapshotThenDeltas) {
    const DeviceShadow shadow = brenvik_test::filled_shadow();
    DeviceShadowTracker tracker;
    EXPECT_FALSE(tracker.has_snapshot());
    // With no snapshot yet, get_delta returns a full snapshot event and stores the shadow.
    const json first = tracker.get_delta(shadow, kTrackerNow);
    json whole;
    write_snapshot(whole, shadow, kTrackerNow);
    EXPECT_EQ(first["is_full_snapshot"], true);
    EXPECT_EQ(first["route"], "dev:SN-TEST-0042:shadow");
    EXPECT_EQ(first["changed_fields"], whole);
    // A full snapshot names every top-level key of the snapshot as a changed module, in
    // alphabetical order.
    EXPECT_EQ(first["changed_modules"],
              json::parse(R"(["aiSettings","axis","cloud","deviceSettings","extfilbox","fan","features","file",
                  "fileTransfer","hardwareProfile","identity","info","lan","light","multiColorBox","ota",
                  "peripherie","print","protocol","shadow_sync_flag","shadow_synced","slice","source","status",
                  "tempature","video"])"));
    // msgId comes from the shadow's last report.
    EXPECT_EQ(first["msgId"], "msg-1200");
    EXPECT_TRUE(tracker.has_snapshot());
    EXPECT_TRUE(tracker.last_shadow() == shadow);

    // The same shadow again: no route, nothing changed, report fields kept.
    EXPECT_EQ(tracker.get_delta(shadow, kTrackerNow).dump(),
              R"({"biz_seq":1200,"changed_fields":{},"changed_modules":[],"device_id":"SN-TEST-0042",)"
              R"("event":"device_shadow_updated","identifier":"progress","module":"print","msgId":"msg-1200",)"
              R"("source":"lan","timestamp":1765800000123})");

    // The replay touches no tracker; a cleared tracker starts over.
    DeviceShadow changed = shadow;
    changed.print.progress = 38;
    // make_full_snapshot_event is static, so the next get_delta still compares against the shadow
    // stored above and reports only the progress change.
    EXPECT_EQ(DeviceShadowTracker::make_full_snapshot_event(changed, kTrackerNow)["changed_fields"]["print"]["progress"], 38);
    EXPECT_EQ(tracker.get_delta(changed, kTrackerNow)["changed_fields"], json::parse(R"({"print":{"progress":38}})"));
    tracker.clear_snapshot();
    EXPECT_FALSE(tracker.has_snapshot());
    // After clear_snapshot the next event is a full snapshot again.
    EXPECT_TRUE(tracker.get_delta(changed, kTrackerNow).contains("is_full_snapshot"));
}

TEST(ShadowTracker, DeltaOfAProgressReport) {
    DeviceShadow before = brenvik_test::filled_shadow();
    before.print.progress = 10;
    DeviceShadow after = before;
    after.print.progress = 42;
    after.print.filename = "renamed.gcode";  // not watched
    after.identity.name = "renamed";          // not watched
    after.lan.ip = "192.168.1.43";            // not watched
    after.biz_seq = 1201;
    after.last_update_epoch = 1765800001000;
    after.last_report = {"msg-1201", "print", "progress", 1765800001000};
    // biz_seq and last_update_epoch show up in changed_fields, yet only "print" counts as a
    // changed module; the unwatched renames and the IP change are absent.
    EXPECT_EQ(delta(before, after).dump(),
              R"({"biz_seq":1201,"changed_fields":{"biz_seq":1201,"last_update_epoch":1765800001000,)"
              R"("print":{"progress":42}},"changed_modules":["print"],"device_id":"SN-TEST-0042",)"
              R"("event":"device_shadow_updated","identifier":"progress","module":"print","msgId":"msg-1201",)"
              R"("route":"dev:SN-TEST-0042:shadow","source":"lan","timestamp":1765800001000})");
}

TEST(ShadowTracker, ReportFieldsFollowTheChangedModules) {
    const struct {
        const char* module;
        bool tempature_changed;
        bool written;
        const char* modules;
    } kCases[] = {
        {"print", true, false, R"(["tempature"])"},
        {"tempature", true, true, R"(["tempature"])"},
        {"", true, true, R"(["tempature"])"},
        {"print", false, true, "[]"},  // only bookkeeping changed
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.module) + (c.tempature_changed ? " with a change" : " without"));
        const DeviceShadow before = brenvik_test::filled_shadow();
        DeviceShadow after = before;
        if (c.tempature_changed) after.tempature.curr_nozzle_temp = 199.5;
        after.biz_seq += 1;
        after.last_update_epoch += 1000;
        after.last_report = {"m-2", c.module, "", 0};
        const json event = delta(before, after);
        EXPECT_EQ(event["changed_modules"], json::parse(c.modules));
        EXPECT_EQ(event.contains("msgId"), c.written);
        // The module key is written only when it is non-empty.
        EXPECT_EQ(event.contains("module"), c.written && c.module[0] != '\0');
        EXPECT_FALSE(event.contains("identifier"));  // empty: never written
        EXPECT_TRUE(event["changed_fields"].contains("biz_seq"));
        EXPECT_TRUE(event["changed_fields"].contains("last_update_epoch"));
    }
}

TEST(ShadowTracker, WholeSectionsAndTheDerivedStatusKey) {
    const DeviceShadow before = brenvik_test::filled_shadow();
    DeviceShadow after = before;
    // Changing one slot colour reports the whole multiColorBox section, not just that slot.
    after.multiColorBox.multi_color_box[2].slots[1].color = {0, 0, 255, 255};
    json expected_boxes = after.multiColorBox;
    EXPECT_EQ(delta(before, after)["changed_fields"], (json{{"multiColorBox", expected_boxes}}));

    after = before;
    after.status.online_state = "offline";
    const json event = delta(before, after);
    EXPECT_EQ(event["changed_fields"]["status"]["online_state"], "offline");
    // status_key is derived from online_state and reported alongside it.
    EXPECT_EQ(event["changed_fields"]["status"]["status_key"], "offline");
    EXPECT_EQ(event["changed_modules"], json::parse(R"(["status"])"));
}

// The tracker compares members before it writes JSON; its events must be
// exactly those of comparing the whole JSON form at every watched path.
TEST(ShadowTracker, EventsMatchTheWholeFormComparison) {
    const DeviceShadow filled = brenvik_test::filled_shadow();
    const std::vector<std::pair<const char*, std::function<void(DeviceShadow&)>>> kChanges = {
        {"nothing", [](DeviceShadow&) {}},
        {"one of each section", [](DeviceShadow& s) {
             s.print.pause = 1;
             s.print.slice_param["param_3"] = 9.5;
             s.tempature.chamber_hold_status.remain_time = 1;
             // One watched member in each section, including container edits such as pop_back and
             // clear, so every tracked path is compared member by member at least once.
             s.fan.box_fan_speed_pct = -1;
             s.light.lights.pop_back();
             s.video.view_url.clear();
             s.extfilbox.loaded = 0;
             s.status.running_notice.clear();
             s.deviceSettings.results[0].state = "failed";
             s.hardwareProfile.hotbed.material = 2;
             s.aiSettings.count = 9;
             s.slice.progress = 5;
             s.axis.final_distance = 1.5;
             s.ota.boxes[3].progress = 50;
             s.ota.current_step = 4;
             s.info.print_count = 843;
             s.features.fod_support = false;
             s.peripherie.udisk = 0;
             s.protocol = "v1";
             s.shadow_synced = false;
         }},
        {"only unwatched members", [](DeviceShadow& s) {
             s.print.task_id = "other";
             s.print.estimate_seconds = 5;
             s.tempature.chamber_supported = false;
             s.tempature.temp_limit.bed_max = 1;
             s.fan.fan_status = 0;
             s.fan.aux_supported = false;
             s.video.camera_light_support = false;
             s.info.ssid = "other";
             s.cloud.printer_id = 1;
             s.file.records.clear();
             s.fileTransfer.records.clear();
             s.shadow_sync_flag = 0x10;
             s.last_report.msgId = "other";
         }},
        {"a zero of the other sign", [](DeviceShadow& s) {
             // Zeros of opposite sign; the tracker must treat them as the JSON comparison does.
             s.tempature.curr_chamber_temp = 0.0;
             s.print.z_comp = -0.0;
         }},
        {"everything back to defaults", [](DeviceShadow& s) { s = DeviceShadow{}; }},
    };
    for (const auto& [name, change] : kChanges) {
        SCOPED_TRACE(name);
        DeviceShadow after = filled;
        change(after);
        // Compared as dumps, so key order and number formatting must match too, not only equality.
        EXPECT_EQ(delta(filled, after).dump(), reference_delta(filled, after).dump());
        // And the other way round, from the changed shadow back.
        EXPECT_EQ(delta(after, filled).dump(), reference_delta(after, filled).dump());
    }
    // From a fresh shadow every watched path changes at once.
    EXPECT_EQ(delta(DeviceShadow{}, filled).dump(), reference_delta(DeviceShadow{}, filled).dump());
    // Twenty-one top-level entries of changed_fields differ between a default shadow and the
    // filled one.
    EXPECT_EQ(delta(DeviceShadow{}, filled)["changed_fields"].size(), 21u);
}

// Every watched path names a value of the shadow's JSON form.
TEST(ShadowTracker, EveryWatchedPathExists) {
    json whole;
    write_snapshot(whole, brenvik_test::filled_shadow(), kTrackerNow);
    for (const char* path : DeviceShadowTracker::TRACKED_PATHS) {
        json value;
        // A path missing from the snapshot would never appear in any diff.
        EXPECT_TRUE(JsonPath::get_nested(whole, path, value)) << path;
    }
}

TEST(ShadowTracker, RemovedBoxes) {
    DeviceShadowTracker tracker;
    DeviceShadow shadow;
    // Without a snapshot nothing can have been removed.
    EXPECT_FALSE(tracker.multicolorbox_removed(shadow));  // no snapshot

    tracker.snapshot(shadow, kTrackerNow);
    EXPECT_FALSE(tracker.multicolorbox_removed(shadow));  // no boxes in the snapshot

    for (const int id : {1, 2, 2, 5}) shadow.multiColorBox.multi_color_box.push_back(box(id));
    tracker.snapshot(shadow, kTrackerNow);
    DeviceShadow now;
    for (const int id : {5, 7}) now.multiColorBox.multi_color_box.push_back(box(id));
    std::vector<std::int32_t> removed;
    // The snapshot held ids 1, 2, 2 and 5 and now holds 5 and 7: the duplicate 2 is reported once,
    // in snapshot order, and the new id 7 does not count.
    EXPECT_TRUE(tracker.multicolorbox_removed(now, &removed));
    EXPECT_EQ(removed, (std::vector<std::int32_t>{1, 2}));
    // The out-list is optional, and the check does not move the stored snapshot, which still
    // equals the shadow given to snapshot.
    EXPECT_TRUE(tracker.multicolorbox_removed(now));
    EXPECT_TRUE(tracker.last_shadow() == shadow);
}

// How the data center publishes a box that went away: first an event with no
// boxes at all, then one with the boxes that remain.
TEST(ShadowTracker, TwoStepBoxClear) {
    DeviceShadow shadow = brenvik_test::filled_shadow();
    DeviceShadowTracker tracker;
    tracker.snapshot(shadow, kTrackerNow);
    // Keeps only the box with id 1; the removal list shows the filled shadow's other boxes as 0, 2
    // and 3.
    std::erase_if(shadow.multiColorBox.multi_color_box, [](const MultiColorBox& b) { return b.id != 1; });

    std::vector<std::int32_t> removed;
    ASSERT_TRUE(tracker.multicolorbox_removed(shadow, &removed));
    EXPECT_EQ(removed, (std::vector<std::int32_t>{0, 2, 3}));
    DeviceShadow emptied = shadow;
    emptied.multiColorBox.multi_color_box.clear();
    // The first step publishes an empty box list, with head_tools_model unchanged beside it.
    EXPECT_EQ(tracker.get_delta(emptied, kTrackerNow)["changed_fields"],
              json::parse(R"({"multiColorBox":{"head_tools_model":1,"multi_color_box":[]}})"));
    // get_delta stored the emptied shadow, so this delta against it carries the one remaining box.
    const json second = tracker.get_delta(shadow, kTrackerNow);
    EXPECT_EQ(second["changed_fields"]["multiColorBox"]["multi_color_box"].size(), 1u);
    EXPECT_EQ(second["changed_fields"]["multiColorBox"]["multi_color_box"][0]["id"], 1);
    // The stored snapshot now holds box 1, so nothing counts as removed any more.
    EXPECT_FALSE(tracker.multicolorbox_removed(shadow));
}

}  // namespace
