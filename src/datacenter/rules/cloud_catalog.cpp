/*
 * Reads the cloud's catalogue reply into a MaterialCatalog and copies one printer model's
 * definition onto a device shadow. apply_material_catalog hands each reference list to
 * replace_list, which turns every object element into a record through a read_* function built on
 * the tolerant readers. Printer entries are gathered into a map keyed by model text.
 * apply_limits_to_device looks up a shadow's identity.model_id in such a map and derives
 * temperature maxima, chamber support and fan support from the entry it finds.
 */
#include "datacenter/rules/cloud_catalog.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/log/trivial.hpp>

#include "datacenter/json_fields.hpp"
#include "datacenter/rules/cloud_readers.hpp"
#include "ipc/peer_text.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

namespace {

// Floats go through real_to_integer and every other number through integer_value, so both kinds
// end up as a 32-bit value by the fields helpers' rules.
std::int32_t number_to_i32(const json& v) {
    if (v.is_number_float()) return fields::real_to_integer<std::int32_t>(v.get<double>());
    return fields::integer_value<std::int32_t>(v);
}

// The numbers of one member: the elements of an array or the member values
// of an object in order, or a single number; everything else is skipped.
std::vector<std::int32_t> int_list(const json& j, const char* name) {
    // Example: {"rgb": [255, "x", 0]} gives {255, 0}, {"rgb": 5} gives {5}, and {"rgb": "red"} or
    // a missing member gives an empty list. An object's values come in its key order, since
    // nlohmann::json keeps object keys sorted.
    std::vector<std::int32_t> out;
    const auto it = j.find(name);
    if (it == j.end()) return out;
    if (it->is_number()) {
        out.push_back(number_to_i32(*it));
    } else if (it->is_structured()) {
        for (const auto& element : *it) {
            if (element.is_number()) out.push_back(number_to_i32(element));
        }
    }
    return out;
}

// The snake_case list, else the camelCase one; the key used, or null.
const char* list_key(const json& data, const char* snake, const char* camel) {
    // The snake_case key is tried first, but only an array counts. With {"material_list": null,
    // "materialList": []}, the camelCase key is returned.
    for (const char* key : {snake, camel}) {
        if (const auto it = data.find(key); it != data.end() && it->is_array()) return key;
    }
    return nullptr;
}

// Read is called once per object element of the chosen list and must return a Record.
template <typename Record, typename Read>
bool replace_list(std::vector<Record>& member, const json& data, const char* snake, const char* camel, Read read) {
    const char* key = list_key(data, snake, camel);
    if (key == nullptr) return false;
    // The new list is built apart from the member and then moved in, so the member is replaced
    // whole. Non-object elements are dropped. An array holding only such elements still empties
    // the member and returns true.
    std::vector<Record> fresh;
    for (const auto& element : data[key]) {
        if (element.is_object()) fresh.push_back(read(element));
    }
    member = std::move(fresh);
    return true;
}

// Each field is read from its snake_case key or its camelCase twin. A key that is absent yields
// the reader's default.
MaterialDef read_material(const json& e) {
    MaterialDef r;
    r.ver_num = i32_any(e, {"ver_num", "verNum"});
    r.type_name = str_any(e, {"type_name", "typeName"});
    r.sku = str_any(e, {"sku"});
    r.sub_type = str_any(e, {"sub_type", "subType"});
    r.brand_name = str_any(e, {"brand_name", "brandName"});
    return r;
}

ColorDef read_color(const json& e) {
    ColorDef r;
    r.id = str_any(e, {"id"});
    r.name = str_any(e, {"name"});
    // The value and its channels come nested under "color" or at the top.
    if (const auto nested = e.find("color"); nested != e.end() && nested->is_object()) {
        r.value = str_any(*nested, {"value"});
        // In the nested form the channels sit one level deeper, as in {"color": {"value": ...,
        // "color": [r, g, b]}}.
        r.rgb = int_list(*nested, "color");
    } else {
        r.value = str_any(e, {"value"});
        r.rgb = int_list(e, "rgb");
    }
    return r;
}

DryDef read_dry(const json& e) {
    DryDef r;
    r.id = i32_any(e, {"id"});
    r.name = str_any(e, {"name"});
    r.dry_temperature = i32_any(e, {"dry_temperature", "dryTemperature"});
    r.dry_duration = i32_any(e, {"dry_duration", "dryDuration"});
    return r;
}

ReasonDef read_reason(const json& e) {
    ReasonDef r;
    r.id = i32_any(e, {"id"});
    r.reason = i32_any(e, {"reason"});
    r.desc_cn = str_any(e, {"desc_cn", "descCn"});
    r.desc_en = str_any(e, {"desc_en", "descEn"});
    r.desc_de = str_any(e, {"desc_de", "descDe"});
    r.desc_ru = str_any(e, {"desc_ru", "descRu"});
    r.type = str_any(e, {"type"});
    r.push = i32_any(e, {"push"});
    r.ui_style = i32_any(e, {"ui_style", "uiStyle"});
    r.popup = i32_any(e, {"popup"});
    r.help_url = str_any(e, {"help_url", "helpUrl"});
    return r;
}

// A missing or non-object set leaves the PrinterTempLimitSet as it was. A missing range key passes
// the static null kNone to parse_temp_range, so each of the three ranges is always assigned.
void read_limit_set(const json& e, const char* name, PrinterTempLimitSet& set) {
    const auto it = e.find(name);
    if (it == e.end() || !it->is_object()) return;
    static const json kNone;
    const auto range = [&](const char* key) {
        const auto r = it->find(key);
        return parse_temp_range(r != it->end() ? *r : kNone);
    };
    set.nozzle_temp_limit = range("nozzle_temp_limit");
    set.hotbed_temp_limit = range("hotbed_temp_limit");
    set.chamber_temp_limit = range("chamber_temp_limit");
}

PrinterDef read_printer(const json& e) {
    PrinterDef r;
    r.id = i32_any(e, {"id"});
    r.machine_type = i32_any(e, {"machine_type", "machineType"});
    r.name = str_any(e, {"name"});
    r.wiki_help_url = str_any(e, {"wiki_help_url", "wikiHelpUrl"});
    // Only the numbers of these lists are kept. apply_limits_to_device reads an empty list as "fan
    // not supported".
    r.aux_fan_speed_limit = int_list(e, "aux_fan_speed_limit");
    r.box_fan_level_limit = int_list(e, "box_fan_level_limit");
    read_limit_set(e, "temp_limit", r.temp_limit);
    read_limit_set(e, "free_temp_limit", r.free_temp_limit);
    return r;
}

bool apply_material_catalog_into(MaterialCatalog& catalog, const json& data) {
    // A data value that is not an object changes no member.
    if (!data.is_object()) return false;
    bool replaced = false;
    // |= is used rather than ||, so every list is tried even after an earlier one was replaced.
    replaced |= replace_list(catalog.material_list, data, "material_list", "materialList", read_material);
    replaced |= replace_list(catalog.color_list, data, "color_list", "colorList", read_color);
    replaced |= replace_list(catalog.dry_list, data, "dry_list", "dryList", read_dry);
    if (const char* key = list_key(data, "reason_list", "reasonList")) {
        // The raw reason list is dumped with the replace error handler, so invalid UTF-8 in it
        // cannot throw here.
        BOOST_LOG_TRIVIAL(debug) << "http_user: material_catalog " << key << " raw="
                                 << log_text(data[key].dump(-1, ' ', false, json::error_handler_t::replace));
    }
    replaced |= replace_list(catalog.reason_list, data, "reason_list", "reasonList", read_reason);

    // Printers are not handled by replace_list: they go into a map keyed by model, not into a
    // vector.
    const char* key = list_key(data, "printer_list", "printerList");
    if (key == nullptr) return replaced;
    std::map<std::string, PrinterDef> printers;
    for (const auto& element : data[key]) {
        if (!element.is_object()) continue;
        // A numeric machine type is keyed by its decimal text.
        std::string model = str_any(element, {"machine_type", "machineType", "model_id", "modelId"});
        if (model.empty()) continue;
        // When two entries carry the same model, insert_or_assign lets the later one win.
        printers.insert_or_assign(std::move(model), read_printer(element));
    }
    // A list without one usable model is no reason to forget the models known.
    if (printers.empty()) return replaced;
    catalog.printers = std::move(printers);
    return true;
}

}  // namespace

