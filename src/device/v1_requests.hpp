#pragma once

// One v1 request per slicer command: the LAN downlink (topic row and v1
// envelope) and the cloud send-order call. Pure; nothing for a command that
// has no v1 form on that transport. The translations may throw the JSON
// library's type error for a parameter of the wrong kind.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "device/v1_translation.hpp"

namespace BrenvikDaemon {

struct CloudV1Spec {
    const char* op;
    const char* method;
    const char* path;
    const char* content_type;
};

extern const CloudV1Spec kCloudV1SendOrder;

struct CloudV1Request {
    const CloudV1Spec* spec = nullptr;
    std::int32_t order_id = 0;
    nlohmann::json body;
};

struct LanV1Spec {
    const char* op;
    const char* down_topic;
    const char* report_topic;
};

extern const LanV1Spec kLanV1ServiceCall;
extern const LanV1Spec kLanV1PropertySet;
extern const LanV1Spec kLanV1PropertyRead;

struct LanV1Downlink {
    const LanV1Spec* spec = nullptr;
    nlohmann::json body;
};

std::optional<LanV1Downlink> make_lan_v1_downlink(const std::string& action, const nlohmann::json& params,
                                                  const std::string& msgid, std::int64_t timestamp);
std::optional<CloudV1Request> make_cloud_v1_request(const std::string& action, const nlohmann::json& params,
                                                    std::int64_t printer_id, const std::string& msgid,
                                                    std::int64_t timestamp);
std::optional<CloudV1Request> build_cloud_v1_request(const V1Identifier& id, const nlohmann::json& data,
                                                     std::int64_t printer_id, const std::string& msgid,
                                                     std::int64_t timestamp);

// "{model}", then "{device}", then "{module}" replaced everywhere.
std::string expand_lan_v1_topic(const char* topic_template, const std::string& model_id,
                                const std::string& device_id, const std::string& module);

}  // namespace BrenvikDaemon
