// What a cloud printer's shadow learns only through the cloud's REST
// interface: its home record (identity details, limits, firmware, print
// statistics), its firmware and box versions, and for v2 printers the whole
// reported shadow and single modules. Every read is a signed call to the
// user's API base URL on the manager's own client; none is retried here or
// deduplicated, and each completion looks the user and the device up again.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include <boost/log/trivial.hpp>

#include "datacenter_manager/cloud_replies.hpp"
#include "datacenter_manager/data_center_manager.hpp"
#include "datacenter_manager/shadow_views.hpp"
#include "datacenter/peer_limits.hpp"
#include "datacenter/rules/cloud_catalog.hpp"
#include "datacenter/rules/cloud_printer_home.hpp"
#include "datacenter/rules/shared_appliers.hpp"
#include "datacenter/rules/sync_flags.hpp"
#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"
#include "net/signing.hpp"
#include "net/url_helpers.hpp"

namespace BrenvikDaemon {

using nlohmann::json;

namespace {

// The box modules are read again at most this often while a slicer looks at
// the printer: every "device_shadow_get" asks, and the slicer asks often.
constexpr auto kFeedRefreshWindow = std::chrono::seconds(30);
// How much of an unusable envelope a log line repeats.
constexpr std::size_t kEnvelopeLogLimit = 500;

// Returns the member's text after dc::cut_text. A missing or non-string member gives an empty
// string, so a numeric cn_code reads as empty.
std::string text_member(const json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? dc::cut_text(it->get_ref<const std::string&>()) : std::string();
}

// The cloud writes the creation time as an integer, a real or a text with a
// leading integer; anything unusable counts as 0.
std::int64_t create_time_of(const json& printer) {
    // A missing create_time gives 0, which the identity code treats as "not known yet".
    const auto it = printer.find("create_time");
    if (it == printer.end()) return 0;
    // An unsigned value above the int64 maximum counts as 0 rather than wrapping to a negative
    // number.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? 0
                   : static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    // A real is truncated toward zero, so 12.9 gives 12 and -12.9 gives -12. NaN, infinity and
    // anything outside the int64 range give 0.
    if (it->is_number_float()) {
        const double value = std::trunc(it->get<double>());
        // 2^63 itself does not fit.
        if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0) return 0;
        return static_cast<std::int64_t>(value);
    }
    // strtoll reads a leading integer, so "123abc" gives 123. Text with no digits, such as "abc",
    // gives 0, and so does an overflowing value. errno is reset first so that an ERANGE left over
    // from an earlier call is not taken for this one.
    if (it->is_string()) {
        const std::string& text = it->get_ref<const std::string&>();
        const char* begin = text.c_str();
        char* end = nullptr;
        errno = 0;
        const long long value = std::strtoll(begin, &end, 10);
        if (end == begin || errno == ERANGE) return 0;
        return static_cast<std::int64_t>(value);
    }
    return 0;
}

// A member for the diagnosis lines: its compact JSON, secrets masked.
std::string member_or_absent(const json& object, const char* name, const char* raw_prefix,
                             const char* absent_text) {
    // Returns absent_text alone when the member is missing. Otherwise it returns raw_prefix
    // followed by reply_for_log's rendering of the member.
    const auto it = object.find(name);
    if (it == object.end()) return absent_text;
    return raw_prefix + reply_for_log(*it);
}

// True when the shadow has no box versions yet but lists at least one box with a non-negative id.
// After the home reply, this is what sends a version refetch.
bool has_own_box_without_versions(const dc::DeviceShadow& shadow) {
    if (!shadow.ota.boxes.empty()) return false;
    for (const auto& box : shadow.multiColorBox.multi_color_box) {
        if (box.id >= 0) return true;
    }
    return false;
}

// A firmware entry is the device's when it names no printer, or names the
// device's printer id in text or as an integer.
bool names_printer(const json& entry, const std::string& printer_text) {
    // A missing, null, boolean, object or array printer_id counts as naming this printer. A string
    // must equal printer_text exactly. A number matches when its dumped text equals it, so 42
    // matches "42".
    const auto it = entry.find("printer_id");
    if (it == entry.end() || it->is_null() || it->is_boolean() || it->is_object() || it->is_array()) return true;
    if (it->is_string()) return it->get_ref<const std::string&>() == printer_text;
    return it->is_number() && it->dump() == printer_text;
}

}  // namespace