// Exposes the anonymous-namespace implementation unchanged.
bool apply_material_catalog(MaterialCatalog& catalog, const json& data) {
    return apply_material_catalog_into(catalog, data);
}

bool apply_limits_to_device(DeviceShadow& shadow, const std::map<std::string, PrinterDef>& printers) {
    // When the model has no definition, the function returns false and the shadow is left
    // untouched.
    const auto found = printers.find(shadow.identity.model_id);
    if (found == printers.end()) return false;
    const PrinterDef& def = found->second;
    Temperatures& t = shadow.tempature;

    // The same three maxima are copied into both the normal and the free limit set, each from its
    // own definition set.
    for (const auto& [limit, set] : {std::pair{&t.temp_limit, &def.temp_limit},
                                     std::pair{&t.free_temp_limit, &def.free_temp_limit}}) {
        limit->nozzle_max = set->nozzle_temp_limit.max;
        limit->bed_max = set->hotbed_temp_limit.max;
        limit->chamber_max = set->chamber_temp_limit.max;
    }

    // Chamber support follows the normal set's chamber maximum alone. With a maximum of 60 it is
    // supported. With 0 or less it is not, and the current and target chamber temperatures are
    // zeroed.
    const std::int32_t chamber_max = def.temp_limit.chamber_temp_limit.max;
    const bool chamber = chamber_max > 0;
    const bool chamber_before = t.chamber_supported;
    t.chamber_supported = chamber;
    if (!chamber) {
        t.curr_chamber_temp = 0;
        t.target_chamber_temp = 0;
    }
    // The log line is written only when support flips, not on every refresh.
    if (chamber != chamber_before) {
        BOOST_LOG_TRIVIAL(info) << "data_center: [chamber-gate] device=" << log_text(shadow.identity.device_id)
                                << " model_id=" << log_text(shadow.identity.model_id)
                                << " chamber_limit_max=" << chamber_max << " chamber_supported=" << (chamber ? 1 : 0);
    }

    Fans& fan = shadow.fan;
    // This copy lets the log below report only real changes.
    const Fans before = fan;
    fan.aux_supported = !def.aux_fan_speed_limit.empty();
    fan.box_supported = !def.box_fan_level_limit.empty();
    // -1 marks a fan as unsupported. A supported fan still at -1 is raised to 0, and a speed
    // already known is kept. Example: a non-empty aux limit list with aux speed -1 gives aux speed
    // 0.
    if (!fan.aux_supported) {
        fan.aux_fan_speed_pct = -1;
    } else if (fan.aux_fan_speed_pct < 0) {
        fan.aux_fan_speed_pct = 0;
    }
    if (!fan.box_supported) {
        fan.box_fan_speed_pct = -1;
    } else if (fan.box_fan_speed_pct < 0) {
        fan.box_fan_speed_pct = 0;
    }
    // An FDM printer has a model fan: 0 until it reports one.
    if (is_fdm_machine(shadow.identity.machine_type) && !fan.fan_reported && fan.fan_speed_pct < 0) {
        fan.fan_speed_pct = 0;
    }
    if (fan.aux_supported != before.aux_supported || fan.box_supported != before.box_supported ||
        fan.aux_fan_speed_pct != before.aux_fan_speed_pct || fan.box_fan_speed_pct != before.box_fan_speed_pct ||
        fan.fan_speed_pct != before.fan_speed_pct) {
        BOOST_LOG_TRIVIAL(info) << "data_center: [fan-gate] device=" << log_text(shadow.identity.device_id)
                                << " model_id=" << log_text(shadow.identity.model_id)
                                << " machine_type=" << log_text(shadow.identity.machine_type)
                                << " aux_limit_size=" << def.aux_fan_speed_limit.size()
                                << " box_limit_size=" << def.box_fan_level_limit.size()
                                << " aux_supported=" << (fan.aux_supported ? 1 : 0)
                                << " box_supported=" << (fan.box_supported ? 1 : 0)
                                << " fan_reported=" << (fan.fan_reported ? 1 : 0) << " fan.model=" << fan.fan_speed_pct
                                << " fan.aux=" << fan.aux_fan_speed_pct << " fan.box=" << fan.box_fan_speed_pct;
    }
    // Returns true whenever a definition was found, even if no field changed.
    return true;
}

// iequals accepts "fdm", "FDM" and "Fdm" alike.
bool is_fdm_machine(std::string_view machine_type) { return boost::algorithm::iequals(machine_type, "fdm"); }

}  // namespace BrenvikDaemon::dc
