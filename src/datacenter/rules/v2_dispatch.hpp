#pragma once

// The one entry of every message of a second-generation (v2) printer, from
// its LAN link or from the cloud: picks the applier by the topic's tail,
// applies the message to the printer's shadow and keeps the shadow's
// sequence, time and last-report bookkeeping.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "datacenter/biz_source.hpp"
#include "datacenter/device_shadow.hpp"

namespace BrenvikDaemon::dc {

// True when the shadow changed; the caller then publishes the change.
// `out_unbound` is raised when the printer reports it was unbound from its
// account (the caller removes it); `out_forward_raw` when the payload is to
// reach the slicer unchanged as a raw device event, whatever the result.
// Both may be null. Never throws on a printer's payload: members of the
// wrong kind read as defaults, so a change already applied is always
// reported. `source` is not read.
bool apply_v2_message(DeviceShadow& shadow, const std::string& topic, const nlohmann::json& payload, BizSource source,
                      std::uint64_t seq, bool* out_unbound, bool* out_forward_raw);

// The replies to our service calls that change the shadow ("print"
// "getSkipObjects", "slice" "syncStatus", "info" "statistic-query"); false
// for every other pair.
bool apply_v2_service_call_reply(DeviceShadow& shadow, const std::string& module, const std::string& identifier,
                                 const nlohmann::json& params);

}  // namespace BrenvikDaemon::dc
