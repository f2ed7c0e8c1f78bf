/*
 * Writes printer module reports into a DeviceShadow through the tolerant get_ readers, changing
 * only the fields whose members a message carries. Capability flags already in the shadow
 * (chamber_supported, box_supported, aux_supported) decide whether chamber and fan values are
 * stored or only logged, so while a flag is false those values never reach the shadow. Every
 * applier except apply_features clears its module's sync bit, and apply_temperature clears it only
 * when a nozzle temperature came. Beside the appliers sit the print sub-stage lookups, the reset
 * of the print section on a new task, and the parsing and localising of reason codes.
 */
#include "datacenter/rules/shared_appliers.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/log/trivial.hpp>

#include "datacenter/rules/box_model.hpp"
#include "datacenter/rules/json_readers.hpp"
#include "datacenter/rules/sync_flags.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

// One row per code from 16 to 32, with no gaps and in ascending order. The lookups below scan the
// rows linearly. The bound of 17 must match the extern declaration in the header, so adding a row
// means raising it in both places.
const PrintSubStage kPrintSubStageCodes[17] = {
    {16, "hotbed_heating"},
    {17, "hotbed_cooling"},
    {18, "hotbed_cooling_off"},
    {19, "nozzle_heating"},
    {20, "nozzle_cooling"},
    {21, "nozzle_cooling_off"},
    {22, "kiv_filament_feeding"},
    {23, "extfilbox_filament_feeding"},
    {24, "filament_cutting"},
    {25, "kiv_filament_unfeeding"},
    {26, "extfilbox_filament_unfeeding"},
    {27, "nozzle_purging"},
    {28, "auto_refill"},
    {29, "frequency_sweeping"},
    {30, "nozzle_wiping"},
    {31, "z_offset_calibrating"},
    {32, "hotbed_hold_temp"},
};

namespace {

// A peer's value as compact JSON text for a log line; never throws.
std::string log_text(const json& j, const char* key) {
    // has() guards the lookup because operator[] on a const json with a missing key does not
    // insert and is undefined. The replace handler swaps invalid UTF-8 in strings for a
    // replacement character instead of throwing type_error, so a malformed peer string still gives
    // a log line.
    if (!has(j, key)) return "<absent>";
    return j[key].dump(-1, ' ', false, json::error_handler_t::replace);
}

// The flag steps in their order. "chamber_keeping_support" stands in for
// "chamber_support" when that is missing, and a printer that detects foreign
// objects also detects spaghetti: both handled in apply_features.
constexpr std::pair<const char*, bool Features::*> kFeatureFlags[] = {
    {"auto_leveling_support", &Features::auto_leveling_support},
    {"camera_timelapse_support", &Features::camera_timelapse_support},
    {"chamber_support", &Features::chamber_support},
    {"delete_batch_support", &Features::delete_batch_support},
    {"drying_first_support", &Features::drying_first_support},
    {"flow_calibration_support", &Features::flow_calibration_support},
    {"fod_support", &Features::fod_support},
    {"spaghetti_support", &Features::spaghetti_support},
    {"gcode_3mf_support", &Features::gcode_3mf_support},
    {"extfilbox_multicolor_model_suport", &Features::extfilbox_multicolor_model_suport},
    {"pre_cancel_support", &Features::pre_cancel_support},
    {"preheating_support", &Features::preheating_support},
    {"shengwang_rtc_support", &Features::shengwang_rtc_support},
    {"shengwang_rdt_support", &Features::shengwang_rdt_support},
    {"vibration_compensation_support", &Features::vibration_compensation_support},
    {"screen_sleep_support", &Features::screen_sleep_support},
    {"custom_colors_support", &Features::custom_colors_support},
    {"one_click_update_support", &Features::one_click_update_support},
    {"calibration_support", &Features::calibration_support},
    {"material_remove_support", &Features::material_remove_support},
    {"factory_reset_support", &Features::factory_reset_support},
    {"file_rename_support", &Features::file_rename_support},
    {"keep_print_head_temp_support", &Features::keep_print_head_temp_support},
};

// A flag from a boolean, or from the number 0 or 1 that some firmware sends;
// nullopt for anything else.
std::optional<bool> flag_value(const json& v) {
    // Numbers are compared as doubles, so 1.0 reads as true, while 0.5 or 2 fall through to
    // nullopt.
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) {
        const double d = v.get<double>();
        if (d == 0) return false;
        if (d == 1) return true;
    }
    // Strings (even "true"), null, arrays and objects all end here, and apply_features records
    // them as skipped keys.
    return std::nullopt;
}

