#pragma once

// How the data center manager repeats cloud replies in its log lines: secrets
// masked, compact, and never more than a line can carry. Call these inside
// the log statement so that nothing is built for a record that is filtered
// out.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "datacenter/peer_limits.hpp"
#include "datacenter/security.hpp"

namespace BrenvikDaemon {

inline std::string reply_for_log(const nlohmann::json& value) {
    return dc::security::redact_for_log(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The first `limit` bytes, cut back to a UTF-8 character boundary.
inline std::string cut_utf8(std::string text, std::size_t limit) {
    dc::cut_text_in_place(text, limit);
    return text;
}

}  // namespace BrenvikDaemon
