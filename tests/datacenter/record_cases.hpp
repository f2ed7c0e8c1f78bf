#pragma once

// Table-driven checks shared by the dc record tests: read a JSON text into a
// copy of a starting record, then compare the error text, the written form of
// the record and, for a value that is not an object, that nothing changed.

#include <cstddef>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace record_cases {

using nlohmann::json;

// The JSON library's type error texts, up to the name of the type found.
inline const std::string kString = "[json.exception.type_error.302] type must be string, but is ";
inline const std::string kNumber = "[json.exception.type_error.302] type must be number, but is ";
inline const std::string kBoolean = "[json.exception.type_error.302] type must be boolean, but is ";
inline const std::string kArray = "[json.exception.type_error.302] type must be array, but is ";

struct Case {
    const char* input;   // JSON text handed to the reader
    const char* error;   // what() of the exception; "" when accepted
    const char* expect;  // JSON object: keys the written record must hold afterwards
};

// Parses `input` and reads it into `r`; returns what() of the first JSON
// exception, empty when accepted.
template <typename R>
std::string read(const std::string& input, R& r) {
    try {
        from_json(json::parse(input), r);
    } catch (const json::exception& e) {
        return e.what();
    }
    return {};
}

template <typename R>
std::string read_error(const json& j, R& r) {
    try {
        from_json(j, r);
    } catch (const json::exception& e) {
        return e.what();
    }
    return "";
}

// Objects in the expectation name only the keys that matter, at any depth;
// arrays must match in length, element by element.
inline void expect_subset(const json& written, const json& expect, const std::string& path) {
    if (expect.is_object() && written.is_object()) {
        for (const auto& [key, value] : expect.items()) {
            if (!written.contains(key)) {
                ADD_FAILURE() << path << "." << key << " missing";
                continue;
            }
            expect_subset(written.at(key), value, path + "." + key);
        }
    } else if (expect.is_array() && written.is_array() && expect.size() == written.size()) {
        for (std::size_t i = 0; i < expect.size(); ++i) {
            expect_subset(written.at(i), expect.at(i), path + "[" + std::to_string(i) + "]");
        }
    } else {
        EXPECT_EQ(written, expect) << path;
    }
}

template <typename R>
void run(const R& start, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        R r = start;
        const json input = json::parse(c.input);
        EXPECT_EQ(read_error(input, r), c.error);
        if (!input.is_object()) {
            EXPECT_TRUE(r == start);
        }
        json written;
        to_json(written, r);
        expect_subset(written, json::parse(c.expect), "");
    }
}

// Reads `input` into a default record, checks the error text, and checks the
// whole record: it must write as the default record with `patch` merged in,
// so every key outside the patch is seen to be untouched.
template <typename R>
void expect_read_patch(const std::string& input, const std::string& error, const char* patch) {
    SCOPED_TRACE(input);
    R r{};
    EXPECT_EQ(read(input, r), error);
    json expected;
    to_json(expected, R{});
    expected.merge_patch(json::parse(patch));
    json written;
    to_json(written, r);
    EXPECT_EQ(written, expected);
}

// Reading a written record back gives the record; writing that again gives
// the same JSON, so the key sets of reader and writer agree.
template <typename R>
void expect_round_trip(const json& filled) {
    R r{};
    from_json(filled, r);
    json written;
    to_json(written, r);
    EXPECT_EQ(written, filled);
    R back{};
    from_json(written, back);
    EXPECT_TRUE(back == r);
}

inline constexpr const char* kNumberString = "[json.exception.type_error.302] type must be number, but is string";
inline constexpr const char* kNumberBoolean = "[json.exception.type_error.302] type must be number, but is boolean";
inline constexpr const char* kNumberNull = "[json.exception.type_error.302] type must be number, but is null";
inline constexpr const char* kStringNumber = "[json.exception.type_error.302] type must be string, but is number";
inline constexpr const char* kStringNull = "[json.exception.type_error.302] type must be string, but is null";
inline constexpr const char* kBooleanNumber = "[json.exception.type_error.302] type must be boolean, but is number";
inline constexpr const char* kArrayObject = "[json.exception.type_error.302] type must be array, but is object";
inline constexpr const char* kArrayNull = "[json.exception.type_error.302] type must be array, but is null";
inline constexpr const char* kArrayNumber = "[json.exception.type_error.302] type must be array, but is number";

}  // namespace record_cases
