#pragma once

// Usage events as the daemon receives them, the analytics records made of
// them, and the form body that carries a batch of records to the analytics
// endpoint.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace BrenvikDaemon::report {

// One usage event; moved into TrackService::report.
struct TrackEventInput {
    std::string event;
    nlohmann::json properties = nlohmann::json::object();
    std::int64_t time = 0;  // milliseconds since the epoch; below 1: the time of the report
    std::optional<std::string> user_id;
    std::optional<std::string> region;  // "CN", "Global", ...
    std::optional<std::string> instance_id;
    std::optional<std::string> app_version;
    std::optional<std::string> current_mode;
};

// What the data center knows about a logged-in user that can identify the
// login on the analytics side.
struct LoginContacts {
    std::string mobile;
    std::string email;
};

// The PC id from the slicer's configuration ("app" / "pc_device_id"); empty,
// with the reason logged, when it cannot be read.
std::string resolve_pcid_from_legacy_conf();

// Properties every record carries: client type, OS, architecture, OS
// version, time-zone offset, business domain and sub-domain.
nlohmann::json default_common_properties();

// A UTC offset in minutes as "+hhmm" or "-hhmm".
std::string format_utc_offset(long offset_minutes);

// The record's "properties": the common ones with the event's merged in,
// then the service's own keys, which the event cannot override.
nlohmann::json build_record_properties(const TrackEventInput& input, const std::string& pc_id,
                                       const nlohmann::json& common_properties, std::uint64_t seq);

// The form body of one upload: "data_list=<records as a JSON array, gzip,
// Base64, URL-encoded>&gzip=1"; the empty text for no records.
std::string encode_request_body(const std::vector<nlohmann::json>& records);

// The pieces of encode_request_body, for the tests and the fake endpoint.
std::string gzip_compress(const std::string& text);  // empty when zlib fails
std::string base64_encode(const std::string& bytes);

// A record as one line of a spill file or an element of the upload: compact,
// UTF-8 as it is, invalid UTF-8 replaced rather than thrown on.
std::string compact_json(const nlohmann::json& value);

}  // namespace BrenvikDaemon::report
