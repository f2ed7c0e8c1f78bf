// Writers and readers of the device sections on a fully filled record set,
// the shape of one busy printer's shadow.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "datacenter/device_sections.hpp"
#include "datacenter/features.hpp"
#include "datacenter/file_lists.hpp"
#include "datacenter/print_task.hpp"
#include "datacenter/settings_sections.hpp"
#include "datacenter/thermal_sections.hpp"

namespace {

using nlohmann::json;
using namespace BrenvikDaemon::dc;

struct Sections {
    DeviceIdentity identity;
    DeviceRuntimeStatus status;
    LanTransport lan;
    CloudMeta cloud;
    Features features;
    TaskProject print;
    DeviceFileList file;
    DeviceVideoList fileTransfer;
    AiSettings aiSettings;
    DeviceSettings deviceSettings;
    HardwareProfile hardwareProfile;
    SliceJob slice;
    AxisModule axis;
    Temperatures tempature;
    Fans fan;
    LightModule light;
    Camera video;
};

json filled_form() {
    json j = json::parse(R"({
      "identity": {"device_id": "A1B2C3D4E5F6", "name": "Workshop printer", "model_id": "M2025", "model_name": "Brenvik Pro",
                   "machine_type": "fdm", "usn": "AABBCCDDEEFF", "mac_key": "aa:bb:cc:dd:ee:ff", "cn_code": "CN7781",
                   "create_time": 1700000000123},
      "status": {"online_state": "online", "running_state": "busy", "running_state_l2": "printing",
                 "running_state_l3": "printing", "running_notice": [{"code": 30001, "message": "filament low", "level": 1},
                                                                    {"code": 30002, "message": "door open", "level": 2}]},
      "lan": {"ip": "192.168.1.42", "port": 8883, "mac": "AA:BB:CC:DD:EE:FF", "device_status": 1, "is_printing": 2,
              "url": "ssl://192.168.1.42:8883", "username": "lanuser", "password": "p4ssw0rd-p4ssw0rd", "client_id": "daemon-1",
              "ca": "-----BEGIN CERTIFICATE-----MIIB...-----END CERTIFICATE-----",
              "cert": "-----BEGIN CERTIFICATE-----MIIC...-----END CERTIFICATE-----",
              "key": "-----BEGIN PRIVATE KEY-----MIIE...-----END PRIVATE KEY-----"},
      "cloud": {"type_function_ids": [1, 2, 3, 5, 8, 13], "cloud_https_list": ["https://a.example", "https://b.example"],
                "printer_id": 88123456789, "img": "https://cdn.example/printers/m2025.png"},
      "print": {"task_id": "task-20261216-0001", "localtask": "17", "filename": "bracket_v3.gcode.3mf", "file_key": "fk-9a8b",
                "name": "bracket_v3", "print_status": 2, "pause": 0, "work_action_type": 1, "work_status": 3, "progress": 57,
                "download_progress": 100, "curr_layer": 121, "total_layers": 310, "print_time": 3120, "remain_time": 4380,
                "estimate_seconds": 7500, "estimate_supplies_usage_g": 48.6, "supplies_usage": 27.9, "material_unit": "g",
                "model_height": 62.0, "z_thick": 0.2, "detailed_status_key": "hotbed_hold_temp",
                "detailed_status_fallback": "Holding bed temperature",
                "detailed_status_params": {"target_temp": 60, "unit_no": 1, "channel_no": 2, "dry_remain_time": 0,
                                           "dry_temp": 0, "dry_duration": 0, "dry_mode": 0},
                "reason_id": "", "reason_desc": "", "reason_help_url": "", "print_speed_mode": 2, "print_speed_pct": 124,
                "print_speed_mode_desc": "sport", "thumbnail": "https://cdn.example/thumbs/bracket_v3.png",
                "tensile_value": 0.0, "dual_platform_mode_enable": false, "compensation_layers": 0,
                "skip": {"skippable_objects": [1, 2, 3, 4], "objects_skip_parts": [{"id": 1, "name": "part 1"}, {"id": 2, "name": "part 2"}]},
                "z_comp": 0.02, "slice_param": {"layer_height": 0.2, "infill": 15, "supports": false},
                "task_settings": {"timelapse": true, "bed_leveling": true}, "ams_settings": {"mapping": [0, 1, -1, -1]},
                "ai_tip": {"task_id": "task-20261216-0001", "err_code": 0}},
      "aiSettings": {"status": 1, "type": 3, "count": 0, "fod_sensitivity": 2, "spaghetti_sensitivity": 1,
                     "fod_notice_type": 1, "spaghetti_notice_type": 2},
      "deviceSettings": {"screen_off_time": 300, "sleep_time": 900, "belt_detection": 1, "step_loss_detection": 1,
                         "auto_feed": 0, "filament_break_alert": 1, "clog_alert": 1, "remaining_detection": 0,
                         "print_result_capture": 1, "calibration_status": "idle", "current_item": "", "current_stage": "",
                         "remain_time_s": 0, "results": [{"item": "vibration", "state": "done", "error_code": 0, "error_msg": ""},
                                                         {"item": "flow", "state": "done", "error_code": 0, "error_msg": ""}]},
      "hardwareProfile": {"nozzle": [{"diameter": "0.4", "material": 1}], "hotbed": {"material": 2}, "head_channel_count": 4},
      "slice": {"task_id": "slice-7", "slice_stage": "done", "event_type": "finish", "result": "ok", "progress": 100, "slice_code": 0},
      "axis": {"extrude_state": "extruding", "index": 1, "move_type": 0, "laps": "2", "operate_type": 1, "current_status": 2,
               "has_filaments": 1, "filament_color": [[255, 255, 255, 255], [0, 0, 0, 255], [200, 30, 30, 255], [20, 90, 200, 255]],
               "final_distance": 12.5},
      "tempature": {"curr_nozzle_temp": 219.6, "target_nozzle_temp": 220.0, "curr_hotbed_temp": 59.8, "target_hotbed_temp": 60.0,
                    "curr_chamber_temp": 34.1, "target_chamber_temp": 35.0, "chamber_supported": true,
                    "chamber_hold_status": {"status": 1, "duration": 1800, "remain_time": 600},
                    "temp_limit": {"nozzle_max": 300, "bed_max": 110, "chamber_max": 60},
                    "free_temp_limit": {"nozzle_max": 320, "bed_max": 120, "chamber_max": 65}},
      "fan": {"fan_status": 1, "fan_speed_pct": 80, "aux_fan_speed_pct": 40, "box_fan_speed_pct": 20},
      "light": {"lights": [{"type": 1, "status": 1, "brightness": 80}, {"type": 3, "status": 0, "brightness": 0}]},
      "video": {"view_url": "rtsp://192.168.1.42:322/streaming/live/1", "camera_light_support": true}
    })");
    json features = Features{};
    for (auto& [key, value] : features.items()) {
        if (value.is_boolean()) value = true;
    }
    features["supported_assist_options"] = {1, 2, 3};
    features["head_channel_count"] = 4;
    j["features"] = features;

