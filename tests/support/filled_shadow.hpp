/*
 * Builds one DeviceShadow with nearly every section filled, for tests, benchmarks and fuzz targets
 * that need a large and realistic shadow. Every value is a literal or comes from a loop index, so
 * each call returns an identical shadow. Nested containers such as slice parameters, task
 * settings, firmware entries, boxes, slots and file records are generated in loops. This keeps the
 * shadow big enough to stress copying and serialisation without spelling out each entry.
 */
#pragma once

// A device shadow filled as a busy printer's would be: a print running with
// large slice parameters and task settings, four boxes of four slots, about
// thirty firmware entries, lights, notices, calibration results and a page
// of files. Header-only, so benchmarks and fuzz targets can use it too.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "datacenter/device_shadow.hpp"

namespace brenvik_test {

inline BrenvikDaemon::dc::DeviceShadow filled_shadow() {
    using namespace BrenvikDaemon::dc;
    using nlohmann::json;
    // Joins a stem and an index: text("param_", 7) gives "param_7". It is used for every generated
    // key and name below.
    const auto text = [](const char* stem, int i) { return std::string(stem) + std::to_string(i); };

    DeviceShadow s;
    // These brace lists fill the struct members in declaration order, so a change to the member
    // order of these structs changes which field gets which value.
    s.identity = {"SN-TEST-0042", "Workshop printer", "K2-TEST", "K2 Test", "FDM", "usn-0042",
                  "aa:bb:cc:dd:ee:42", "cn-0042", 1765000000};
    s.source = "lan";
    s.status = {"online", "printing", "printing_layer", "", {{101, "Filament is low", 2}, {102, "Door open", 1}}};
    s.lan = {"192.168.1.42", 8883, "aa:bb:cc:dd:ee:42", 1, 2, "mqtts://192.168.1.42:8883", "maker",
             "not-a-real-password", "client-0042", "CA PEM", "CERT PEM", "KEY PEM"};
    s.cloud = {{1, 2, 3, 5, 8}, {"https://a.invalid", "https://b.invalid"}, 987654321, "https://img.invalid/k2.png"};
    s.protocol = "v2";
    s.biz_seq = 1200;
    s.last_update_epoch = 1765800000123;
    s.last_report = {"msg-1200", "print", "progress", 1765800000123};
    s.shadow_synced = true;

    TaskProject& p = s.print;
    p.task_id = "T-20261216-0001";
    p.localtask = "benchy.gcode.3mf";
    p.filename = "benchy.gcode.3mf";
    p.name = "benchy";
    p.print_status = 1;
    p.progress = 37;
    p.curr_layer = 74;
    p.total_layers = 200;
    p.print_time = 1830;
    p.remain_time = 3120;
    p.supplies_usage = 14.2;
    p.model_height = 48.0;
    p.z_thick = 0.2;
    p.detailed_status_key = "printing";
    p.detailed_status_params = {220, 1, 2, 0, 0, 0, 0};
    p.print_speed_mode = 2;
    p.print_speed_pct = 100;
    p.thumbnail = "https://img.invalid/thumb-0001.png";
    p.skip.skippable_objects = {1, 2, 3, 4, 5, 6};
    p.skip.objects_skip_parts = json::array();
    // Six parts with ids 0 to 5, named "part-0" to "part-5", while skippable_objects lists 1 to 6.
    for (int i = 0; i < 6; ++i) p.skip.objects_skip_parts.push_back({{"id", i}, {"name", text("part-", i)}});
    p.slice_param = json::object();
    p.task_settings = json::object();
    // Each map gets 60 entries. Every third parameter (i = 0, 3, ..., 57, twenty in all) is the
    // number i*0.25, so param_6 is 1.5; the other forty are strings such as "value-7". Task
    // settings alternate status 0 and 1.
    for (int i = 0; i < 60; ++i) {
        p.slice_param[text("param_", i)] = i % 3 == 0 ? json(i * 0.25) : json(text("value-", i));
        p.task_settings[text("setting_", i)] = {{"status", i % 2}, {"value", i}};
    }
    p.ams_settings = {{"mapping", {0, 1, 2, 3}}, {"auto_refill", true}};
    p.ai_tip = {"T-20261216-0001", 0};

    s.tempature = {210.5, 220, 58.9, 60, 35.0, 40, true, {1, 600, 300}, {300, 110, 60}, {320, 120, 65}};
    s.fan = {1, 80, 40, 20, true, true, true};
    s.light.lights = {{1, 1, 80}, {3, 1, 100}};
    s.video = {"rtsp://192.168.1.42/live", true};
    s.info = {"192.168.1.42", "V1.2.3.4", "http://192.168.1.42/upload", 0.4, "hardened steel", "textured PEI",
              "home-network", "aa:bb:cc:dd:ee:ff", 1, -57, 123456, 842, 25312.5, "g", "T-20261215-0009"};
    s.features.auto_leveling_support = true;
    s.features.fod_support = true;
    s.features.spaghetti_support = true;
    s.features.has_multi_color_box = 1;
    s.features.max_box_num = 4;
    s.peripherie = {1, 1, 1, 1, 0, "/mnt/udisk", "/dev/sda1"};

    FirmwareVersion& ota = s.ota;
    ota.firmware = "V1.2.3.4";
    ota.peripheral_version = "P1.0.7";
    ota.target_version = "V1.3.0.0";
    ota.update_desc = "Better first layers and quieter fans.";
    // Four box entries here plus 26 components below, so version_info ends with 30 entries and
    // boxes with 4.
    for (int i = 0; i < 4; ++i) {
        ota.boxes.push_back({i, false, 0, 0, "B1.1.0", "B1.1.0", 0, 0});
        ota.version_info.push_back({"multiColorBox", i, "UNION-0042", text("CFS-", i), "HW2", "B1.1.0", "BP1.0"});
    }
    for (int i = 0; i < 26; ++i) {
        ota.version_info.push_back({text("component-", i), i, "UNION-0042", "K2-TEST", "HW3", "V1.2.3.4", "P1.0.7"});
    }

    s.multiColorBox.head_tools_model = 1;
    // Box numbers run from 0 to 3 and slot numbers from 0 to 3 within each box, giving 16 slots
    // that all carry the same material and colour values.
    for (int b = 0; b < 4; ++b) {
        MultiColorBox box{b, 1, 2, 1, 35, 41, 1, 215, 220, {1, 55, 240, 97}, {1, 2, 3, 0}, {}};
        for (std::uint32_t i = 0; i < 4; ++i) {
            box.slots.push_back({i, 1, 2, 3, {255, 128, 0, 255}, {{255, 128, 0, 255}}, "100001", "PLA",
                                 "Hyper PLA", "Brand", 1000, 76});
        }
        s.multiColorBox.multi_color_box.push_back(std::move(box));
    }
    s.extfilbox = {1, 2, 1, "PETG", {10, 20, 30, 255}, "Brand", "PETG HF", {{10, 20, 30, 255}}, 4, 1};
    s.file.total = 20;
    s.file.current = 1;
    s.file.pages = 2;
    // Ten file records fill one page of the 20 files in 2 pages declared above. Times and sizes
    // are offset by i, so no two file records are equal.
    for (int i = 0; i < 10; ++i) {
        s.file.records.push_back({false, 1, 1765000000 + i, 1000000 + i, text("/mnt/udisk/model-", i) + ".gcode"});
        s.fileTransfer.records.push_back({60, 1765000000, 5000000, text("video-", i) + ".mp4", text("key-", i),
                                          text("thumb-", i)});
    }
    s.aiSettings = {1, 2, 3, 1, 2, 1, 1};
    s.deviceSettings.screen_off_time = 300;
    s.deviceSettings.results = {{"vibration", "done", 0, ""}, {"flow", "done", 0, ""}};
    s.hardwareProfile = {{{"0.4", 1}}, {1}, 1};
    s.slice = {"T-20261216-0001", "done", "finish", "ok", 100, 0};
    s.axis.extrude_state = "extruding";
    s.axis.index = 1;
    s.axis.filament_color = {{255, 0, 0, 255}};
    return s;
}

}  // namespace brenvik_test
