/*
 * Applies the v2 modules that describe the printer to a DeviceShadow, each applier reading the
 * members it knows from one module object into its matching shadow section. The info, AI settings,
 * device settings and hardware profile appliers end by clearing their module's sync bit, after
 * every field of that module has been written; the ota applier clears none. Several appliers also
 * derive feature flags: spaghetti support, the print assist option list and the head channel
 * count. The info applier also copies its firmware version into the ota section.
 */
#include "datacenter/rules/v2_profile_modules.hpp"

#include <cstdio>
#include <iterator>
#include <optional>

#include <boost/log/trivial.hpp>

#include "datacenter/peer_limits.hpp"
#include "datacenter/rules/json_readers.hpp"
#include "datacenter/rules/shared_appliers.hpp"
#include "datacenter/rules/sync_flags.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

namespace {

// A nozzle diameter as the printer gives it, or a number in its short form
// (0.60 gives "0.6", 1.0 gives "1").
std::string diameter_text(const json& nozzle) {
    // A string passes through cut_text. A number is printed with %g, which keeps at most six
    // significant digits and drops trailing zeros, so 0.4 gives "0.4" and 0.25 gives "0.25". A
    // missing member, a bool, null, an array or an object gives an empty string. The 64-byte
    // buffer is far larger than any %g output of a double.
    const auto it = nozzle.find("diameter");
    if (it == nozzle.end()) return {};
    if (it->is_string()) return cut_text(it->get_ref<const std::string&>());
    if (!it->is_number()) return {};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%g", it->get<double>());
    return buffer;
}

}  // namespace

void apply_info_fields(DeviceShadow& shadow, const json& module) {
    read_str(module, "model", shadow.identity.model_name);
    if (has(module, "printer_name")) {
        // A cloud printer keeps the name its owner gave it in the cloud.
        std::string name = get_str(module, "printer_name", "");
        // The incoming name is dropped only when the shadow comes from "cloud" and already has a
        // name, so a cloud printer with no name yet still takes the printer's. An empty incoming
        // name never overwrites.
        const bool keep_cloud_name = shadow.source == "cloud" && !shadow.identity.name.empty();
        if (!name.empty() && !keep_cloud_name) shadow.identity.name = std::move(name);
    }
    DeviceInfo& info = shadow.info;
    read_str(module, "version", info.firmware_version);
    if (const auto urls = module.find("urls"); urls != module.end() && urls->is_object()) {
        // The snake_case spelling wins; the camelCase one is read only when the snake_case member
        // is absent. The same holds for the video URL below.
        if (has(*urls, "file_upload_url")) {
            info.file_upload_url = get_str(*urls, "file_upload_url", "");
        } else if (has(*urls, "fileUploadurl")) {
            info.file_upload_url = get_str(*urls, "fileUploadurl", "");
        }
        if (has(*urls, "rtsp_url")) {
            shadow.video.view_url = get_str(*urls, "rtsp_url", "");
        } else if (has(*urls, "rtspUrl")) {
            shadow.video.view_url = get_str(*urls, "rtspUrl", "");
        }
    }
    // Runs before the top-level reads below, so a flat "ip", "firmware_version" or
    // "file_upload_url" in the same module overrides whatever came earlier.
    apply_statistics(shadow, module);

    // These win over "version" and "urls" above.
    read_str(module, "ip", info.ip);
    read_str(module, "firmware_version", info.firmware_version);
    read_str(module, "file_upload_url", info.file_upload_url);

    // The presence check means an absent diameter leaves the stored value alone. A member that is
    // present but not a number gets get_dbl's 0.0 default.
    if (has(module, "nozzle_diameter")) info.nozzle_diameter = get_dbl(module, "nozzle_diameter", 0.0);
    read_str(module, "nozzle_material", info.nozzle_material);
    read_str(module, "hotbed_material", info.hotbed_material);
    read_str(module, "ssid", info.ssid);
    read_str(module, "bssid", info.bssid);
    read_int(module, "net_type", info.net_type);
    read_int(module, "wifi_signal_strength", info.wifi_signal_strength);

    // An empty version leaves the ota firmware as it was, rather than blanking it.
    if (!info.firmware_version.empty()) shadow.ota.firmware = info.firmware_version;
    clear_sync_bit(shadow, sync_bits::kInfo);
}

// Every call sets spaghetti_support and logs it, whichever members are present, even when the
// module is empty.
void apply_ai_settings(DeviceShadow& shadow, const json& module) {
    AiSettings& ai = shadow.aiSettings;
    read_int(module, "status", ai.status);
    read_int(module, "type", ai.type);
    read_int(module, "count", ai.count);
    read_int(module, "fod_sensitivity", ai.fod_sensitivity);
    read_int(module, "spaghetti_sensitivity", ai.spaghetti_sensitivity);
    read_int(module, "fod_notice_type", ai.fod_notice_type);
    read_int(module, "spaghetti_notice_type", ai.spaghetti_notice_type);
    // Only printers with spaghetti detection report AI settings at all.
    shadow.features.spaghetti_support = true;
    BOOST_LOG_TRIVIAL(info) << "data_center: [aiDetection] v2 derive spaghetti_support=true dev="
                            << shadow.identity.device_id << " model=" << shadow.identity.model_name;
    clear_sync_bit(shadow, sync_bits::kAiSettings);
}

