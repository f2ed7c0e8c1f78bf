/*
 * Checks the status derivations on a device shadow: derive_display_status, is_display_busy,
 * derive_busy_substate, derive_work_status and is_ota_upgrading. The Table test starts from a
 * default shadow for each Case and applies the row's setter. It derives everything at the fixed
 * time kStatusNow, compares each result to the row, and checks that deriving left the shadow
 * unchanged. The remaining tests cover the all-default result, the OTA state strings and the
 * work-status rules on their own.
 */
#include "datacenter/display_status.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "datacenter/device_shadow.hpp"

namespace {

using namespace BrenvikDaemon::dc;

// Time passed to every derivation; latch rows set their epoch relative to it.
constexpr std::uint64_t kStatusNow = 1'700'000'000;

// Only the exact lower-case "online" counts: the "Online" row derives unknown with device_status
// 0.
void online(DeviceShadow& s) { s.status.online_state = "online"; }

// One table row: a setter for the shadow, then the expected status key, is_printing,
// device_status, busy category and sub-state, work status and strict-printing flag.
struct Case {
    const char* name;
    void (*set)(DeviceShadow&);
    const char* key;
    std::int32_t is_printing;
    std::int32_t device_status;
    const char* category;  // null: none
    const char* sub;
    std::int32_t work;
    bool strict = false;
};

// The rows give is_printing 0 for unknown and offline, 1 for free and 2 for busy, and
// device_status 1 online, 2 offline, 0 otherwise. Against a nozzle target of 210, a current of
// 208.0 is not heating but 207.9 is, so heating means more than 2 degrees below target. A target
// of 0, a NaN, or a stop (pause 4) never heats.
const Case kCases[] = {
    {"online, nothing known", online, "unknown", 0, 1, nullptr, "", 0},
    {"busy decided before free",
     [](DeviceShadow& s) { online(s), s.status.running_state = "free", s.print.print_status = 1; }, "busy", 2, 1,
     "printing_job", "printing", 1},
    {"reported busy but stopped", [](DeviceShadow& s) { online(s), s.status.running_state = "busy", s.print.pause = 4; },
     "unknown", 0, 1, nullptr, "", 0},
    {"stopped while calibrating",
     [](DeviceShadow& s) {
         // A running calibration turns a stopped busy report back into busy, with sub-state
         // calibrating.
         online(s), s.status.running_state = "busy", s.print.pause = 4;
         s.deviceSettings.calibration_status = "running";
     },
     "busy", 2, 1, "manual_op", "calibrating", 0},
    {"busy latch 60 s old",
     [](DeviceShadow& s) { online(s), s.status_latch_kind = 2, s.status_latch_epoch = kStatusNow - 60; }, "busy", 2, 1,
     nullptr, "", 0},
    {"busy latch 61 s old",
     [](DeviceShadow& s) { online(s), s.status_latch_kind = 2, s.status_latch_epoch = kStatusNow - 61; }, "unknown", 0, 1,
     nullptr, "", 0},
    {"free latch 60 s old",
     [](DeviceShadow& s) { online(s), s.status_latch_kind = 1, s.status_latch_epoch = kStatusNow - 60; }, "free", 1, 1,
     nullptr, "", 0},
    {"free latch 61 s old",
     [](DeviceShadow& s) { online(s), s.status_latch_kind = 1, s.status_latch_epoch = kStatusNow - 61; }, "unknown", 0, 1,
     nullptr, "", 0},
    {"latch without time", [](DeviceShadow& s) { online(s), s.status_latch_kind = 2, s.status_latch_epoch = 0; },
     "unknown", 0, 1, nullptr, "", 0},
    {"latch ignored when running state reported",
     [](DeviceShadow& s) {
         // A reported running_state wins over a fresh busy latch.
         online(s), s.status.running_state = "free", s.status_latch_kind = 2, s.status_latch_epoch = kStatusNow;
     },
     "free", 1, 1, nullptr, "", 0},
    {"nozzle within margin",
     [](DeviceShadow& s) { online(s), s.tempature.target_nozzle_temp = 210, s.tempature.curr_nozzle_temp = 208.0; },
     "unknown", 0, 1, nullptr, "", 0},
    {"nozzle heating",
     [](DeviceShadow& s) { online(s), s.tempature.target_nozzle_temp = 210, s.tempature.curr_nozzle_temp = 207.9; },
     "busy", 2, 1, "manual_op", "preheating", 0},
    {"hotbed heating",
     [](DeviceShadow& s) { online(s), s.tempature.target_hotbed_temp = 60, s.tempature.curr_hotbed_temp = 20; },
     "busy", 2, 1, "manual_op", "preheating", 0},
    {"target 0 never heats",
     [](DeviceShadow& s) { online(s), s.tempature.target_nozzle_temp = 0, s.tempature.curr_nozzle_temp = -50; },
     "unknown", 0, 1, nullptr, "", 0},
    {"NaN never heats",
     [](DeviceShadow& s) { online(s), s.tempature.target_nozzle_temp = NAN, s.tempature.curr_hotbed_temp = NAN; },
     "unknown", 0, 1, nullptr, "", 0},
    {"heating while stopped",
     [](DeviceShadow& s) { online(s), s.print.pause = 4, s.tempature.target_hotbed_temp = 60; }, "unknown", 0, 1,
     nullptr, "", 0},
    {"letter case of online", [](DeviceShadow& s) { s.status.online_state = "Online"; }, "unknown", 0, 0, nullptr, "",
     0},
    {"offline", [](DeviceShadow& s) { s.status.online_state = "offline", s.print.print_status = 1; }, "offline", 0, 2,
     "printing_job", "printing", 1},
    {"status 33", [](DeviceShadow& s) { online(s), s.print.print_status = 33; }, "unknown", 0, 1, "printing_job", "",
     1},
    {"paused during update",
     [](DeviceShadow& s) { online(s), s.print.pause = 2, s.ota.ota_state = "downloading"; }, "unknown", 0, 1,
     "printing_job", "paused", 0},
    {"stopped during component update",
     [](DeviceShadow& s) {
         // A stop with a component update in state "updating" still gives the firmware_upgrading
         // category, but not busy.
         online(s), s.print.pause = 4;
         s.ota.component_updates.push_back({});
         s.ota.component_updates.back().state = "updating";
     },
     "unknown", 0, 1, "firmware_upgrading", "", 0},
    {"box feeding beats shelf",
     [](DeviceShadow& s) {
         online(s), s.extfilbox.current_status = 3;
         s.multiColorBox.multi_color_box.resize(2);
         // Box 1 feeding (status 2) decides the sub-state unloading ahead of the shelf's status 3;
         // the next row shows the shelf alone at status 4 gives e_axis_control.
         s.multiColorBox.multi_color_box[1].feed_status.current_status = 2;
     },
     "unknown", 0, 1, "manual_op", "unloading", 0},
    {"shelf in use", [](DeviceShadow& s) { online(s), s.extfilbox.current_status = 4; }, "unknown", 0, 1, "manual_op",
     "e_axis_control", 0},
    {"extruding", [](DeviceShadow& s) { online(s), s.axis.extrude_state = "extruding"; }, "unknown", 0, 1,
     "manual_op", "e_axis_control", 0},
    {"chamber keeping by status", [](DeviceShadow& s) { online(s), s.print.print_status = 32; }, "busy", 2, 1,
     "chamber_keeping", "", 1},
    {"chamber keeping by key", [](DeviceShadow& s) { online(s), s.print.detailed_status_key = "hotbed_hold_temp"; },
     "busy", 2, 1, "chamber_keeping", "", 1},
    {"chamber keeping after finish",
     [](DeviceShadow& s) { online(s), s.print.print_status = 2, s.print.detailed_status_key = "hotbed_hold_temp"; },
     "unknown", 0, 1, "chamber_keeping", "", 0},
    {"downloading gcode", [](DeviceShadow& s) { online(s), s.print.print_status = 5; }, "busy", 2, 1,
     "printing_job", "gcode_downloading", 1},
    {"job with a detail key", [](DeviceShadow& s) { online(s), s.print.detailed_status_key = "heating"; }, "busy", 2,
     1, "printing_job", "", 1},
    {"strictly printing",
     [](DeviceShadow& s) {
         // Strict printing needs running_state busy with levels printing_job and printing; the
         // busy substate stays empty because the print fields are all default.
         online(s), s.status.running_state = "busy";
         s.status.running_state_l2 = "printing_job", s.status.running_state_l3 = "printing";
     },
     "busy", 2, 1, nullptr, "", 0, true},
};

TEST(DisplayStatus, Table) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        DeviceShadow s;
        c.set(s);
        // Copy kept to prove the derivations only read the shadow.
        const DeviceShadow before = s;
        const DisplayStatus d = derive_display_status(s, kStatusNow);
        EXPECT_EQ(d.status_key, c.key);
        EXPECT_EQ(d.is_printing, c.is_printing);
        EXPECT_EQ(d.device_status, c.device_status);
        // is_online is true exactly when device_status is 1 in every row.
        EXPECT_EQ(d.is_online, c.device_status == 1);
        EXPECT_EQ(d.is_strict_printing, c.strict);
        // is_display_busy must agree with the derived key, latches included.
        EXPECT_EQ(is_display_busy(s, kStatusNow), d.status_key == std::string("busy"));
        const BusySubstate b = derive_busy_substate(s);
        EXPECT_STREQ(b.category, c.category);
        EXPECT_STREQ(b.sub_state, c.sub);
        EXPECT_EQ(derive_work_status(s), c.work);
        // Nothing is changed (a NaN member never compares equal, not even to itself).
        if (!std::isnan(s.tempature.target_nozzle_temp) && !std::isnan(s.tempature.curr_hotbed_temp)) {
            EXPECT_TRUE(s == before);
        }
    }
}

