#pragma once

// What a printer can do, so the slicer can enable or hide functions per
// printer. Every JSON key is the member's name, odd spellings included.

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace BrenvikDaemon::dc {

struct Features {
    bool auto_leveling_support = false;
    bool vibration_compensation_support = false;
    bool flow_calibration_support = false;
    bool drying_first_support = false;
    bool camera_timelapse_support = false;
    bool chamber_support = false;
    bool gcode_3mf_support = false;
    bool extfilbox_multicolor_model_suport = false;  // the printers' own spelling
    bool delete_batch_support = false;
    bool fod_support = false;
    bool spaghetti_support = false;
    bool preheating_support = false;
    bool pre_cancel_support = false;
    bool keep_print_head_temp_support = false;
    bool screen_sleep_support = false;
    bool custom_colors_support = false;
    bool one_click_update_support = false;
    bool calibration_support = false;
    bool factory_reset_support = false;
    bool file_rename_support = false;
    bool material_remove_support = false;
    bool shengwang_rtc_support = false;
    bool shengwang_rdt_support = false;
    bool propertiesLoaded = false;
    bool print_assist_supported = false;
    std::vector<std::int32_t> supported_assist_options;
    bool hotbed_switch_supported = false;
    bool nozzle_switch_supported = false;
    bool extruder_channel_supported = false;
    std::int32_t head_channel_count = 1;
    std::int32_t has_multi_color_box = 0;  // 1 when a usable box is known
    std::int32_t max_box_num = 0;          // number of usable boxes

    bool operator==(const Features&) const = default;
};

void to_json(nlohmann::json& j, const Features& r);
void from_json(const nlohmann::json& j, Features& r);

}  // namespace BrenvikDaemon::dc
