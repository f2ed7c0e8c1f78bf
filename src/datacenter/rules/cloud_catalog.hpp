#pragma once

// The cloud's reference tables (materials, colours, drying presets, error
// reasons, printer models) into the material catalogue, and a printer
// model's definition (temperature maxima, chamber, aux and box fans) onto a
// device shadow. Members are read with the tolerant cloud readers; nothing
// here throws on the cloud's values.

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "datacenter/device_shadow.hpp"
#include "datacenter/material_catalog.hpp"

namespace BrenvikDaemon::dc {

// The reply's data object. Each list the reply carries (snake_case or
// camelCase key) replaces its member whole, an empty one included; a list it
// lacks keeps the member. The printer map is replaced only by a list with at
// least one usable model. True when any member was replaced.
bool apply_material_catalog(MaterialCatalog& catalog, const nlohmann::json& data);

// The definition of the shadow's identity.model_id, when the map has one:
// temperature maxima, chamber support, aux and box fan support. True when a
// definition was found, whether or not a field changed.
bool apply_limits_to_device(DeviceShadow& shadow, const std::map<std::string, PrinterDef>& printers);

// "fdm" in any ASCII letter case.
bool is_fdm_machine(std::string_view machine_type);

}  // namespace BrenvikDaemon::dc