    json records = json::array();
    for (int i = 0; i < 20; ++i) {
        records.push_back({{"is_dir", false}, {"plate_number", i % 4}, {"timestamp", 1700000000 + i},
                           {"size", 1048576 + i}, {"filename", "model_" + std::to_string(i) + ".gcode.3mf"}});
    }
    j["file"] = {{"total", 120}, {"current", 1}, {"pages", 6}, {"records", records}};
    json videos = json::array();
    for (int i = 0; i < 10; ++i) {
        videos.push_back({{"duration", 600 + i}, {"create_time", 1700000000 + i}, {"size", 52428800},
                          {"filename", "timelapse_" + std::to_string(i) + ".mp4"}, {"file_key", "vk" + std::to_string(i)},
                          {"file_image", "timelapse_" + std::to_string(i) + ".jpg"}});
    }
    j["fileTransfer"] = {{"records", videos}};
    return j;
}

// The same visit for reading and writing: every section under its key.
template <typename Visit>
void each_section(Sections& s, Visit&& visit) {
    visit("identity", s.identity);
    visit("status", s.status);
    visit("lan", s.lan);
    visit("cloud", s.cloud);
    visit("features", s.features);
    visit("print", s.print);
    visit("file", s.file);
    visit("fileTransfer", s.fileTransfer);
    visit("aiSettings", s.aiSettings);
    visit("deviceSettings", s.deviceSettings);
    visit("hardwareProfile", s.hardwareProfile);
    visit("slice", s.slice);
    visit("axis", s.axis);
    visit("tempature", s.tempature);
    visit("fan", s.fan);
    visit("light", s.light);
    visit("video", s.video);
}

Sections filled_sections() {
    const json form = filled_form();
    Sections s;
    each_section(s, [&](const char* key, auto& section) { from_json(form.at(key), section); });
    return s;
}

void BM_WriteSections(benchmark::State& state) {
    Sections s = filled_sections();
    for (auto _ : state) {
        json out = json::object();
        each_section(s, [&](const char* key, auto& section) { to_json(out[key], section); });
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_WriteSections);

void BM_ReadSections(benchmark::State& state) {
    const json form = filled_form();
    for (auto _ : state) {
        Sections s;
        each_section(s, [&](const char* key, auto& section) { from_json(form.at(key), section); });
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_ReadSections);

// A small status report: only the keys of one periodic message change.
void BM_ReadPartialPrintReport(benchmark::State& state) {
    const json report = json::parse(R"({"progress": 58, "curr_layer": 122, "remain_time": 4300, "print_time": 3180})");
    TaskProject print = filled_sections().print;
    for (auto _ : state) {
        from_json(report, print);
        benchmark::DoNotOptimize(print);
    }
}
BENCHMARK(BM_ReadPartialPrintReport);

void BM_WriteAndDumpSections(benchmark::State& state) {
    Sections s = filled_sections();
    for (auto _ : state) {
        json out = json::object();
        each_section(s, [&](const char* key, auto& section) { to_json(out[key], section); });
        std::string text = out.dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WriteAndDumpSections);

void BM_ReadHistoryRows(benchmark::State& state) {
    json rows = json::array();
    for (int i = 0; i < 20; ++i) {
        rows.push_back(json::parse(R"({"taskId": "T)" + std::to_string(i) + R"(", "id": "", "fileName": "part.gcode.3mf",
            "thumb": "https://cdn.example/t.png", "createTime": "2026-12-16 06:00:00", "length": "120.5", "width": 80.2,
            "height": 30, "layerCount": "150", "estimate": 5400, "filamentUsed": "31.4", "printTime": 5300,
            "status": "2", "paintInfos": [{"paintIndex": 1, "filamentUsed": 20.1, "materialType": "PLA", "color": [255, 0, 0, 255]},
                                          {"paintIndex": 2, "filamentUsed": 11.3, "materialType": "PETG", "paint_color": [0, 0, 255, 255]}]})"));
    }
    for (auto _ : state) {
        auto records = read_print_task_records(rows);
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_ReadHistoryRows);

}  // namespace

BENCHMARK_MAIN();
