#pragma once

// The cloud's replies about one printer that its MQTT reports do not carry
// in the same form: the printer-home reply (picture of its state, limits,
// hardware, statistics, firmware state and current project) and the
// firmware-versions reply (firmware of the printer and of its multi-colour
// boxes). Members of the wrong kind read as the readers' defaults; nothing
// here throws on the cloud's values.

#include <nlohmann/json.hpp>

#include "datacenter/device_shadow.hpp"

namespace BrenvikDaemon::dc {

// The reply's "printer" object; anything else changes nothing. Every object
// ends the printer-home part of the initial sync, whatever it holds.
void apply_printer_home(DeviceShadow& shadow, const nlohmann::json& printer);

// {"nozzle_temp_limit": [...], "hotbed_temp_limit": [...],
// "chamber_temp_limit": [...]}: each maximum is the last number of its range,
// 0 when the range is missing or holds none. A value that is not an object
// changes nothing.
void apply_temp_limit_from_home(TempLimit& limit, const nlohmann::json& limits);

// The printer's firmware version into ota.firmware, info.firmware_version and
// its ("printer", -1) entry of ota.version_info; nothing without a
// "firmware_version" text.
void upsert_printer_version_info(DeviceShadow& shadow, const nlohmann::json& version);

// Replaces ota.boxes with the array's box objects, updates their
// ("multiColorBox", box id) version entries and drops the entries of boxes
// the printer no longer has. A value that is not an array changes nothing.
void apply_box_versions_array(DeviceShadow& shadow, const nlohmann::json& boxes);

}  // namespace BrenvikDaemon::dc
