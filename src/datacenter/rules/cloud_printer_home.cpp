/*
 * Applies the cloud's printer-home reply to a device shadow. apply_printer_home first rewrites the
 * reply's sections into v2 module form and feeds them to apply_v2_read as a reported shadow state.
 * It then writes the remaining fields directly: box firmware versions, temperature limits,
 * material unit, OTA state and the current project. Where these direct writes touch the same
 * members as the v2 read, the later writes win. The function ends by clearing the kCloudHome sync
 * bit. upsert_printer_version_info and apply_box_versions_array also keep the shadow's
 * ota.version_info entries keyed by component type and id.
 */
#include "datacenter/rules/cloud_printer_home.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <boost/log/trivial.hpp>

#include "datacenter/json_fields.hpp"
#include "datacenter/rules/box_model.hpp"
#include "datacenter/rules/json_readers.hpp"
#include "datacenter/rules/shared_appliers.hpp"
#include "datacenter/rules/sync_flags.hpp"
#include "datacenter/rules/v2_property_modules.hpp"
#include "ipc/peer_text.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

namespace {

// The member when the object has it, whatever its kind; null otherwise.
const json* member(const json& j, const char* name) {
    // A value that is not an object has no members, so null is returned instead of calling find on
    // it.
    if (!j.is_object()) return nullptr;
    const auto it = j.find(name);
    return it == j.end() ? nullptr : &*it;
}

const json* object_member(const json& j, const char* name) {
    const json* v = member(j, name);
    return v != nullptr && v->is_object() ? v : nullptr;
}

// A cloud value as compact JSON for a log line; never throws.
std::string compact(const json& j) { return log_text(j.dump(-1, ' ', false, json::error_handler_t::replace)); }

// The upper bound of a cloud range: its last number, not its largest.
std::int32_t limit_upper(const json& range) {
    // Example: [0, 300] gives 300, [300, 0] gives 0, and ["a"] or a value that is not an array
    // gives 0.
    std::int32_t upper = 0;
    if (!range.is_array()) return upper;
    for (const auto& element : range) {
        if (element.is_number_float()) {
            upper = fields::real_to_integer<std::int32_t>(element.get<double>());
        } else if (element.is_number()) {
            upper = fields::integer_value<std::int32_t>(element);
        }
    }
    return upper;
}

void upsert_version_entry(std::vector<OtaComponentVersion>& entries, OtaComponentVersion entry) {
    // Entries are matched on component type and id together. A match is overwritten whole,
    // including any field the new entry leaves empty.
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const OtaComponentVersion& e) {
        return e.component_type == entry.component_type && e.component_id == entry.component_id;
    });
    if (it != entries.end()) {
        *it = std::move(entry);
    } else {
        entries.push_back(std::move(entry));
    }
}

// "hardware_profile" {"value": [{"diameter", "material"}, ...]} and
// "hotbed_material" {"value"} as the v2 "hardwareProfile" module.
json hardware_profile_module(const json& printer) {
    // Example: [{"diameter": 0.4, "material": 1}] becomes {"nozzle": [{"diameter": "0.4",
    // "material": 1}]}. The %g format gives numeric diameters the same text form as string ones.
    // An element with neither a usable diameter nor a numeric material is left out.
    json hw = json::object();
    if (const json* profile = object_member(printer, "hardware_profile")) {
        const json* value = member(*profile, "value");
        json nozzles = json::array();
        if (value != nullptr && value->is_array()) {
            for (const auto& element : *value) {
                if (!element.is_object()) continue;
                json nozzle = json::object();
                if (const json* d = member(element, "diameter"); d != nullptr && d->is_number()) {
                    char text[32];
                    std::snprintf(text, sizeof text, "%g", d->get<double>());
                    nozzle["diameter"] = text;
                } else if (d != nullptr && d->is_string()) {
                    nozzle["diameter"] = *d;
                }
                if (const json* m = member(element, "material"); m != nullptr && m->is_number()) {
                    nozzle["material"] = get_int(element, "material", 0);
                }
                if (!nozzle.empty()) nozzles.push_back(std::move(nozzle));
            }
        }
        if (!nozzles.empty()) hw["nozzle"] = std::move(nozzles);
    }
    if (const json* hotbed = object_member(printer, "hotbed_material")) {
        // The hotbed material defaults to 0 when "value" is missing or not an integer.
        hw["hotbed"] = {{"material", get_int(*hotbed, "value", 0)}};
    }
    return hw;
}

