#pragma once

// The slicer speaks the v2 vocabulary (a module, an identifier, "params");
// v1 printers take a v1 type and action with data in their own layout. These
// are the pure translations of service calls, property writes and reads and
// print starts. A member that a rule reads as an integer but that holds a
// string, null, an object or an array (and a "filename" that is not a
// string) throws the JSON library's type error; callers catch it.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace BrenvikDaemon {

struct V1Identifier {
    std::string type;
    std::string action;

    bool operator==(const V1Identifier&) const = default;
};

// Firmware-record keys that survive the v1 reshaping of an update.
extern const char* const kKeep[12];

std::optional<V1Identifier> remap_v1_service_call(const std::string& module, const std::string& identifier);
nlohmann::json transform_v1_service_data(const V1Identifier& id, const nlohmann::json& data);
// In place, for the LAN print starts.
void normalize_v1_print_start(nlohmann::json& payload);
// v1 numbers the two drying modes the other way round: 1 and 2 swap.
void normalize_dry_mode_to_v1(nlohmann::json& object);

std::optional<V1Identifier> remap_v1_property_set(const std::string& module);
std::optional<V1Identifier> remap_v1_property_read(const std::string& module);
bool v1_property_read_uses_null_data(const std::string& module);
nlohmann::json transform_v1_property_set_data(const V1Identifier& id, const std::string& module,
                                              const nlohmann::json& data);
// What a v1 read carries: the payload's non-empty "fields" array, or null.
nlohmann::json v1_property_read_data(const std::string& module, const nlohmann::json& payload);

// A member read as an integer: integers narrowed to 32 bits, fractions cut
// toward zero, booleans 1 and 0; any other kind throws the type error.
std::int32_t v1_int(const nlohmann::json& value);

}  // namespace BrenvikDaemon
