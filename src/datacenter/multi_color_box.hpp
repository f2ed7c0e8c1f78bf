#pragma once

// Where a printer's filament comes from: the multi-colour boxes with their
// slots ("multiColorBox") and the external spool holder ("extfilbox").

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace BrenvikDaemon::dc {

// Red, green, blue, alpha.
using ColorQuad = std::array<std::uint8_t, 4>;

struct SlotDrying {
    std::int32_t status = 0;
    std::int32_t target_temp = 0;
    std::int32_t duration = 0;
    std::int32_t remain_time = 0;

    bool operator==(const SlotDrying&) const = default;
};

struct BoxFeed {
    std::int32_t slot_index = 0;
    std::int32_t type = 0;
    std::int32_t current_status = 0;
    std::int32_t code = 0;

    bool operator==(const BoxFeed&) const = default;
};

struct Slot {
    std::uint32_t index = 0;
    std::uint32_t edit_status = 0;
    std::int32_t status = 0;
    std::int32_t icon_type = 0;
    std::vector<std::int32_t> color;  // red, green, blue and optionally alpha
    std::vector<ColorQuad> color_group;
    std::string sku;
    std::string type;
    std::string material_name;
    std::string brand_name;
    std::int32_t weight = 0;
    std::int32_t consumables_percent = 0;

    bool operator==(const Slot&) const = default;
};

struct MultiColorBox {
    // 0 and up for an external box, dropped when the box system is reported
    // unplugged; a negative id is not an external box.
    std::int32_t id = 0;
    std::uint32_t model_id = 0;
    std::uint32_t status = 0;
    std::uint32_t auto_feed = 0;
    std::uint32_t temp = 0;
    std::int32_t humidity = 0;
    std::int32_t loaded_slot = -1;  // none loaded
    std::int32_t curr_nozzle_temp = 0;
    std::uint32_t target_nozzle_temp = 0;
    SlotDrying drying_status;
    BoxFeed feed_status;
    std::vector<Slot> slots;

    bool operator==(const MultiColorBox&) const = default;
};

struct MultiColorBoxModule {
    std::int32_t head_tools_model = 0;
    std::vector<MultiColorBox> multi_color_box;

    bool operator==(const MultiColorBoxModule&) const = default;
};

struct ExternalShelf {
    std::int32_t status_type = 0;
    std::int32_t current_status = 0;
    std::int32_t loaded = -1;
    std::string type;
    std::vector<std::int32_t> color;  // red, green, blue and optionally alpha
    std::string brand_name;
    std::string material_name;
    std::vector<ColorQuad> color_group;
    std::int32_t icon_type = 0;
    std::int32_t kiv_connect_type = -1;  // 0: no box system connected

    bool operator==(const ExternalShelf&) const = default;
};

void to_json(nlohmann::json& j, const SlotDrying& r);
void from_json(const nlohmann::json& j, SlotDrying& r);
void to_json(nlohmann::json& j, const BoxFeed& r);
void from_json(const nlohmann::json& j, BoxFeed& r);
void to_json(nlohmann::json& j, const Slot& r);
void from_json(const nlohmann::json& j, Slot& r);
void to_json(nlohmann::json& j, const MultiColorBox& r);
void from_json(const nlohmann::json& j, MultiColorBox& r);
void to_json(nlohmann::json& j, const MultiColorBoxModule& r);
void from_json(const nlohmann::json& j, MultiColorBoxModule& r);
void to_json(nlohmann::json& j, const ExternalShelf& r);
void from_json(const nlohmann::json& j, ExternalShelf& r);

}  // namespace BrenvikDaemon::dc