// Every REST read here starts with this check. It needs both ids, a logged-in user with a base
// URL, and a device with a positive cloud printer id. The device is returned through shadow, which
// is written only on success, so callers must use it only when the user is non-null.
const dc::UserShadow* DataCenterManager::cloud_read_target(const std::string& user_id, const std::string& device_id,
                                                           const dc::DeviceShadow** shadow) const {
    if (device_id.empty() || user_id.empty()) return nullptr;
    const dc::UserShadow* user = find_user(user_id);
    if (!user || !user->auth.logged_in || user->auth.base_url.empty()) return nullptr;
    const auto it = user->cloud_devices.find(device_id);
    if (it == user->cloud_devices.end() || it->second.cloud.printer_id <= 0) return nullptr;
    *shadow = &it->second;
    return user;
}

// This is the mutable lookup that completions use. Because the user or the device may have been
// removed while a request was in flight, both are found again here. Unlike cloud_read_target, it
// does not require a login.
dc::DeviceShadow* DataCenterManager::cloud_device(const std::string& user_id, const std::string& device_id) {
    const auto user = data_center.users.find(user_id);
    if (user_id.empty() || user == data_center.users.end()) return nullptr;
    const auto it = user->second.cloud_devices.find(device_id);
    return it == user->second.cloud_devices.end() ? nullptr : &it->second;
}

// Signs headers for the user, appends printer_id as a query parameter, and sends a GET whose
// completion is wrapped by guard_completion. When cloud_read_target fails, nothing is sent and
// done is dropped without being called.
void DataCenterManager::get_printer_read(const std::string& path, const std::string& user_id,
                                         const std::string& device_id, const std::string& language,
                                         std::function<void(const HttpResponse&)> done) {
    const dc::DeviceShadow* shadow = nullptr;
    const dc::UserShadow* user = cloud_read_target(user_id, device_id, &shadow);
    if (!user) return;
    HttpHeaders headers = to_http_headers(sign::build_signed_headers(user->auth, language));
    const std::string url =
        append_query(join_url(user->auth.base_url, path), json{{"printer_id", shadow->cloud.printer_id}});
    rest_client.async_get(url, std::move(headers), guard_completion(std::move(done)));
}

// The completion holds only a weak reference to lifetime and does nothing once it has expired. An
// exception thrown by done is logged and not rethrown, so one malformed reply stops at this
// wrapper.
std::function<void(HttpResponse)> DataCenterManager::guard_completion(std::function<void(const HttpResponse&)> done) {
    return [alive = std::weak_ptr<int>(lifetime), done = std::move(done)](HttpResponse response) {
        if (alive.expired()) return;
        try {
            done(response);
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(warning) << "data_center: cloud reply not applied: " << log_text(e.what());
        }
    };
}

// ---- Sync kick-off ----

void DataCenterManager::start_cloud_shadow_sync(const std::string& user_id, const std::string& device_id,
                                                const std::string& language) {
    // Unlike cloud_read_target, this also requires a login_token. A device whose shadow_sync_flag
    // is 0 starts nothing.
    if (user_id.empty()) return;
    const dc::UserShadow* user = find_user(user_id);
    if (!user || !user->auth.logged_in || user->auth.base_url.empty() || user->auth.login_token.empty()) return;
    const auto it = user->cloud_devices.find(device_id);
    if (it == user->cloud_devices.end() || it->second.shadow_sync_flag == 0) return;
    // flag and protocol are copied up front, so the branches below use the values from kick-off
    // time even if a call made here changes the shadow.
    const std::uint32_t flag = it->second.shadow_sync_flag;
    const std::string protocol = it->second.protocol;
    BOOST_LOG_TRIVIAL(info) << "data_center: cloud shadow sync kick-off device=" << log_text(device_id)
                            << " user=" << log_text(user_id) << " protocol=" << log_text(protocol)
                            << " flag=" << flag;
    // The home bit starts both the home read and the firmware-version read, but only the home
    // reply clears that bit.
    if (flag & dc::sync_bits::kCloudHome) {
        fetch_printer_home(user_id, device_id, language);
        fetch_printer_firmware_versions(user_id, device_id, language);
    }
    // For v2, each pending part is read through REST. For v1, the init query and the
    // running-project fetch run. A device with an empty protocol, as after a disconnect, gets only
    // the home reads.
    if (protocol == "v2") {
        if (flag & dc::sync_bits::kCloudShadowRead) fetch_shadow(user_id, device_id, language);
        if (flag & dc::sync_bits::kHardwareProfile) fetch_v2_module_read(user_id, device_id, "hardwareProfile", language);
        if (flag & dc::sync_bits::kDeviceSettings) fetch_v2_module_read(user_id, device_id, "deviceSettings", language);
    } else if (protocol == "v1") {
        try_run_v1_init_query(user_id, device_id, flag);
        fetch_running_project(user_id, device_id);
    }
}

