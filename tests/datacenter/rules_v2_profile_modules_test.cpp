/*
 * Checks how the v2 profile appliers copy an info, aiSettings, deviceSettings, hardwareProfile or
 * ota module into a DeviceShadow. Each test starts from named_shadow, applies a module built with
 * J, and compares the fields it touched. A second call on the same shadow shows which values a
 * later module overwrites and which it keeps. The cases pin down the conversion rules: a value of
 * the wrong JSON type reads as the field's default or leaves the field as it was, and each of
 * these appliers except ota clears its own bits in shadow_sync_flag.
 */
#include "datacenter/rules/v2_profile_modules.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "json_text.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

// The device id and model appear in the expected log lines below, and the non-empty name lets the
// printer-name rules show when a name is kept.
DeviceShadow named_shadow() {
    DeviceShadow s;
    s.identity.device_id = "SN1";
    s.identity.model_name = "K2";
    s.identity.name = "Old name";
    s.protocol = "v2";
    return s;
}

TEST(RulesV2Profile, InfoFields) {
    DeviceShadow s = named_shadow();
    // Several keys feed one field here: firmware_version wins over version, the top-level
    // file_upload_url wins over urls.fileUploadurl, the string wifi_signal_strength reads as 0,
    // and material_used_gram_value sets both the amount and the unit "g".
    apply_info_fields(s, J(R"({"model":"K2 Max","printer_name":"Garage","version":"1.2","firmware_version":"1.3",
        "urls":{"fileUploadurl":"http://u1","rtspUrl":"rtsp://cam"},"file_upload_url":"http://u2","ip":"10.0.0.2",
        "nozzle_diameter":0.4,"nozzle_material":"steel","hotbed_material":"pei","ssid":"net","bssid":"b",
        "net_type":1,"wifi_signal_strength":"-60","print_count":12,"material_used_gram_value":3.5})"));
    EXPECT_EQ(s.identity.model_name, "K2 Max");
    EXPECT_EQ(s.identity.name, "Garage");
    EXPECT_EQ(s.info.firmware_version, "1.3");
    // ota.firmware mirrors the firmware version just read.
    EXPECT_EQ(s.ota.firmware, "1.3");
    EXPECT_EQ(s.info.file_upload_url, "http://u2");
    EXPECT_EQ(s.video.view_url, "rtsp://cam");
    EXPECT_EQ(s.info.ip, "10.0.0.2");
    EXPECT_EQ(s.info.nozzle_diameter, 0.4);
    EXPECT_EQ(s.info.nozzle_material, "steel");
    EXPECT_EQ(s.info.hotbed_material, "pei");
    EXPECT_EQ(s.info.ssid, "net");
    EXPECT_EQ(s.info.bssid, "b");
    EXPECT_EQ(s.info.net_type, 1);
    EXPECT_EQ(s.info.wifi_signal_strength, 0);
    EXPECT_EQ(s.info.print_count, 12);
    EXPECT_EQ(s.info.material_used_value, 3.5);
    EXPECT_EQ(s.info.material_unit, "g");

    // The snake-case URL keys win inside "urls".
    apply_info_fields(s, J(R"({"urls":{"file_upload_url":"http://u3","fileUploadurl":"http://u4",
                                       "rtsp_url":"rtsp://a","rtspUrl":"rtsp://b"}})"));
    EXPECT_EQ(s.info.file_upload_url, "http://u3");
    EXPECT_EQ(s.video.view_url, "rtsp://a");
}

// A lan shadow takes a new non-empty printer_name, a cloud shadow takes it only while its own name
// is empty, and an empty or non-string printer_name leaves the name as it was.
TEST(RulesV2Profile, PrinterNames) {
    const struct {
        const char* source;
        const char* name_before;
        const char* module;
        const char* name_after;
    } kCases[] = {
        {"lan", "Old", R"({"printer_name":"New"})", "New"},
        {"cloud", "Old", R"({"printer_name":"New"})", "Old"},  // the owner's cloud name stays
        {"cloud", "", R"({"printer_name":"New"})", "New"},
        {"lan", "Old", R"({"printer_name":""})", "Old"},
        {"lan", "Old", R"({"printer_name":5})", "Old"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.source) + " " + c.module);
        DeviceShadow s = named_shadow();
        s.source = c.source;
        s.identity.name = c.name_before;
        apply_info_fields(s, J(c.module));
        EXPECT_EQ(s.identity.name, c.name_after);
    }
}

