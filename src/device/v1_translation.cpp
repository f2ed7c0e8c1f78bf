/*
 * Maps slicer commands to v1 (type, action) identifiers and reshapes their parameters into the v1
 * form. The remap functions pick the identifier from the module and, for service calls, the
 * identifier string; the transform and normalize functions then rewrite the data for that
 * identifier, either returning a new value or editing an object in place. v1_int is the shared
 * coercion for fields that must become 32-bit integers. No state is kept between calls.
 */
#include "device/v1_translation.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace BrenvikDaemon {

using nlohmann::json;

// Firmware fields copied as they are into each ota record, next to "component_id" renamed "id";
// keys an element lacks are simply absent from its record.
const char* const kKeep[12] = {"model_id",      "machine_version", "firmware_name", "firmware_version",
                               "firmware_url",  "firmware_size",   "firmware_md5",  "parent_id",
                               "force_update",  "time_cost",       "update_desc",   "create_date"};

// Booleans give 1 or 0, and integers are narrowed with a plain cast, with no clamping. Floats are
// truncated toward zero and then clamped to the int32 range: 3.9 gives 3, -2.5 gives -2, 1e10 and
// infinity give 2147483647, and NaN gives 0.
std::int32_t v1_int(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) return static_cast<std::int32_t>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<std::int32_t>(value.get<std::int64_t>());
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (std::isnan(d)) return 0;
        if (d >= 2147483647.0) return 2147483647;
        if (d <= -2147483648.0) return -2147483647 - 1;
        return static_cast<std::int32_t>(d);
    }
    // Strings, null, objects and arrays: the library's own type error.
    return static_cast<std::int32_t>(value.get<double>());
}

