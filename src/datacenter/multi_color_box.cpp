/*
 * Converts to and from JSON the filament-source status that printers report: boxes with their
 * slots, drying and feed state, the module listing the boxes, and the external spool holder. Each
 * type has a compile-time table pairing JSON keys with members, and its to_json/from_json pair
 * hands that table to the shared write_fields and read_fields helpers. Colour groups are the one
 * custom case: Slot and ExternalShelf both read them through read_color_quads instead of the
 * default reader.
 */
#include "datacenter/multi_color_box.hpp"

#include "datacenter/json_fields.hpp"

namespace BrenvikDaemon::dc {

using fields::field;
using fields::read_fields;
using fields::write_fields;
using nlohmann::json;

namespace {

// Printers send colour components that may be out of 0..255, as reals or as
// flags; like their own firmware we keep the low 8 bits of the whole part.
// Each entry is an array of at least four components; extra ones are ignored
// and a short entry fails with the library's "array index N is out of range".
void read_color_quads(const json& j, std::vector<ColorQuad>& out) {
    // The lambda fills one ColorQuad from one entry of the outer array handed to
    // fields::read_array.
    fields::read_array(j, out, [](const json& entry, ColorQuad& quad) {
        if (!entry.is_array()) fields::type_error("array", entry);
        // The index range comes from the quad, not from the entry, which is what limits reading to
        // four components and makes at() reach past a shorter entry.
        for (std::size_t i = 0; i < quad.size(); ++i) fields::read_low_bits(entry.at(i), quad[i]);
    });
}

constexpr auto kSlotDryingFields = std::tuple{
    field("status", &SlotDrying::status),
    field("target_temp", &SlotDrying::target_temp),
    field("duration", &SlotDrying::duration),
    field("remain_time", &SlotDrying::remain_time)};

constexpr auto kBoxFeedFields = std::tuple{
    field("slot_index", &BoxFeed::slot_index),
    field("type", &BoxFeed::type),
    field("current_status", &BoxFeed::current_status),
    field("code", &BoxFeed::code)};

// color is a plain integer list read the default way; only color_group names a custom reader,
// given as the third argument to field.
constexpr auto kSlotFields = std::tuple{
    field("index", &Slot::index),
    field("edit_status", &Slot::edit_status),
    field("status", &Slot::status),
    field("icon_type", &Slot::icon_type),
    field("color", &Slot::color),
    field("color_group", &Slot::color_group, &read_color_quads),
    field("sku", &Slot::sku),
    field("type", &Slot::type),
    field("material_name", &Slot::material_name),
    field("brand_name", &Slot::brand_name),
    field("weight", &Slot::weight),
    field("consumables_percent", &Slot::consumables_percent)};

// drying_status and feed_status are nested objects converted through the SlotDrying and BoxFeed
// tables, and slots is a list converted through the Slot table.
constexpr auto kMultiColorBoxFields = std::tuple{
    field("id", &MultiColorBox::id),
    field("model_id", &MultiColorBox::model_id),
    field("status", &MultiColorBox::status),
    field("auto_feed", &MultiColorBox::auto_feed),
    field("temp", &MultiColorBox::temp),
    field("humidity", &MultiColorBox::humidity),
    field("loaded_slot", &MultiColorBox::loaded_slot),
    field("curr_nozzle_temp", &MultiColorBox::curr_nozzle_temp),
    field("target_nozzle_temp", &MultiColorBox::target_nozzle_temp),
    field("drying_status", &MultiColorBox::drying_status),
    field("feed_status", &MultiColorBox::feed_status),
    field("slots", &MultiColorBox::slots)};

constexpr auto kMultiColorBoxModuleFields = std::tuple{
    field("head_tools_model", &MultiColorBoxModule::head_tools_model),
    field("multi_color_box", &MultiColorBoxModule::multi_color_box)};

// Shares read_color_quads with Slot, so both filament sources follow one colour-group rule and a
// change to that reader affects both.
constexpr auto kExternalShelfFields = std::tuple{
    field("status_type", &ExternalShelf::status_type),
    field("current_status", &ExternalShelf::current_status),
    field("loaded", &ExternalShelf::loaded),
    field("type", &ExternalShelf::type),
    field("color", &ExternalShelf::color),
    field("brand_name", &ExternalShelf::brand_name),
    field("material_name", &ExternalShelf::material_name),
    field("color_group", &ExternalShelf::color_group, &read_color_quads),
    field("icon_type", &ExternalShelf::icon_type),
    field("kiv_connect_type", &ExternalShelf::kiv_connect_type)};

}  // namespace

// Each overload only forwards its table to the shared helpers, so a new member needs an entry in
// that table to be written or read.
void to_json(json& j, const SlotDrying& r) { write_fields(j, r, kSlotDryingFields); }
void from_json(const json& j, SlotDrying& r) { read_fields(j, r, kSlotDryingFields); }
void to_json(json& j, const BoxFeed& r) { write_fields(j, r, kBoxFeedFields); }
void from_json(const json& j, BoxFeed& r) { read_fields(j, r, kBoxFeedFields); }
void to_json(json& j, const Slot& r) { write_fields(j, r, kSlotFields); }
void from_json(const json& j, Slot& r) { read_fields(j, r, kSlotFields); }
void to_json(json& j, const MultiColorBox& r) { write_fields(j, r, kMultiColorBoxFields); }
void from_json(const json& j, MultiColorBox& r) { read_fields(j, r, kMultiColorBoxFields); }
void to_json(json& j, const MultiColorBoxModule& r) { write_fields(j, r, kMultiColorBoxModuleFields); }
void from_json(const json& j, MultiColorBoxModule& r) { read_fields(j, r, kMultiColorBoxModuleFields); }
void to_json(json& j, const ExternalShelf& r) { write_fields(j, r, kExternalShelfFields); }
void from_json(const json& j, ExternalShelf& r) { read_fields(j, r, kExternalShelfFields); }

}  // namespace BrenvikDaemon::dc
