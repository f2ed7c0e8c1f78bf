#pragma once

// The header of a printer business frame (a first-generation printer's
// message, over the LAN link or through the cloud): one reading of it for
// every component, the frame shape forwarded to slicer sessions, the key of a
// frame's kind and which LAN frames are kept for replay.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace Brenvik::IPC {

struct BizEnvelope {
    std::string type;
    std::string action;
    std::string state;
    std::string msgid;
    std::string msg;
    std::int32_t code = 0;
    std::int64_t timestamp = 0;
    bool has_data = false;  // "data" present and not null

    bool operator==(const BizEnvelope&) const = default;
};

// False, with the envelope untouched, unless the frame is an object with a
// string "type" and a string "action". Optional members of another type are
// skipped; numbers of any kind are accepted for "code" and "timestamp" (a
// fraction is cut off, a real beyond the target's range held at its limits).
// Never throws.
bool parse_biz_envelope(const nlohmann::json& frame, BizEnvelope& envelope);

// {"action", "code", "msg", "msgid", "state", "timestamp", "type"} from the
// envelope, plus a copy of the frame's "data" when `has_data` is set. With
// `has_data` set and no "data" in the frame the library's lookup error is
// thrown: the envelope was not read from that frame.
nlohmann::json make_biz_frame(const BizEnvelope& envelope, const nlohmann::json& frame);

// type + "/" + action: the key under which the latest frame of a kind is kept.
std::string biz_shadow_key(const std::string& type, const std::string& action);

// Whether a LAN frame is kept as the latest of its kind, for replay to
// sessions that subscribe later.
bool is_replayable_lan_biz(const BizEnvelope& envelope);

}  // namespace Brenvik::IPC
