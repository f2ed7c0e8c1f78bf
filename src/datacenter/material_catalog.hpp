#pragma once

// The reference tables the cloud publishes: filament materials, colours,
// drying presets, error reasons and one definition per printer model. Stored
// in "material_catalog.json" and sent to the slicer in the same form.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace BrenvikDaemon::dc {

struct MaterialDef {
    std::int32_t ver_num = 0;
    std::string type_name;
    std::string sku;
    std::string sub_type;
    std::string brand_name;

    bool operator==(const MaterialDef&) const = default;
};

struct ColorDef {
    std::string id;
    std::string name;
    std::string value;
    std::vector<std::int32_t> rgb;

    bool operator==(const ColorDef&) const = default;
};

struct DryDef {
    std::int32_t id = 0;
    std::string name;
    std::int32_t dry_temperature = 0;
    std::int32_t dry_duration = 0;

    bool operator==(const DryDef&) const = default;
};

// An error reason of the printers with its texts in four languages.
struct ReasonDef {
    std::int32_t id = 0;
    std::int32_t reason = 0;
    std::string desc_cn;
    std::string desc_en;
    std::string desc_de;
    std::string desc_ru;
    std::string type;
    std::int32_t push = 0;
    std::int32_t ui_style = 0;
    std::int32_t popup = 0;
    std::string help_url;

    bool operator==(const ReasonDef&) const = default;
};

struct TempRange {
    std::int32_t min = 0;
    std::int32_t max = 0;

    bool operator==(const TempRange&) const = default;
};

struct PrinterTempLimitSet {
    TempRange nozzle_temp_limit;
    TempRange hotbed_temp_limit;
    TempRange chamber_temp_limit;

    bool operator==(const PrinterTempLimitSet&) const = default;
};

struct PrinterDef {
    std::int32_t id = 0;
    std::int32_t machine_type = 0;
    std::string name;
    PrinterTempLimitSet temp_limit;
    PrinterTempLimitSet free_temp_limit;
    std::string wiki_help_url;
    std::vector<std::int32_t> aux_fan_speed_limit;
    std::vector<std::int32_t> box_fan_level_limit;

    bool operator==(const PrinterDef&) const = default;
};

// Callers read into a fresh catalogue and take it over only when the read did
// not throw: a failed read leaves the catalogue partly updated.
struct MaterialCatalog {
    std::vector<MaterialDef> material_list;
    std::vector<ColorDef> color_list;
    std::vector<DryDef> dry_list;
    std::vector<ReasonDef> reason_list;
    std::map<std::string, PrinterDef> printers;  // by printer model id

    bool operator==(const MaterialCatalog&) const = default;
};

void to_json(nlohmann::json& j, const MaterialDef& r);
void from_json(const nlohmann::json& j, MaterialDef& r);
void to_json(nlohmann::json& j, const ColorDef& r);
void from_json(const nlohmann::json& j, ColorDef& r);
void to_json(nlohmann::json& j, const DryDef& r);
void from_json(const nlohmann::json& j, DryDef& r);
void to_json(nlohmann::json& j, const ReasonDef& r);
void from_json(const nlohmann::json& j, ReasonDef& r);
void to_json(nlohmann::json& j, const TempRange& r);
void from_json(const nlohmann::json& j, TempRange& r);
void to_json(nlohmann::json& j, const PrinterTempLimitSet& r);
void from_json(const nlohmann::json& j, PrinterTempLimitSet& r);
void to_json(nlohmann::json& j, const PrinterDef& r);
void from_json(const nlohmann::json& j, PrinterDef& r);
void to_json(nlohmann::json& j, const MaterialCatalog& r);
void from_json(const nlohmann::json& j, MaterialCatalog& r);

}  // namespace BrenvikDaemon::dc