// True when exactly one value is negative, for example -1 to 40 or 35 to -1, but not 20 to 60.
// apply_fan uses -1 for a missing fan, so this spots a fan appearing or vanishing.
bool sign_changed(int before, int after) { return (before < 0) != (after < 0); }

}  // namespace

// A code outside 16..32, such as 5, gives nullopt. The view points at a string literal, so it
// stays valid for the life of the program.
std::optional<std::string_view> print_status_sub_stage(int code) {
    for (const auto& row : kPrintSubStageCodes) {
        if (row.code == code) return row.name;
    }
    return std::nullopt;
}

// The comparison is exact and case-sensitive, so "Nozzle_wiping" is not a sub-stage.
bool is_print_sub_stage(std::string_view text) {
    return std::any_of(std::begin(kPrintSubStageCodes), std::end(kPrintSubStageCodes),
                       [&](const PrintSubStage& row) { return text == row.name; });
}

// A non-object argument changes nothing and leaves the sync bit set.
void apply_temperature(DeviceShadow& shadow, const json& j) {
    if (!j.is_object()) return;
    auto& t = shadow.tempature;
    // Each pair binds a key to a member pointer, so the loop writes only the temperatures that
    // this report names.
    for (const auto& [key, field] : {std::pair{"curr_nozzle_temp", &Temperatures::curr_nozzle_temp},
                                     std::pair{"curr_hotbed_temp", &Temperatures::curr_hotbed_temp},
                                     std::pair{"target_nozzle_temp", &Temperatures::target_nozzle_temp},
                                     std::pair{"target_hotbed_temp", &Temperatures::target_hotbed_temp}}) {
        if (j.contains(key)) t.*field = get_dbl(j, key, 0);
    }
    // Both chamber keys are tested together so that one warning covers them. With the gate open,
    // each key is still written only when it is present.
    if (j.contains("curr_chamber_temp") || j.contains("target_chamber_temp")) {
        if (t.chamber_supported) {
            if (j.contains("curr_chamber_temp")) t.curr_chamber_temp = get_dbl(j, "curr_chamber_temp", 0);
            if (j.contains("target_chamber_temp")) t.target_chamber_temp = get_dbl(j, "target_chamber_temp", 0);
        } else {
            BOOST_LOG_TRIVIAL(warning) << "data_center: [chamber-gate] blocked device=" << shadow.identity.device_id
                                       << " model_id=" << shadow.identity.model_id << " chamber_supported=0"
                                       << " curr_chamber_temp=" << log_text(j, "curr_chamber_temp")
                                       << " target_chamber_temp=" << log_text(j, "target_chamber_temp");
        }
    }
    // A hold status that is present but not an object is ignored. An object replaces all three
    // fields, and any missing one becomes 0.
    if (j.contains("chamber_hold_status") && j["chamber_hold_status"].is_object()) {
        const json& hold = j["chamber_hold_status"];
        t.chamber_hold_status = {get_int(hold, "status", 0), get_int(hold, "duration", 0),
                                 get_int(hold, "remain_time", 0)};
    }
    // Only a report that carries the nozzle temperature counts as the module arriving. A message
    // with only chamber or hold data leaves the bit set.
    if (j.contains("curr_nozzle_temp")) clear_sync_bit(shadow, sync_bits::kTempature);
}

