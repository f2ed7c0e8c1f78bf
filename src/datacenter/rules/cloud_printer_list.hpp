#pragma once

// The cloud's list of the printers bound to a user's account into the user's
// cloud device shadows: the only place where cloud shadows are created.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "datacenter/user_records.hpp"

namespace BrenvikDaemon::dc {

// The most printers one list may name. The largest farms under one account
// run a few hundred; a longer list is refused whole and the devices stay as
// they were.
inline constexpr std::size_t kMaxListedPrinters = 1000;

// Whether a printer list reply (the whole envelope as received) stays within
// kMaxListedPrinters, read without building it: a list far longer would cost
// the loop seconds of parsing only to be refused. Every array that
// apply_printer_list could take ("data" itself, or a member of "data" named
// in kListMembers) is counted, and the reading stops at the first entry past
// the cap. A body that is no JSON passes: the parse after this refuses it.
bool printer_list_within_cap(std::string_view body);

// Rebuilds user.cloud_devices and user.cloud_device_order from the reply's
// list: one shadow per listed FDM printer, in list order. A printer listed
// before keeps its whole shadow and has its identity, cloud metadata,
// protocol and online state refreshed; a new one gets a fresh shadow marked
// unsynced; one no longer listed is dropped. A device id listed twice is
// taken from its first entry; an id that cannot stand in a topic
// (is_valid_topic_id) is skipped, with one warning for all such entries.
// True when the reply held a list (even an empty one) of at most
// kMaxListedPrinters entries; otherwise, and when the rebuild fails
// half-way, the user's devices stay as they were. `context` is not read.
bool apply_printer_list(UserShadow& user, const nlohmann::json& data, const nlohmann::json& context);

}  // namespace BrenvikDaemon::dc