// ---- Printer home ----

void DataCenterManager::fetch_printer_home(const std::string& user_id, const std::string& device_id,
                                           const std::string& language) {
    BOOST_LOG_TRIVIAL(info) << "fetch_printer_home for device " << log_text(device_id);
    get_printer_read("/v5/printer/home", user_id, device_id, language,
                     [this, user_id, device_id](const HttpResponse& response) {
                         // A transport error or any status outside 200..299 ends the read with a
                         // log line. kCloudHome stays set, so a later kick-off asks for the home
                         // record again.
                         if (!response.error.empty() || response.status < 200 || response.status > 299) {
                             BOOST_LOG_TRIVIAL(info)
                                 << "data_center: fetch_printer_home GET failed device=" << log_text(device_id)
                                 << " http_status=" << response.status << " error=" << log_text(response.error);
                             return;
                         }
                         const json envelope = parse_peer_json(response.body);
                         if (!envelope.is_object()) {
                             BOOST_LOG_TRIVIAL(info) << "data_center: fetch_printer_home envelope not object device="
                                                     << log_text(device_id);
                             return;
                         }
                         // Only an object-valued data reaches the apply step. The rejected
                         // envelope is logged through cut_utf8 with kEnvelopeLogLimit.
                         const auto data = envelope.find("data");
                         if (data == envelope.end() || !data->is_object()) {
                             BOOST_LOG_TRIVIAL(info)
                                 << "data_center: fetch_printer_home data null/missing device=" << log_text(device_id)
                                 << " envelope=" << cut_utf8(reply_for_log(envelope), kEnvelopeLogLimit);
                             return;
                         }
                         apply_printer_home_reply(user_id, device_id, *data);
                     });
}

