#pragma once

// The v1 message shape and the cloud send-order body: the order-id table,
// the send-order body and the v1 envelope {type, action, timestamp, msgid,
// data}. Pure functions over constant data.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace BrenvikDaemon {

// The cloud's order id of a v1 (type, action); empty when the command has no
// cloud counterpart. Both strings match exactly, case-sensitively.
std::optional<std::int32_t> resolve_v1_order_id(const std::string& module, const std::string& action);

// {"order_id", "printer_id"} plus what the data brings: from an object the
// members "shengwang_rtc_support", "task_id"/"taskid" (as "project_id") and
// "ams_settings" (as "ams_info") are lifted out and the rest, when any, goes
// under "data"; null adds nothing; any other value is "data" as it is.
nlohmann::json make_cloud_v1_send_order_body(std::int32_t order_id, std::int64_t printer_id,
                                             const nlohmann::json& data);

// "data" is the data when it is an object, else {}.
nlohmann::json make_v1_envelope(const std::string& type, const std::string& action, const nlohmann::json& data,
                                const std::string& msgid, std::int64_t timestamp);
// "data" is the data unchanged, whatever its kind.
nlohmann::json make_v1_envelope_raw_data(const std::string& type, const std::string& action,
                                         const nlohmann::json& data, const std::string& msgid,
                                         std::int64_t timestamp);

}  // namespace BrenvikDaemon
