#pragma once

// How much of what a printer or the cloud tells us the data center keeps.
// Everything a shadow holds goes out whole in "device_shadow_get" and, for
// its identity, in every "device_list_get" row: one printer that names
// itself with megabytes of text, or reports a quarter of a million lights,
// must not make those answers too big to send. Texts are cut at a UTF-8
// character boundary (so they stay valid where they were valid), lists keep
// their first entries, and a raw JSON value kept as the printer sent it is
// dropped when it is out of all proportion.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace BrenvikDaemon::dc {

struct DeviceShadow;
struct DeviceIdentity;

// Names, ids, model names, codes: real ones are a few dozen bytes. Also the
// longest device or model id that may stand in a topic, far below what an
// MQTT topic can hold (65,535 bytes), so a filter is always well-formed.
inline constexpr std::size_t kMaxNameBytes = 256;
// URLs (signed picture URLs reach a kilobyte or so) and every other text.
inline constexpr std::size_t kMaxTextBytes = 2048;
// Lists of a printer's parts (lights, boxes, slots, component versions,
// notices, calibration items, nozzles): real printers have a handful.
inline constexpr std::size_t kMaxListEntries = 32;
// Lists of plain numbers or page rows (skippable objects of a plate, file and
// video pages, cloud function ids), which can be long on a busy plate.
inline constexpr std::size_t kMaxLongListEntries = 1024;
// A JSON value kept as the printer sent it (slice parameters, task settings,
// skip-part descriptions): real ones are a few kilobytes.
inline constexpr std::size_t kMaxRawJsonBytes = 64 * 1024;

// At most `limit` bytes of `text`, cut back to a UTF-8 character boundary.
std::string cut_text(std::string_view text, std::size_t limit = kMaxTextBytes);
// The same in place; true when something was cut.
bool cut_text_in_place(std::string& text, std::size_t limit = kMaxTextBytes);

// Whether a JSON value, written compactly, would take at most `limit` bytes
// (escapes not counted). Stops early, so a huge value costs little.
bool json_within(const nlohmann::json& value, std::size_t limit = kMaxRawJsonBytes);

// Every text of the identity cut to kMaxNameBytes; true when something was cut.
bool bound_identity(DeviceIdentity& identity);

// Holds a shadow to the limits above: identity texts, every list, the raw
// JSON values. Texts other than the identity's are cut by the readers that
// take them from a message. True when something was cut. Cheap when nothing
// is over: only sizes are looked at.
bool bound_shadow(DeviceShadow& shadow);

}  // namespace BrenvikDaemon::dc