void DataCenterManager::apply_printer_home_reply(const std::string& user_id, const std::string& device_id,
                                                 const json& data) {
    // A missing, null or non-object printer ends the apply before the user lookup, so kCloudHome
    // is not cleared.
    const auto found = data.is_object() ? data.find("printer") : data.end();
    if (found == data.end() || found->is_null()) {
        BOOST_LOG_TRIVIAL(info) << "data_center: printer/home reply printer=null/missing device="
                                << log_text(device_id);
        return;
    }
    if (!found->is_object()) {
        BOOST_LOG_TRIVIAL(info) << "data_center: printer/home printer not object device=" << log_text(device_id);
        return;
    }
    const json& printer = *found;
    const std::string cn_code = text_member(printer, "cn_code");
    const std::int64_t create_time = create_time_of(printer);
    const std::string machine_mac = text_member(printer, "machine_mac");

    // The user and device are looked up again because either may have been removed while the GET
    // was pending. In that case the reply is only logged.
    const auto user = data_center.users.find(user_id);
    if (user_id.empty() || user == data_center.users.end()) {
        BOOST_LOG_TRIVIAL(info) << "data_center: printer/home reply user missing user=" << log_text(user_id)
                                << " device=" << log_text(device_id);
        return;
    }
    const auto it = user->second.cloud_devices.find(device_id);
    if (it == user->second.cloud_devices.end()) {
        BOOST_LOG_TRIVIAL(info) << "data_center: printer/home reply device not in cloud_devices device="
                                << log_text(device_id) << " user=" << log_text(user_id);
        return;
    }
    dc::DeviceShadow& shadow = it->second;
    // The bit is cleared as soon as the device is found and before any field is applied, so a
    // later step that throws still leaves it cleared.
    dc::clear_sync_bit(shadow, dc::sync_bits::kCloudHome);

    // The home record only fills what nothing else has told us yet.
    bool list_changed = false;
    dc::DeviceIdentity& identity = shadow.identity;
    // Each identity field is filled only while it is still empty or zero, so a value from another
    // source is never overwritten. For example, a stored create_time of 5 stays 5 even when the
    // reply carries 7.
    if (identity.cn_code.empty() && !cn_code.empty()) {
        identity.cn_code = cn_code;
        list_changed = true;
    }
    if (identity.create_time == 0 && create_time != 0) {
        identity.create_time = create_time;
        list_changed = true;
    }
    // The MAC sets usn and its normalized form sets mac_key in the same step, which keeps the two
    // in step. An existing usn blocks both.
    if (!machine_mac.empty() && identity.usn.empty()) {
        identity.usn = machine_mac;
        identity.mac_key = dc::normalize_mac(machine_mac);
        list_changed = true;
    }
    BOOST_LOG_TRIVIAL(info) << "data_center: printer/home applied device=" << log_text(device_id)
                            << " printer_id=" << shadow.cloud.printer_id << " cn_code='" << log_text(identity.cn_code)
                            << "'" << " machine_mac='" << log_text(identity.usn) << "'"
                            << " create_time=" << identity.create_time;

    // A LAN record of the same id decides the generation, but the cloud
    // shadow is the one that changes.
    const dc::LocatedDevice located = locate_device(device_id);
    // When a LAN record of this id reports v1, the whole printer object goes through
    // apply_printer_home. Otherwise only the temperature limits, the firmware version and the
    // statistics are taken from it.
    if (located.found && located.protocol == "v1") {
        dc::apply_printer_home(shadow, printer);
    } else {
        if (const auto limit = printer.find("temp_limit"); limit != printer.end())
            dc::apply_temp_limit_from_home(shadow.tempature.temp_limit, *limit);
        if (const auto limit = printer.find("free_temp_limit"); limit != printer.end())
            dc::apply_temp_limit_from_home(shadow.tempature.free_temp_limit, *limit);
        if (const auto version = printer.find("version"); version != printer.end() && version->is_object()) {
            const std::string firmware = text_member(*version, "firmware_version");
            if (!firmware.empty()) {
                // A non-empty firmware_version sets both info.firmware_version and ota.firmware.
                // An empty one leaves both unchanged.
                shadow.info.firmware_version = firmware;
                shadow.ota.firmware = firmware;
            }
        }
        if (const auto stats = printer.find("statistics"); stats != printer.end() && stats->is_object()) {
            dc::apply_statistics(shadow, *stats);
            const std::string unit = text_member(*stats, "material_unit");
            if (!unit.empty()) shadow.info.material_unit = unit;
        }
    }
    // Catalog limits are applied after the home data, whichever branch ran, so they act on the
    // values just written.
    dc::apply_limits_to_device(shadow, data_center.material_catalog.printers);

    // The lines from here to bound_shadow only log raw reply members and the resulting shadow
    // fields; they change no state.
    BOOST_LOG_TRIVIAL(info) << member_or_absent(printer, "temp_limit", "data_center: home temp_limit raw=",
                                                "data_center: home temp_limit absent");
    BOOST_LOG_TRIVIAL(info) << member_or_absent(printer, "free_temp_limit", "data_center: home free_temp_limit raw=",
                                                "data_center: home free_temp_limit absent");
    BOOST_LOG_TRIVIAL(info) << "data_center: shadow temp_limit=" << reply_for_log(shadow.tempature.temp_limit)
                            << ", free_temp_limit=" << reply_for_log(shadow.tempature.free_temp_limit);
    BOOST_LOG_TRIVIAL(info) << "data_center: [hw-diag] home hardware device=" << log_text(device_id);
    BOOST_LOG_TRIVIAL(info) << member_or_absent(printer, "hardware_profile",
                                                "data_center: [hw-diag] home hardware_profile raw=",
                                                "data_center: [hw-diag] home hardware_profile absent");
    BOOST_LOG_TRIVIAL(info) << member_or_absent(printer, "hotbed_material",
                                                "data_center: [hw-diag] home hotbed_material raw=",
                                                "data_center: [hw-diag] home hotbed_material absent");
    BOOST_LOG_TRIVIAL(info) << member_or_absent(printer, "version", "data_center: [hw-diag] home version raw=",
                                                "data_center: [hw-diag] home version absent");
    BOOST_LOG_TRIVIAL(info) << "data_center: [hw-diag] shadow hardwareProfile="
                            << reply_for_log(json(shadow.hardwareProfile));

    // The shadow goes through dc::bound_shadow before the delta is broadcast, so listeners receive
    // the shadow as it stands after that call.
    dc::bound_shadow(shadow);
    broadcast_shadow_delta(device_id, shadow);
    // A box with no OTA versions starts update_version, whose completion re-reads the firmware
    // versions whatever its own outcome.
    if (has_own_box_without_versions(shadow)) {
        BOOST_LOG_TRIVIAL(info)
            << "data_center: [ota-diag] external box present but ota.boxes empty -> refetch versions device="
            << log_text(device_id);
        fetch_printer_update_version(user_id, device_id, "");
    }
    // The device list is announced only when cn_code, create_time or the MAC was filled in, and
    // only after the shadow delta has gone out.
    if (list_changed) broadcast_device_list_changed(user_id);
}

