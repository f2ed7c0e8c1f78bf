/*
 * Gives the user message list and the cloud file storage records their JSON forms through
 * per-struct rows of key and member, walked by the shared fields helpers. Messages, their items
 * and the devices listed on each item can be both written and read. The cloud file, slice group
 * and storage records have writers only, so the functions here can emit them but not parse them
 * back.
 */
#include "datacenter/user_messages.hpp"

#include "datacenter/json_fields.hpp"

namespace BrenvikDaemon::dc {

using fields::field;
using fields::read_fields;
using fields::write_fields;
using nlohmann::json;

namespace {

// Four rows, so a written device carries exactly name, model, group and occurred_time.
constexpr auto kMessageErrorDeviceFields = std::tuple{
    field("name", &MessageErrorDevice::name),
    field("model", &MessageErrorDevice::model),
    field("group", &MessageErrorDevice::group),
    field("occurred_time", &MessageErrorDevice::occurred_time)};

// Eleven rows; a member added to MessageItem without a row here is left out of both the written
// and the read form.
constexpr auto kMessageItemFields = std::tuple{
    field("id", &MessageItem::id),
    field("title", &MessageItem::title),
    field("task_name", &MessageItem::task_name),
    field("file_name", &MessageItem::file_name),
    field("error_code", &MessageItem::error_code),
    field("device_count", &MessageItem::device_count),
    field("last_time", &MessageItem::last_time),
    field("is_read", &MessageItem::is_read),
    field("sort_ts", &MessageItem::sort_ts),
    field("img", &MessageItem::img),
    field("error_devices", &MessageItem::error_devices)};

// The two unread counts, unread_count_wan and unread_count_lan, are kept apart next to has_unread,
// and all three are read and written as given, never computed here.
constexpr auto kUserMessagesFields = std::tuple{
    field("items", &UserMessages::items),
    field("unread_count_wan", &UserMessages::unread_count_wan),
    field("unread_count_lan", &UserMessages::unread_count_lan),
    field("has_unread", &UserMessages::has_unread)};

constexpr auto kCloudFileSliceGroupFields = std::tuple{
    field("printer_type_names", &CloudFileSliceGroup::printer_type_names),
    field("material_type_name", &CloudFileSliceGroup::material_type_name),
    field("estimate", &CloudFileSliceGroup::estimate)};

// Sixteen rows; with no reader defined for this type, these keys matter only for the written form.
constexpr auto kCloudFileItemFields = std::tuple{
    field("id", &CloudFileItem::id),
    field("old_filename", &CloudFileItem::old_filename),
    field("file_extension", &CloudFileItem::file_extension),
    field("size", &CloudFileItem::size),
    field("create_time", &CloudFileItem::create_time),
    field("thumbnail", &CloudFileItem::thumbnail),
    field("file_type", &CloudFileItem::file_type),
    field("plate_number", &CloudFileItem::plate_number),
    field("status", &CloudFileItem::status),
    field("md5", &CloudFileItem::md5),
    field("url", &CloudFileItem::url),
    field("is_folder", &CloudFileItem::is_folder),
    field("folder_id", &CloudFileItem::folder_id),
    field("gcode_id", &CloudFileItem::gcode_id),
    field("machine_name", &CloudFileItem::machine_name),
    field("slice_groups", &CloudFileItem::slice_groups)};

constexpr auto kUserStorageFields = std::tuple{
    field("total_bytes", &UserStorage::total_bytes),
    field("used_bytes", &UserStorage::used_bytes),
    field("files", &UserStorage::files)};

}  // namespace

void to_json(json& j, const MessageErrorDevice& r) { write_fields(j, r, kMessageErrorDeviceFields); }
void from_json(const json& j, MessageErrorDevice& r) { read_fields(j, r, kMessageErrorDeviceFields); }
void to_json(json& j, const MessageItem& r) { write_fields(j, r, kMessageItemFields); }
void from_json(const json& j, MessageItem& r) { read_fields(j, r, kMessageItemFields); }
void to_json(json& j, const UserMessages& r) { write_fields(j, r, kUserMessagesFields); }
void from_json(const json& j, UserMessages& r) { read_fields(j, r, kUserMessagesFields); }
// These last three types are write-only: this file defines no from_json for them.
void to_json(json& j, const CloudFileSliceGroup& r) { write_fields(j, r, kCloudFileSliceGroupFields); }
void to_json(json& j, const CloudFileItem& r) { write_fields(j, r, kCloudFileItemFields); }
void to_json(json& j, const UserStorage& r) { write_fields(j, r, kUserStorageFields); }

}  // namespace BrenvikDaemon::dc
