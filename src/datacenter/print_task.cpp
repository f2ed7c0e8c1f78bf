/*
 * Converts a print task's live status (TaskProject and the small records nested in it) to and from
 * JSON with fixed key tables, and reads the cloud's print history rows into PrintTaskRecord values
 * by a looser rule. For history, each member lists up to four candidate keys. fill_first_of tries
 * them in order and keeps the first value one of the yield overloads accepts, turning texts into
 * numbers with leading_integer and leading_real. read_print_task_records walks a reply array,
 * read_print_task_record fills one row, and read_paint_info fills each paint entry in it;
 * malformed rows and values are skipped rather than refused.
 */
#include "datacenter/print_task.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <charconv>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>

#include "datacenter/json_fields.hpp"

namespace BrenvikDaemon::dc {

namespace {

using nlohmann::json;
using fields::field;
using fields::read_fields;
using fields::write_fields;

// Key tables for the strictly read task status; the nested members detailed_status_params, skip
// and ai_tip have their own tables and overloads in this file.
constexpr auto kDetailedParamsFields = std::tuple{
    field("target_temp", &TaskDetailedParams::target_temp),
    field("unit_no", &TaskDetailedParams::unit_no),
    field("channel_no", &TaskDetailedParams::channel_no),
    field("dry_remain_time", &TaskDetailedParams::dry_remain_time),
    field("dry_temp", &TaskDetailedParams::dry_temp),
    field("dry_duration", &TaskDetailedParams::dry_duration),
    field("dry_mode", &TaskDetailedParams::dry_mode),
};

constexpr auto kSkipPartsFields = std::tuple{
    field("skippable_objects", &SkipParts::skippable_objects),
    field("objects_skip_parts", &SkipParts::objects_skip_parts),
};

constexpr auto kAiTipFields = std::tuple{
    field("task_id", &AiTipReport::task_id),
    field("err_code", &AiTipReport::err_code),
};

constexpr auto kTaskProjectFields = std::tuple{
    field("task_id", &TaskProject::task_id),
    field("localtask", &TaskProject::localtask),
    field("filename", &TaskProject::filename),
    field("file_key", &TaskProject::file_key),
    field("name", &TaskProject::name),
    field("print_status", &TaskProject::print_status),
    field("pause", &TaskProject::pause),
    field("work_action_type", &TaskProject::work_action_type),
    field("work_status", &TaskProject::work_status),
    field("progress", &TaskProject::progress),
    field("download_progress", &TaskProject::download_progress),
    field("curr_layer", &TaskProject::curr_layer),
    field("total_layers", &TaskProject::total_layers),
    field("print_time", &TaskProject::print_time),
    field("remain_time", &TaskProject::remain_time),
    field("estimate_seconds", &TaskProject::estimate_seconds),
    field("estimate_supplies_usage_g", &TaskProject::estimate_supplies_usage_g),
    field("supplies_usage", &TaskProject::supplies_usage),
    field("material_unit", &TaskProject::material_unit),
    field("model_height", &TaskProject::model_height),
    field("z_thick", &TaskProject::z_thick),
    field("detailed_status_key", &TaskProject::detailed_status_key),
    field("detailed_status_fallback", &TaskProject::detailed_status_fallback),
    field("detailed_status_params", &TaskProject::detailed_status_params),
    field("reason_id", &TaskProject::reason_id),
    field("reason_desc", &TaskProject::reason_desc),
    field("reason_help_url", &TaskProject::reason_help_url),
    field("print_speed_mode", &TaskProject::print_speed_mode),
    field("print_speed_pct", &TaskProject::print_speed_pct),
    field("print_speed_mode_desc", &TaskProject::print_speed_mode_desc),
    field("thumbnail", &TaskProject::thumbnail),
    field("tensile_value", &TaskProject::tensile_value),
    field("dual_platform_mode_enable", &TaskProject::dual_platform_mode_enable),
    field("compensation_layers", &TaskProject::compensation_layers),
    field("skip", &TaskProject::skip),
    field("z_comp", &TaskProject::z_comp),
    field("slice_param", &TaskProject::slice_param),
    field("task_settings", &TaskProject::task_settings),
    field("ams_settings", &TaskProject::ams_settings),
    field("ai_tip", &TaskProject::ai_tip),
};

// --- History rows -----------------------------------------------------------
// The cloud's history replies spell keys several ways and mix texts and
// numbers, so a field takes the first of its keys that yields a usable value
// and anything unusable is passed over rather than refused.

template <typename Record, typename Member>
struct FirstOf {
    // Pointer to the member to fill, applied to a record as r.*member.
    Member Record::*member;
    std::array<const char*, 4> keys;  // unused slots stay null
};

template <typename Record, typename Member, typename... Keys>
constexpr FirstOf<Record, Member> first_of(Member Record::*member, Keys... keys) {
    // The brace list zero-fills the slots after the given keys, and more than four keys fails to
    // compile.
    return {member, {keys...}};
}

constexpr bool is_blank(char c) {
    // The six characters std::isspace accepts in the C locale, tested without any locale state.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The integer at the start of a text (blanks and a sign allowed, the rest
// ignored), held at the 32-bit limits.
std::optional<std::int32_t> leading_integer(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_blank(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::uint64_t magnitude = 0;
    // from_chars into an unsigned type takes no sign, so a second sign as in "--5" leaves no digit
    // and yields nothing.
    const auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), magnitude);
    if (end == s.data() + i) return std::nullopt;  // no digit
    constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 31;
    // The magnitude is held at 2^31 so the negative case reaches exactly INT32_MIN, while the
    // positive case is held one lower. Example: "  -3000000000abc" gives -2147483648, "42px" gives
    // 42 and "99999999999" gives 2147483647.
    if (ec == std::errc::result_out_of_range || magnitude > kMaxMagnitude) magnitude = kMaxMagnitude;
    if (negative) return static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
    return static_cast<std::int32_t>(std::min<std::uint64_t>(magnitude, kMaxMagnitude - 1));
}

// For a decimal text out of double's range: whether it is too large rather
// than too small. That follows from the power of ten of its first significant
// digit, so "1e-400" and "0.000...1" are tiny while "1e400" and a long run of
// digits are huge.
bool beyond_largest(std::string_view text) {
    // The text is what from_chars consumed after the sign was taken off: digits with an optional
    // point and exponent.
    const auto e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    std::int64_t exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = text.substr(e + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
        // Held far beyond any double exponent, and far from overflowing the sum below.
        constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
        std::uint64_t magnitude = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (ec == std::errc::result_out_of_range || magnitude > kCap) magnitude = kCap;
        exponent = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    }
    const auto point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    std::int64_t position = 0;  // power of ten of the first significant digit
    if (const auto first = whole.find_first_not_of('0'); first != std::string_view::npos) {
        // When the whole part has a non-zero digit, the power of that first digit is the number of
        // digits after it, so "1234" and "0012" give 3 and 1.
        position = static_cast<std::int64_t>(whole.size() - first) - 1;
    } else {
        const std::string_view fraction =
            point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
        const auto first_digit = fraction.find_first_not_of('0');
        if (first_digit == std::string_view::npos) return false;  // zero is never out of range
        // Otherwise the first non-zero fraction digit sets the power: "0.0004" has three zeros
        // before it, giving -4.
        position = -static_cast<std::int64_t>(first_digit) - 1;
    }
    // "25e310" gives 1 + 310 > 0, so it is too large; "0.5e-320" gives -1 - 320, so it is too
    // small.
    return position + exponent > 0;
}

// The real at the start of a text (blanks and a sign allowed, the rest
// ignored). Only decimal digits count: "inf", "nan" and hex are not numbers
// here. A value beyond double's range is held at its largest finite value.
std::optional<double> leading_real(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_blank(s[i])) ++i;
    bool negative = false;
    // The sign is taken here and applied at the end because from_chars refuses a leading '+'.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const auto digit = [&](std::size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
    // A digit, or a point followed by a digit, must come first; this keeps out "inf" and "nan",
    // which from_chars in general format would accept, and a lone ".".
    if (!(digit(i) || (i < s.size() && s[i] == '.' && digit(i + 1)))) return std::nullopt;
    double value = 0;
    const char* first = s.data() + i;
    const auto [end, ec] = std::from_chars(first, s.data() + s.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        const std::string_view text(first, static_cast<std::size_t>(end - first));
        // On a range error end still marks the matched characters, so only the number itself is
        // judged; an underflow becomes 0.0, which a minus then turns into -0.0.
        value = beyond_largest(text) ? std::numeric_limits<double>::max() : 0.0;
    } else if (ec != std::errc{}) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Each yields a value only when it has one; the member stays as it is
// otherwise, so the next key can be tried.
bool yield(const json& v, std::string& out) {
    std::string text;
    switch (v.type()) {
        case json::value_t::string: text = v.get_ref<const std::string&>(); break;
        case json::value_t::number_integer: text = std::to_string(v.get<std::int64_t>()); break;
        case json::value_t::number_unsigned: text = std::to_string(v.get<std::uint64_t>()); break;
        // std::to_string writes six decimals, so 1.5 becomes "1.500000".
        case json::value_t::number_float: text = std::to_string(v.get<double>()); break;
        case json::value_t::boolean: text = v.get<bool>() ? "true" : "false"; break;
        default: break;  // null, objects and arrays have no text form
    }
    // An empty text counts as no value, so an empty string under one key lets the next key be
    // tried.
    if (text.empty()) return false;
    out = std::move(text);
    return true;
}

bool yield(const json& v, std::int32_t& out) {
    if (v.is_number()) {
        // Any JSON number goes to the shared field reader; booleans are not numbers here. Strings
        // go through leading_integer, so "12 min" yields 12 and "abc" yields nothing.
        fields::read_value(v, out);
        return true;
    }
    if (!v.is_string()) return false;
    const auto n = leading_integer(v.get_ref<const std::string&>());
    if (n) out = *n;
    return n.has_value();
}

bool yield(const json& v, double& out) {
    if (v.is_number()) {
        // Integers and reals alike convert to double; booleans and other non-strings yield
        // nothing.
        out = v.get<double>();
        return true;
    }
    if (!v.is_string()) return false;
    const auto n = leading_real(v.get_ref<const std::string&>());
    if (n) out = *n;
    return n.has_value();
}

// Read as a double and held within float's range: a narrowing beyond it
// would be undefined.
bool yield(const json& v, float& out) {
    double wide = 0;
    if (!yield(v, wide)) return false;
    // Example: a history value of "1e300" reads as 1e300 and is stored as FLT_MAX.
    out = static_cast<float>(std::clamp(wide, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
    return true;
}

template <typename Record, typename... F>
void fill_first_of(const json& row, Record& r, const std::tuple<F...>& list) {
    // std::apply unpacks the key table, and the comma fold runs one lambda per entry in table
    // order, each filling its own member.
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    for (const char* key : f.keys) {
                        if (key == nullptr) break;
                        const auto it = row.find(key);
                        // A missing key, a null, or a value its yield refuses moves on to the next
                        // key; the loop stops at the first accepted value or the first empty slot,
                        // and the member keeps its old value when no key is accepted.
                        if (it != row.end() && !it->is_null() && yield(*it, r.*(f.member))) break;
                    }
                }(),
                ...);
        },
        list);
}

