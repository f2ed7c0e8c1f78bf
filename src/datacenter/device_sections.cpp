/*
 * Converts the five printer-level sections of a device shadow to and from JSON. Each section has a
 * constant table of key and member pointer, and every conversion function passes its table to the
 * shared field writer or reader. The status table holds the notice list, whose elements use the
 * RunningNotice pair defined below. Some 32-bit integers take read_low_bits; the 64-bit
 * create_time and printer_id do not.
 */
#include "datacenter/device_sections.hpp"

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

// The 32-bit integers of these sections keep the low 32 bits of any number.
constexpr auto kIdentityFields = std::tuple{
    field("device_id", &DeviceIdentity::device_id),
    field("name", &DeviceIdentity::name),
    field("model_id", &DeviceIdentity::model_id),
    field("model_name", &DeviceIdentity::model_name),
    field("machine_type", &DeviceIdentity::machine_type),
    field("usn", &DeviceIdentity::usn),
    field("mac_key", &DeviceIdentity::mac_key),
    field("cn_code", &DeviceIdentity::cn_code),
    field("create_time", &DeviceIdentity::create_time),
};

// Code and level keep their low 32 bits, so 4294967297 is read as 1 and 3.7 as 3.
constexpr auto kNoticeFields = std::tuple{
    field("code", &RunningNotice::code, read_low_bits),
    field("message", &RunningNotice::message),
    field("level", &RunningNotice::level, read_low_bits),
};

// "status_key" is added by the shadow's writer and deliberately not read back.
constexpr auto kStatusFields = std::tuple{
    field("online_state", &DeviceRuntimeStatus::online_state),
    field("running_state", &DeviceRuntimeStatus::running_state),
    field("running_state_l2", &DeviceRuntimeStatus::running_state_l2),
    field("running_state_l3", &DeviceRuntimeStatus::running_state_l3),
    field("running_notice", &DeviceRuntimeStatus::running_notice),
};

// Password, ca, cert and key pass through this table exactly as held, and nothing in this file
// scrambles or hides them. Port, device_status and is_printing are cut to 32 bits.
constexpr auto kLanFields = std::tuple{
    field("ip", &LanTransport::ip),
    field("port", &LanTransport::port, read_low_bits),
    field("mac", &LanTransport::mac),
    field("device_status", &LanTransport::device_status, read_low_bits),
    field("is_printing", &LanTransport::is_printing, read_low_bits),
    field("url", &LanTransport::url),
    field("username", &LanTransport::username),
    field("password", &LanTransport::password),
    field("client_id", &LanTransport::client_id),
    field("ca", &LanTransport::ca),
    field("cert", &LanTransport::cert),
    field("key", &LanTransport::key),
};

// type_function_ids also uses read_low_bits, while printer_id stays 64-bit and is not cut.
constexpr auto kCloudFields = std::tuple{
    field("type_function_ids", &CloudMeta::type_function_ids, read_low_bits),
    field("cloud_https_list", &CloudMeta::cloud_https_list),
    field("printer_id", &CloudMeta::printer_id),
    field("img", &CloudMeta::img),
};

}  // namespace

// The JSON library finds each pair through argument-dependent lookup, which is how the shadow's
// table and the status section's notice list reach these functions.
void to_json(json& j, const DeviceIdentity& r) { write_fields(j, r, kIdentityFields); }
void from_json(const json& j, DeviceIdentity& r) { read_fields(j, r, kIdentityFields); }
void to_json(json& j, const RunningNotice& r) { write_fields(j, r, kNoticeFields); }
void from_json(const json& j, RunningNotice& r) { read_fields(j, r, kNoticeFields); }
void to_json(json& j, const DeviceRuntimeStatus& r) { write_fields(j, r, kStatusFields); }
void from_json(const json& j, DeviceRuntimeStatus& r) { read_fields(j, r, kStatusFields); }
void to_json(json& j, const LanTransport& r) { write_fields(j, r, kLanFields); }
void from_json(const json& j, LanTransport& r) { read_fields(j, r, kLanFields); }
void to_json(json& j, const CloudMeta& r) { write_fields(j, r, kCloudFields); }
void from_json(const json& j, CloudMeta& r) { read_fields(j, r, kCloudFields); }

}  // namespace BrenvikDaemon::dc
