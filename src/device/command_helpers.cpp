/*
 * Stateless helpers shared by the command roads. Only dump_for_log builds on another of them: it
 * passes the value through the security redaction first, then through the same compact wire dump.
 */
#include "device/command_helpers.hpp"

#include <chrono>

#include "datacenter/security.hpp"
#include "ipc/peer_text.hpp"

namespace BrenvikDaemon {

using nlohmann::json;

json strip_ipc_transport_fields(const json& payload) {
    // Non-objects become {} because erasing a key from a non-object json throws. The copy leaves
    // the caller's payload untouched.
    json out = payload.is_object() ? payload : json::object();
    for (const char* key : {"device_id", "msg_id", "base_url", "headers", "write_back"}) out.erase(key);
    return out;
}

const json& member_or(const json& object, const char* key, const json& fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    return it == object.end() ? fallback : *it;
}

bool is_print_start(const std::string& action) {
    return action == "print_local_start" || action == "print_slice_start" || action == "print_start";
}

// Compact form with no ASCII escaping. The replace handler puts U+FFFD in place of invalid UTF-8
// instead of throwing.
std::string dump_wire(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string dump_for_log(const json& value) { return log_text(dump_wire(dc::security::redact_for_log(value))); }

std::int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace detail {

void replace_all(std::string& text, const std::string& pattern, const std::string& replacement) {
    if (pattern.empty()) return;
    std::size_t at = 0;
    while ((at = text.find(pattern, at)) != std::string::npos) {
        text.replace(at, pattern.size(), replacement);
        // Skipping past the inserted text keeps "a" to "aa" from looping forever: "aba" becomes
        // "aabaa".
        at += replacement.size();
    }
}

}  // namespace detail

}  // namespace BrenvikDaemon
