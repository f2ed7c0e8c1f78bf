#pragma once

// The print section of a device shadow (the printer's current or latest job)
// and the rows of the user's cloud print history.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace BrenvikDaemon::dc {

struct TaskDetailedParams {
    std::int32_t target_temp = 0;
    std::int32_t unit_no = 0;
    std::int32_t channel_no = 0;
    std::int32_t dry_remain_time = 0;
    std::int32_t dry_temp = 0;
    std::int32_t dry_duration = 0;
    std::int32_t dry_mode = 0;

    bool operator==(const TaskDetailedParams&) const = default;
};

struct SkipParts {
    std::vector<std::int32_t> skippable_objects;
    nlohmann::json objects_skip_parts;  // the printer's own description, kept as is

    bool operator==(const SkipParts&) const = default;
};

struct AiTipReport {
    std::string task_id;
    std::int32_t err_code = 0;

    bool operator==(const AiTipReport&) const = default;
};

// Moving a default record in is how the section is reset for a new task, so
// nothing of the previous job survives into the next.
struct TaskProject {
    std::string task_id;
    std::string localtask;
    std::string filename;
    std::string file_key;
    std::string name;
    std::int32_t print_status = 0;
    std::int32_t pause = 0;
    std::int32_t work_action_type = 0;
    std::int32_t work_status = 0;
    std::int32_t progress = 0;
    std::int32_t download_progress = 0;
    std::int32_t curr_layer = 0;
    std::int32_t total_layers = 0;
    std::int32_t print_time = 0;
    std::int32_t remain_time = 0;
    std::int32_t estimate_seconds = 0;
    double estimate_supplies_usage_g = 0;
    double supplies_usage = 0;
    std::string material_unit;
    double model_height = 0;
    double z_thick = 0;
    std::string detailed_status_key;
    std::string detailed_status_fallback;
    TaskDetailedParams detailed_status_params;
    std::string reason_id;
    std::string reason_desc;
    std::string reason_help_url;
    std::int32_t print_speed_mode = 0;
    std::int32_t print_speed_pct = 0;
    std::string print_speed_mode_desc;
    std::string thumbnail;
    double tensile_value = 0;
    bool dual_platform_mode_enable = false;
    std::int32_t compensation_layers = 0;
    SkipParts skip;
    double z_comp = 0;
    nlohmann::json slice_param;    // stored unchanged
    nlohmann::json task_settings;  // stored unchanged
    nlohmann::json ams_settings;   // stored unchanged
    AiTipReport ai_tip;

    bool operator==(const TaskProject&) const = default;
};

// Readers leave the record as it was for a value that is not an object and
// throw the library's type error 302 for a present key of another type.
void to_json(nlohmann::json& j, const TaskDetailedParams& r);
void from_json(const nlohmann::json& j, TaskDetailedParams& r);
void to_json(nlohmann::json& j, const SkipParts& r);
void from_json(const nlohmann::json& j, SkipParts& r);
void to_json(nlohmann::json& j, const AiTipReport& r);
void from_json(const nlohmann::json& j, AiTipReport& r);
void to_json(nlohmann::json& j, const TaskProject& r);
void from_json(const nlohmann::json& j, TaskProject& r);

// One filament row of a history row.
struct PaintInfo {
    std::int32_t index = 0;
    float filament_used = 0;
    std::string type;
    std::vector<std::int32_t> color;

    bool operator==(const PaintInfo&) const = default;
};

// One row of the user's cloud print history. The cloud names its keys in
// several spellings; each field takes the first one that yields a value.
struct PrintTaskRecord {
    std::string task_id;
    std::string file_name;
    std::string thumbnail;
    std::string start_time;
    std::int64_t start_time_ms = 0;  // left to the history read, which parses start_time
    double model_length = 0;
    double model_width = 0;
    double model_height = 0;
    std::int32_t layer_count = 0;
    std::int32_t estimate_seconds = 0;
    double total_filament_used = 0;
    std::int32_t print_time = 0;
    std::int32_t curr_layer = 0;
    std::int32_t total_layers = 0;
    std::int32_t remain_time = 0;
    std::int32_t print_speed_mode = 0;
    std::int32_t print_status = 0;
    std::string reason_id;
    std::string reason_desc;
    std::string reason_help_url;
    std::string device_message;
    std::vector<PaintInfo> paint_infos;

    bool operator==(const PrintTaskRecord&) const = default;
};

// A history row into a fresh record; never throws. A row that is not an
// object gives the default record.
PrintTaskRecord read_print_task_record(const nlohmann::json& row);
// Every object of a history array, in order; other elements and a value that
// is not an array are skipped.
std::vector<PrintTaskRecord> read_print_task_records(const nlohmann::json& rows);

}  // namespace BrenvikDaemon::dc
