#pragma once

// The sections of a device shadow that describe the printer itself rather
// than one of its modules: who it is, how it is doing, and how it is reached
// on the LAN and through the cloud.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace BrenvikDaemon::dc {

struct DeviceIdentity {
    std::string device_id;  // key of the map that holds the shadow
    std::string name;
    std::string model_id;
    std::string model_name;
    std::string machine_type;
    std::string usn;
    std::string mac_key;  // usn in normalised MAC form; joins LAN and cloud records
    std::string cn_code;
    std::int64_t create_time = 0;

    bool operator==(const DeviceIdentity&) const = default;
};

struct RunningNotice {
    std::int32_t code = 0;
    std::string message;
    std::int32_t level = 0;

    bool operator==(const RunningNotice&) const = default;
};

struct DeviceRuntimeStatus {
    std::string online_state;  // "online", "offline", or empty while unknown
    std::string running_state;
    std::string running_state_l2;
    std::string running_state_l3;
    std::vector<RunningNotice> running_notice;

    bool operator==(const DeviceRuntimeStatus&) const = default;
};

struct LanTransport {
    std::string ip;
    std::int32_t port = 0;
    std::string mac;
    // Held as read; the daemon's own rules never change these two.
    std::int32_t device_status = 0;
    std::int32_t is_printing = 0;
    std::string url;
    std::string username;
    std::string password;  // sensitive
    std::string client_id;
    std::string ca;    // sensitive
    std::string cert;  // sensitive
    std::string key;   // sensitive

    bool operator==(const LanTransport&) const = default;
};

struct CloudMeta {
    std::vector<std::int32_t> type_function_ids;
    std::vector<std::string> cloud_https_list;
    std::int64_t printer_id = 0;  // 0 for a printer known only on the LAN
    std::string img;

    bool operator==(const CloudMeta&) const = default;
};

// Readers leave the record as it was for a value that is not an object and
// throw the library's type error 302 for a present key of another type.
void to_json(nlohmann::json& j, const DeviceIdentity& r);
void from_json(const nlohmann::json& j, DeviceIdentity& r);
void to_json(nlohmann::json& j, const RunningNotice& r);
void from_json(const nlohmann::json& j, RunningNotice& r);
void to_json(nlohmann::json& j, const DeviceRuntimeStatus& r);
void from_json(const nlohmann::json& j, DeviceRuntimeStatus& r);
void to_json(nlohmann::json& j, const LanTransport& r);
void from_json(const nlohmann::json& j, LanTransport& r);
void to_json(nlohmann::json& j, const CloudMeta& r);
void from_json(const nlohmann::json& j, CloudMeta& r);

}  // namespace BrenvikDaemon::dc
