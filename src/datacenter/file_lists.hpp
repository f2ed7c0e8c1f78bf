#pragma once

// The printer's file list (one page of it) and its video list, as two
// sections of a device shadow.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace BrenvikDaemon::dc {

struct DeviceFileItem {
    bool is_dir = false;
    std::int16_t plate_number = 0;
    std::int64_t timestamp = 0;
    std::int64_t size = 0;
    std::string filename;

    bool operator==(const DeviceFileItem&) const = default;
};

struct DeviceFileList {
    std::int32_t total = 0;    // entries in the whole list
    std::int32_t current = 0;  // page held
    std::int32_t pages = 0;
    std::vector<DeviceFileItem> records;

    bool operator==(const DeviceFileList&) const = default;
};

struct DeviceVideoItem {
    std::uint32_t duration = 0;
    std::uint32_t create_time = 0;
    std::int64_t size = 0;
    std::string filename;
    std::string file_key;
    std::string file_image;

    bool operator==(const DeviceVideoItem&) const = default;
};

struct DeviceVideoList {
    std::vector<DeviceVideoItem> records;

    bool operator==(const DeviceVideoList&) const = default;
};

// Readers leave the record as it was for a value that is not an object and
// throw the library's type error 302 for a present key of another type.
void to_json(nlohmann::json& j, const DeviceFileItem& r);
void from_json(const nlohmann::json& j, DeviceFileItem& r);
void to_json(nlohmann::json& j, const DeviceFileList& r);
void from_json(const nlohmann::json& j, DeviceFileList& r);
void to_json(nlohmann::json& j, const DeviceVideoItem& r);
void from_json(const nlohmann::json& j, DeviceVideoItem& r);
void to_json(nlohmann::json& j, const DeviceVideoList& r);
void from_json(const nlohmann::json& j, DeviceVideoList& r);

}  // namespace BrenvikDaemon::dc
