/*
 * Reads members out of cloud replies without throwing: each *_any reader walks its candidate names
 * through candidate(), skips a name that is absent or unusable, and converts the first usable
 * member with to_str_val, integral_of or the strtoll/strtod wrappers. Text that holds no number,
 * or one that overflows, makes the reader try the next name instead of returning a wrong value.
 * find_list, parse_epoch_ms and parse_temp_range build on the same helpers for record lists, time
 * texts and [min, max] pairs.
 */
#include "datacenter/rules/cloud_readers.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <boost/algorithm/string/predicate.hpp>

#include "datacenter/json_fields.hpp"
#include "datacenter/peer_limits.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

namespace {

// Callers pass only values that passed is_number: a real goes through fields::real_to_integer, any
// integer kind through fields::integer_value.
template <typename T>
T integral_of(const json& v) {
    if (v.is_number_float()) return fields::real_to_integer<T>(v.get<double>());
    return fields::integer_value<T>(v);
}

// std::stoll's reading without its exceptions: false when the text has no
// leading number or its value does not fit.
bool text_to_i64(const std::string& text, std::int64_t& out) {
    char* end = nullptr;
    // strtoll sets errno only on failure, so a stale ERANGE left by an earlier call would
    // otherwise refuse a good value.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // end at the start means no digits were read, as for "" or "abc"; trailing text is not
    // checked, so "12abc" gives 12.
    if (end == text.c_str() || errno == ERANGE) return false;
    out = value;
    return true;
}

// std::stod's reading without its exceptions. A "nan" text is passed over as
// well: it is no number, and a NaN stored in a record would compare unequal
// to itself on every report.
bool text_to_double(const std::string& text, double& out) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // strtod accepts the text "nan", so NaN has to be refused here rather than by the end or errno
    // checks.
    if (end == text.c_str() || errno == ERANGE || std::isnan(value)) return false;
    out = value;
    return true;
}

// Callers check is_object first; a missing member gives nullptr so the loops can move on to the
// next name.
const json* candidate(const json& value, const char* name) {
    const auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

}  // namespace

std::string to_str_val(const json& value) {
    switch (value.type()) {
        case json::value_t::string:
            // cut_text holds the copy to kMaxTextBytes.
            return cut_text(value.get_ref<const std::string&>());
        case json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case json::value_t::number_float: {
            // "%f" of the largest double is 309 digits, the point and six more.
            char buffer[400];
            // A negative result (an encoding error) gives "", which str_any treats as unusable;
            // 1.5 gives "1.500000".
            const int n = std::snprintf(buffer, sizeof buffer, "%f", value.get<double>());
            return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
        }
        default:
            // Null, objects and arrays give "", so str_any passes over them.
            return {};
    }
}

std::string str_any(const json& value, CandidateNames candidates) {
    if (!value.is_object()) return {};
    for (const char* name : candidates) {
        const json* v = candidate(value, name);
        if (v == nullptr || v->is_null()) continue;
        std::string text = to_str_val(*v);
        // An empty text also moves on: {"id": "", "user_id": "7"} gives "7".
        if (!text.empty()) return text;
    }
    return {};
}

std::int64_t i64_any(const json& value, CandidateNames candidates) {
    if (!value.is_object()) return 0;
    for (const char* name : candidates) {
        const json* v = candidate(value, name);
        if (v == nullptr) continue;
        // Any number is returned at once, even 0: {"total": 0, "total_size": 5} gives 0. A string
        // that does not parse, or a bool, moves on to the next name.
        if (v->is_number()) return integral_of<std::int64_t>(*v);
        std::int64_t parsed = 0;
        if (v->is_string() && text_to_i64(v->get_ref<const std::string&>(), parsed)) return parsed;
    }
    return 0;
}

double dbl_any(const json& value, CandidateNames candidates) {
    if (!value.is_object()) return 0.0;
    for (const char* name : candidates) {
        const json* v = candidate(value, name);
        if (v == nullptr) continue;
        if (v->is_number()) return v->get<double>();
        double parsed = 0.0;
        if (v->is_string() && text_to_double(v->get_ref<const std::string&>(), parsed)) return parsed;
    }
    return 0.0;
}

const json* find_list(const json& value) {
    // An object is searched in kListMembers order and the first array wins, so "data" is used only
    // when no other listed member holds an array.
    if (value.is_array()) return &value;
    if (!value.is_object()) return nullptr;
    for (const char* name : kListMembers) {
        const json* v = candidate(value, name);
        if (v != nullptr && v->is_array()) return v;
    }
    return nullptr;
}

std::int64_t parse_epoch_ms(const std::string& text) {
    if (text.empty()) return 0;
    if (boost::algorithm::all(text, [](char c) { return c >= '0' && c <= '9'; })) {
        std::int64_t value = 0;
        if (!text_to_i64(text, value)) return 0;
        // Ten digits are taken as seconds, e.g. 1700000000 becomes 1700000000000; thirteen digits
        // are kept as milliseconds. Below 10^12 the product cannot overflow, and a digit run too
        // long for 64 bits fails text_to_i64 and gives 0.
        return value < 1'000'000'000'000 ? value * 1000 : value;
    }
    std::tm tm{};
    if (strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) {
        tm = std::tm{};
        // tm is cleared before the second try so that fields filled by the failed first try do not
        // carry over.
        if (strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return 0;
    }
    // mktime reads tm as local time, with the daylight-saving flag set to off rather than left for
    // it to decide.
    tm.tm_isdst = 0;
    const std::time_t seconds = std::mktime(&tm);
    std::int64_t ms = 0;
    // -1 is mktime's failure value; the multiplication is checked so that a huge seconds value
    // gives 0 rather than a wrapped result.
    if (seconds == static_cast<std::time_t>(-1) || __builtin_mul_overflow(static_cast<std::int64_t>(seconds), 1000, &ms)) {
        return 0;
    }
    return ms;
}

TempRange parse_temp_range(const json& value) {
    TempRange range;
    if (!value.is_array() || value.empty()) return range;
    // A real is cut toward zero, e.g. 220.7 gives 220; a non-number element leaves the default
    // field.
    if (value[0].is_number()) range.min = integral_of<std::int32_t>(value[0]);
    if (value.size() >= 2 && value[1].is_number()) range.max = integral_of<std::int32_t>(value[1]);
    return range;
}

}  // namespace BrenvikDaemon::dc
