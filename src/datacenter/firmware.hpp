/*
 * Declares the firmware and update records that the ota section reads into, with the defaults a
 * record holds before any key arrives. Those defaults are also the start of each element that
 * read_array appends to a list. Each defaulted operator== compares every member, and the lists
 * element by element in order.
 */
#pragma once

// Firmware versions and over-the-air update progress of a printer, its boxes
// and every updatable component: the "ota" section of a device shadow.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace BrenvikDaemon::dc {

// One entry per box, keyed by box_id; a list from JSON keeps the order of the array and can hold
// repeated ids.
struct BoxFirmware {
    std::int32_t box_id = 0;
    bool need_update = false;
    std::int32_t update_status = 0;
    std::int32_t progress = 0;
    std::string target_version;
    std::string firmware_version;
    std::int32_t remain_time = 0;
    std::int32_t estimate_remain_sec = 0;

    bool operator==(const BoxFirmware&) const = default;
};

// The only integer member is component_id, and all the other members are texts that accept only
// JSON strings.
struct OtaComponentVersion {
    std::string component_type;
    std::int32_t component_id = 0;
    std::string device_unionid;
    std::string model_id;
    std::string machine_version;
    std::string firmware_version;
    std::string peripheral_version;

    bool operator==(const OtaComponentVersion&) const = default;
};

// The ota progress of one component, reported in the component_updates list alongside the
// printer-wide step counters of FirmwareVersion.
struct OtaComponentUpdate {
    std::string component_type;
    std::int32_t component_id = -1;  // none read yet
    std::string state;
    std::int32_t progress = 0;
    std::int32_t total_step = 0;
    std::int32_t current_step = 0;
    std::int32_t current_progress = 0;

    bool operator==(const OtaComponentUpdate&) const = default;
};

// The three lists are replaced whole when their key is present and read cleanly, and they are left
// as they were when the key is absent.
struct FirmwareVersion {
    std::string firmware;
    std::string peripheral_version;
    bool need_update = false;
    std::int32_t update_status = 0;
    std::string target_version;
    std::string update_desc;
    bool force_update = false;
    std::int32_t total_step = 0;
    std::int32_t current_step = 0;
    std::int32_t current_progress = 0;
    std::vector<BoxFirmware> boxes;
    std::vector<OtaComponentVersion> version_info;
    std::string ota_state;
    std::vector<OtaComponentUpdate> component_updates;

    bool operator==(const FirmwareVersion&) const = default;
};

// Each reader leaves the record unchanged for a non-object value and throws type error 302 for a
// present key of the wrong type.
void to_json(nlohmann::json& j, const BoxFirmware& r);
void from_json(const nlohmann::json& j, BoxFirmware& r);
void to_json(nlohmann::json& j, const OtaComponentVersion& r);
void from_json(const nlohmann::json& j, OtaComponentVersion& r);
void to_json(nlohmann::json& j, const OtaComponentUpdate& r);
void from_json(const nlohmann::json& j, OtaComponentUpdate& r);
void to_json(nlohmann::json& j, const FirmwareVersion& r);
void from_json(const nlohmann::json& j, FirmwareVersion& r);

}  // namespace BrenvikDaemon::dc
