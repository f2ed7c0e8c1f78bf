#pragma once

// The v2 form of a slicer command for a printer on the local network: which
// down topic it is published on and the JSON body the printer reads.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace BrenvikDaemon {

struct LanV2Spec {
    const char* op;
    const char* down_topic;
    // Where the printer answers; replies are matched by "msgId" alone.
    const char* reply_topic;
};

extern const LanV2Spec kLanV2ServiceCall;
extern const LanV2Spec kLanV2PropertySet;
extern const LanV2Spec kLanV2PropertyRead;

struct LanV2Downlink {
    const LanV2Spec* spec = nullptr;
    nlohmann::json body;
};

// Empty for an action that has no v2 downlink. A payload that is not an
// object counts as {}.
std::optional<LanV2Downlink> make_lan_v2_downlink(const std::string& action, const nlohmann::json& payload,
                                                  const std::string& msg_id, std::int64_t timestamp_ms);

nlohmann::json make_lan_v2_service_call_body(const std::string& module, const std::string& identifier,
                                             const nlohmann::json& params, const std::string& msg_id,
                                             std::int64_t timestamp_ms);
nlohmann::json make_lan_v2_property_set_body(const std::string& module, const nlohmann::json& value,
                                             const std::string& msg_id, std::int64_t timestamp_ms);
nlohmann::json make_lan_v2_property_read_body(const std::string& module, const nlohmann::json& fields,
                                              const std::string& msg_id, std::int64_t timestamp_ms);

// "{model}" then "{device}" replaced everywhere; a null template gives "".
std::string expand_lan_v2_topic(const char* topic_template, const std::string& model_id,
                                const std::string& device_id);

}  // namespace BrenvikDaemon