// ---- Firmware versions ----

void DataCenterManager::fetch_printer_firmware_versions(const std::string& user_id, const std::string& device_id,
                                                        const std::string& language) {
    // Unlike the home read, this read accepts data as either an object or an array. Any other
    // shape is logged and dropped.
    get_printer_read(
        "/v5/printer/firmware/versions", user_id, device_id, language,
        [this, user_id, device_id](const HttpResponse& response) {
            if (!response.error.empty() || response.status < 200 || response.status > 299) {
                BOOST_LOG_TRIVIAL(info) << "data_center: fetch_printer_firmware_versions GET failed device="
                                        << log_text(device_id) << " http_status=" << response.status
                                        << " error=" << log_text(response.error);
                return;
            }
            const json envelope = parse_peer_json(response.body);
            if (!envelope.is_object()) {
                BOOST_LOG_TRIVIAL(info) << "data_center: fetch_printer_firmware_versions envelope not object device="
                                        << log_text(device_id);
                return;
            }
            const auto data = envelope.find("data");
            if (data == envelope.end() || !(data->is_object() || data->is_array())) {
                BOOST_LOG_TRIVIAL(info) << "data_center: fetch_printer_firmware_versions data null/missing device="
                                        << log_text(device_id);
                return;
            }
            apply_firmware_versions_reply(user_id, device_id, *data);
        });
}

void DataCenterManager::apply_firmware_versions_reply(const std::string& user_id, const std::string& device_id,
                                                      const json& data) {
    // A reply whose user or device has gone in the meantime is dropped without a log line.
    dc::DeviceShadow* shadow = cloud_device(user_id, device_id);
    if (!shadow) return;
    // printer_text is the decimal form of the printer id; for example, 1234 gives "1234". Each
    // entry's printer_id is compared against it.
    const std::string printer_text = std::to_string(shadow->cloud.printer_id);
    const json* entry = nullptr;
    // In an array, the first object entry that names this printer wins, and later entries are
    // never looked at.
    if (data.is_array()) {
        for (const auto& element : data) {
            if (element.is_object() && names_printer(element, printer_text)) {
                entry = &element;
                break;
            }
        }
        if (!entry) {
            BOOST_LOG_TRIVIAL(info) << "data_center: firmware/versions reply has no entry device="
                                    << log_text(device_id);
            return;
        }
    } else if (data.is_object() && names_printer(data, printer_text)) {
        entry = &data;
    } else {
        return;
    }
    // The version and the box versions are applied independently, so either one may be absent
    // without blocking the other.
    if (const auto version = entry->find("version"); version != entry->end() && version->is_object())
        dc::upsert_printer_version_info(*shadow, *version);
    if (const auto boxes = entry->find("multi_color_box_versions"); boxes != entry->end() && boxes->is_array())
        dc::apply_box_versions_array(*shadow, *boxes);
    BOOST_LOG_TRIVIAL(info) << "data_center: firmware/versions applied device=" << log_text(device_id)
                            << " firmware=" << log_text(shadow->ota.firmware) << " boxes=" << shadow->ota.boxes.size()
                            << " version_info=" << shadow->ota.version_info.size();
    dc::bound_shadow(*shadow);
    broadcast_shadow_delta(device_id, *shadow);
}