namespace {

json object_or_empty(const json& value) { return value.is_object() ? value : json::object(); }

// Only the status varies; this block serves as "ai_settings" and "timelapse" in print start.
json feature(std::int32_t status) {
    return json{{"status", status}, {"count", 0}, {"type", 0}, {"mode", 0}};
}

// Compares bytes through tolower on unsigned char, which keeps bytes above 127 valid input; an
// empty suffix always matches.
bool ends_with_ci(const std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

// "color" becomes the first three of the chosen list: "color" when it is a
// non-empty array, else the first "color_group" entry when that is an array.
void trim_slot_colors(json& slot) {
    const json* chosen = nullptr;
    const auto color = slot.find("color");
    if (color != slot.end() && color->is_array() && !color->empty()) {
        chosen = &*color;
    } else {
        const auto group = slot.find("color_group");
        if (group != slot.end() && group->is_array() && !group->empty() && group->front().is_array())
            chosen = &group->front();
    }
    if (!chosen || chosen->empty()) return;
    // The trimmed list is built before the assignment because chosen may point at the slot's own
    // "color", which the assignment replaces. Example: "color": [] with "color_group": [[r, g, b,
    // a]] gives "color": [r, g, b].
    json trimmed = json::array();
    for (std::size_t i = 0; i < chosen->size() && i < 3; ++i) trimmed.push_back((*chosen)[i]);
    slot["color"] = std::move(trimmed);
}

void move_task_id_to_taskid(json& data) {
    const auto it = data.find("task_id");
    if (it != data.end()) {
        // The value is copied out before erase, which invalidates the iterator; an existing
        // "taskid" is then overwritten with the value of "task_id". With neither key present, the
        // default is the string "-1".
        json value = *it;
        data.erase(it);
        data["taskid"] = std::move(value);
    }
    if (!data.contains("taskid")) data["taskid"] = "-1";
}

// Always yields an array: non-object data or a missing or non-array "firmwares" gives [], and
// elements that are not objects are dropped, so three entries of which one is a string give two
// records.
json transform_ota(const json& data) {
    const json in = object_or_empty(data);
    json out = json::array();
    const auto firmwares = in.find("firmwares");
    if (firmwares == in.end() || !firmwares->is_array()) return out;
    for (const auto& element : *firmwares) {
        if (!element.is_object()) continue;
        json record = json::object();
        if (const auto id = element.find("component_id"); id != element.end()) record["id"] = *id;
        for (const char* key : kKeep) {
            if (const auto it = element.find(key); it != element.end()) record[key] = *it;
        }
        out.push_back(std::move(record));
    }
    return out;
}

// Wraps the box object, and its "slots" object after trimming colors, each into a one-element
// array: {"multi_color_box": {"slots": {"color": [a, b, c, d]}}} becomes {"multi_color_box":
// [{"slots": [{"color": [a, b, c]}]}]}. A box that is absent or already an array leaves the data
// as it is, and slots that are not an object stay unwrapped.
json transform_box_set_info(const json& data) {
    json out = object_or_empty(data);
    const auto box = out.find("multi_color_box");
    if (box == out.end() || !box->is_object()) return out;
    json wrapped = *box;
    const auto slots = wrapped.find("slots");
    if (slots != wrapped.end() && slots->is_object()) {
        json slot = *slots;
        trim_slot_colors(slot);
        wrapped["slots"] = json::array({std::move(slot)});
    }
    out["multi_color_box"] = json::array({std::move(wrapped)});
    return out;
}

}  // namespace

// Modules with their own mapping give nothing for an unknown identifier, except "axis", which
// passes any other identifier through as its action, the empty one included; the order table
// decides later whether the result has a cloud form.
std::optional<V1Identifier> remap_v1_service_call(const std::string& module, const std::string& identifier) {
    using Id = V1Identifier;
    if (module == "axis") {
        if (identifier == "extrudeControl") return Id{"extrudeControl", "set"};
        if (identifier == "switchChannel") return Id{"extrudeControl", "switchChannel"};
        if (identifier == "getExtrudeInfo") return Id{"extrudeControl", "getInfo"};
        return Id{"axis", identifier};
    }
    if (module == "deviceSettings") {
        if (identifier == "factoryReset") return Id{"factoryReset", "set"};
        if (identifier == "getCalibrationInfo") return Id{"calibration", "getInfo"};
        if (identifier == "startCalibration") return Id{"calibration", "start"};
        return std::nullopt;
    }
    if (module == "print") {
        if (identifier == "stopPrint") return Id{"print", "stop"};
        if (identifier == "pausePrint") return Id{"print", "pause"};
        if (identifier == "resumePrint") return Id{"print", "resume"};
        if (identifier == "updatePrint") return Id{"print", "update"};
        if (identifier == "getTaskSettings") return Id{"print", "getTaskSettings"};
        if (identifier == "getPrintParams") return Id{"print", "getSliceParam"};
        if (identifier == "getSkipObjects") return Id{"skip", "query_obj"};
        if (identifier == "skipObjects") return Id{"skip", "start"};
        return std::nullopt;
    }
    if (module == "ota") {
        if (identifier == "update") return Id{"ota", "oneClickUpdate"};
        return std::nullopt;
    }
    if (module == "multiColorBox") {
        if (identifier == "feedFilament" || identifier == "setDry" || identifier == "setAutoFeed")
            return Id{"multiColorBox", identifier};
        if (identifier == "setFilament") return Id{"multiColorBox", "setInfo"};
        return std::nullopt;
    }
    if (module == "extfilbox") {
        if (identifier == "feedFilament") return Id{"filament", "replace"};
        return std::nullopt;
    }
    // These modules pass both names through unchanged; any module not matched by this point gives
    // nothing.
    for (const char* same : {"light", "video", "fileTransfer", "file", "tempature", "fan", "aiSettings"}) {
        if (module == same) return Id{module, identifier};
    }
    return std::nullopt;
}

// Ids without a rule get the data back untouched, even when it is not an object; the callers
// decide how to wrap it.
json transform_v1_service_data(const V1Identifier& id, const json& data) {
    if (id == V1Identifier{"ota", "oneClickUpdate"}) return transform_ota(data);
    if (id == V1Identifier{"multiColorBox", "setInfo"}) return transform_box_set_info(data);
    if (id.type == "print" && (id.action == "stop" || id.action == "pause" || id.action == "resume")) {
        json out = object_or_empty(data);
        move_task_id_to_taskid(out);
        return out;
    }
    if (id == V1Identifier{"print", "update"}) {
        json out = object_or_empty(data);
        // Both setting blocks may carry a dry mode, and each is normalized on its own when it is
        // an object.
        for (const char* key : {"settings", "task_settings"}) {
            const auto it = out.find(key);
            if (it != out.end() && it->is_object()) normalize_dry_mode_to_v1(*it);
        }
        move_task_id_to_taskid(out);
        return out;
    }
    return data;
}

// Swaps the values 1 and 2 and keeps every other integer: 1 gives 2, 2 gives 1, and 0 and 3 stay.
// Floats, strings and booleans are left alone, and a second call restores the original value.
void normalize_dry_mode_to_v1(json& object) {
    if (!object.is_object()) return;
    const auto it = object.find("dry_mode");
    if (it == object.end() || !(it->is_number_integer() || it->is_number_unsigned())) return;
    const std::int64_t mode = it->is_number_unsigned() ? static_cast<std::int64_t>(it->get<std::uint64_t>())
                                                       : it->get<std::int64_t>();
    *it = mode == 1 ? 2 : mode == 2 ? 1 : mode;
}

void normalize_v1_print_start(json& payload) {
    if (!payload.is_object()) return;
    // The plate index is dropped first; a filename that is present must be a string, or get throws
    // the library's type error.
    payload.erase("plate_index");
    std::string filename;
    if (const auto it = payload.find("filename"); it != payload.end()) filename = it->get<std::string>();
    // Case is ignored: "A.GCODE.3MF" and "a.3mf" give 3 and "Part.Gcode" gives 1, while any other
    // name, or none, leaves "project_type" as sent.
    if (ends_with_ci(filename, ".gcode.3mf") || ends_with_ci(filename, ".3mf")) {
        payload["project_type"] = 3;
    } else if (ends_with_ci(filename, ".gcode")) {
        payload["project_type"] = 1;
    }
    // Unlike move_task_id_to_taskid, this keeps an existing "task_id" under its own name.
    if (!payload.contains("taskid") && !payload.contains("task_id")) payload["taskid"] = "-1";

    const auto settings = payload.find("task_settings");
    if (settings == payload.end() || !settings->is_object()) return;
    json& t = *settings;
    // The dry mode is swapped first, so the drying status below reads the v1 value; only zero
    // versus non-zero matters there, and the swap preserves that.
    normalize_dry_mode_to_v1(t);
    // "ai_detect" is replaced by a feature block with its value as the status, with true giving 1;
    // an existing "ai_settings" survives only when "ai_detect" is absent.
    if (const auto ai = t.find("ai_detect"); ai != t.end()) {
        const std::int32_t status = v1_int(*ai);
        t.erase(ai);
        t["ai_settings"] = feature(status);
    } else if (!t.contains("ai_settings")) {
        t["ai_settings"] = feature(0);
    }
    const auto lapse = t.find("timelapse");
    // An object timelapse stays as sent; an integer becomes the status of a feature block, and
    // anything else, a boolean or string included, becomes status 0.
    if (lapse == t.end() || !lapse->is_object()) {
        std::int32_t status = 0;
        if (lapse != t.end() && (lapse->is_number_integer() || lapse->is_number_unsigned())) status = v1_int(*lapse);
        t["timelapse"] = feature(status);
    }
    const auto drying = t.find("drying_settings");
    if (drying != t.end() && drying->is_object()) {
        const std::int32_t dry_mode = t.contains("dry_mode") ? v1_int(t["dry_mode"]) : 0;
        json& d = t["drying_settings"];
        // Members already present win; only a missing "status" or "remain_time" is filled, and a
        // non-numeric "dry_mode" makes v1_int throw.
        if (!d.contains("status")) d["status"] = dry_mode != 0 ? 1 : 0;
        if (!d.contains("remain_time")) d["remain_time"] = 0;
    } else {
        // A missing or non-object block is replaced by an all-zero one, which also discards any
        // non-object value that was there.
        t["drying_settings"] = json{{"status", 0}, {"target_temp", 0}, {"duration", 0}, {"remain_time", 0}};
    }
}

// "deviceSettings" and "hardwareProfile" map to the same pair, so transform_v1_property_set_data
// uses the module to tell them apart. "info" maps to a pair with no order id, so it has only a LAN
// form.
std::optional<V1Identifier> remap_v1_property_set(const std::string& module) {
    if (module == "fan") return V1Identifier{"fan", "setSpeed"};
    if (module == "tempature") return V1Identifier{"tempature", "set"};
    if (module == "aiSettings") return V1Identifier{"aiSettings", "set"};
    if (module == "deviceSettings" || module == "hardwareProfile") return V1Identifier{"properties", "write"};
    if (module == "info") return V1Identifier{"info", "setPrinterName"};
    if (module == "extfilbox") return V1Identifier{"extfilbox", "setInfo"};
    return std::nullopt;
}

std::optional<V1Identifier> remap_v1_property_read(const std::string& module) {
    if (module == "fan") return V1Identifier{"fan", "query"};
    if (module == "tempature") return V1Identifier{"tempature", "query"};
    if (module == "aiSettings") return V1Identifier{"aiSettings", "query"};
    if (module == "extfilbox") return V1Identifier{"extfilbox", "getInfo"};
    if (module == "multiColorBox") return V1Identifier{"multiColorBox", "getInfo"};
    if (module == "peripherie") return V1Identifier{"peripherie", "query"};
    if (module == "light") return V1Identifier{"light", "query"};
    if (module == "wifi") return V1Identifier{"wifi", "getSignalStrength"};
    if (module == "deviceSettings") return V1Identifier{"properties", "read"};
    if (module == "print" || module == "status") return V1Identifier{"print", "query"};
    if (module == "hardwareProfile") return V1Identifier{"hardwareProfile", "query"};
    return std::nullopt;
}

// For these modules a read sends null data even when fields are asked for; "fan", "tempature" and
// "aiSettings" send their field list.
bool v1_property_read_uses_null_data(const std::string& module) {
    for (const char* m : {"extfilbox", "multiColorBox", "peripherie", "light", "wifi", "deviceSettings", "print",
                          "status", "hardwareProfile"}) {
        if (module == m) return true;
    }
    return false;
}

json v1_property_read_data(const std::string& module, const json& payload) {
    if (!payload.is_object()) return nullptr;
    const auto fields = payload.find("fields");
    if (fields == payload.end() || !fields->is_array() || fields->empty()) return nullptr;
    if (v1_property_read_uses_null_data(module)) return nullptr;
    return *fields;
}

json transform_v1_property_set_data(const V1Identifier& id, const std::string& module, const json& data) {
    const json in = object_or_empty(data);
    if (id == V1Identifier{"properties", "write"} && module == "deviceSettings") {
        json out = json::object();
        json options = json::array();
        // A zero time is sent as -1: "screen_off_time": 0 gives {option 0, value -1}, and
        // "sleep_time": 300 gives {option 1, value 300}; keys not listed are dropped.
        const std::pair<const char*, int> option_keys[] = {{"screen_off_time", 0}, {"sleep_time", 1}};
        for (const auto& [key, option] : option_keys) {
            const auto it = in.find(key);
            if (it == in.end()) continue;
            const std::int32_t value = v1_int(*it);
            options.push_back({{"option", option}, {"value", value == 0 ? -1 : value}});
        }
        json assistant = json::array();
        // Switch values go through v1_int, so true gives 1; with no known key present, the result
        // is {} and carries no empty lists.
        const std::pair<const char*, int> assistant_keys[] = {{"belt_detection", 0},       {"step_loss_detection", 1},
                                                              {"auto_feed", 2},            {"filament_break_alert", 3},
                                                              {"clog_alert", 4},           {"remaining_detection", 5}};
        for (const auto& [key, option] : assistant_keys) {
            const auto it = in.find(key);
            if (it == in.end()) continue;
            assistant.push_back({{"option", option}, {"value", v1_int(*it)}});
        }
        if (!options.empty()) out["option_settings"] = std::move(options);
        if (!assistant.empty()) out["assistant_settings"] = std::move(assistant);
        return out;
    }
    if (id == V1Identifier{"properties", "write"} && module == "hardwareProfile") {
        json out = json::object();
        const auto nozzle = in.find("nozzle");
        // Only the first nozzle entry counts, and only its "diameter" and "material".
        if (nozzle != in.end() && nozzle->is_array() && !nozzle->empty() && nozzle->front().is_object()) {
            json hw = json::object();
            for (const char* key : {"diameter", "material"}) {
                if (const auto it = nozzle->front().find(key); it != nozzle->front().end()) hw[key] = *it;
            }
            if (!hw.empty()) out["hardware_settings"] = std::move(hw);
        }
        const auto hotbed = in.find("hotbed");
        if (hotbed != in.end() && hotbed->is_object()) {
            json bed = json::object();
            if (const auto it = hotbed->find("material"); it != hotbed->end()) bed["material"] = *it;
            if (!bed.empty()) out["hotbed_settings"] = std::move(bed);
        }
        return out;
    }
    if (id == V1Identifier{"tempature", "set"}) {
        json out = in;
        const bool nozzle = in.contains("target_nozzle_temp");
        const bool bed = in.contains("target_hotbed_temp");
        // "type" records which targets are set: both gives 2, nozzle only gives 0, bed only gives
        // 1, and neither adds no type; every input member is kept.
        if (nozzle && bed) {
            out["type"] = 2;
        } else if (nozzle) {
            out["type"] = 0;
        } else if (bed) {
            out["type"] = 1;
        }
        return out;
    }
    if (id == V1Identifier{"info", "setPrinterName"}) {
        const auto name = in.find("printer_name");
        if (name != in.end() && name->is_string()) return json{{"printerName", *name}};
        return json::object();
    }
    if (id == V1Identifier{"fan", "setSpeed"}) {
        const auto pct = in.find("box_fan_speed_pct");
        if (pct != in.end() && pct->is_number()) {
            json out = in;
            // The percentage is kept and also copied under "box_fan_level"; without a numeric one,
            // the original data goes back unchanged, not the object-or-empty copy.
            out["box_fan_level"] = *pct;
            return out;
        }
        return data;
    }
    if (id == V1Identifier{"aiSettings", "set"}) {
        const auto read = [&](const char* key) {
            const auto it = in.find(key);
            return it == in.end() ? 0 : v1_int(*it);
        };
        // Missing keys read as 0, so {} gives status, type and count 0 and both pairs [0, 0]; each
        // braced pair of numbers becomes a two-element array, fod first.
        json settings{{"status", read("status")},
                      {"type", read("type")},
                      {"count", read("count")},
                      {"sensitivity_level", {read("fod_sensitivity"), read("spaghetti_sensitivity")}},
                      {"notice_type", {read("fod_notice_type"), read("spaghetti_notice_type")}}};
        return json{{"ai_settings", std::move(settings)}};
    }
    if (id == V1Identifier{"extfilbox", "setInfo"}) {
        json out = in;
        // Here the data itself is treated as the slot, so its own "color" or "color_group" is
        // trimmed.
        trim_slot_colors(out);
        return out;
    }
    return data;
}

}  // namespace BrenvikDaemon