constexpr auto kPaintInfoKeys = std::tuple{
    first_of(&PaintInfo::index, "paint_index", "paintIndex", "index"),
    first_of(&PaintInfo::filament_used, "filament_used", "filamentUsed"),
    first_of(&PaintInfo::type, "material_type", "materialType", "type"),
};

// Key order is preference order, so "task_id" wins over "id" when both yield. Broad fallbacks such
// as "status", "name" and "filament_used" come last so they apply only when the specific spellings
// are missing or unusable.
constexpr auto kPrintTaskRecordKeys = std::tuple{
    first_of(&PrintTaskRecord::task_id, "task_id", "id", "taskid", "taskId"),
    first_of(&PrintTaskRecord::file_name, "file_name", "name", "fileName"),
    first_of(&PrintTaskRecord::thumbnail, "thumbnail", "img", "thumb"),
    first_of(&PrintTaskRecord::start_time, "start_time", "create_time", "startTime", "createTime"),
    first_of(&PrintTaskRecord::model_length, "dim_length", "length", "model_length"),
    first_of(&PrintTaskRecord::model_width, "dim_width", "width", "model_width"),
    first_of(&PrintTaskRecord::model_height, "dim_height", "height", "model_height"),
    first_of(&PrintTaskRecord::layer_count, "layer_count", "layerCount"),
    first_of(&PrintTaskRecord::estimate_seconds, "estimated_time_s", "estimate", "estimate_seconds",
             "estimateSeconds"),
    first_of(&PrintTaskRecord::total_filament_used, "total_filament_used", "totalFilamentUsed", "filament_used"),
    first_of(&PrintTaskRecord::print_time, "print_time", "printTime"),
    first_of(&PrintTaskRecord::curr_layer, "curr_layer", "currLayer"),
    first_of(&PrintTaskRecord::total_layers, "total_layers", "totalLayers"),
    first_of(&PrintTaskRecord::remain_time, "remain_time", "remainTime"),
    first_of(&PrintTaskRecord::print_speed_mode, "print_speed_mode", "printSpeedMode"),
    first_of(&PrintTaskRecord::print_status, "print_status", "printStatus", "status"),
    first_of(&PrintTaskRecord::reason_id, "reason_id", "reasonId"),
    first_of(&PrintTaskRecord::reason_desc, "reason_desc", "reasonDesc"),
    first_of(&PrintTaskRecord::reason_help_url, "reason_help_url", "reasonHelpUrl", "help_url"),
    first_of(&PrintTaskRecord::device_message, "device_message", "deviceMessage"),
};

