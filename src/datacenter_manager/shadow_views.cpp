/*
 * Reduces a device shadow to smaller views used by the data center manager. A hardware address
 * becomes a comparable hex string. Before a change goes out, the work flag is recomputed and a
 * missing busy sub-state is filled in. A shadow becomes a device-list row. Status, print detail
 * and box set each become plain values and a one-line text. The value structs compare with ==, so
 * a caller can compare values and build the text only when they differ.
 */
#include "datacenter_manager/shadow_views.hpp"

#include <cctype>

#include "datacenter/display_status.hpp"

namespace BrenvikDaemon {

namespace dc {

std::string normalize_mac(const std::string& text) {
    std::string rest = text;
    // The "uuid:" prefix check is case-sensitive. After it, everything through the first colon
    // goes, and with no colon the rest is kept whole. Example: "uuid:abc:AA-BB-0c" becomes
    // "AA-BB-0c", then "aabb0c".
    if (rest.rfind("uuid:", 0) == 0) {
        rest.erase(0, 5);
        if (const auto colon = rest.find(':'); colon != std::string::npos) rest.erase(0, colon + 1);
    }
    std::string out;
    out.reserve(rest.size());
    for (const char c : rest) {
        // Any non-hex character is dropped silently, including letters past 'f'.
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return out;
}

void recompute_display_busy(DeviceShadow& shadow, std::uint64_t now_s) {
    auto& print = shadow.print;
    // Working unless print_status is 2 or 3, pause is 4, or print_status is 0 with no detailed
    // key. For example, status 0 with a key set counts as working.
    const bool working = print.print_status != 2 && print.print_status != 3 && print.pause != 4 &&
                         !(print.print_status == 0 && print.detailed_status_key.empty());
    print.work_status = working ? 1 : 0;
    auto& status = shadow.status;
    // For an offline printer only work_status is updated, and the running states are left alone.
    if (status.online_state != "online") return;
    // A manual_op/preheating pair on a working printer is replaced when a category can be derived.
    // With a null category, the pair stays.
    if (working && status.running_state_l2 == "manual_op" && status.running_state_l3 == "preheating") {
        const BusySubstate sub = derive_busy_substate(shadow);
        if (sub.category) {
            status.running_state_l2 = sub.category;
            status.running_state_l3 = sub.sub_state;
        }
    }
    if (!is_display_busy(shadow, now_s)) return;
    // An existing sub-state is never overwritten here. It is filled only when the printer is busy
    // and both l2 and l3 are empty.
    if (!status.running_state_l2.empty() || !status.running_state_l3.empty()) return;
    const BusySubstate sub = derive_busy_substate(shadow);
    if (sub.category) {
        status.running_state_l2 = sub.category;
        status.running_state_l3 = sub.sub_state;
    }
}

DeviceListEntry make_device_list_entry(const DeviceShadow& shadow, std::uint64_t now_s) {
    // device_status and is_printing come from the display status at now_s. The other entry fields
    // are copied from the shadow.
    const DisplayStatus display = derive_display_status(shadow, now_s);
    DeviceListEntry entry;
    entry.identity = shadow.identity;
    entry.printer_id = shadow.cloud.printer_id;
    entry.device_status = display.device_status;
    entry.is_printing = display.is_printing;
    entry.img_url = shadow.cloud.img;
    return entry;
}

}  // namespace dc

StatusTreeValues status_tree_values(const dc::DeviceShadow& shadow, std::uint64_t now_s) {
    const auto& s = shadow.status;
    return {s.online_state, s.running_state, s.running_state_l2, s.running_state_l3,
            dc::derive_display_status(shadow, now_s)};
}

PrintDetailValues print_detail_values(const dc::TaskProject& print) {
    const auto& p = print.detailed_status_params;
    return {print.print_status, print.pause, print.detailed_status_key, p.target_temp, p.unit_no, p.channel_no};
}

// Booleans print as 1/0. Equal values always give equal text.
std::string status_tree_snapshot(const StatusTreeValues& v) {
    const dc::DisplayStatus& d = v.display;
    return "online_state=" + v.online_state + " running_state=" + v.running_state + " l2=" + v.running_state_l2 +
           " l3=" + v.running_state_l3 + " status_key=" + d.status_key + " is_online=" + (d.is_online ? "1" : "0") +
           " device_status=" + std::to_string(d.device_status) + " is_printing=" + std::to_string(d.is_printing) +
           " is_strict_printing=" + (d.is_strict_printing ? "1" : "0");
}

std::string status_tree_snapshot(const dc::DeviceShadow& shadow, std::uint64_t now_s) {
    return status_tree_snapshot(status_tree_values(shadow, now_s));
}

std::string print_detail_snapshot(const PrintDetailValues& v) {
    return "print_status=" + std::to_string(v.print_status) + " pause=" + std::to_string(v.pause) +
           " detailed_key=" + v.detailed_status_key + " target_temp=" + std::to_string(v.target_temp) +
           " unit_no=" + std::to_string(v.unit_no) + " channel_no=" + std::to_string(v.channel_no);
}

std::string print_detail_snapshot(const dc::TaskProject& print) {
    return print_detail_snapshot(print_detail_values(print));
}

std::string box_set_snapshot(const dc::DeviceShadow& shadow) {
    std::string out;
    // Ids stay in list order. For example, boxes 2 then 5 give "2,5".
    for (const auto& box : shadow.multiColorBox.multi_color_box) {
        if (!out.empty()) out += ",";
        out += std::to_string(box.id);
    }
    return out;
}

}  // namespace BrenvikDaemon
