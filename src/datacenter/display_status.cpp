/*
 * Derives what a printer shows from its shadow: online or offline, busy or free, and a busy
 * sub-state. derive_display_status reads online_state first, then asks is_display_busy, and falls
 * back to the reported running state or a fresh latch to decide on free. derive_busy_substate
 * picks the first matching activity in a fixed order. A pause value of 4 suppresses the
 * print-driven answers, while calibration and other module activity still count.
 */
#include "datacenter/display_status.hpp"

#include <string_view>

#include "datacenter/device_shadow.hpp"

namespace BrenvikDaemon::dc {

namespace {

bool preheating(const Temperatures& t) {
    // Written so that a NaN on either side never counts as heating.
    return (t.target_nozzle_temp > 0 && t.target_nozzle_temp > t.curr_nozzle_temp + kPreheatMarginC) ||
           (t.target_hotbed_temp > 0 && t.target_hotbed_temp > t.curr_hotbed_temp + kPreheatMarginC);
}

// Epoch 0 means no latch. The window end is inclusive, so with epoch 1000 the latch holds up to
// now_s = 1000 + kStatusLatchWindowS and not one second later.
bool latch_holds(const DeviceShadow& s, std::int32_t kind, std::uint64_t now_s) {
    return s.status_latch_kind == kind && s.status_latch_epoch != 0 &&
           s.status_latch_epoch + kStatusLatchWindowS >= now_s;
}

bool is_upgrade_state(std::string_view state) {
    return state == "start" || state == "downloading" || state == "updating";
}

}  // namespace

// Gives 0 for print_status 2 or 3, for 0 without a detailed key, or for pause 4, and 1 otherwise;
// print_status 0 with the detailed key "hotbed_hold_temp" gives 1.
std::int32_t derive_work_status(const DeviceShadow& shadow) {
    const auto& p = shadow.print;
    if (p.print_status == 2 || p.print_status == 3) return 0;
    if (p.print_status == 0 && p.detailed_status_key.empty()) return 0;
    if (p.pause == 4) return 0;
    return 1;
}

bool is_ota_upgrading(const FirmwareVersion& ota) {
    for (const auto& update : ota.component_updates) {
        if (is_upgrade_state(update.state)) return true;
    }
    return is_upgrade_state(ota.ota_state);
}

// Order matters: a running calibration makes the printer busy even under pause 4 because it is
// checked before that return, while a reported "busy" is ignored under pause 4. print_status 2 and
// 3 and values above 32 never count.
bool is_display_busy(const DeviceShadow& shadow, std::uint64_t now_s) {
    const auto& st = shadow.status;
    const auto& p = shadow.print;
    if (st.online_state != "online") return false;
    if (p.pause != 4 && st.running_state == "busy") return true;
    if (p.pause != 4 && st.running_state.empty() && latch_holds(shadow, 2, now_s)) return true;
    if (shadow.deviceSettings.calibration_status == "running") return true;
    if (p.pause == 4) return false;
    if (p.print_status == 1) return true;
    if (preheating(shadow.tempature)) return true;
    if (p.print_status >= 4 && p.print_status <= 32) return true;
    if (p.print_status == 0) return !p.detailed_status_key.empty();
    return false;
}

// The first match wins, so print_status 1 with pause 2 gives "paused", not "printing". An empty
// result {} means no sub-state.
BusySubstate derive_busy_substate(const DeviceShadow& shadow) {
    const auto& p = shadow.print;
    const bool paused_hard = p.pause == 4;
    if (p.pause >= 1 && p.pause <= 3) return {"printing_job", "paused"};
    if (!paused_hard && p.print_status == 1) return {"printing_job", "printing"};
    if (!paused_hard && (p.print_status == 4 || p.print_status == 5)) return {"printing_job", "gcode_downloading"};
    if (!paused_hard && (p.print_status == 32 || p.detailed_status_key == "hotbed_hold_temp")) {
        return {"chamber_keeping", ""};
    }
    if (!paused_hard && derive_work_status(shadow) == 1) return {"printing_job", ""};
    if (is_ota_upgrading(shadow.ota)) return {"firmware_upgrading", ""};
    for (const auto& box : shadow.multiColorBox.multi_color_box) {
        const auto feed = box.feed_status.current_status;
        if (feed >= 1 && feed <= 3) return {"manual_op", "unloading"};
    }
    if (shadow.extfilbox.current_status >= 1 && shadow.extfilbox.current_status <= 4) {
        return {"manual_op", "e_axis_control"};
    }
    const auto& extrude = shadow.axis.extrude_state;
    if (extrude == "switching" || extrude == "preheating" || extrude == "extruding") {
        return {"manual_op", "e_axis_control"};
    }
    if (shadow.deviceSettings.calibration_status == "running") return {"manual_op", "calibrating"};
    if (paused_hard) return {};
    if (preheating(shadow.tempature)) return {"manual_op", "preheating"};
    return {};
}

// An online printer that is neither busy nor free keeps an empty status_key and is_printing 0, and
// any online_state other than "online" or "offline" leaves every output at its default.
// is_strict_printing comes from the reported l2 and l3 strings, not from derive_busy_substate.
DisplayStatus derive_display_status(const DeviceShadow& shadow, std::uint64_t now_s) {
    DisplayStatus out;
    const auto& st = shadow.status;
    if (st.online_state == "online") {
        out.is_online = true;
        out.device_status = 1;
        out.is_strict_printing = st.running_state_l2 == "printing_job" && st.running_state_l3 == "printing";
        if (is_display_busy(shadow, now_s)) {
            out.status_key = "busy";
            out.is_printing = 2;
        } else if (st.running_state == "free" || (st.running_state.empty() && latch_holds(shadow, 1, now_s))) {
            out.status_key = "free";
            out.is_printing = 1;
        }
    } else if (st.online_state == "offline") {
        out.device_status = 2;
        out.status_key = "offline";
    }
    return out;
}

}  // namespace BrenvikDaemon::dc
