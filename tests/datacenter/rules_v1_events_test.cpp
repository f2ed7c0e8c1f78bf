// Whole v1 frames as a slicer session receives them: the frame applied to a
// printer's shadow, then the tracker's delta event.

#include <string>

#include <gtest/gtest.h>

#include "datacenter/rules/shadow_tracker.hpp"
#include "datacenter/rules/v1_dispatch.hpp"
#include "datacenter/v1_frames.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using brenvik_test::apply_v1;
using nlohmann::json;

// The same time is passed to both snapshot and get_delta, so both calls see one clock value.
constexpr std::uint64_t kNow = 1765900000;

// A v1 printer that has reported itself and is idle.
DeviceShadow idle_printer() {
    // Starts from the shared v1 shadow. Chamber support is off so the expected feature and
    // temperature output does not include chamber data.
    DeviceShadow s = brenvik_test::v1_shadow();
    s.tempature.chamber_supported = false;
    // A full info report with state free, applied at sequence 100. The test frames then use 101 to
    // 103, so each one advances biz_seq.
    const json info = json::parse(R"({"type": "info", "action": "report", "msgid": "m-1", "timestamp": 1765899990000,
        "data": {"state": "free", "printerName": "Garage K1", "model": "K1 Test", "ip": "192.168.7.20",
                 "version": "V2.0.1", "urls": {"fileUploadUrl": "http://192.168.7.20/upload"},
                 "temp": {"curr_nozzle_temp": 24.5, "curr_hotbed_temp": 23.0}}})");
    // If the setup report did not change the shadow, every test built on it would compare against
    // a wrong baseline; this check fails the test first.
    EXPECT_TRUE(apply_v1(s, info, 100).changed);
    return s;
}

// The snapshot is taken before the frame is applied, so the delta holds only what this frame
// changed. The frame must produce a change, or the delta check means nothing.
json delta_after(DeviceShadow& shadow, const std::string& frame, std::uint64_t seq) {
    DeviceShadowTracker tracker;
    tracker.snapshot(shadow, kNow);
    EXPECT_TRUE(apply_v1(shadow, json::parse(frame), seq).changed);
    return tracker.get_delta(shadow, kNow);
}

// A busy workReport also fills running_state_l2 and running_state_l3 and a status_key. biz_seq and
// last_update_epoch appear as changed fields alongside the status module.
TEST(RulesV1Events, WorkReportOfAStartingPrint) {
    DeviceShadow shadow = idle_printer();
    const json event = delta_after(shadow, R"({"type": "status", "action": "workReport", "state": "busy",
        "msgid": "m-2", "timestamp": 1765899991000, "data": {"status": 1, "action_type": 1, "printer_type": 0}})",
                                   101);
    EXPECT_EQ(event, json::parse(R"({
        "biz_seq": 101,
        "changed_fields": {
            "biz_seq": 101,
            "last_update_epoch": 1765899991000,
            "status": {
                "running_state": "busy",
                "running_state_l2": "printing_job",
                "running_state_l3": "printing",
                "status_key": "busy"
            }
        },
        "changed_modules": ["status"],
        "device_id": "SN-V1-0001",
        "event": "device_shadow_updated",
        "identifier": "workReport",
        "module": "status",
        "msgId": "m-2",
        "route": "dev:SN-V1-0001:shadow",
        "source": "lan",
        "timestamp": 1765899991000
    })")) << event.dump();
}

// A printing query reply sets print_status to 1 and detailed_status_key to printing. The misspelt
// model_hight arrives as model_height, and the status module changes to busy in the same event.
TEST(RulesV1Events, PrintQueryReply) {
    DeviceShadow shadow = idle_printer();
    const json event = delta_after(shadow, R"({"type": "print", "action": "query", "state": "printing",
        "msgid": "m-3", "code": 200, "timestamp": 1765899992000,
        "data": {"task_id": 5150, "localtask": "vase.gcode", "filename": "vase.gcode", "progress": 42,
                 "curr_layer": 84, "total_layers": 200, "print_time": 1800, "remain_time": 2400,
                 "supplies_usage": 12.5, "model_hight": 80.0, "z_thick": 0.2}})",
                                   102);
    EXPECT_EQ(event, json::parse(R"({
        "biz_seq": 102,
        "changed_fields": {
            "biz_seq": 102,
            "last_update_epoch": 1765899992000,
            "print": {
                "curr_layer": 84,
                "detailed_status_key": "printing",
                "model_height": 80.0,
                "print_status": 1,
                "print_time": 1800,
                "progress": 42,
                "remain_time": 2400,
                "supplies_usage": 12.5,
                "total_layers": 200,
                "z_thick": 0.2
            },
            "status": {
                "running_state": "busy",
                "running_state_l2": "printing_job",
                "running_state_l3": "printing",
                "status_key": "busy"
            }
        },
        "changed_modules": ["print", "status"],
        "device_id": "SN-V1-0001",
        "event": "device_shadow_updated",
        "identifier": "query",
        "module": "print",
        "msgId": "m-3",
        "route": "dev:SN-V1-0001:shadow",
        "source": "lan",
        "timestamp": 1765899992000
    })")) << event.dump();
}

