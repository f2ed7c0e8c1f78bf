#pragma once

// Everything the daemon knows about one cloud user. Users live in memory
// only: none of these records is ever written to disk.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "datacenter/device_shadow.hpp"
#include "datacenter/user_messages.hpp"

namespace BrenvikDaemon::dc {

struct UserProfile {
    std::string id;
    std::string name;  // nickname, or the login name when that is empty
    std::string email;
    std::string avatar;
    std::int32_t apply_designer_status = 0;
    std::string user_nickname;
    std::string region;
    std::string vip_level;
    std::int64_t points = 0;

    bool operator==(const UserProfile&) const = default;
};

// Values of the public request headers of the account's region.
struct PublicHeaders {
    std::string host;
    std::string xx_version;  // "XX-Version"
    std::string xx_is_cn;    // "XX-IS-CN": "1" for CN, "0" for Global
    std::string xx_device_type;  // "XX-Device-Type"

    bool operator==(const PublicHeaders&) const = default;
};

// Login state and cloud credentials. Tokens are run-time values only; the
// data center hands the record out only while logged_in is set.
struct UserAuth {
    bool logged_in = false;
    std::string access_token;
    std::string login_token;  // sent as "XX-Token"; source of the cloud MQTT password
    std::string refresh_token;
    std::string expiry;
    std::string application_name;
    std::string user_info_raw;  // the cloud's user object as compact JSON text
    std::string base_url;
    std::string region;  // "CN" or "Global"
    std::string mobile;
    std::string email;
    std::string language;
    PublicHeaders headers;

    bool operator==(const UserAuth&) const = default;
};

struct PublishedWork {
    std::string id;
    std::string thumbnail;
    std::string post_title;
    std::string published_time;
    std::int32_t status = 0;

    bool operator==(const PublishedWork&) const = default;
};

struct UserExtensions {
    std::vector<PublishedWork> published_works;
    std::string language;

    bool operator==(const UserExtensions&) const = default;
};

// One entry of the data center's user map; no JSON form of its own.
struct UserShadow {
    std::string user_id;  // equal to the entry's key in the user map
    UserProfile profile;
    UserAuth auth;
    UserMessages messages;
    UserStorage storage;
    std::map<std::string, DeviceShadow> cloud_devices;  // by device id
    // The ids of cloud_devices in the cloud's last list order, which the
    // device list follows; every id here has an entry in cloud_devices.
    std::vector<std::string> cloud_device_order;
    UserExtensions extensions;

    bool operator==(const UserShadow&) const = default;
};

void to_json(nlohmann::json& j, const UserProfile& r);
void from_json(const nlohmann::json& j, UserProfile& r);
void to_json(nlohmann::json& j, const PublicHeaders& r);
void from_json(const nlohmann::json& j, PublicHeaders& r);
void to_json(nlohmann::json& j, const UserAuth& r);
void from_json(const nlohmann::json& j, UserAuth& r);
void from_json(const nlohmann::json& j, PublishedWork& r);
void from_json(const nlohmann::json& j, UserExtensions& r);

}  // namespace BrenvikDaemon::dc