// The reply's sections in the v2 module form, keyed by module name.
json module_patch(const json& printer) {
    // The "temperature" section becomes the "tempature" module with its null members left out.
    // "statistics" becomes "info". "material_shelves" becomes "multiColorBox".
    json patch = json::object();
    if (const json* features = member(printer, "features"); features != nullptr && features->is_array()) {
        patch["features"] = features_to_object(*features);
    }
    if (const json* temperature = object_member(printer, "temperature")) {
        json t = json::object();
        for (const auto& [key, value] : temperature->items()) {
            if (!value.is_null()) t[key] = value;
        }
        if (!t.empty()) patch["tempature"] = std::move(t);
    }
    if (json hw = hardware_profile_module(printer); !hw.empty()) patch["hardwareProfile"] = std::move(hw);
    if (const json* statistics = object_member(printer, "statistics")) patch["info"] = *statistics;
    if (const json* version = object_member(printer, "version")) {
        if (std::string fw = get_str(*version, "firmware_version", ""); !fw.empty()) {
            // Without statistics, info is created just to carry the firmware version. Example:
            // version {"firmware_version": "1.2"} alone gives info {"firmware_version": "1.2"}.
            if (!patch.contains("info")) patch["info"] = json::object();
            patch["info"]["firmware_version"] = std::move(fw);
        }
    }
    if (const json* shelves = object_member(printer, "material_shelves")) patch["multiColorBox"] = *shelves;
    return patch;
}

void apply_ota_state(DeviceShadow& shadow, const json& version) {
    // Each field changes only when its key is present, so a partial version object keeps the rest.
    // need_update is true only for exactly 1, while force_update is true for any non-zero value: 2
    // gives false and true respectively.
    FirmwareVersion& ota = shadow.ota;
    if (version.contains("need_update")) ota.need_update = get_int(version, "need_update", 0) == 1;
    if (version.contains("force_update")) ota.force_update = get_int(version, "force_update", 0) != 0;
    if (version.contains("target_version")) ota.target_version = get_str(version, "target_version", "");
    if (version.contains("update_desc")) ota.update_desc = get_str(version, "update_desc", "");
    if (version.contains("update_progress")) ota.current_progress = get_int(version, "update_progress", 0);
    upsert_printer_version_info(shadow, version);
}

void apply_current_project(DeviceShadow& shadow, const json& project) {
    // The project is copied so that it can be normalised before apply_print_fields sees it.
    json cp = project;
    // An integer task id becomes decimal text. Unsigned values are read as uint64, so ids above
    // the int64 range keep their digits.
    if (const auto id = cp.find("task_id"); id != cp.end() && id->is_number_integer()) {
        *id = id->is_number_unsigned() ? std::to_string(id->get<std::uint64_t>())
                                       : std::to_string(id->get<std::int64_t>());
    }
    // "name" and "img" stand in only when "filename" or "thumbnail" is absent.
    if (!cp.contains("filename") && cp.contains("name")) cp["filename"] = cp["name"];
    if (!cp.contains("thumbnail") && cp.contains("img")) cp["thumbnail"] = cp["img"];
    apply_print_fields(shadow, cp);

    // A first-generation printer reports no status of its own to the cloud:
    // a running task stands in for it.
    if (shadow.protocol == "v1" && !shadow.print.task_id.empty()) {
        DeviceRuntimeStatus& status = shadow.status;
        // Only empty state fields are filled, so a state the shadow already holds is kept.
        if (status.running_state.empty()) status.running_state = "busy";
        if (status.online_state.empty()) status.online_state = "online";
        if (status.running_state_l2.empty()) status.running_state_l2 = "printing_job";
    }
}

}  // namespace

void apply_printer_home(DeviceShadow& shadow, const json& printer) {
    // A value that is not an object also leaves the kCloudHome sync bit set.
    if (!printer.is_object()) return;

    const json* version = object_member(printer, "version");
    const json* shelves = object_member(printer, "material_shelves");
    if (version != nullptr) {
        BOOST_LOG_TRIVIAL(info) << "data_center: [ota-diag] printer/home version device="
                                << log_text(shadow.identity.device_id) << " version=" << compact(*version);
    }
    if (shelves != nullptr) {
        BOOST_LOG_TRIVIAL(info) << "data_center: [ota-diag] printer/home material_shelves device="
                                << log_text(shadow.identity.device_id) << " material_shelves=" << compact(*shelves);
    }

    // The v2 read runs first and is given the shelves as the multiColorBox module.
    // apply_box_versions_array below takes box model ids from shadow.multiColorBox, and
    // apply_v2_read's result is ignored.
    if (json patch = module_patch(printer); !patch.empty()) {
        // A complete report of each module it carries; the modules go in key
        // order, as any other read of the printer's state.
        const json read = {{"state", {{"reported", std::move(patch)}}}};
        (void)apply_v2_read(shadow, read, V2ReadKind::ShadowState, "", true);
    }

    if (shelves != nullptr) {
        if (const json* box_versions = member(*shelves, "multi_color_box_version");
            box_versions != nullptr && box_versions->is_array()) {
            apply_box_versions_array(shadow, *box_versions);
        }
    }
    if (const json* limits = member(printer, "temp_limit")) apply_temp_limit_from_home(shadow.tempature.temp_limit, *limits);
    if (const json* limits = member(printer, "free_temp_limit")) {
        apply_temp_limit_from_home(shadow.tempature.free_temp_limit, *limits);
    }
    if (const json* statistics = object_member(printer, "statistics")) {
        if (std::string unit = get_str(*statistics, "material_unit", ""); !unit.empty()) {
            shadow.info.material_unit = std::move(unit);
        }
    }
    if (version != nullptr) apply_ota_state(shadow, *version);
    if (const json* project = object_member(printer, "current_project")) apply_current_project(shadow, *project);

    // Cleared for every object, even an empty one, so the initial sync never waits on this reply
    // again.
    clear_sync_bit(shadow, sync_bits::kCloudHome);
}