// head_tools_model is set before the snapshot, yet the expected multiColorBox block lists it.
// Absent box and slot fields appear with defaults, and color_group is derived from color.
TEST(RulesV1Events, BoxReport) {
    DeviceShadow shadow = idle_printer();
    shadow.multiColorBox.head_tools_model = 1;
    const json event = delta_after(shadow, R"({"type": "multiColorBox", "action": "getInfo", "msgid": "m-4",
        "timestamp": 1765899993000, "data": {"multi_color_box": [{"id": 0, "model_id": 40001, "humidity": 35,
        "slots": [{"index": 0, "type": "PLA", "color": [255, 0, 0], "weight": 1000}]}]}})",
                                   103);
    // The box report also changes the features module: the expected block lists
    // has_multi_color_box and max_box_num as 1, along with every other feature flag.
    EXPECT_EQ(event, json::parse(R"({
        "biz_seq": 103,
        "changed_fields": {
            "biz_seq": 103,
            "features": {
                "auto_leveling_support": false,
                "calibration_support": false,
                "camera_timelapse_support": false,
                "chamber_support": false,
                "custom_colors_support": false,
                "delete_batch_support": false,
                "drying_first_support": false,
                "extfilbox_multicolor_model_suport": false,
                "extruder_channel_supported": false,
                "factory_reset_support": false,
                "file_rename_support": false,
                "flow_calibration_support": false,
                "fod_support": false,
                "gcode_3mf_support": false,
                "has_multi_color_box": 1,
                "head_channel_count": 1,
                "hotbed_switch_supported": false,
                "keep_print_head_temp_support": false,
                "material_remove_support": false,
                "max_box_num": 1,
                "nozzle_switch_supported": false,
                "one_click_update_support": false,
                "pre_cancel_support": false,
                "preheating_support": false,
                "print_assist_supported": false,
                "propertiesLoaded": false,
                "screen_sleep_support": false,
                "shengwang_rdt_support": false,
                "shengwang_rtc_support": false,
                "spaghetti_support": false,
                "supported_assist_options": [],
                "vibration_compensation_support": false
            },
            "last_update_epoch": 1765899993000,
            "multiColorBox": {
                "head_tools_model": 1,
                "multi_color_box": [
                    {
                        "auto_feed": 0,
                        "curr_nozzle_temp": 0,
                        "drying_status": {"duration": 0, "remain_time": 0, "status": 0, "target_temp": 0},
                        "feed_status": {"code": 0, "current_status": 0, "slot_index": 0, "type": 0},
                        "humidity": 35,
                        "id": 0,
                        "loaded_slot": -1,
                        "model_id": 40001,
                        "slots": [
                            {
                                "brand_name": "",
                                "color": [255, 0, 0],
                                "color_group": [[255, 0, 0, 255]],
                                "consumables_percent": 0,
                                "edit_status": 0,
                                "icon_type": 0,
                                "index": 0,
                                "material_name": "",
                                "sku": "",
                                "status": -1,
                                "type": "PLA",
                                "weight": 1000
                            }
                        ],
                        "status": 0,
                        "target_nozzle_temp": 0,
                        "temp": 0
                    }
                ]
            }
        },
        "changed_modules": ["features", "multiColorBox"],
        "device_id": "SN-V1-0001",
        "event": "device_shadow_updated",
        "identifier": "getInfo",
        "module": "multiColorBox",
        "msgId": "m-4",
        "route": "dev:SN-V1-0001:shadow",
        "source": "lan",
        "timestamp": 1765899993000
    })")) << event.dump();
}

}  // namespace