// The JSON numbers of the array under key; other elements are passed over.
std::vector<std::int32_t> numbers_under(const json& row, const char* key) {
    std::vector<std::int32_t> numbers;
    const auto it = row.find(key);
    // An absent key or a non-array value gives an empty list, which read_paint_info takes as the
    // cue to try its fallback key.
    if (it == row.end() || !it->is_array()) return numbers;
    for (const auto& element : *it) {
        if (!element.is_number()) continue;
        std::int32_t value = 0;
        fields::read_value(element, value);
        numbers.push_back(value);
    }
    return numbers;
}

PaintInfo read_paint_info(const json& row) {
    PaintInfo info{};
    fill_first_of(row, info, kPaintInfoKeys);
    info.color = numbers_under(row, "paint_color");
    // "color" is used only when "paint_color" gave no number at all: missing, not an array, or
    // holding only non-numbers.
    if (info.color.empty()) info.color = numbers_under(row, "color");
    return info;
}

}  // namespace

void to_json(json& j, const TaskDetailedParams& r) { write_fields(j, r, kDetailedParamsFields); }
void from_json(const json& j, TaskDetailedParams& r) { read_fields(j, r, kDetailedParamsFields); }
void to_json(json& j, const SkipParts& r) { write_fields(j, r, kSkipPartsFields); }
void from_json(const json& j, SkipParts& r) { read_fields(j, r, kSkipPartsFields); }
void to_json(json& j, const AiTipReport& r) { write_fields(j, r, kAiTipFields); }
void from_json(const json& j, AiTipReport& r) { read_fields(j, r, kAiTipFields); }
void to_json(json& j, const TaskProject& r) { write_fields(j, r, kTaskProjectFields); }
void from_json(const json& j, TaskProject& r) { read_fields(j, r, kTaskProjectFields); }

PrintTaskRecord read_print_task_record(const json& row) {
    PrintTaskRecord record{};
    // A non-object row gives a default record instead of failing.
    if (!row.is_object()) return record;
    fill_first_of(row, record, kPrintTaskRecordKeys);
    for (const char* key : {"paint_infos", "paintInfos", "paint_info"}) {
        const auto it = row.find(key);
        if (it == row.end() || !it->is_array()) continue;
        for (const auto& element : *it) {
            if (element.is_object()) record.paint_infos.push_back(read_paint_info(element));
        }
        // Only the first key that holds an array is used, even if it is empty or holds no objects;
        // later spellings are not consulted.
        break;
    }
    return record;
}

std::vector<PrintTaskRecord> read_print_task_records(const json& rows) {
    std::vector<PrintTaskRecord> records;
    // A reply that is not an array yields an empty list.
    if (!rows.is_array()) return records;
    for (const auto& row : rows) {
        // Non-object rows are dropped, so the result can be shorter than the reply and its
        // positions need not match the reply's.
        if (row.is_object()) records.push_back(read_print_task_record(row));
    }
    return records;
}

}  // namespace BrenvikDaemon::dc
