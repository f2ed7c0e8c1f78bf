#pragma once

// Small pieces every command road shares (LAN v1 and v2, cloud v1 and v2):
// the slicer's payload without its transport members, topic templates, the
// wall clock of message timestamps and the masked log form of a JSON value.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace BrenvikDaemon {

// The payload (an object, else {}) without the members that belong to the
// IPC request: "device_id", "msg_id", "base_url", "headers", "write_back".
nlohmann::json strip_ipc_transport_fields(const nlohmann::json& payload);

// `object[key]` when `object` is an object holding it, else the fallback.
// The result may be the fallback itself: use it within the same expression.
const nlohmann::json& member_or(const nlohmann::json& object, const char* key, const nlohmann::json& fallback);

// The three actions that start a print: "print_local_start",
// "print_slice_start" and "print_start".
bool is_print_start(const std::string& action);

// Compact, as sent on the wire; invalid UTF-8 replaced, never throws.
std::string dump_wire(const nlohmann::json& value);
// Compact, with credential-like members masked; never throws.
std::string dump_for_log(const nlohmann::json& value);

// Milliseconds since the Unix epoch from the system clock.
std::int64_t wall_clock_ms();

namespace detail {
// Left to right; text brought in by a replacement is never scanned again.
void replace_all(std::string& text, const std::string& pattern, const std::string& replacement);
}  // namespace detail

}  // namespace BrenvikDaemon
