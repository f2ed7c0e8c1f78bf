/*
 * Converts a printer's Features record to and from JSON through one table, kFeatureFields, which
 * the shared write_fields and read_fields walk in row order. Each row pairs a JSON key with a
 * member. The assist option list and the three count rows take read_low_bits, and every other row
 * takes the default strict reading. A type error partway through a read leaves the rows before it
 * updated and the rest untouched.
 */
#include "datacenter/features.hpp"

#include <tuple>

#include <nlohmann/json.hpp>

#include "datacenter/json_fields.hpp"

namespace BrenvikDaemon::dc {

namespace {

using nlohmann::json;
using fields::field;
using fields::read_low_bits;

// Flags take booleans only; the counts keep the low 32 bits of any number.
constexpr auto kFeatureFields = std::tuple{
    field("auto_leveling_support", &Features::auto_leveling_support),
    field("vibration_compensation_support", &Features::vibration_compensation_support),
    field("flow_calibration_support", &Features::flow_calibration_support),
    field("drying_first_support", &Features::drying_first_support),
    field("camera_timelapse_support", &Features::camera_timelapse_support),
    field("chamber_support", &Features::chamber_support),
    field("gcode_3mf_support", &Features::gcode_3mf_support),
    field("extfilbox_multicolor_model_suport", &Features::extfilbox_multicolor_model_suport),
    field("delete_batch_support", &Features::delete_batch_support),
    field("fod_support", &Features::fod_support),
    field("spaghetti_support", &Features::spaghetti_support),
    field("preheating_support", &Features::preheating_support),
    field("pre_cancel_support", &Features::pre_cancel_support),
    field("keep_print_head_temp_support", &Features::keep_print_head_temp_support),
    field("screen_sleep_support", &Features::screen_sleep_support),
    field("custom_colors_support", &Features::custom_colors_support),
    field("one_click_update_support", &Features::one_click_update_support),
    field("calibration_support", &Features::calibration_support),
    field("factory_reset_support", &Features::factory_reset_support),
    field("file_rename_support", &Features::file_rename_support),
    field("material_remove_support", &Features::material_remove_support),
    field("shengwang_rtc_support", &Features::shengwang_rtc_support),
    field("shengwang_rdt_support", &Features::shengwang_rdt_support),
    field("propertiesLoaded", &Features::propertiesLoaded),
    field("print_assist_supported", &Features::print_assist_supported),
    field("supported_assist_options", &Features::supported_assist_options, read_low_bits),
    field("hotbed_switch_supported", &Features::hotbed_switch_supported),
    field("nozzle_switch_supported", &Features::nozzle_switch_supported),
    field("extruder_channel_supported", &Features::extruder_channel_supported),
    field("head_channel_count", &Features::head_channel_count, read_low_bits),
    field("has_multi_color_box", &Features::has_multi_color_box, read_low_bits),
    field("max_box_num", &Features::max_box_num, read_low_bits),
};

}  // namespace

// Turns a non-object j into an empty object first, then overwrites each listed key and keeps any
// other keys j already had; supported_assist_options is written as a JSON array.
void to_json(json& j, const Features& r) { fields::write_fields(j, r, kFeatureFields); }
// A non-object j leaves r as it was, and a missing key keeps that member, so a partial message
// read into an existing record updates only what came. For example {"max_box_num": 4294967298.7}
// stores 2, while {"chamber_support": 1} or a null value throws type error 302.
void from_json(const json& j, Features& r) { fields::read_fields(j, r, kFeatureFields); }

}  // namespace BrenvikDaemon::dc