void apply_light(DeviceShadow& shadow, const json& j) {
    // The bit is cleared before any parsing, so even a message with no usable light counts as the
    // module arriving.
    clear_sync_bit(shadow, sync_bits::kLight);
    const auto read_light = [](const json& l) {
        return Light{get_int(l, "type", 0), get_int(l, "status", 0), get_int(l, "brightness", 0)};
    };
    auto& lights = shadow.light.lights;
    // In the list form, non-object elements are dropped and the old list is replaced whole. A
    // light missing from the list therefore disappears, and an empty array removes every light.
    if (has(j, "lights") && j["lights"].is_array()) {
        std::vector<Light> fresh;
        for (const auto& element : j["lights"]) {
            if (element.is_object()) fresh.push_back(read_light(element));
        }
        lights = std::move(fresh);
        // Light type 3 switches camera light support on. Nothing in this file switches it off
        // again.
        if (std::any_of(lights.begin(), lights.end(), [](const Light& l) { return l.type == 3; })) {
            shadow.video.camera_light_support = true;
        }
        return;
    }
    // In the single form, j itself is the light. A missing type reads as 0, so that message
    // updates or adds the type-0 entry.
    const Light one = read_light(j);
    // Only the first entry of that type is updated, and only its status and brightness are copied.
    const auto it = std::find_if(lights.begin(), lights.end(), [&](const Light& l) { return l.type == one.type; });
    if (it != lights.end()) {
        it->status = one.status;
        it->brightness = one.brightness;
    } else {
        lights.push_back(one);
    }
    if (one.type == 3) shadow.video.camera_light_support = true;
}

void apply_peripherie(DeviceShadow& shadow, const json& j) {
    auto& p = shadow.peripherie;
    // A non-object argument writes nothing, but the sync bit below is still cleared.
    if (j.is_object()) {
        if (j.contains("camera")) p.camera = get_int(j, "camera", 0);
        if (j.contains("chamber")) p.chamber = get_int(j, "chamber", 0);
        // When both spellings are present, the snake_case key wins.
        const char* presence_key = j.contains("multi_color_box") ? "multi_color_box"
                                   : j.contains("multiColorBox") ? "multiColorBox"
                                                                 : nullptr;
        if (presence_key != nullptr) {
            p.multiColorBox = get_int(j, presence_key, 0);
            BOOST_LOG_TRIVIAL(info) << "data_center: [multiColorBox] peripherie dev=" << shadow.identity.device_id
                                    << " model=" << shadow.identity.model_name << " presence=" << p.multiColorBox
                                    << " boxes_before=" << shadow.multiColorBox.multi_color_box.size();
            // Only a presence of 0 removes the external boxes; any other value keeps them. The log
            // line runs before the removal, so boxes_before shows the count about to be dropped.
            if (p.multiColorBox == 0) clear_external_multicolor_boxes(shadow, "peripherie=0");
        }
        if (j.contains("udisk")) p.udisk = get_int(j, "udisk", 0);
        if (j.contains("ret_code")) p.ret_code = get_int(j, "ret_code", 0);
        if (j.contains("mount_path")) p.mount_path = get_str(j, "mount_path", "");
        if (j.contains("usb_path")) p.usb_path = get_str(j, "usb_path", "");
    }
    clear_sync_bit(shadow, sync_bits::kPeripherie);
}

// Entries without a non-empty string name, or with a missing or null value, are skipped, and a
// later duplicate name overwrites an earlier one. Example:
// [{"name":"fod_support","value":1},{"name":"","value":true}] gives {"fod_support":1}.
json features_to_object(const json& j) {
    json out = json::object();
    // A non-array gives an empty object, which apply_features reads as carrying no flags.
    if (!j.is_array()) return out;
    for (const auto& entry : j) {
        if (!entry.is_object()) continue;
        const auto name = entry.find("name");
        const auto value = entry.find("value");
        if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
        if (value == entry.end() || value->is_null()) continue;
        out[name->get_ref<const std::string&>()] = *value;
    }
    return out;
}

// Unlike the other appliers, this one clears no sync bit. Rejected keys are gathered into one
// comma-separated list rather than logged one by one.
void apply_features(DeviceShadow& shadow, const json& j) {
    auto& f = shadow.features;
    std::string skipped;
    // An absent key leaves its flag untouched. A key of the wrong kind also keeps the old value
    // and is added to skipped.
    const auto read_flag = [&](const char* key, bool Features::*field) {
        if (!has(j, key)) return;
        if (const auto value = flag_value(j[key])) {
            f.*field = *value;
        } else {
            if (!skipped.empty()) skipped += ',';
            skipped += key;
        }
    };
    for (const auto& [key, field] : kFeatureFlags) {
        read_flag(key, field);
        // The fallback runs right after the chamber_support step, and only when that key is
        // absent. A chamber_support that is present but not boolean blocks the fallback and is
        // merely skipped.
        if (field == &Features::chamber_support && !has(j, "chamber_support")) {
            read_flag("chamber_keeping_support", &Features::chamber_support);
        }
        // This runs after spaghetti_support is read, so a true fod_support overrides a false
        // spaghetti value in the same report. A true fod_support left over from an earlier report
        // forces it too.
        if (field == &Features::spaghetti_support && f.fod_support) f.spaghetti_support = true;
    }
    if (!skipped.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: features: skipped flags that are not boolean dev="
                                   << shadow.identity.device_id << " keys=" << skipped;
    }
}