void apply_temp_limit_from_home(TempLimit& limit, const json& limits) {
    if (!limits.is_object()) return;
    // The static null lets the lambda return a reference for a missing range as well, which
    // limit_upper turns into 0.
    static const json kNone;
    const auto range = [&](const char* name) -> const json& {
        const json* v = member(limits, name);
        return v != nullptr ? *v : kNone;
    };
    limit.nozzle_max = limit_upper(range("nozzle_temp_limit"));
    limit.bed_max = limit_upper(range("hotbed_temp_limit"));
    limit.chamber_max = limit_upper(range("chamber_temp_limit"));
}

void upsert_printer_version_info(DeviceShadow& shadow, const json& version) {
    // Without a firmware version text, neither the OTA fields nor the version entry change.
    std::string fw = get_str(version, "firmware_version", "");
    if (fw.empty()) return;
    shadow.ota.firmware = fw;
    shadow.info.firmware_version = fw;

    OtaComponentVersion entry;
    entry.component_type = "printer";
    // Component id -1 marks the printer itself, apart from the multi-colour boxes with their ids.
    entry.component_id = -1;
    entry.device_unionid = get_str(version, "device_unionid", "");
    entry.model_id = shadow.identity.model_id;
    entry.machine_version = get_str(version, "machine_version", "");
    entry.firmware_version = std::move(fw);
    // Some cloud releases drop the last letter of the key.
    entry.peripheral_version = version.contains("peripheral_version") ? get_str(version, "peripheral_version", "")
                                                                      : get_str(version, "peripheral_versio", "");
    upsert_version_entry(shadow.ota.version_info, std::move(entry));
}

void apply_box_versions_array(DeviceShadow& shadow, const json& boxes) {
    if (!boxes.is_array()) return;
    // ota.boxes is rebuilt from this array alone, so boxes the array no longer lists are dropped.
    std::vector<BoxFirmware> list;
    for (const auto& element : boxes) {
        if (!element.is_object()) continue;
        BoxFirmware box;
        // A missing or non-integer box_id reads as 0 and is matched as box 0.
        box.box_id = get_int(element, "box_id", 0);
        box.need_update = get_int(element, "need_update", 0) != 0;
        box.progress = get_int(element, "update_progress", 0);
        box.target_version = get_str(element, "target_version", "");
        box.firmware_version = get_str(element, "firmware_version", "");
        // Written as a number or as its decimal text.
        box.update_status = get_int_tol(element, "update_status", 0);

        OtaComponentVersion entry;
        entry.component_type = "multiColorBox";
        entry.component_id = box.box_id;
        const auto& units = shadow.multiColorBox.multi_color_box;
        // The model id comes from the multi-colour box unit with the same id. Without such a unit,
        // the entry's model_id keeps its default.
        if (const auto unit = std::find_if(units.begin(), units.end(),
                                           [&](const MultiColorBox& b) { return b.id == box.box_id; });
            unit != units.end()) {
            entry.model_id = std::to_string(unit->model_id);
        }
        entry.firmware_version = box.firmware_version;
        auto& entries = shadow.ota.version_info;
        const auto known = std::find_if(entries.begin(), entries.end(), [&](const OtaComponentVersion& e) {
            return e.component_type == entry.component_type && e.component_id == entry.component_id;
        });
        if (known != entries.end()) {
            // Unlike upsert_version_entry, this path carries the known entry's device_unionid
            // over, since a box object is not read for one.
            entry.device_unionid = std::move(known->device_unionid);
            *known = std::move(entry);
        } else {
            entries.push_back(std::move(entry));
        }
        list.push_back(std::move(box));
    }
    shadow.ota.boxes = std::move(list);
    // Runs after every entry of the array is in place, so new entries go through the same pruning
    // as old ones.
    prune_orphan_box_version_entries(shadow);
}

}  // namespace BrenvikDaemon::dc
