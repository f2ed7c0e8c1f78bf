/*
 * Splits MQTT topics on '/' and finds fixed marker segments ("v2", "public", "notify", "changed")
 * to extract the model, the device and the remainder. The is_ tests check substrings without
 * splitting. The make_ functions build the matching subscription filters, and is_valid_topic_id
 * screens ids before they are joined into those filters. Segments are views into the caller's
 * topic and are copied into the result strings before returning.
 */
#include "datacenter/rules/topics.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "datacenter/peer_limits.hpp"

namespace BrenvikDaemon::dc {

namespace {

// Every '/' cuts, empty segments included: "a//b/" gives a, "", b, "".
// Views into `topic`, which outlives them: a topic comes with every printer
// message, and no segment needs a copy of its own.
std::vector<std::string_view> split_topic(const std::string& topic) {
    std::vector<std::string_view> segments;
    segments.reserve(8);
    const std::string_view text(topic);
    // An empty topic yields one empty segment, so callers never get an empty vector.
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            segments.push_back(text.substr(start));
            return segments;
        }
        segments.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

// The first match wins, so in "x/v2/v2/..." the earlier "v2" is used.
std::ptrdiff_t index_of(const std::vector<std::string_view>& segments, std::string_view name) {
    const auto it = std::find(segments.begin(), segments.end(), name);
    return it == segments.end() ? -1 : it - segments.begin();
}

// "v2/up/" at the start, or "/v2/up/" anywhere: `slashed` is the prefix
// with a leading '/'.
bool starts_with_or_contains(std::string_view topic, std::string_view slashed) {
    // "v2/up/a" matches through the prefix and "x/v2/up/a" through the search, but "xv2/up/a"
    // matches neither.
    return topic.starts_with(slashed.substr(1)) || topic.find(slashed) != std::string_view::npos;
}

bool is_valid_utf8(const std::string& text) {
    // The strict handler throws type_error when the text is not valid UTF-8, and that throw is the
    // test. The dumped text is discarded.
    try {
        (void)nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
    return true;
}

}  // namespace

V2Topic parse_v2_topic(const std::string& topic) {
    V2Topic out;
    const auto segments = split_topic(topic);
    const auto k = index_of(segments, "v2");
    if (k < 0) return out;
    const auto n = static_cast<std::ptrdiff_t>(segments.size());
    // The direction, model and device must follow "v2". A topic that ends earlier returns invalid
    // before anything is filled.
    if (k + 3 >= n) return out;
    const std::string_view direction = segments[k + 1];
    if (direction != "up" && direction != "down") return out;
    out.is_up = direction == "up";
    out.model = segments[k + 2];
    out.device = segments[k + 3];
    auto t = k + 4;
    // One "public" right after the device is skipped. A topic that ends there, such as
    // "v2/up/m/d/public", stays invalid even though model and device are filled.
    if (t < n && segments[t] == "public") ++t;
    if (t >= n) return out;
    for (; t < n; ++t) {
        // Leading empty segments of the tail vanish; inner and trailing ones stay.
        if (!out.rest.empty()) out.rest += '/';
        out.rest += segments[t];
    }
    // Example: "v2/up/m/d/public//a/" gives rest "a/". A tail made only of empty segments gives an
    // empty rest and stays invalid.
    out.valid = !out.rest.empty();
    return out;
}

bool is_v2_topic(const std::string& topic) {
    return starts_with_or_contains(topic, "/v2/up/") || starts_with_or_contains(topic, "/v2/down/");
}

NotifyTopic parse_notify_topic(const std::string& topic) {
    NotifyTopic out;
    const auto segments = split_topic(topic);
    const auto n = segments.size();
    // The model and device are the two segments before the trailing "changed", wherever "notify"
    // sits. For example, "notify/m/d/changed" gives m and d.
    if (n < 4 || segments[n - 1] != "changed" || index_of(segments, "notify") < 0) return out;
    out.model = segments[n - 3];
    out.device = segments[n - 2];
    out.valid = true;
    return out;
}

bool is_notify_topic(const std::string& topic) {
    return starts_with_or_contains(topic, "/notify/") && std::string_view(topic).ends_with("/changed");
}

V1Topic parse_v1_topic(const std::string& topic) {
    V1Topic out;
    const auto segments = split_topic(topic);
    // The first "public" is used. The module is only the one segment after the device, so deeper
    // levels are dropped.
    const auto k = index_of(segments, "public");
    const auto n = static_cast<std::ptrdiff_t>(segments.size());
    if (k < 0 || k + 2 >= n) return out;
    out.model = segments[k + 1];
    out.device = segments[k + 2];
    if (k + 3 < n) out.module = segments[k + 3];
    out.valid = true;
    return out;
}

std::string make_v2_up_topic(const std::string& model_id, const std::string& device_id) {
    // The trailing "#" matches every level below "public", and also "public" itself.
    return "v2/up/" + model_id + "/" + device_id + "/public/#";
}

std::string make_notify_topic(const std::string& model_id, const std::string& device_id) {
    return "notify/" + model_id + "/" + device_id + "/changed";
}

std::string make_v1_up_topic(const std::string& model_id, const std::string& device_id) {
    return "brenvik/brenvikCloud/v1/printer/public/" + model_id + "/" + device_id + "/#";
}

bool is_valid_topic_id(const std::string& id) {
    // The limit counts bytes, not characters.
    if (id.empty() || id.size() > kMaxNameBytes) return false;
    const bool bad_byte = std::any_of(id.begin(), id.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes 0x80 and above pass this test and are left to the UTF-8 check.
        return b < 0x20 || b == 0x7F || c == '/' || c == '+' || c == '#';
    });
    return !bad_byte && is_valid_utf8(id);
}

}  // namespace BrenvikDaemon::dc