// Speeds use -1 for a fan that is absent. The speeds from before the message are kept to detect a
// fan appearing or vanishing.
void apply_fan(DeviceShadow& shadow, const json& j, bool full) {
    auto& fan = shadow.fan;
    const int model_before = fan.fan_speed_pct;
    const int aux_before = fan.aux_fan_speed_pct;
    const int box_before = fan.box_fan_speed_pct;
    const bool has_status = has(j, "fan_status");
    const bool has_model = has(j, "fan_speed_pct");
    const bool has_aux = has(j, "aux_fan_speed_pct");
    const bool has_box_pct = has(j, "box_fan_speed_pct");
    const bool has_box_level = has(j, "box_fan_level");
    const bool has_box = has_box_pct || has_box_level;

    // fan_reported becomes true the first time any fan member arrives, and this function never
    // resets it.
    if (has_status || has_model || has_aux || has_box) fan.fan_reported = true;
    if (has_status) fan.fan_status = get_int(j, "fan_status", 0);

    if (has_model) {
        // A present non-number reads as -1, the same as no fan.
        fan.fan_speed_pct = get_int(j, "fan_speed_pct", -1);
    } else if (full && fan.fan_reported) {
        fan.fan_speed_pct = -1;
    }

    if (fan.box_supported) {
        // "box_fan_level" lands in the same field, unconverted.
        if (has_box_pct) {
            fan.box_fan_speed_pct = get_int(j, "box_fan_speed_pct", -1);
        } else if (has_box_level) {
            fan.box_fan_speed_pct = get_int(j, "box_fan_level", -1);
        } else if (full) {
            fan.box_fan_speed_pct = -1;
        }
    } else if (has_box) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: [fan-gate] box fan blocked device=" << shadow.identity.device_id
                                   << " model_id=" << shadow.identity.model_id << " box_supported=0"
                                   << " box_fan_speed_pct=" << (has_box_pct ? get_int(j, "box_fan_speed_pct", 0) : -999)
                                   << " box_fan_level=" << (has_box_level ? get_int(j, "box_fan_level", 0) : -999)
                                   << " keep=" << fan.box_fan_speed_pct;
    }

    // An aux speed alone is taken for a stale echo: it counts only beside a
    // box fan value of the same report.
    if (fan.aux_supported && has_aux && has_box) {
        // Example: {"aux_fan_speed_pct":50} alone keeps the old aux speed and logs the value. With
        // aux support, {"aux_fan_speed_pct":50,"box_fan_level":2} writes 50, even when the box
        // value itself is refused for lack of box support.
        fan.aux_fan_speed_pct = get_int(j, "aux_fan_speed_pct", -1);
    } else {
        if (has_aux) {
            BOOST_LOG_TRIVIAL(warning) << "data_center: [fan-gate] aux fan blocked device="
                                       << shadow.identity.device_id << " model_id=" << shadow.identity.model_id
                                       << " aux_supported=" << (fan.aux_supported ? 1 : 0)
                                       << " aux_fan_speed_pct=" << get_int(j, "aux_fan_speed_pct", -999)
                                       << " keep=" << fan.aux_fan_speed_pct;
        }
        // A full report marks the aux fan absent on every path that does not take a value,
        // including an unsupported fan and an aux speed sent without a box value.
        if (full) fan.aux_fan_speed_pct = -1;
    }

    // The snapshot is logged only on full reports where some fan crossed between absent and
    // present, for example a model fan going from -1 to 30.
    if (full && (sign_changed(model_before, fan.fan_speed_pct) || sign_changed(aux_before, fan.aux_fan_speed_pct) ||
                 sign_changed(box_before, fan.box_fan_speed_pct))) {
        BOOST_LOG_TRIVIAL(info) << "data_center: [fan-snapshot] device=" << shadow.identity.device_id
                                << " model_id=" << shadow.identity.model_id << " has_model=" << (has_model ? 1 : 0)
                                << " has_aux=" << (has_aux ? 1 : 0) << " has_box=" << (has_box ? 1 : 0)
                                << " fan.model=" << fan.fan_speed_pct << " fan.aux=" << fan.aux_fan_speed_pct
                                << " fan.box=" << fan.box_fan_speed_pct;
    }
    clear_sync_bit(shadow, sync_bits::kFan);
}

