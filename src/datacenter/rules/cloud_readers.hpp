#pragma once

// Readers of cloud REST replies. The cloud names one member in several ways
// and writes numbers as text now and then, so each reader takes a list of
// candidate names, tries them in order and returns the first usable value,
// or an empty or zero result. None of them throws or logs. A text longer
// than kMaxTextBytes (peer_limits.hpp) is cut there.

#include <cstdint>
#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include "datacenter/material_catalog.hpp"

namespace BrenvikDaemon::dc {

using CandidateNames = std::initializer_list<const char*>;

// A scalar as text: strings as they are, integers in decimal, booleans as
// "true"/"false", reals as "%f" writes them; null, objects and arrays give "".
std::string to_str_val(const nlohmann::json& value);

// The first candidate whose member is not null and gives non-empty text.
std::string str_any(const nlohmann::json& value, CandidateNames candidates);

// The first candidate that is a number (a real cut toward zero and held at
// the 64-bit limits) or a string with a leading base-10 integer that fits
// 64 bits (read like std::stoll); 0 when none is.
std::int64_t i64_any(const nlohmann::json& value, CandidateNames candidates);

// i64_any cut to 32 bits, for the 32-bit members of the records.
inline std::int32_t i32_any(const nlohmann::json& value, CandidateNames candidates) {
    return static_cast<std::int32_t>(i64_any(value, candidates));
}

// As i64_any for a double; a string is read like std::stod. 0.0 when none is.
double dbl_any(const nlohmann::json& value, CandidateNames candidates);

// The members a reply's record list may stand under, in the order tried.
inline constexpr const char* kListMembers[] = {"printers", "list", "records", "items",
                                               "files",    "tasks", "rows",  "data"};

// The reply's record list: the value itself when it is an array, else its
// first array member named in kListMembers; nullptr when there is none.
const nlohmann::json* find_list(const nlohmann::json& value);

// Milliseconds since the Unix epoch from a cloud time text: all digits are
// seconds below 10^12 and milliseconds from there; otherwise
// "%Y-%m-%d %H:%M:%S" or "%Y-%m-%dT%H:%M:%S" in the machine's local time,
// anything after the seconds ignored. 0 when the text is not a time.
std::int64_t parse_epoch_ms(const std::string& text);

// A [min, max] array of numbers; a missing or non-number element gives 0.
TempRange parse_temp_range(const nlohmann::json& value);

}  // namespace BrenvikDaemon::dc
