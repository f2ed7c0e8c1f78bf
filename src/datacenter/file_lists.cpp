/*
 * Gives the file list and the video list records, and their elements, field tables that the shared
 * JSON readers and writers walk. The list tables hold their element records in "records", so each
 * element is read by that element's own from_json.
 */
#include "datacenter/file_lists.hpp"

#include <tuple>

#include <nlohmann/json.hpp>

#include "datacenter/json_fields.hpp"

namespace BrenvikDaemon::dc {

namespace {

using nlohmann::json;
using fields::field;
using fields::read_fields;
using fields::read_low_bits;
using fields::write_fields;

// The narrow integers of the file lists keep the low bits that fit their
// width, reals included; the 64-bit ones take the helper's rule.
constexpr auto kFileItemFields = std::tuple{
    field("is_dir", &DeviceFileItem::is_dir),
    field("plate_number", &DeviceFileItem::plate_number, read_low_bits),
    field("timestamp", &DeviceFileItem::timestamp),
    field("size", &DeviceFileItem::size),
    field("filename", &DeviceFileItem::filename),
};

// The records list is replaced only after every element has read, and a non-object element becomes
// a default DeviceFileItem. For example "pages": 4294967299.0 keeps the low bits and stores 3.
constexpr auto kFileListFields = std::tuple{
    field("total", &DeviceFileList::total, read_low_bits),
    field("current", &DeviceFileList::current, read_low_bits),
    field("pages", &DeviceFileList::pages, read_low_bits),
    field("records", &DeviceFileList::records),
};

// duration and create_time are unsigned, so a real of -1.5 is cut to -1 and stores 4294967295.
// size is 64-bit: a real there saturates at the type's limits, and a boolean throws.
constexpr auto kVideoItemFields = std::tuple{
    field("duration", &DeviceVideoItem::duration, read_low_bits),
    field("create_time", &DeviceVideoItem::create_time, read_low_bits),
    field("size", &DeviceVideoItem::size),
    field("filename", &DeviceVideoItem::filename),
    field("file_key", &DeviceVideoItem::file_key),
    field("file_image", &DeviceVideoItem::file_image),
};

// Only "records" is read or written; any other key in the object is ignored.
constexpr auto kVideoListFields = std::tuple{
    field("records", &DeviceVideoList::records),
};

}  // namespace

// Every writer below emits all keys of its table, and the list writers nest each element through
// that element's to_json.
void to_json(json& j, const DeviceFileItem& r) { write_fields(j, r, kFileItemFields); }
// A present key of the wrong type throws partway through, and the keys earlier in the table keep
// their new values.
void from_json(const json& j, DeviceFileItem& r) { read_fields(j, r, kFileItemFields); }
void to_json(json& j, const DeviceFileList& r) { write_fields(j, r, kFileListFields); }
void from_json(const json& j, DeviceFileList& r) { read_fields(j, r, kFileListFields); }
void to_json(json& j, const DeviceVideoItem& r) { write_fields(j, r, kVideoItemFields); }
void from_json(const json& j, DeviceVideoItem& r) { read_fields(j, r, kVideoItemFields); }
void to_json(json& j, const DeviceVideoList& r) { write_fields(j, r, kVideoListFields); }
void from_json(const json& j, DeviceVideoList& r) { read_fields(j, r, kVideoListFields); }

}  // namespace BrenvikDaemon::dc