// Each row pairs an applier with the sync bits it is expected to clear; ota clears none.
TEST(RulesV2Profile, SyncBitsOfTheProfileModules) {
    using Applier = void (*)(DeviceShadow&, const json&);
    const struct {
        const char* name;
        Applier apply;
        std::uint32_t cleared;
    } kCases[] = {
        {"info", apply_info_fields, sync_bits::kInfo | sync_bits::kPrintStatistics},
        {"aiSettings", apply_ai_settings, sync_bits::kAiSettings},
        {"deviceSettings", apply_device_settings_fields, sync_bits::kDeviceSettings},
        {"hardwareProfile", apply_hardware_profile_fields, sync_bits::kHardwareProfile},
        {"ota", apply_ota_fields, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        DeviceShadow s = named_shadow();
        // All sixteen low bits are set, so the expected flag after one call is exactly that set
        // minus the row's bits, e.g. 0xFFFF & ~kAiSettings for aiSettings.
        s.shadow_sync_flag = 0xFFFF;
        c.apply(s, json::object());
        EXPECT_EQ(s.shadow_sync_flag, 0xFFFFu & ~c.cleared);
        EXPECT_FALSE(s.shadow_synced);
        // With only the row's own bits left, one call empties the flag and shadow_synced turns
        // true. For ota the flag is already zero and shadow_synced stays false, so an empty flag
        // alone does not mark the shadow synced.
        s.shadow_sync_flag = c.cleared;
        c.apply(s, json::object());
        EXPECT_EQ(s.shadow_synced, c.cleared != 0);
    }
    // An empty "info" still mirrors the known firmware version.
    DeviceShadow s = named_shadow();
    s.info.firmware_version = "2.0";
    apply_info_fields(s, json::object());
    EXPECT_EQ(s.ota.firmware, "2.0");
}

TEST(RulesV2Profile, AiSettings) {
    // Captures log output so the spaghetti_support derivation can be counted.
    brenvik_test::LogCapture log;
    DeviceShadow s = named_shadow();
    // Even an empty aiSettings module derives spaghetti_support as true and logs it once with the
    // device id and model.
    apply_ai_settings(s, json::object());
    EXPECT_TRUE(s.features.spaghetti_support);
    EXPECT_EQ(log.count("data_center: [aiDetection] v2 derive spaghetti_support=true dev=SN1 model=K2"), 1u);
    // The string count reads as 0 and the fractional spaghetti_notice_type 7.9 is cut to 7, as the
    // expected AiSettings shows.
    apply_ai_settings(s, J(R"({"status":1,"type":2,"count":"3","fod_sensitivity":4,"spaghetti_sensitivity":5,
                               "fod_notice_type":6,"spaghetti_notice_type":7.9})"));
    EXPECT_EQ(s.aiSettings, (AiSettings{1, 2, 0, 4, 5, 6, 7}));
}

TEST(RulesV2Profile, DeviceSettings) {
    DeviceShadow s = named_shadow();
    s.deviceSettings.belt_detection = 1;
    s.deviceSettings.screen_off_time = 30;
    // Detection keys the module leaves out become -1 while screen_off_time keeps 30, and
    // clog_alert 1 on its own yields the single assist option 4.
    apply_device_settings_fields(s, J(R"({"clog_alert":1})"));
    EXPECT_EQ(s.deviceSettings.clog_alert, 1);
    EXPECT_EQ(s.deviceSettings.belt_detection, -1);  // left out: not there
    EXPECT_EQ(s.deviceSettings.screen_off_time, 30);
    EXPECT_TRUE(s.features.print_assist_supported);
    EXPECT_EQ(s.features.supported_assist_options, (std::vector<std::int32_t>{4}));

    // With no detection key at all, every detection field becomes -1, yet the assist options are
    // not recomputed.
    apply_device_settings_fields(s, J(R"({"sleep_time":5})"));
    EXPECT_EQ(s.deviceSettings.sleep_time, 5);
    for (const std::int32_t v :
         {s.deviceSettings.belt_detection, s.deviceSettings.step_loss_detection, s.deviceSettings.auto_feed,
          s.deviceSettings.filament_break_alert, s.deviceSettings.clog_alert, s.deviceSettings.remaining_detection,
          s.deviceSettings.print_result_capture}) {
        EXPECT_EQ(v, -1);
    }
    EXPECT_EQ(s.features.supported_assist_options, (std::vector<std::int32_t>{4}));  // unchanged

    // The string belt_detection reads as 0, and the detection keys present here give the options
    // {0, 2, 5}.
    apply_device_settings_fields(s, J(R"({"remaining_detection":0,"belt_detection":"on","print_result_capture":1,
                                         "auto_feed":1})"));
    EXPECT_EQ(s.deviceSettings.belt_detection, 0);
    EXPECT_EQ(s.deviceSettings.print_result_capture, 1);
    EXPECT_EQ(s.features.supported_assist_options, (std::vector<std::int32_t>{0, 2, 5}));
}

TEST(RulesV2Profile, HardwareProfile) {
    brenvik_test::LogCapture log;
    DeviceShadow s = named_shadow();
    // Nozzle entries that are not objects (the 7) are dropped. Numeric diameters become short text
    // (1.0 as "1", 0.60 as "0.6"), string diameters stay as given, and other types give "".
    // Material reads a numeric string, cuts 1.9 to 1 and gives 0 otherwise. The string
    // hbed_channel_count "4" fills both head_channel_count fields.
    apply_hardware_profile_fields(s,
                                  J(R"({"nozzle":[{"diameter":0.4,"material":"2"},7,{"diameter":"0.6mm","material":1.9},
                           {"diameter":1.0},{"diameter":0.60},{"diameter":true,"material":"x"}],
                 "hotbed":{},"hotbed_material":3,"hbed_channel_count":"4"})"));
    EXPECT_EQ(s.hardwareProfile.nozzle,
              (std::vector<NozzleProfile>{{"0.4", 2}, {"0.6mm", 1}, {"1", 0}, {"0.6", 0}, {"", 0}}));
    EXPECT_EQ(s.hardwareProfile.hotbed.material, 3);
    EXPECT_EQ(s.hardwareProfile.head_channel_count, 4);
    EXPECT_EQ(s.features.head_channel_count, 4);
    // The hw-diag log line carries both the incoming module and the resulting hardwareProfile as
    // JSON.
    EXPECT_EQ(log.count_containing("data_center: [hw-diag] hardwareProfile applied device=SN1 protocol=v2 in={"), 1u);
    EXPECT_EQ(
        log.count_containing(
            R"( shadow={"head_channel_count":4,"hotbed":{"material":3},"nozzle":[{"diameter":"0.4","material":2},)"),
        1u);

    // Each case starts from the profile above (material 3, four channels, five nozzles).
    // hotbed_material 0 is ignored, and hotbed.material wins over hotbed_material even at 0. A
    // channel key that is present but unusable gives 0 channels, and a non-array nozzle keeps the
    // list.
    const struct {
        const char* module;
        int material;
        int channels;
    } kCases[] = {
        {R"({"hotbed_material":0})", 3, 4},
        {R"({"hotbed_material":"5"})", 5, 4},
        {R"({"hotbed":{"material":0},"hotbed_material":6})", 0, 4},
        {R"({"hotbed":{"material":"7"}})", 7, 4},
        {R"({"head_channel_count":"2","hbed_channel_count":3})", 3, 0},  // the first key decides
        {R"({"hbed_channel_count":null})", 3, 0},
        {R"({"nozzle":{}})", 3, 4},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.module);
        // A copy, so each case is measured against the same starting profile.
        DeviceShadow t = s;
        apply_hardware_profile_fields(t, J(c.module));
        EXPECT_EQ(t.hardwareProfile.hotbed.material, c.material);
        EXPECT_EQ(t.hardwareProfile.head_channel_count, c.channels);
        EXPECT_EQ(t.features.head_channel_count, c.channels);
        EXPECT_EQ(t.hardwareProfile.nozzle.size(), 5u);
    }
    // An empty array, unlike the object above, clears the nozzle list.
    apply_hardware_profile_fields(s, J(R"({"nozzle":[]})"));
    EXPECT_TRUE(s.hardwareProfile.nozzle.empty());
}

