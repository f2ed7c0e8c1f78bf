/*
 * Turns the printer's handshake JSON into the result structs. Identity strings are read through
 * json_scalar_to_string and can be merged field by field. The "/info" reply is accepted only with
 * a token of at least 32 characters and a non-empty ctrlInfoUrl.
 */
#include "lan/lan_fetch_result.hpp"

#include <string>

#include "ipc/json_util.hpp"

namespace BrenvikDaemon {

using nlohmann::json;

LanIdentity parse_lan_identity_fields(const json& object) {
    LanIdentity id;
    id.usn = json_scalar_to_string(object, "usn");
    id.cn = json_scalar_to_string(object, "cn");
    id.device_name = json_scalar_to_string(object, "deviceName");
    id.model_id = json_scalar_to_string(object, "modelId");
    // "modeId" is consulted only when "modelId" gave an empty string.
    if (id.model_id.empty()) id.model_id = json_scalar_to_string(object, "modeId");
    id.model_name = json_scalar_to_string(object, "modelName");
    id.device_type = json_scalar_to_string(object, "deviceType");
    id.ip = json_scalar_to_string(object, "ip");
    return id;
}

void merge_lan_identity(LanIdentity& target, const LanIdentity& source) {
    for (auto member : {&LanIdentity::usn, &LanIdentity::cn, &LanIdentity::device_name, &LanIdentity::model_id,
                        &LanIdentity::model_name, &LanIdentity::device_type, &LanIdentity::ip}) {
        // Copies a source field only into an empty target field. For example, target model_id "A"
        // stays "A" whatever the source holds.
        if ((target.*member).empty() && !(source.*member).empty()) target.*member = source.*member;
    }
}

LanInfoResponse parse_lan_info_response(const json& reply) {
    LanInfoResponse info;
    if (!reply.is_object()) {
        info.error = "info response is not a JSON object";
        return info;
    }
    info.token = json_scalar_to_string(reply, "token");
    info.ctrl_info_url = json_scalar_to_string(reply, "ctrlInfoUrl");
    info.identity = parse_lan_identity_fields(reply);
    // All fields are read before the checks, so a rejected reply still carries what was found. The
    // token is checked first: a reply lacking both token and URL reports "(len 0)" for the token.
    if (info.token.size() < 32) {
        info.error = "info response token is not 32+ chars (len " + std::to_string(info.token.size()) + ")";
        return info;
    }
    if (info.ctrl_info_url.empty()) {
        info.error = "info response is missing ctrlInfoUrl";
        return info;
    }
    info.ok = true;
    return info;
}

}  // namespace BrenvikDaemon
