/*
 * Maps each reference-table type of the cloud catalogue (materials, colours, drying presets, error
 * reasons, printer definitions and the catalogue holding them) to its JSON object. It does this
 * through a compile-time tuple of key and member pairs. Each type's to_json/from_json pair hands
 * that tuple to the shared write_fields and read_fields helpers. Types nest: the catalogue names
 * its lists and printer map, a printer names two limit sets, and each set names three ranges, so
 * every nested type has its own table.
 */
#include "datacenter/material_catalog.hpp"

#include "datacenter/json_fields.hpp"

namespace BrenvikDaemon::dc {

using fields::field;
using fields::read_fields;
using fields::write_fields;
using nlohmann::json;

namespace {

// Keys are the exact JSON spellings, so a member can be renamed freely, but changing a key string
// changes what the stored catalogue and its readers see.
constexpr auto kMaterialDefFields = std::tuple{
    field("ver_num", &MaterialDef::ver_num),
    field("type_name", &MaterialDef::type_name),
    field("sku", &MaterialDef::sku),
    field("sub_type", &MaterialDef::sub_type),
    field("brand_name", &MaterialDef::brand_name)};

constexpr auto kColorDefFields = std::tuple{
    field("id", &ColorDef::id),
    field("name", &ColorDef::name),
    field("value", &ColorDef::value),
    field("rgb", &ColorDef::rgb)};

constexpr auto kDryDefFields = std::tuple{
    field("id", &DryDef::id),
    field("name", &DryDef::name),
    field("dry_temperature", &DryDef::dry_temperature),
    field("dry_duration", &DryDef::dry_duration)};

// Each language text has its own key, so another language needs both a struct member and a line
// here.
constexpr auto kReasonDefFields = std::tuple{
    field("id", &ReasonDef::id),
    field("reason", &ReasonDef::reason),
    field("desc_cn", &ReasonDef::desc_cn),
    field("desc_en", &ReasonDef::desc_en),
    field("desc_de", &ReasonDef::desc_de),
    field("desc_ru", &ReasonDef::desc_ru),
    field("type", &ReasonDef::type),
    field("push", &ReasonDef::push),
    field("ui_style", &ReasonDef::ui_style),
    field("popup", &ReasonDef::popup),
    field("help_url", &ReasonDef::help_url)};

constexpr auto kTempRangeFields = std::tuple{
    field("min", &TempRange::min),
    field("max", &TempRange::max)};

constexpr auto kPrinterTempLimitSetFields = std::tuple{
    field("nozzle_temp_limit", &PrinterTempLimitSet::nozzle_temp_limit),
    field("hotbed_temp_limit", &PrinterTempLimitSet::hotbed_temp_limit),
    field("chamber_temp_limit", &PrinterTempLimitSet::chamber_temp_limit)};

// temp_limit and free_temp_limit have the same nested shape and both go through the
// PrinterTempLimitSet table.
constexpr auto kPrinterDefFields = std::tuple{
    field("id", &PrinterDef::id),
    field("machine_type", &PrinterDef::machine_type),
    field("name", &PrinterDef::name),
    field("temp_limit", &PrinterDef::temp_limit),
    field("free_temp_limit", &PrinterDef::free_temp_limit),
    field("wiki_help_url", &PrinterDef::wiki_help_url),
    field("aux_fan_speed_limit", &PrinterDef::aux_fan_speed_limit),
    field("box_fan_level_limit", &PrinterDef::box_fan_level_limit)};

// printers becomes a JSON object keyed by model id, and nlohmann::json keeps object keys sorted,
// so the order of entries in this table does not set the order of keys in the written text.
constexpr auto kMaterialCatalogFields = std::tuple{
    field("material_list", &MaterialCatalog::material_list),
    field("color_list", &MaterialCatalog::color_list),
    field("dry_list", &MaterialCatalog::dry_list),
    field("reason_list", &MaterialCatalog::reason_list),
    field("printers", &MaterialCatalog::printers)};

}  // namespace

// A member left out of its type's table is neither written nor read.
void to_json(json& j, const MaterialDef& r) { write_fields(j, r, kMaterialDefFields); }
void from_json(const json& j, MaterialDef& r) { read_fields(j, r, kMaterialDefFields); }
void to_json(json& j, const ColorDef& r) { write_fields(j, r, kColorDefFields); }
void from_json(const json& j, ColorDef& r) { read_fields(j, r, kColorDefFields); }
void to_json(json& j, const DryDef& r) { write_fields(j, r, kDryDefFields); }
void from_json(const json& j, DryDef& r) { read_fields(j, r, kDryDefFields); }
void to_json(json& j, const ReasonDef& r) { write_fields(j, r, kReasonDefFields); }
void from_json(const json& j, ReasonDef& r) { read_fields(j, r, kReasonDefFields); }
void to_json(json& j, const TempRange& r) { write_fields(j, r, kTempRangeFields); }
void from_json(const json& j, TempRange& r) { read_fields(j, r, kTempRangeFields); }
void to_json(json& j, const PrinterTempLimitSet& r) { write_fields(j, r, kPrinterTempLimitSetFields); }
void from_json(const json& j, PrinterTempLimitSet& r) { read_fields(j, r, kPrinterTempLimitSetFields); }
void to_json(json& j, const PrinterDef& r) { write_fields(j, r, kPrinterDefFields); }
void from_json(const json& j, PrinterDef& r) { read_fields(j, r, kPrinterDefFields); }
void to_json(json& j, const MaterialCatalog& r) { write_fields(j, r, kMaterialCatalogFields); }
void from_json(const json& j, MaterialCatalog& r) { read_fields(j, r, kMaterialCatalogFields); }

}  // namespace BrenvikDaemon::dc