TEST(RulesV2Profile, OtaVersions) {
    DeviceShadow s = named_shadow();
    s.ota.ota_state = "idle";
    // The non-object entry "x" is skipped and a string component_id reads as the default. The
    // module's ota_state does not replace the stored "idle".
    apply_ota_fields(s, J(R"({"version_info":[{"component_type":"multiColorBox","component_id":1,
        "device_unionid":"u","model_id":"m","machine_version":"mv","firmware_version":"fv",
        "peripheral_version":"pv"},"x",{"component_id":"2"}],"ota_state":"busy"})"));
    ASSERT_EQ(s.ota.version_info.size(), 2u);
    EXPECT_EQ(s.ota.version_info[0], (OtaComponentVersion{"multiColorBox", 1, "u", "m", "mv", "fv", "pv"}));
    EXPECT_EQ(s.ota.version_info[1], OtaComponentVersion{});
    EXPECT_EQ(s.ota.ota_state, "idle");

    // A non-array version_info keeps the list; an empty array clears it.
    apply_ota_fields(s, J(R"({"version_info":{}})"));
    EXPECT_EQ(s.ota.version_info.size(), 2u);
    apply_ota_fields(s, J(R"({"version_info":[]})"));
    EXPECT_TRUE(s.ota.version_info.empty());
}

}  // namespace
