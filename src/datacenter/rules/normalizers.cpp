/*
 * Rewrites payloads from first-generation printers in place into the v2 form: it renames members,
 * converts minutes to seconds, turns codes into display texts, swaps the numbering of the drying
 * modes, and cuts a file list down to one page. Each public function checks the shape of the
 * values it rewrites and leaves values of any other shape as they are. The helpers in the
 * anonymous namespace hold the shared steps: moving a member to a new name, reading a number as a
 * 32-bit integer, and finding a member that holds an object.
 */
#include "datacenter/rules/normalizers.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include <boost/log/trivial.hpp>

#include "datacenter/json_fields.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

namespace {

// Does nothing when `from` is absent, and overwrites any value already under `to`. The value is
// moved out before the erase so that it outlives the slot it came from.
void rename(json& object, const char* from, const char* to) {
    const auto it = object.find(from);
    if (it == object.end()) return;
    json value = std::move(*it);
    object.erase(it);
    object[to] = std::move(value);
}

// The integer value of a number: a real cut toward zero and held at the
// 32-bit limits, an integer kept to its low 32 bits.
std::int32_t integer_value(const json& v) {
    if (v.is_number_float()) return fields::real_to_integer<std::int32_t>(v.get<double>());
    return fields::integer_value<std::int32_t>(v);
}

// The "status" of a v1 settings object: a number, or a boolean as 0/1.
// Anything else reads as absent: the v1 firmware never sends it, and one odd
// value must not stop the rest of the settings from being stored.
std::int32_t settings_status(const json& object, const char* owner) {
    const auto it = object.find("status");
    if (it == object.end()) return 0;
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_number()) return integer_value(*it);
    BOOST_LOG_TRIVIAL(warning) << "data_center: task_settings: ignored " << owner
                               << ".status that is neither number nor boolean: "
                               << it->dump(-1, ' ', false, json::error_handler_t::replace);
    return 0;
}

