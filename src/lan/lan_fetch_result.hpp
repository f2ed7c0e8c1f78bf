#pragma once

// What a printer tells the daemon about itself during the handshake: the
// identity strings, the parsed "/info" reply and the outcome of a whole
// fetch, with the tolerant scalar reader every printer reply goes through.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace BrenvikDaemon {

// Every field is empty when the printer did not report it.
struct LanIdentity {
    std::string usn;          // "usn"
    std::string cn;           // "cn"
    std::string device_name;  // "deviceName"
    std::string model_id;     // "modelId", else "modeId" (older firmware's spelling)
    std::string model_name;   // "modelName"
    std::string device_type;  // "deviceType"
    std::string ip;           // "ip"
};

// The "/info" reply.
struct LanInfoResponse {
    bool ok = false;
    std::string error;
    std::string token;
    std::string ctrl_info_url;
    LanIdentity identity;
};

// When `ok` is false only `error` means anything; the other fields may be
// partly filled.
struct LanFetchResult {
    bool ok = false;
    std::string error;
    std::string device_id;
    LanIdentity identity;
    std::string broker_url;  // "mqtt://" or "mqtts://", host, ":", port
    std::string username;
    std::string password;
    std::string client_id;   // never filled by a fetch
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;
    std::int64_t fetched_at = 0;  // seconds since the epoch, when the payload was decrypted
};

LanIdentity parse_lan_identity_fields(const nlohmann::json& object);

// Fills each empty field of `target` from `source`; filled fields stay.
void merge_lan_identity(LanIdentity& target, const LanIdentity& source);

LanInfoResponse parse_lan_info_response(const nlohmann::json& reply);

}  // namespace BrenvikDaemon