TEST(DisplayStatus, DefaultsAndOta) {
    // A default shadow derives the default DisplayStatus.
    const DisplayStatus d = derive_display_status(DeviceShadow{}, kStatusNow);
    EXPECT_EQ(d, DisplayStatus{});
    EXPECT_EQ(d.status_key, "unknown");

    const struct {
        const char* ota_state;
        const char* component_state;  // null: no component entry
        bool upgrading;
    } kOta[] = {{"", nullptr, false},       {"start", nullptr, true},       {"downloading", nullptr, true},
                {"updating", nullptr, true}, {"Updating", nullptr, false},  {"done", "start", true},
                {"", "idle", false},         {"updating", "idle", true}};
    // "start", "downloading" and "updating" count only in lower case. With any other ota_state, a
    // component in state "start" still counts as upgrading, while a component in "idle" neither
    // adds nor removes it.
    for (const auto& c : kOta) {
        SCOPED_TRACE(c.ota_state);
        FirmwareVersion ota;
        ota.ota_state = c.ota_state;
        if (c.component_state != nullptr) {
            ota.component_updates.push_back({});
            ota.component_updates.back().state = c.component_state;
        }
        EXPECT_EQ(is_ota_upgrading(ota), c.upgrading);
    }
}

TEST(DisplayStatus, WorkStatus) {
    const struct {
        std::int32_t print_status;
        const char* key;
        std::int32_t pause;
        std::int32_t work;
    } kWork[] = {{2, "x", 0, 0}, {3, "x", 0, 0}, {0, "", 0, 0}, {0, "x", 0, 1},
                 {1, "", 4, 0},  {1, "", 1, 1},  {-1, "", 0, 1}, {40, "", 0, 1}};
    // print_status 2 or 3 gives 0 even with a detail key; status 0 gives 1 only with a key; a stop
    // (pause 4) gives 0 while pause 1 does not; -1 and 40 give 1.
    for (const auto& c : kWork) {
        SCOPED_TRACE(testing::Message() << c.print_status << " " << c.key << " " << c.pause);
        DeviceShadow s;
        s.print.print_status = c.print_status;
        s.print.detailed_status_key = c.key;
        s.print.pause = c.pause;
        EXPECT_EQ(derive_work_status(s), c.work);
    }
}

}  // namespace
