#pragma once

// Small read-outs of a shadow for the data center manager: the comparable
// form of a hardware address, the busy sub-state filled in before a change
// goes out, the device-list row, and three one-line texts that tell whether
// a message changed the status, the print detail or the set of boxes.

#include <cstdint>
#include <string>

#include "datacenter/device_shadow.hpp"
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

std::string status_tree_snapshot(const dc::DeviceShadow& shadow, std::uint64_t now_s);
std::string print_detail_snapshot(const dc::TaskProject& print);
// Box ids in list order joined by ","; empty without boxes.
std::string box_set_snapshot(const dc::DeviceShadow& shadow);

}  // namespace BrenvikDaemon
