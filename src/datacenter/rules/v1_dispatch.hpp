#pragma once

// The one entry point of a first-generation (v1) printer's business frames
// into its shadow. A frame {"type", "action", "state", "msgid", "msg", "code",
// "timestamp", "data"} is applied by the rule of its (type, action), every
// "print" frame's result code becomes the print's error state, and a frame
// that changed the shadow is recorded in it (biz_seq, last_update_epoch,
// last_report), so a v1 printer's shadow reads like a v2 printer's.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "datacenter/biz_source.hpp"
#include "datacenter/device_shadow.hpp"

namespace BrenvikDaemon::dc {

// True when the shadow changed; the caller then publishes the delta. Both
// flags are cleared first (null pointers are allowed):
//  - `out_unbound`: the printer says it was unbound from its account (the
//    result is then false); the caller removes the device.
//  - `out_forward_raw`: a "file" frame, which reaches the slicer only raw.
// `source` changes no rule. `seq` is the link's sequence number: biz_seq
// never goes down. A payload that is not an object or lacks a string "type"
// or "action" changes nothing. Never throws on a printer's frame: a member of
// the wrong kind reads as absent, and what was applied before a failure is
// still recorded.
bool apply_v1_message(DeviceShadow& shadow, const std::string& topic, const nlohmann::json& payload,
                      BizSource source, std::uint64_t seq, bool* out_unbound, bool* out_forward_raw);

}  // namespace BrenvikDaemon::dc
