/*
 * Reads the header of a printer business frame into a BizEnvelope, rebuilds the fixed-shape frame
 * forwarded to sessions, and decides which LAN frames are kept as the latest of their kind.
 * parse_biz_envelope feeds both make_biz_frame and is_replayable_lan_biz, and make_biz_frame
 * expects the same frame the envelope was read from. Malformed optional members are skipped rather
 * than thrown on, so the only failure is a false return.
 */
#include "ipc/biz_envelope.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "ipc/json_util.hpp"

namespace Brenvik::IPC {

using nlohmann::json;

namespace {

// Integers keep their low bits, as the library's own conversion does; a real
// is cut toward zero and held at the target's limits (NaN reads as 0), so
// that no value from a printer is undefined behaviour.
template <typename T>
T frame_number(const json& value) {
    if (!value.is_number_float()) return BrenvikDaemon::detail::json_number_to<T>(value);
    const double real = value.get<double>();
    // Worked example for int32: 3.9 gives 3, -3.9 gives -3, 1e12 gives 2147483647, -1e12 gives
    // -2147483648. Truncation happens before the range checks, so the clamping compares whole
    // numbers.
    if (std::isnan(real)) return 0;
    const long double t = std::trunc(static_cast<long double>(real));
    if (t <= static_cast<long double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (t >= static_cast<long double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(t);
}

// A missing or non-string member leaves out as it was, so an envelope reused across frames keeps
// its earlier value for that key.
void copy_string(const json& frame, const char* key, std::string& out) {
    const auto it = frame.find(key);
    if (it != frame.end() && it->is_string()) out = it->get_ref<const std::string&>();
}

bool is_one_of(const std::string& value, std::initializer_list<std::string_view> options) {
    return std::find(options.begin(), options.end(), value) != options.end();
}

}  // namespace

bool parse_biz_envelope(const json& frame, BizEnvelope& envelope) {
    if (!frame.is_object()) return false;
    const auto type = frame.find("type");
    const auto action = frame.find("action");
    // Both checks come before any assignment, which is what keeps the envelope untouched on false.
    if (type == frame.end() || !type->is_string() || action == frame.end() || !action->is_string()) return false;

    envelope.type = type->get_ref<const std::string&>();
    envelope.action = action->get_ref<const std::string&>();
    copy_string(frame, "state", envelope.state);
    copy_string(frame, "msgid", envelope.msgid);
    copy_string(frame, "msg", envelope.msg);
    // is_number excludes booleans, so "code": true is skipped and the earlier code stays.
    if (const auto it = frame.find("code"); it != frame.end() && it->is_number()) {
        envelope.code = frame_number<std::int32_t>(*it);
    }
    if (const auto it = frame.find("timestamp"); it != frame.end() && it->is_number()) {
        envelope.timestamp = frame_number<std::int64_t>(*it);
    }
    // Any non-null value counts, including {}, [] and 0. has_data is only ever set here, never
    // cleared.
    if (const auto it = frame.find("data"); it != frame.end() && !it->is_null()) envelope.has_data = true;
    return true;
}

// All seven header keys are always written, with empty strings and zeros where the envelope has
// nothing. The JSON object orders them by key.
json make_biz_frame(const BizEnvelope& envelope, const json& frame) {
    json out = json::object();
    out["type"] = envelope.type;
    out["action"] = envelope.action;
    out["state"] = envelope.state;
    out["msgid"] = envelope.msgid;
    out["msg"] = envelope.msg;
    out["code"] = envelope.code;
    out["timestamp"] = envelope.timestamp;
    if (envelope.has_data) out["data"] = frame.at("data");
    return out;
}

// For example, "print" and "start" give "print/start".
std::string biz_shadow_key(const std::string& type, const std::string& action) { return type + "/" + action; }

bool is_replayable_lan_biz(const BizEnvelope& e) {
    const std::string& t = e.type;
    const std::string& a = e.action;
    if (t == "info") return a == "report";
    if (t == "status") return a == "workReport";
    // A print start is kept only while its state is one of these three, so a start frame reporting
    // any other state does not replace the kept one.
    if (t == "print") return a == "start" && is_one_of(e.state, {"printing", "preheating", "downloading"});
    if (t == "tempature") return is_one_of(a, {"auto", "query"});
    if (t == "preheating") return a == "set";
    if (t == "peripherie") return a == "query";
    if (t == "extfilbox") return a == "reportInfo";
    if (t == "file") return is_one_of(a, {"listLocal", "fileDetails", "listVideo"});
    if (t == "multiColorBox") {
        // These kinds are kept only when they carry data, so an empty reply cannot overwrite a
        // frame with contents.
        return e.has_data && is_one_of(a, {"getInfo", "autoUpdateInfo", "refresh", "setInfo", "setDry",
                                           "autoUpdateDryStatus", "feedFilament", "finishFeedFilament",
                                           "setAutoFeed"});
    }
    return false;
}

}  // namespace Brenvik::IPC