void DataCenterManager::fetch_printer_update_version(const std::string& user_id, const std::string& device_id,
                                                     const std::string& language) {
    // The update_version reply is only logged. The completion then always starts a
    // firmware-version read with an empty language, and the shadow gets its versions from that
    // read.
    get_printer_read("/work/printer/update_version", user_id, device_id, language,
                     [this, user_id, device_id](const HttpResponse& response) {
                         if (!response.error.empty() || response.status < 200 || response.status > 299) {
                             BOOST_LOG_TRIVIAL(info)
                                 << "data_center: [ota-diag] update_version GET failed device=" << log_text(device_id)
                                 << " http_status=" << response.status << " error=" << log_text(response.error);
                         } else {
                             const json envelope = parse_peer_json(response.body);
                             BOOST_LOG_TRIVIAL(info)
                                 << "data_center: [ota-diag] update_version reply device=" << log_text(device_id)
                                 << " envelope="
                                 << (envelope.is_object() ? reply_for_log(envelope) : std::string("(not object)"));
                         }
                         fetch_printer_firmware_versions(user_id, device_id, "");
                     });
}

// ---- v2 shadow and module reads ----

void DataCenterManager::fetch_shadow(const std::string& user_id, const std::string& device_id,
                                     const std::string& language) {
    // A POST with an empty params object, authenticated with signed headers. The hardwareProfile
    // lookup below serves only the log; the whole data object goes to apply_v2_read_result as
    // shadow state.
    BOOST_LOG_TRIVIAL(info) << "fetch_shadow for device " << log_text(device_id);
    const dc::DeviceShadow* shadow = nullptr;
    const dc::UserShadow* user = cloud_read_target(user_id, device_id, &shadow);
    if (!user) return;
    json headers = sign::build_signed_headers(user->auth, language);
    // Content-Type is added to the signed headers here; the module reads below send the signed
    // headers alone.
    headers["Content-Type"] = "application/json";
    const json body = {{"printer_id", shadow->cloud.printer_id}, {"params", json::object()}};
    rest_client.async_post_json(
        join_url(user->auth.base_url, "/v5/devices/shadow/read"), body, to_http_headers(headers),
        guard_completion([this, user_id, device_id](const HttpResponse& response) {
            if (!response.error.empty() || response.status < 200 || response.status > 299) {
                BOOST_LOG_TRIVIAL(warning) << "data_center: [hw-diag] shadow/read failed device="
                                           << log_text(device_id);
                return;
            }
            const json envelope = parse_peer_json(response.body);
            if (!envelope.is_object()) return;
            const auto data = envelope.find("data");
            if (data == envelope.end() || !data->is_object()) return;
            const json* profile = nullptr;
            if (const auto state = data->find("state"); state != data->end() && state->is_object()) {
                if (const auto reported = state->find("reported"); reported != state->end() && reported->is_object()) {
                    if (const auto hp = reported->find("hardwareProfile"); hp != reported->end()) profile = &*hp;
                }
            }
            if (profile) {
                BOOST_LOG_TRIVIAL(info) << "data_center: [hw-diag] shadow/read hardwareProfile device="
                                        << log_text(device_id) << " reported=" << reply_for_log(*profile);
            } else {
                BOOST_LOG_TRIVIAL(info) << "data_center: [hw-diag] shadow/read hardwareProfile absent device="
                                        << log_text(device_id);
            }
            // This read clears no sync bit itself, so kCloudShadowRead is left to whatever
            // apply_v2_read_result does with the state.
            apply_v2_read_result(user_id, device_id, dc::BizSource::Cloud, *data, dc::V2ReadKind::ShadowState, "");
        }));
}

