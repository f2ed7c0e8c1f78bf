#include "datacenter/rules/cloud_printer_home.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_fixtures.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

DeviceShadow cloud_printer(const char* protocol) {
    DeviceShadow s;
    s.identity.device_id = "SN-TEST-0042";
    s.identity.model_id = "K2-TEST";
    s.source = "cloud";
    s.protocol = protocol;
    s.shadow_sync_flag = std::string(protocol) == "v2" ? 0xf : 0x5f1;
    return s;
}

TEST(RulesCloudPrinterHome, V1ReplyFillsTheShadow) {
    brenvik_test::LogCapture log;
    DeviceShadow s = cloud_printer("v1");
    s.tempature.curr_hotbed_temp = 21.5;
    s.ota.version_info.push_back({"multiColorBox", 9, "U-STALE", "", "", "B0.1", ""});
    apply_printer_home(s, brenvik_test::cloud_fixture("cloud_printer_home_v1.json")["printer"]);

    // Features as the cloud's name/value list; a value of the wrong kind is skipped.
    EXPECT_TRUE(s.features.auto_leveling_support);
    EXPECT_TRUE(s.features.camera_timelapse_support);
    EXPECT_FALSE(s.features.fod_support);
    // A null temperature is left out of the module, so the old value stays.
    EXPECT_EQ(s.tempature.curr_nozzle_temp, 205.5);
    EXPECT_EQ(s.tempature.target_nozzle_temp, 210);
    EXPECT_EQ(s.tempature.target_hotbed_temp, 60);
    EXPECT_EQ(s.tempature.curr_hotbed_temp, 21.5);
    // Nozzles: a number diameter as its shortest text, a text one as it is,
    // an empty object and a non-object left out.
    ASSERT_EQ(s.hardwareProfile.nozzle.size(), 2u);
    EXPECT_EQ(s.hardwareProfile.nozzle[0].diameter, "0.4");
    EXPECT_EQ(s.hardwareProfile.nozzle[0].material, 2);
    EXPECT_EQ(s.hardwareProfile.nozzle[1].diameter, "0.6");
    EXPECT_EQ(s.hardwareProfile.hotbed.material, 3);
    // Statistics, then their material unit and the firmware of "version".
    EXPECT_EQ(s.info.print_count, 12);
    EXPECT_EQ(s.info.print_total_minutes, 4321);
    EXPECT_EQ(s.info.material_unit, "kg");
    EXPECT_EQ(s.info.firmware_version, "V1.4.2");
    // Limits: the last number of each range.
    EXPECT_EQ(s.tempature.temp_limit, (TempLimit{300, 100, 0}));
    EXPECT_EQ(s.tempature.free_temp_limit, (TempLimit{250, 120, 0}));
    // OTA state.
    EXPECT_EQ(s.ota.firmware, "V1.4.2");
    EXPECT_TRUE(s.ota.need_update);
    EXPECT_TRUE(s.ota.force_update);
    EXPECT_EQ(s.ota.target_version, "V1.5.0");
    EXPECT_EQ(s.ota.update_desc, "Quieter fans");
    EXPECT_EQ(s.ota.current_progress, 35);
    // Boxes from the shelves, their firmware; box 9 is not fitted and goes,
    // with the version entry it had.
    ASSERT_EQ(s.multiColorBox.multi_color_box.size(), 2u);
    ASSERT_EQ(s.ota.boxes.size(), 2u);
    EXPECT_EQ(s.ota.boxes[0], (BoxFirmware{0, true, 3, 10, "B1.1", "B1.0", 0, 0}));
    EXPECT_EQ(s.ota.boxes[1], (BoxFirmware{1, false, 5, 0, "", "B2.0", 0, 0}));
    const std::vector<OtaComponentVersion> versions = {
        {"multiColorBox", 0, "", "7", "", "B1.0", ""},
        {"multiColorBox", 1, "", "8", "", "B2.0", ""},
        {"printer", -1, "U-0077", "K2-TEST", "M2", "V1.4.2", "P9"},
    };
    EXPECT_EQ(s.ota.version_info, versions);
    // The project, with the cloud's names for task id, file name and picture;
    // a first-generation printer with a task counts as busy printing.
    EXPECT_EQ(s.print.task_id, "123");
    EXPECT_EQ(s.print.filename, "benchy.gcode");
    EXPECT_EQ(s.print.thumbnail, "https://img.invalid/benchy.png");
    EXPECT_EQ(s.print.progress, 40);
    EXPECT_EQ(s.status.online_state, "online");
    EXPECT_EQ(s.status.running_state, "busy");
    EXPECT_EQ(s.status.running_state_l2, "printing_job");
    // The home bit and the bits of the modules the reply carried are cleared.
    EXPECT_EQ(s.shadow_sync_flag & 0x1, 0u);
    EXPECT_EQ(s.shadow_sync_flag & (0x10 | 0x400), 0u);
    EXPECT_FALSE(s.shadow_synced);

    EXPECT_EQ(log.count_containing("data_center: [ota-diag] printer/home version device=SN-TEST-0042 version={"), 1u);
    EXPECT_EQ(log.count_containing("data_center: [ota-diag] printer/home material_shelves device=SN-TEST-0042 "
                                   "material_shelves={\"head_tools_model\":1,"),
              1u);
}

