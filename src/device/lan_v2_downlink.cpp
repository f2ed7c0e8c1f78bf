/*
 * Turns a slicer action and its JSON params into a v2 downlink: a pointer to one of three fixed
 * specs plus the JSON body the printer reads. make_lan_v2_downlink chooses the spec and the body
 * builder from the action name. Every body carries "msgId" and "timestamp". Params of the wrong
 * JSON type become an empty object or array instead of failing. expand_lan_v2_topic then fills the
 * chosen spec's topic template for one device.
 */
#include "device/lan_v2_downlink.hpp"

#include "device/command_helpers.hpp"
#include "ipc/json_util.hpp"

namespace BrenvikDaemon {

using nlohmann::json;

// These specs have static storage, so a LanV2Downlink can hold a raw pointer to one for as long as
// it needs.
const LanV2Spec kLanV2ServiceCall{"service/call", "v2/down/{model}/{device}/service/call",
                                  "v2/up/{model}/{device}/public/service/call/reply"};
const LanV2Spec kLanV2PropertySet{"property/set", "v2/down/{model}/{device}/property/set",
                                  "v2/up/{model}/{device}/public/property/set/reply"};
const LanV2Spec kLanV2PropertyRead{"property/read", "v2/down/{model}/{device}/property/read",
                                   "v2/up/{model}/{device}/public/property/read/reply"};

json make_lan_v2_service_call_body(const std::string& module, const std::string& identifier, const json& params,
                                   const std::string& msg_id, std::int64_t timestamp_ms) {
    return json{{"msgId", msg_id},
                {"timestamp", timestamp_ms},
                {"module", module},
                {"identifier", identifier},
                {"params", params.is_object() ? params : json::object()}};
}

// Example: module "fan" and value {"speed":50} give
// {"msgId":…,"timestamp":…,"params":{"fan":{"speed":50}}}; a non-object value gives {"fan":{}}.
json make_lan_v2_property_set_body(const std::string& module, const json& value, const std::string& msg_id,
                                   std::int64_t timestamp_ms) {
    return json{{"msgId", msg_id},
                {"timestamp", timestamp_ms},
                {"params", json{{module, value.is_object() ? value : json::object()}}}};
}

// Example: module "axis" and fields ["x"] give "params":{"axis":["x"]}; a non-array fields value
// gives an empty list.
json make_lan_v2_property_read_body(const std::string& module, const json& fields, const std::string& msg_id,
                                    std::int64_t timestamp_ms) {
    return json{{"msgId", msg_id},
                {"timestamp", timestamp_ms},
                {"params", json{{module, fields.is_array() ? fields : json::array()}}}};
}

std::optional<LanV2Downlink> make_lan_v2_downlink(const std::string& action, const json& payload,
                                                  const std::string& msg_id, std::int64_t timestamp_ms) {
    // A missing "module" becomes "", and the body is still built with that empty module.
    const json p = payload.is_object() ? payload : json::object();
    const std::string module = json_get_string(p, "module", "");
    // For service_call only the payload's "params" member is sent as params, and module and
    // identifier are read from the payload.
    if (action == "service_call") {
        return LanV2Downlink{&kLanV2ServiceCall,
                             make_lan_v2_service_call_body(module, json_get_string(p, "identifier", ""),
                                                           member_or(p, "params", json::object()), msg_id,
                                                           timestamp_ms)};
    }
    if (action == "property_set") {
        return LanV2Downlink{&kLanV2PropertySet, make_lan_v2_property_set_body(
                                                     module, member_or(p, "params", json::object()), msg_id,
                                                     timestamp_ms)};
    }
    if (action == "property_read") {
        return LanV2Downlink{&kLanV2PropertyRead, make_lan_v2_property_read_body(
                                                      module, member_or(p, "fields", json::array()), msg_id,
                                                      timestamp_ms)};
    }
    // These three start actions share one service call, "print"/"startPrint". The whole payload,
    // without its IPC transport fields, becomes params, not just a "params" member.
    if (action == "print_local_start" || action == "print_slice_start" || action == "print_start") {
        return LanV2Downlink{&kLanV2ServiceCall, make_lan_v2_service_call_body("print", "startPrint",
                                                                               strip_ipc_transport_fields(p),
                                                                               msg_id, timestamp_ms)};
    }
    if (action == "print_stop") {
        return LanV2Downlink{&kLanV2ServiceCall, make_lan_v2_service_call_body("print", "stopPrint",
                                                                               strip_ipc_transport_fields(p),
                                                                               msg_id, timestamp_ms)};
    }
    // Every other action yields no downlink, and the dispatcher answers it with UNKNOWN_ACTION.
    return std::nullopt;
}

std::string expand_lan_v2_topic(const char* topic_template, const std::string& model_id,
                                const std::string& device_id) {
    // Returning "" here avoids building a std::string from a null pointer.
    if (!topic_template) return {};
    std::string topic = topic_template;
    // Example: "v2/down/{model}/{device}/property/set" with model "M1" and device "D9" becomes
    // "v2/down/M1/D9/property/set".
    detail::replace_all(topic, "{model}", model_id);
    detail::replace_all(topic, "{device}", device_id);
    return topic;
}

}  // namespace BrenvikDaemon