void apply_device_settings_fields(DeviceShadow& shadow, const json& module) {
    DeviceSettings& settings = shadow.deviceSettings;
    // A detection setting the printer leaves out is one it does not have.
    for (std::int32_t* setting :
         {&settings.belt_detection, &settings.step_loss_detection, &settings.auto_feed, &settings.filament_break_alert,
          &settings.clog_alert, &settings.remaining_detection, &settings.print_result_capture}) {
        *setting = -1;
    }
    // screen_off_time and sleep_time were not reset above, so they keep their old value when
    // missing.
    read_int(module, "screen_off_time", settings.screen_off_time);
    read_int(module, "sleep_time", settings.sleep_time);
    read_int(module, "belt_detection", settings.belt_detection);
    read_int(module, "step_loss_detection", settings.step_loss_detection);
    read_int(module, "auto_feed", settings.auto_feed);
    read_int(module, "filament_break_alert", settings.filament_break_alert);
    read_int(module, "clog_alert", settings.clog_alert);
    read_int(module, "remaining_detection", settings.remaining_detection);
    read_int(module, "print_result_capture", settings.print_result_capture);

    // The print assist options, numbered as the slicer knows them.
    static constexpr const char* kAssistOptions[] = {"belt_detection", "step_loss_detection",
                                                     "auto_feed",      "filament_break_alert",
                                                     "clog_alert",     "remaining_detection"};
    // Each index is a position in kAssistOptions. For example, a module holding "auto_feed" and
    // "clog_alert" gives {2, 4}. Only presence is tested, so a member with any value counts, and
    // print_result_capture is never an option.
    std::vector<std::int32_t> options;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(std::size(kAssistOptions)); ++i) {
        if (has(module, kAssistOptions[i])) options.push_back(i);
    }
    // When no option is present, the earlier print assist flags and list stay as they were; they
    // are never cleared here.
    if (!options.empty()) {
        shadow.features.print_assist_supported = true;
        shadow.features.supported_assist_options = std::move(options);
    }
    clear_sync_bit(shadow, sync_bits::kDeviceSettings);
}

void apply_hardware_profile_fields(DeviceShadow& shadow, const json& module) {
    HardwareProfile& profile = shadow.hardwareProfile;
    // A nozzle array replaces the whole list, and an empty array empties it. Elements that are not
    // objects are skipped, and a missing material reads as 0.
    if (const auto nozzles = module.find("nozzle"); nozzles != module.end() && nozzles->is_array()) {
        std::vector<NozzleProfile> list;
        for (const auto& element : *nozzles) {
            if (element.is_object()) list.push_back({diameter_text(element), get_int_tol(element, "material", 0)});
        }
        profile.nozzle = std::move(list);
    }
    // A "material" inside "hotbed" wins. The flat "hotbed_material" is used only when it is
    // nonzero, so 0 or a missing value keeps the previous material.
    if (const auto hotbed = module.find("hotbed"); hotbed != module.end() && has(*hotbed, "material")) {
        profile.hotbed.material = get_int_tol(*hotbed, "material", 0);
    } else if (const int material = get_int_tol(module, "hotbed_material", 0); material != 0) {
        profile.hotbed.material = material;
    }
    std::optional<int> channels;
    // "head_channel_count" wins over "hbed_channel_count". The value found is written both to the
    // profile and to the feature flags.
    if (has(module, "head_channel_count")) {
        channels = get_int(module, "head_channel_count", 0);
    } else if (has(module, "hbed_channel_count")) {
        channels = get_int_tol(module, "hbed_channel_count", 0);
    }
    if (channels) {
        profile.head_channel_count = *channels;
        shadow.features.head_channel_count = *channels;
    }

    // The profile is serialized only for the log line. The replace error handler keeps dump from
    // throwing on invalid UTF-8 in printer strings.
    json section;
    to_json(section, profile);
    BOOST_LOG_TRIVIAL(info) << "data_center: [hw-diag] hardwareProfile applied device=" << shadow.identity.device_id
                            << " protocol=" << (shadow.protocol.empty() ? "<unknown>" : shadow.protocol)
                            << " in=" << module.dump(-1, ' ', false, json::error_handler_t::replace)
                            << " shadow=" << section.dump(-1, ' ', false, json::error_handler_t::replace);
    clear_sync_bit(shadow, sync_bits::kHardwareProfile);
}

void apply_ota_fields(DeviceShadow& shadow, const json& module) {
    const auto versions = module.find("version_info");
    // With no "version_info" array, nothing changes. An empty array clears the component list.
    if (versions == module.end() || !versions->is_array()) return;
    std::vector<OtaComponentVersion> list;
    for (const auto& element : *versions) {
        if (!element.is_object()) continue;
        list.push_back({get_str(element, "component_type", ""), get_int(element, "component_id", 0),
                        get_str(element, "device_unionid", ""), get_str(element, "model_id", ""),
                        get_str(element, "machine_version", ""), get_str(element, "firmware_version", ""),
                        get_str(element, "peripheral_version", "")});
    }
    shadow.ota.version_info = std::move(list);
}

}  // namespace BrenvikDaemon::dc