TEST(RulesCloudPrinterHome, ShapesThatChangeLittleOrNothing) {
    // Not an object: nothing at all, not even the sync flag.
    for (const char* text : {"[]", "null", R"("printer")"}) {
        SCOPED_TRACE(text);
        DeviceShadow s = cloud_printer("v1");
        const DeviceShadow before = s;
        apply_printer_home(s, json::parse(text));
        EXPECT_EQ(s, before);
    }
    // An object without known members: only the home bit.
    DeviceShadow s = cloud_printer("v2");
    s.shadow_sync_flag = 0x1;
    DeviceShadow expected = s;
    expected.shadow_sync_flag = 0;
    expected.shadow_synced = true;
    apply_printer_home(s, json::parse(R"({"unknown": 1, "temperature": {"curr_nozzle_temp": null}})"));
    EXPECT_EQ(s, expected);

    // A second-generation printer with a task keeps its own (empty) status.
    DeviceShadow v2 = cloud_printer("v2");
    apply_printer_home(v2, json::parse(R"({"current_project": {"task_id": "T-9"}})"));
    EXPECT_EQ(v2.print.task_id, "T-9");
    EXPECT_EQ(v2.status.online_state, "");
    EXPECT_EQ(v2.status.running_state, "");

    // Status values already there stay; a real task id is passed unchanged.
    DeviceShadow v1 = cloud_printer("v1");
    v1.status.running_state = "free";
    apply_printer_home(v1, json::parse(R"({"current_project": {"task_id": 12.5, "filename": "a", "name": "b"}})"));
    EXPECT_EQ(v1.print.task_id, "");
    EXPECT_EQ(v1.print.filename, "a");
    EXPECT_EQ(v1.status.running_state, "free");
    EXPECT_EQ(v1.status.online_state, "");
}

TEST(RulesCloudPrinterHome, OtaFlags) {
    const struct {
        const char* version;
        bool need_update;
        bool force_update;
        const char* firmware;
    } kCases[] = {
        {R"({"need_update": 2, "force_update": 2})", false, true, "V0"},
        {R"({"need_update": 1.9, "force_update": "1"})", true, false, "V0"},
        {R"({"need_update": true, "force_update": 0, "firmware_version": 3})", false, false, "V0"},
        {R"({"firmware_version": "V9"})", true, true, "V9"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.version);
        DeviceShadow s = cloud_printer("v1");
        s.ota.firmware = "V0";
        s.ota.need_update = true;
        s.ota.force_update = true;
        apply_printer_home(s, json{{"version", json::parse(c.version)}});
        EXPECT_EQ(s.ota.need_update, c.need_update);
        EXPECT_EQ(s.ota.force_update, c.force_update);
        EXPECT_EQ(s.ota.firmware, c.firmware);
        // Only a version with a firmware text gets an entry.
        EXPECT_EQ(s.ota.version_info.size(), std::string(c.firmware) == "V9" ? 1u : 0u);
    }
}

