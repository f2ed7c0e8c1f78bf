#pragma once

// The one way the dc records read and write JSON. A record lists its fields
// once, as a tuple of field(key, &Record::member) rows, and its to_json /
// from_json are one line each over that list.
//
// Reading into an existing record:
//  - a value that is not an object is ignored;
//  - keys are read in field order; a missing key leaves the member as it is;
//  - a present value is converted strictly: texts only from strings, flags
//    only from booleans, 8- to 32-bit integers from any number (a fraction is
//    cut off) or from a boolean, 64-bit integers and reals from any number but
//    not a boolean, lists only from arrays (replaced only when every element
//    was read), a nested record by its own from_json;
//  - anything else, null included, throws the library's type error 302, and
//    the fields read before it keep their new values.
// Writing sets every field; unsigned members become unsigned JSON integers.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace BrenvikDaemon::dc::fields {

using json = nlohmann::json;

[[noreturn]] inline void type_error(const char* wanted, const json& j) {
    throw json::type_error::create(302, std::string("type must be ") + wanted + ", but is " + j.type_name(),
                                   &j);
}

// A real into an integer: cut toward zero, held at the type's limits, NaN as 0,
// so that an out-of-range value from a peer is never undefined behaviour.
template <std::integral T>
T real_to_integer(double v) {
    if (std::isnan(v)) return 0;
    constexpr auto lo = static_cast<long double>(std::numeric_limits<T>::min());
    constexpr auto hi = static_cast<long double>(std::numeric_limits<T>::max());
    const long double t = std::trunc(static_cast<long double>(v));
    if (t <= lo) return std::numeric_limits<T>::min();
    if (t >= hi) return std::numeric_limits<T>::max();
    return static_cast<T>(t);
}

// An integer JSON value into an integer member: the library's conversion
// (two's-complement wrap for a value out of range).
template <std::integral T>
T integer_value(const json& j) {
    if (j.is_number_unsigned()) return static_cast<T>(j.get<std::uint64_t>());
    return static_cast<T>(j.get<std::int64_t>());
}

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct is_string_map : std::false_type {};
template <typename T, typename C, typename A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

// A JSON array into a list, each element by `read_element`; the list is
// replaced only once every element has read.
template <typename T, typename ReadElement>
void read_array(const json& j, T& out, const ReadElement& read_element) {
    if (!j.is_array()) type_error("array", j);
    T fresh;
    fresh.reserve(j.size());
    for (const auto& element : j) {
        typename T::value_type item{};
        read_element(element, item);
        fresh.push_back(std::move(item));
    }
    out = std::move(fresh);
}

template <typename T>
void read_value(const json& j, T& out) {
    if constexpr (std::is_same_v<T, json>) {
        out = j;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) type_error("string", j);
        out = j.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) type_error("boolean", j);
        out = j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        // Booleans count as numbers only for the narrow integers.
        if (sizeof(T) <= 4 && j.is_boolean()) {
            out = j.get<bool>() ? 1 : 0;
        } else if (j.is_number_float()) {
            out = real_to_integer<T>(j.get<double>());
        } else if (j.is_number()) {
            out = integer_value<T>(j);
        } else {
            type_error("number", j);
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!j.is_number()) type_error("number", j);
        if constexpr (sizeof(T) < sizeof(double)) {
            // Narrowing a double beyond the target's range is undefined:
            // hold it at the target's largest finite value.
            constexpr auto max = static_cast<double>(std::numeric_limits<T>::max());
            out = static_cast<T>(std::clamp(j.get<double>(), -max, max));
        } else {
            out = j.get<T>();
        }
    } else if constexpr (is_vector<T>::value) {
        read_array(j, out, [](const json& element, auto& item) { read_value(element, item); });
    } else if constexpr (is_string_map<T>::value) {
        if (!j.is_object()) type_error("object", j);
        T fresh;
        for (auto it = j.begin(); it != j.end(); ++it) {
            typename T::mapped_type item{};
            read_value(it.value(), item);
            fresh.emplace(it.key(), std::move(item));
        }
        out = std::move(fresh);
    } else {
        // A nested record: its own reader (found by argument-dependent lookup).
        from_json(j, out);
    }
}

template <typename Record, typename Member>
struct Field {
    const char* key;
    Member Record::*member;
};

template <typename Record, typename Member>
constexpr Field<Record, Member> field(const char* key, Member Record::*member) {
    return {key, member};
}

// A row whose value reads by its own rule (written the standard way):
// read(value, member) is called instead of read_value for a present key.
// It must keep the helper's contract: throw before touching the member, or
// replace the member whole.
template <typename Record, typename Member, typename Read>
struct CustomReadField {
    const char* key;
    Member Record::*member;
    Read read;
};

template <typename Record, typename Member, typename Read>
constexpr CustomReadField<Record, Member, Read> field(const char* key, Member Record::*member, Read read) {
    return {key, member, read};
}

template <typename Record, typename Member>
void read_row(const json& j, Record& r, const Field<Record, Member>& f) {
    read_value(j, r.*(f.member));
}

template <typename Record, typename Member, typename Read>
void read_row(const json& j, Record& r, const CustomReadField<Record, Member, Read>& f) {
    f.read(j, r.*(f.member));
}

template <typename Record, typename... F>
void read_fields(const json& j, Record& r, const std::tuple<F...>& list) {
    if (!j.is_object()) return;
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    auto it = j.find(f.key);
                    if (it != j.end()) read_row(*it, r, f);
                }(),
                ...);
        },
        list);
}

template <typename Record, typename... F>
void write_fields(json& j, const Record& r, const std::tuple<F...>& list) {
    if (!j.is_object()) j = json::object();
    std::apply([&](const auto&... f) { ((j[f.key] = r.*(f.member)), ...); }, list);
}

// For records whose integers keep the low bits of whatever number came, a
// real included, instead of saturating. The real is cut toward zero and
// reduced modulo 2^32 (exact in double, and a multiple of every narrower
// width), so every finite value has a defined result; infinities read as 0.
template <std::integral T>
    requires(sizeof(T) <= 4 && !std::is_same_v<T, bool>)
T real_to_low_bits(double v) {
    if (!std::isfinite(v)) return 0;
    const double reduced = std::fmod(std::trunc(v), 4294967296.0);
    return static_cast<T>(static_cast<std::int64_t>(reduced));
}

// Custom read for an 8- to 32-bit integer member, or a list of them, that
// keeps low bits: field(key, &R::member, read_low_bits). Otherwise it reads
// exactly like read_value (booleans as 0/1, lists replaced whole).
struct ReadLowBits {
    template <typename T>
    void operator()(const json& j, T& out) const {
        if constexpr (is_vector<T>::value) {
            read_array(j, out, *this);
        } else {
            static_assert(std::is_integral_v<T> && sizeof(T) <= 4 && !std::is_same_v<T, bool>);
            if (j.is_number_float()) {
                out = real_to_low_bits<T>(j.get<double>());
            } else {
                read_value(j, out);
            }
        }
    }
};
inline constexpr ReadLowBits read_low_bits{};

}  // namespace BrenvikDaemon::dc::fields
