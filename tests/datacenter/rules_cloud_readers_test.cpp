/*
 * Checks the JSON readers that cloud rules rely on: scalars turned into text, lookups that take
 * the first usable key as text, int64 or double, finding a record list in a reply,
 * epoch-millisecond parsing, and temperature ranges. Each test walks a table of inputs and
 * expected results, and SCOPED_TRACE names the input that failed. The epoch tests use a fixture
 * that pins TZ to UTC, because calendar times are read as local time.
 */
#include "datacenter/rules/cloud_readers.hpp"

#include <cstdint>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/env_override.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

TEST(RulesCloudReaders, ScalarsAsText) {
    const struct {
        const char* value;
        const char* text;
    } kCases[] = {
        {R"("abc")", "abc"},
        {"42", "42"},
        {"-3", "-3"},
        {"0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"true", "true"},
        {"false", "false"},
        {"12.5", "12.500000"},
        {"7.0", "7.000000"},
        {"1e20", "100000000000000000000.000000"},
        {"null", ""},
        {"{}", ""},
        {"[1]", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(to_str_val(json::parse(c.value)), c.text);
    }
    // Doubles print in fixed notation with six decimals, so the most negative finite double gives
    // 1 sign + 309 integer digits + 1 point + 6 decimals = 317 characters.
    EXPECT_EQ(to_str_val(json(-1.7976931348623157e308)).size(), 317u);
}

// Keys are tried in the order a, b, c. The text reader takes the first scalar that is neither null
// nor empty text. The number readers also pass over text with no leading number. Integers take the
// leading digits and truncate toward zero (-2.9 gives -2), and 1e19 saturates at the int64
// maximum. The double reader passes over 1e999 and nan, yet the integer reader gets 1 from
// "1e999".
TEST(RulesCloudReaders, FirstUsableCandidate) {
    const struct {
        const char* object;
        const char* str;
        std::int64_t i64;
        double dbl;
    } kCases[] = {
        {R"({"a":"","b":1234})", "1234", 1234, 1234.0},  // "" is passed over by all three
        {R"({"a":null,"b":"x"})", "x", 0, 0.0},
        {R"({"a":false,"b":"x"})", "false", 0, 0.0},
        {R"({"a":{},"b":[],"c":"x"})", "x", 0, 0.0},
        {R"({"a":0,"b":5})", "0", 0, 0.0},
        {R"({"a":"no digits","b":5})", "no digits", 5, 5.0},
        {R"({"a":true,"b":"7"})", "true", 7, 7.0},
        {R"({"a":"0x1F"})", "0x1F", 0, 31.0},  // the standard double reader takes hex
        {R"({"a":"12abc"})", "12abc", 12, 12.0},
        {R"({"a":" -7"})", " -7", -7, -7.0},
        {R"({"a":"3.5mm"})", "3.5mm", 3, 3.5},
        {R"({"a":"99999999999999999999","b":2})", "99999999999999999999", 2, 1e20},
        {R"({"a":"1e999","b":2})", "1e999", 1, 2.0},
        {R"({"a":"nan","b":2})", "nan", 2, 2.0},
        {R"({"a":-2.9})", "-2.900000", -2, -2.9},
        {R"({"a":1e19})", "10000000000000000000.000000", std::numeric_limits<std::int64_t>::max(), 1e19},
        {R"({"z":1})", "", 0, 0.0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.object);
        const json j = json::parse(c.object);
        EXPECT_EQ(str_any(j, {"a", "b", "c"}), c.str);
        EXPECT_EQ(i64_any(j, {"a", "b", "c"}), c.i64);
        EXPECT_DOUBLE_EQ(dbl_any(j, {"a", "b", "c"}), c.dbl);
    }
    // No object, or no candidates: empty results, even for an array of matching objects.
    for (const char* text : {R"([{"a":"x"}])", R"("a")", "null"}) {
        const json j = json::parse(text);
        EXPECT_EQ(str_any(j, {"a"}), "");
        EXPECT_EQ(i64_any(j, {"a"}), 0);
        EXPECT_EQ(dbl_any(j, {"a"}), 0.0);
    }
    // An empty candidate list finds nothing, even when the object holds a match.
    EXPECT_EQ(str_any(json{{"a", "x"}}, {}), "");
}

// An array reply is itself the list. Otherwise the first array value among the known keys wins,
// with list and rows both checked before data, and null or object values are passed over. Nested
// objects are not searched.
TEST(RulesCloudReaders, RecordLists) {
    const struct {
        const char* reply;
        const char* list;  // nullptr: none found
    } kCases[] = {
        {"[1,2]", "[1,2]"},
        {R"({"printers":null,"list":[]})", "[]"},
        {R"({"list":{},"data":[3]})", "[3]"},
        {R"({"data":[1],"rows":[2]})", "[2]"},
        {R"({"data":{"list":[1]}})", nullptr},
        {R"("printers")", nullptr},
        {"{}", nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.reply);
        const json j = json::parse(c.reply);
        const json* list = find_list(j);
        if (c.list == nullptr) {
            EXPECT_EQ(list, nullptr);
        } else {
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(*list, json::parse(c.list));
        }
    }
}

// The TZ override is a member, so it exists before SetUp, whose tzset makes the C library reread
// the zone. TearDown drops the override before calling tzset again, so later tests see the
// restored zone.
class RulesEpochMs : public ::testing::Test {
protected:
    void SetUp() override { tzset(); }
    void TearDown() override {
        tz.reset();
        tzset();
    }
    std::unique_ptr<brenvik_test::EnvOverride> tz = std::make_unique<brenvik_test::EnvOverride>("TZ", "UTC");
};

// Digit strings below 1000000000000 count as seconds and are scaled by 1000 (999999999999 gives
// 999999999999000); longer ones are milliseconds. Negative, overflowing or partial input gives 0.
// Calendar times take a space or T and ignore a fraction and a trailing Z. They reject month 13
// and day 32, but let 30 February roll into March.
TEST_F(RulesEpochMs, DigitsAndCalendarTimes) {
    const struct {
        const char* text;
        std::int64_t ms;
    } kCases[] = {
        {"", 0},
        {"0", 0},
        {"1765800000", 1765800000000},
        {"1765800000123", 1765800000123},
        {"999999999999", 999999999999000},
        {"1000000000000", 1000000000000},
        {"99999999999999999999", 0},
        {"-5", 0},
        {"12:30", 0},
        {"2025-12-15 12:00:00", 1765800000000},
        {"2025-12-15T12:00:00", 1765800000000},
        {"2025-12-15T12:00:00.789Z", 1765800000000},
        {"2025-13-01 00:00:00", 0},
        {"2025-12-32 00:00:00", 0},
        {"2023-02-30 10:00:00", 1677751200000},  // 2 March 2023 10:00:00
        {"yesterday", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_epoch_ms(c.text), c.ms);
    }
}

// The first two elements are minimum and maximum, truncated toward zero and clamped to the int32
// range. A missing or non-numeric element reads 0, extra elements are ignored, and anything but an
// array gives {0, 0}.
TEST(RulesCloudReaders, TemperatureRanges) {
    const struct {
        const char* value;
        TempRange range;
    } kCases[] = {
        {"[250]", {250, 0}},
        {"[180, 300]", {180, 300}},
        {"[1.9, -1.9]", {1, -1}},
        {R"(["200", 300])", {0, 300}},
        {"[1e20, -1e20, 5]", {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()}},
        {"[]", {0, 0}},
        {R"({"min":1})", {0, 0}},
        {"null", {0, 0}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse_temp_range(json::parse(c.value)), c.range);
    }
}

}  // namespace