TEST(RulesCloudPrinterHome, TemperatureLimits) {
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    const struct {
        const char* limits;
        TempLimit expected;
    } kCases[] = {
        {R"({"nozzle_temp_limit": [0, 300]})", {300, 0, 0}},
        {R"({"nozzle_temp_limit": [100, 300, 250]})", {250, 0, 0}},
        {R"({"hotbed_temp_limit": [100, "110"], "chamber_temp_limit": []})", {0, 100, 0}},
        {R"({"chamber_temp_limit": [60.9], "hotbed_temp_limit": 120})", {0, 0, 60}},
        {R"({"nozzle_temp_limit": [1e20], "hotbed_temp_limit": [-1e20]})", {kMax, -kMax - 1, 0}},
        {"[]", {7, 8, 9}},
        {"null", {7, 8, 9}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.limits);
        TempLimit limit{7, 8, 9};
        apply_temp_limit_from_home(limit, json::parse(c.limits));
        EXPECT_EQ(limit, c.expected);
    }
    // A second-generation printer's reply: ranges of text are no numbers.
    const json printer = brenvik_test::cloud_fixture("cloud_printer_home_v2.json")["printer"];
    Temperatures t;
    apply_temp_limit_from_home(t.temp_limit, printer["temp_limit"]);
    apply_temp_limit_from_home(t.free_temp_limit, printer["free_temp_limit"]);
    EXPECT_EQ(t.temp_limit, (TempLimit{0, 110, 60}));
    EXPECT_EQ(t.free_temp_limit, (TempLimit{350, 0, 0}));
}

TEST(RulesCloudPrinterHome, FirmwareVersionsReply) {
    const json entry = brenvik_test::cloud_fixture("cloud_firmware_versions.json");
    DeviceShadow s = cloud_printer("v2");
    s.multiColorBox.multi_color_box.resize(1);
    s.multiColorBox.multi_color_box[0].model_id = 4000000000u;
    s.ota.version_info = {{"multiColorBox", 0, "U-BOX-0", "1", "M-OLD", "B3.2", "P-OLD"},
                          {"multiColorBox", -2, "U-HOLDER", "", "", "E1", ""},
                          {"multiColorBox", 3, "U-GONE", "", "", "B0", ""}};

    upsert_printer_version_info(s, entry["version"]);
    upsert_printer_version_info(s, entry["version"]);
    apply_box_versions_array(s, entry["multi_color_box_versions"]);

    EXPECT_EQ(s.ota.firmware, "V2.0.1");
    EXPECT_EQ(s.info.firmware_version, "V2.0.1");
    // Two elements for box 0 give two list entries but one version entry,
    // which keeps its union id and loses the rest; box 3 is not fitted.
    ASSERT_EQ(s.ota.boxes.size(), 2u);
    EXPECT_EQ(s.ota.boxes[0], (BoxFirmware{0, true, -2, 0, "", "B3.3", 0, 0}));
    EXPECT_EQ(s.ota.boxes[1], (BoxFirmware{0, false, 0, 0, "", "B3.4", 0, 0}));
    const std::vector<OtaComponentVersion> versions = {
        {"multiColorBox", 0, "U-BOX-0", "4000000000", "", "B3.4", ""},
        {"multiColorBox", -2, "U-HOLDER", "", "", "E1", ""},
        {"printer", -1, "U-1001", "K2-TEST", "M5", "V2.0.1", "P3"},
    };
    EXPECT_EQ(s.ota.version_info, versions);

    // An empty array empties the boxes and, with no box fitted, drops every
    // box entry of an id of 0 or more; a non-array changes nothing.
    s.multiColorBox.multi_color_box.clear();
    apply_box_versions_array(s, json::array());
    EXPECT_TRUE(s.ota.boxes.empty());
    ASSERT_EQ(s.ota.version_info.size(), 2u);
    EXPECT_EQ(s.ota.version_info[0].component_id, -2);
    const DeviceShadow before = s;
    apply_box_versions_array(s, json::object());
    upsert_printer_version_info(s, json::parse(R"({"firmware_version": ""})"));
    EXPECT_EQ(s, before);
}

TEST(RulesCloudPrinterHome, BoxUpdateStatus) {
    const struct {
        const char* element;
        std::int32_t update_status;
    } kCases[] = {
        {R"({"update_status": "3"})", 3},
        {R"({"update_status": "  +4 of 9"})", 4},
        {R"({"update_status": "pending"})", 0},
        {R"({"update_status": "99999999999"})", 0},
        {R"({"update_status": 5})", 5},
        {R"({"update_status": 6.7})", 6},
        {R"({"update_status": null})", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.element);
        DeviceShadow s = cloud_printer("v1");
        s.multiColorBox.multi_color_box.resize(1);
        apply_box_versions_array(s, json::array({json::parse(c.element)}));
        ASSERT_EQ(s.ota.boxes.size(), 1u);
        EXPECT_EQ(s.ota.boxes[0].update_status, c.update_status);
    }
}

}  // namespace