void DataCenterManager::fetch_v2_module_read(const std::string& user_id, const std::string& device_id,
                                             const std::string& module, const std::string& language) {
    // An empty module name sends nothing, since it would make an invalid path.
    if (module.empty()) return;
    const dc::DeviceShadow* shadow = nullptr;
    const dc::UserShadow* user = cloud_read_target(user_id, device_id, &shadow);
    if (!user) return;
    // Module reads post an empty data array, whereas the shadow read posts an empty params object.
    const json body = {{"printer_id", shadow->cloud.printer_id}, {"data", json::array()}};
    rest_client.async_post_json(
        join_url(user->auth.base_url, "/v5/devices/" + module + "/read"), body,
        to_http_headers(sign::build_signed_headers(user->auth, language)),
        guard_completion([this, user_id, device_id, module](const HttpResponse& response) {
            if (!response.error.empty() || response.status < 200 || response.status > 299) {
                BOOST_LOG_TRIVIAL(warning) << "data_center: [hw-diag] v2 module read " << module
                                           << " http failed device=" << log_text(device_id);
                return;
            }
            const json envelope = parse_peer_json(response.body);
            if (!envelope.is_object()) return;
            const auto data = envelope.find("data");
            if (data == envelope.end() || !data->is_object()) return;
            const auto params = data->find("params");
            // A missing, non-object or empty params is logged and counts as a failed read, so the
            // module's sync bit stays set.
            if (params == data->end() || !params->is_object() || params->empty()) {
                BOOST_LOG_TRIVIAL(info) << "data_center: [hw-diag] v2 module read " << module
                                        << " empty/failed device=" << log_text(device_id)
                                        << " data=" << reply_for_log(*data);
                return;
            }
            BOOST_LOG_TRIVIAL(info) << "data_center: [hw-diag] v2 module read " << module
                                    << " device=" << log_text(device_id) << " params=" << reply_for_log(*params);
            // The module's content always under its own name.
            json payload;
            // If params already has a member named after the module, it is passed on as it is.
            // Otherwise it is wrapped: for hardwareProfile, {"x":1} becomes
            // {"params":{"hardwareProfile":{"x":1}}}.
            if (params->contains(module))
                payload = {{"params", *params}};
            else
                payload = {{"params", {{module, *params}}}};
            // The bit is cleared only after apply_v2_read_result accepts the payload, so a
            // rejected reply keeps the read pending.
            if (!apply_v2_read_result(user_id, device_id, dc::BizSource::Cloud, payload, dc::V2ReadKind::ModuleMap,
                                      ""))
                return;
            // Only hardwareProfile and deviceSettings map to a sync bit. Replies for multiColorBox
            // or extfilbox stop here and clear nothing.
            std::uint32_t bit = 0;
            if (module == "hardwareProfile") bit = dc::sync_bits::kHardwareProfile;
            if (module == "deviceSettings") bit = dc::sync_bits::kDeviceSettings;
            if (bit == 0) return;
            // The device is found again rather than taken from the request, because the apply just
            // ran and the device may no longer be there.
            if (dc::DeviceShadow* shadow = cloud_device(user_id, device_id)) dc::clear_sync_bit(*shadow, bit);
        }));
}

// Does nothing while kMultiColorBox is still set in the device's sync flag, and nothing for an
// unknown user or device.
void DataCenterManager::refresh_cloud_feed_modules(const std::string& user_id, const std::string& device_id,
                                                   const std::string& language) {
    const dc::DeviceShadow* shadow = cloud_device(user_id, device_id);
    if (!shadow || (shadow->shadow_sync_flag & dc::sync_bits::kMultiColorBox)) return;
    // The window is taken before anything is sent, whatever follows.
    const auto now = timings.steady_now();
    // try_emplace stores now on the first request. A later request less than 30 seconds after the
    // stored mark returns early; any other moves the mark forward. With requests at 0 s, 10 s and
    // 31 s, the first and third send and the second does not.
    const auto [it, fresh] = feed_refresh_at.try_emplace(device_id, now);
    if (!fresh) {
        if (now - it->second < kFeedRefreshWindow) return;
        it->second = now;
    }
    // An empty protocol sends nothing but has already used up the window.
    const std::string protocol = shadow->protocol;
    BOOST_LOG_TRIVIAL(info) << "data_center: [multiColorBox] cloud refresh device=" << log_text(device_id)
                            << " protocol=" << log_text(protocol);
    if (protocol == "v2") {
        // Both box modules are read, and neither reply clears a sync bit in fetch_v2_module_read.
        fetch_v2_module_read(user_id, device_id, "multiColorBox", language);
        fetch_v2_module_read(user_id, device_id, "extfilbox", language);
    } else if (protocol == "v1") {
        // For v1, the box query goes through the init-query path with only the box bit passed as
        // the flag.
        try_run_v1_init_query(user_id, device_id, dc::sync_bits::kMultiColorBox);
    }
}

}  // namespace BrenvikDaemon