// Null when `j` is not an object, or when `key` is missing or holds something other than an
// object, so callers can chain lookups and stop at the first null.
json* object_member(json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    const auto it = j.find(key);
    return it != j.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

// Only members that are present get renamed, and a v2 name that is already present is overwritten
// by the v1 value.
void normalize_slice_param_to_v2(json& p) {
    if (!p.is_object()) return;
    rename(p, "temperature", "nozzle_temperature");
    rename(p, "bed_temperature", "hotbed_temperature");
    rename(p, "perimeters", "wall_loops");
    rename(p, "perimeter_speed", "print_speed");
    rename(p, "perimeter_extrusion_width", "line_width");
    rename(p, "est_filament", "supplies_usage");
    rename(p, "support_material_auto", "support_enable");
    // A remain_time that is not a number stays under its v1 name, and no estimate is written.
    const auto remain = p.find("remain_time");
    if (remain != p.end() && remain->is_number()) {
        // Minutes into seconds; a real is cut toward zero, held at the limits.
        const double seconds = remain->get<double>() * 60.0;
        std::int64_t estimate = 0;
        if (remain->is_number_float()) {
            estimate = fields::real_to_integer<std::int64_t>(seconds);
        } else if (__builtin_mul_overflow(fields::integer_value<std::int64_t>(*remain), 60, &estimate)) {
            estimate = fields::real_to_integer<std::int64_t>(seconds);
        }
        p.erase(remain);
        p["estimate"] = estimate;
    }
}

void normalize_task_settings_to_v2(json& s) {
    if (!s.is_object()) return;
    // A missing ai_settings, or one that is not an object, is left alone; otherwise any non-zero
    // status becomes 1.
    if (json* ai = object_member(s, "ai_settings")) {
        const int status = settings_status(*ai, "ai_settings");
        s["ai_detect"] = status != 0 ? 1 : 0;
        s.erase("ai_settings");
    }
    // The object is replaced by its status number, so {"status": true} becomes 1.
    if (json* timelapse = object_member(s, "timelapse")) {
        const int status = settings_status(*timelapse, "timelapse");
        *timelapse = status;
    }
    const auto dry = s.find("dry_mode");
    if (dry != s.end() && dry->is_number()) {
        // v1 and v2 number the two drying modes the other way round.
        const std::int32_t mode = integer_value(*dry);
        // Any code other than 1 or 2 is kept as it is.
        if (mode == 1) *dry = 2;
        else if (mode == 2) *dry = 1;
    }
}

void normalize_v1_file_details(json& frame) {
    json* data = object_member(frame, "data");
    json* details = data != nullptr ? object_member(*data, "file_details") : nullptr;
    if (details == nullptr) return;

    // The prefix stays empty when the diameter is missing, is not a positive number, or cannot be
    // formatted. %g drops trailing zeros, so 0.4 gives "0.4mm ".
    std::string prefix;
    const auto diameter = details->find("nozzle_diameter");
    if (diameter != details->end() && diameter->is_number() && diameter->get<double>() > 0) {
        char buffer[32];
        const int n = std::snprintf(buffer, sizeof buffer, "%gmm ", diameter->get<double>());
        // snprintf returns the length it wanted to write, so the min keeps the copy inside the
        // buffer even if the text was cut.
        if (n > 0) prefix.assign(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
    }
    const auto nozzle = details->find("nozzle_type");
    if (nozzle != details->end() && nozzle->is_number()) {
        const std::int32_t code = integer_value(*nozzle);
        // Only codes 1 and 2 get a name, with the diameter prefix in front; any other code stays a
        // number.
        if (code == 1) *nozzle = prefix + "黄铜";
        else if (code == 2) *nozzle = prefix + "硬化钢";
    }
    const auto bed = details->find("bed_type");
    if (bed != details->end() && bed->is_number()) {
        const std::int32_t code = integer_value(*bed);
        // Codes outside 1 to 3 stay numbers, and these names carry no diameter prefix.
        if (code == 1) *bed = "PEI 纹理板";
        else if (code == 2) *bed = "光面打印板";
        else if (code == 3) *bed = "低温打印板";
    }
}

void normalize_v1_file_list(json& frame) {
    json* data = object_member(frame, "data");
    if (data == nullptr) return;
    // list_mode is set to 0 only when it is already present; it is never added.
    if (data->contains("list_mode")) (*data)["list_mode"] = 0;
    const auto records = data->find("records");
    if (records == data->end() || !records->is_array()) return;
    for (auto& record : *records) {
        if (!record.is_object()) continue;
        // Existing members are kept whatever their type; only missing members get an empty string.
        if (!record.contains("fileKey")) record["fileKey"] = "";
        if (!record.contains("display_name")) record["display_name"] = "";
    }
}

void paginate_v1_file_list(json& frame, std::int32_t page, std::int32_t size) {
    if (size <= 0) return;
    json* data = object_member(frame, "data");
    if (data == nullptr) return;
    const auto records = data->find("records");
    if (records == data->end() || !records->is_array()) return;

    page = std::max(page, 1);
    // The index of the page's first record, computed in 64 bits so that size times page cannot
    // overflow 32 bits; page 3 of size 10 starts at 20.
    const std::int64_t start = std::int64_t{size} * (page - 1);
    const auto total = static_cast<std::int64_t>(records->size());
    // A start at or past the end gives an empty page. With 25 records, a size of 10 and page 3,
    // indices 20 to 24 are kept.
    const std::int64_t end = start < total ? std::min(std::int64_t{size} * page, total) : start;
    json cut = json::array();
    for (std::int64_t i = start; i < end; ++i) cut.push_back(std::move((*records)[static_cast<std::size_t>(i)]));
    *records = std::move(cut);

    // total is the record count before the cut. pages is total divided by size, rounded up: 25
    // records at size 10 make 3 pages, and no records make 0.
    const auto unsigned_total = static_cast<std::uint64_t>(total);
    const auto unsigned_size = static_cast<std::uint64_t>(size);
    (*data)["total"] = unsigned_total;
    (*data)["current"] = page;
    (*data)["pages"] = (unsigned_total + unsigned_size - 1) / unsigned_size;
    (*data)["size"] = size;
}

}  // namespace BrenvikDaemon::dc
