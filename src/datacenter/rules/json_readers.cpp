/*
 * Single-member readers for printer messages. member() gives a pointer to the named member, or
 * nullptr for a missing member or a value that is not an object. get_number checks the kind and
 * calls number_as, which converts a real through fields::real_to_integer and an integer through
 * fields::integer_value when the target is an integral type. The get_* functions fall back to the
 * caller's default on any other kind, and the read_* functions wrap them so that only a member
 * that is present overwrites a shadow field.
 */
#include "datacenter/rules/json_readers.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "datacenter/json_fields.hpp"
#include "datacenter/peer_limits.hpp"

namespace BrenvikDaemon::dc {

using nlohmann::json;

namespace {

const json* member(const json& j, const char* name) {
    if (!j.is_object()) return nullptr;
    const auto it = j.find(name);
    return it == j.end() ? nullptr : &*it;
}

template <typename T>
T number_as(const json& v) {
    if constexpr (std::is_floating_point_v<T>) {
        // A floating target takes integers and reals alike through get<T>.
        return v.get<T>();
    } else {
        if (v.is_number_float()) return fields::real_to_integer<T>(v.get<double>());
        return fields::integer_value<T>(v);
    }
}

template <typename T>
T get_number(const json& j, const char* name, T def) {
    const json* v = member(j, name);
    // A number written as text, such as "5", gives def here; only get_int_tol reads text.
    return v != nullptr && v->is_number() ? number_as<T>(*v) : def;
}

}  // namespace

int get_int(const json& j, const char* name, int def) { return get_number<int>(j, name, def); }

std::int64_t get_i64(const json& j, const char* name, std::int64_t def) {
    return get_number<std::int64_t>(j, name, def);
}

double get_dbl(const json& j, const char* name, double def) { return get_number<double>(j, name, def); }

std::string get_str(const json& j, const char* name, const std::string& def) {
    const json* v = member(j, name);
    // cut_text holds the copy to kMaxTextBytes.
    return v != nullptr && v->is_string() ? cut_text(v->get_ref<const std::string&>()) : def;
}

json get_obj(const json& j, const char* name) {
    const json* v = member(j, name);
    // The whole subtree is copied, so the result does not depend on j staying alive.
    return v != nullptr && v->is_object() ? *v : json::object();
}

std::vector<int> read_int_array(const json& j, const char* name) {
    std::vector<int> out;
    const json* v = member(j, name);
    if (v == nullptr || !v->is_array()) return out;
    // Room is reserved for every element, even those that are skipped.
    out.reserve(v->size());
    for (const auto& element : *v) {
        if (element.is_number()) out.push_back(number_as<int>(element));
    }
    return out;
}

std::vector<ColorQuad> read_color_group(const json& j, const char* name) {
    std::vector<ColorQuad> out;
    const json* v = member(j, name);
    if (v == nullptr || !v->is_array()) return out;
    for (const auto& entry : *v) {
        if (!entry.is_array()) continue;
        ColorQuad quad{0, 0, 0, 0};
        // A short entry leaves the remaining channels at 0 and entries past four are ignored:
        // [255, 300, -4] gives {255, 255, 0, 0}.
        for (std::size_t i = 0; i < quad.size() && i < entry.size(); ++i) {
            const json& channel = entry[i];
            if (channel.is_number()) quad[i] = static_cast<std::uint8_t>(std::clamp(number_as<int>(channel), 0, 255));
        }
        out.push_back(quad);
    }
    return out;
}

int get_int_tol(const json& j, const char* name, int def) {
    const json* v = member(j, name);
    if (v == nullptr) return def;
    if (v->is_number()) return number_as<int>(*v);
    if (!v->is_string()) return def;
    const std::string& text = v->get_ref<const std::string&>();
    char* end = nullptr;
    errno = 0;
    // errno is cleared first because strtoll sets it only on failure. Leading blanks and a sign
    // are accepted: " -12x" gives -12, "abc" gives def, and "3000000000" gives def because it
    // exceeds INT_MAX.
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) return def;
    return static_cast<int>(value);
}

bool has(const json& j, const char* name) { return j.is_object() && j.contains(name); }

bool has_members(const json& j) { return j.is_object() && !j.empty(); }

void read_int(const json& j, const char* name, std::int32_t& out, int def) {
    // A member that is present but of the wrong kind still writes, storing def: a text "x" stores
    // 0.
    if (has(j, name)) out = get_int(j, name, def);
}
void read_dbl(const json& j, const char* name, double& out) {
    if (has(j, name)) out = get_dbl(j, name, 0.0);
}
void read_str(const json& j, const char* name, std::string& out) {
    if (has(j, name)) out = get_str(j, name, "");
}

}  // namespace BrenvikDaemon::dc
