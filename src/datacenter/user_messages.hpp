/*
 * Plain value records for one cloud user's message list, cloud file storage and print-farm queue
 * rows, each compared member by member through a defaulted equality. UserMessages holds
 * MessageItem rows, and each row carries the MessageErrorDevice entries listed under it.
 * UserStorage holds CloudFileItem rows, and each row carries its CloudFileSliceGroup entries. The
 * free to_json and from_json overloads at the end are the hooks that nlohmann::json conversion
 * finds; the storage types have writers only, and FarmQueueItem has neither.
 */
#pragma once

// A cloud user's messages and cloud storage, and the rows the user's cloud
// reads deliver. Storage rows are only ever sent to the slicer, so they have
// writers but no readers; farm-queue rows have no JSON form at all.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace BrenvikDaemon::dc {

struct MessageErrorDevice {
    std::string name;
    std::string model;
    std::string group;
    std::string occurred_time;

    // A defaulted comparison checks every member in declaration order, so a field added later
    // takes part in equality with no further edit.
    bool operator==(const MessageErrorDevice&) const = default;
};

struct MessageItem {
    std::string id;
    std::string title;
    std::string task_name;
    std::string file_name;
    std::string error_code;
    std::int32_t device_count = 0;
    std::string last_time;
    bool is_read = false;
    std::int64_t sort_ts = 0;  // last_time in Unix milliseconds
    std::string img;
    std::vector<MessageErrorDevice> error_devices;

    bool operator==(const MessageItem&) const = default;
};

struct UserMessages {
    std::vector<MessageItem> items;  // in the order of the last message list
    // The two unread counters are stored side by side, and has_unread is a separate field; nothing
    // in this header derives one from the others.
    std::int32_t unread_count_wan = 0;
    std::int32_t unread_count_lan = 0;
    bool has_unread = false;

    bool operator==(const UserMessages&) const = default;
};

struct CloudFileSliceGroup {
    std::string printer_type_names;
    std::string material_type_name;
    std::int32_t estimate = 0;

    bool operator==(const CloudFileSliceGroup&) const = default;
};

struct CloudFileItem {
    std::string id;
    std::string old_filename;
    std::string file_extension;
    std::int64_t size = 0;
    std::string create_time;
    std::string thumbnail;
    std::int32_t file_type = 0;
    std::int32_t plate_number = 0;
    std::int32_t status = 0;
    std::string md5;
    std::string url;
    bool is_folder = false;
    std::string folder_id;
    std::int32_t gcode_id = 0;
    std::string machine_name;
    std::vector<CloudFileSliceGroup> slice_groups;

    bool operator==(const CloudFileItem&) const = default;
};

struct UserStorage {
    // Both totals are in bytes. Nothing here keeps used_bytes at or below total_bytes, or ties
    // either total to the sizes in files.
    std::int64_t total_bytes = 0;
    std::int64_t used_bytes = 0;
    std::vector<CloudFileItem> files;

    bool operator==(const UserStorage&) const = default;
};

struct FarmQueueItem {
    std::string queue_id;
    std::string thumbnail;
    std::string gcode_name;
    std::int64_t estimate = 0;
    std::string printer_id;
    std::int32_t status = 0;
    std::int32_t printer_status = 0;

    bool operator==(const FarmQueueItem&) const = default;
};

// These are declared as free functions in the records' own namespace so that argument-dependent
// lookup finds them when nlohmann::json converts these types.
void to_json(nlohmann::json& j, const MessageErrorDevice& r);
void from_json(const nlohmann::json& j, MessageErrorDevice& r);
void to_json(nlohmann::json& j, const MessageItem& r);
void from_json(const nlohmann::json& j, MessageItem& r);
void to_json(nlohmann::json& j, const UserMessages& r);
void from_json(const nlohmann::json& j, UserMessages& r);
void to_json(nlohmann::json& j, const CloudFileSliceGroup& r);
void to_json(nlohmann::json& j, const CloudFileItem& r);
void to_json(nlohmann::json& j, const UserStorage& r);

}  // namespace BrenvikDaemon::dc