void apply_statistics(DeviceShadow& shadow, const json& j) {
    auto& info = shadow.info;
    if (j.is_object()) {
        if (j.contains("last_taskid")) info.last_taskid = get_str(j, "last_taskid", "");
        if (j.contains("print_total_minutes")) info.print_total_minutes = get_i64(j, "print_total_minutes", 0);
        // A 64-bit read kept in its low 32 bits.
        if (j.contains("print_count")) info.print_count = static_cast<std::int32_t>(get_i64(j, "print_count", 0));
        // The gram key wins and also sets the unit to "g". The plain key leaves material_unit as
        // it was.
        if (j.contains("material_used_gram_value")) {
            info.material_used_value = get_dbl(j, "material_used_gram_value", 0);
            info.material_unit = "g";
        } else if (j.contains("material_used_value")) {
            info.material_used_value = get_dbl(j, "material_used_value", 0);
        }
    }
    // The bit is cleared even when the argument is not an object.
    clear_sync_bit(shadow, sync_bits::kPrintStatistics);
}

// Example: task_id "-1" with local_task "a.gcode" reports "a.gcode". If the shadow's task_id is
// empty and its localtask is "a.gcode", nothing is reset. An empty report never resets anything.
bool begin_print_task_if_new(DeviceShadow& shadow, const std::string& task_id, const std::string& local_task) {
    const std::string& reported = task_id.empty() || task_id == "-1" ? local_task : task_id;
    if (reported.empty()) return false;
    const std::string& current = shadow.print.task_id.empty() ? shadow.print.localtask : shadow.print.task_id;
    if (reported == current) return false;
    // The whole section returns to its defaults, task fields included, so until the caller fills
    // them in the current task reads as empty.
    shadow.print = TaskProject{};
    return true;
}

// Digits accumulate as code times 10 plus the digit, and the overflow builtins catch wrap-around:
// "2147483648" fails on the final add and gives 0. A leading sign, as in "-5", stops at once and
// gives 0.
int reason_id_main_code(const std::string& reason_id) {
    int code = 0;
    for (const char c : reason_id) {
        if (c < '0' || c > '9') break;
        if (__builtin_mul_overflow(code, 10, &code) || __builtin_add_overflow(code, c - '0', &code)) return 0;
    }
    return code;
}

// Both outputs are cleared first, so every false return leaves them empty. Code 0 is rejected
// before the search because reason_id_main_code uses 0 for no code.
bool resolve_reason_info(const std::vector<ReasonDef>& reasons, int code, const std::string& language,
                         std::string& description, std::string& help_url) {
    description.clear();
    help_url.clear();
    if (code == 0) return false;
    const auto it = std::find_if(reasons.begin(), reasons.end(), [&](const ReasonDef& r) { return r.reason == code; });
    if (it == reasons.end()) return false;
    // substr(0, 2) of a shorter string returns that string, so "" or "z" fall through to English,
    // and "ZH-tw" lowercases to "zh".
    const std::string lang = boost::algorithm::to_lower_copy(language.substr(0, 2));
    description = lang == "zh" ? it->desc_cn : lang == "de" ? it->desc_de : lang == "ru" ? it->desc_ru : it->desc_en;
    if (description.empty()) {
        // The fallback order is English, Chinese, German, Russian, whatever language was asked
        // for.
        for (const std::string* text : {&it->desc_en, &it->desc_cn, &it->desc_de, &it->desc_ru}) {
            if (!text->empty()) {
                description = *text;
                break;
            }
        }
    }
    help_url = it->help_url == "0" ? std::string() : it->help_url;
    // A reason that was found but has no description and a help_url of "0" still returns false.
    return !description.empty() || !help_url.empty();
}

}  // namespace BrenvikDaemon::dc
