#pragma once

// Small read-outs of a shadow for the data center manager: the comparable
// form of a hardware address, the busy sub-state filled in before a change
// goes out, the device-list row, and three one-line texts that tell whether
// a message changed the status, the print detail or the set of boxes.

#include <cstdint>
#include <string>

#include "datacenter/device_shadow.hpp"
#include "datacenter/display_status.hpp"
#include "datacenter/print_task.hpp"

namespace BrenvikDaemon {

namespace dc {

// "uuid:" (lower case) and everything up to the next colon dropped, then only
// the hexadecimal digits kept, in lower case.
std::string normalize_mac(const std::string& text);

// print.work_status, and for an online printer the busy sub-state
// (running_state_l2/l3) when it shows busy without one or with a stale
// manual-operation preheating pair. `now_s` is the wall clock in seconds.
void recompute_display_busy(DeviceShadow& shadow, std::uint64_t now_s);

DeviceListEntry make_device_list_entry(const DeviceShadow& shadow, std::uint64_t now_s);

}  // namespace dc

// What the status and print-detail texts below are made of. Equal values
// make equal texts, so a message that leaves them alone (most do) needs no
// text built; unequal ones are told apart by their texts.
struct StatusTreeValues {
    std::string online_state;
    std::string running_state;
    std::string running_state_l2;
    std::string running_state_l3;
    dc::DisplayStatus display;

    bool operator==(const StatusTreeValues&) const = default;
};
struct PrintDetailValues {
    std::int32_t print_status = 0;
    std::int32_t pause = 0;
    std::string detailed_status_key;
    std::int32_t target_temp = 0;
    std::int32_t unit_no = 0;
    std::int32_t channel_no = 0;

    bool operator==(const PrintDetailValues&) const = default;
};
StatusTreeValues status_tree_values(const dc::DeviceShadow& shadow, std::uint64_t now_s);
PrintDetailValues print_detail_values(const dc::TaskProject& print);

std::string status_tree_snapshot(const StatusTreeValues& values);
std::string status_tree_snapshot(const dc::DeviceShadow& shadow, std::uint64_t now_s);
std::string print_detail_snapshot(const PrintDetailValues& values);
std::string print_detail_snapshot(const dc::TaskProject& print);
// Box ids in list order joined by ","; empty without boxes.
std::string box_set_snapshot(const dc::DeviceShadow& shadow);

}  // namespace BrenvikDaemon
