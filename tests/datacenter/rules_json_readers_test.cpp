/*
 * Checks the rules layer's single-member JSON readers, each taking an object, a member name and a
 * fallback. One table feeds every JSON kind through every reader at once, so each row shows a full
 * conversion rule. Numbers are truncated toward zero and saturated to the target range. Only the
 * string reader and the tolerant integer reader accept strings. Values that are not objects,
 * missing names and names that differ in case all give the fallback. Integer arrays and color
 * groups are then checked for how they filter and clamp their elements.
 */
#include "datacenter/rules/json_readers.hpp"

#include <climits>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

// One member "v" of every JSON kind, read by every single-member reader.
TEST(RulesJsonReaders, EveryKindThroughEveryReader) {
    // Each row holds the JSON text and the result each reader must give when passed the fallbacks
    // -1, -1, -1.0, "dflt" and 0, so a fallback in a column means that reader refused the kind.
    const struct {
        const char* value;
        int as_int;
        std::int64_t as_i64;
        double as_dbl;
        const char* as_str;
        // The tolerant reader reads the leading integer of a string, skipping leading spaces:
        // "12abc" gives 12, "  -7" gives -7, "4.5" gives 4. Text with no leading digit, or a
        // number past int range such as "123456789012", gives the fallback 0.
        int as_tol;
    } kCases[] = {
        {"7", 7, 7, 7.0, "dflt", 7},
        {"-7", -7, -7, -7.0, "dflt", -7},
        {"18446744073709551615", -1, -1, 18446744073709551615.0, "dflt", -1},  // low bits
        {"3.99", 3, 3, 3.99, "dflt", 3},
        {"-2.9", -2, -2, -2.9, "dflt", -2},
        {"-0.5", 0, 0, -0.5, "dflt", 0},
        {"1e300", INT_MAX, std::numeric_limits<std::int64_t>::max(), 1e300, "dflt", INT_MAX},
        {"-1e300", INT_MIN, std::numeric_limits<std::int64_t>::min(), -1e300, "dflt", INT_MIN},
        {"true", -1, -1, -1.0, "dflt", 0},
        {"false", -1, -1, -1.0, "dflt", 0},
        {"null", -1, -1, -1.0, "dflt", 0},
        {R"("12")", -1, -1, -1.0, "12", 12},
        {R"("")", -1, -1, -1.0, "", 0},
        {R"("4.5")", -1, -1, -1.0, "4.5", 4},
        {R"("12abc")", -1, -1, -1.0, "12abc", 12},
        {R"("  -7")", -1, -1, -1.0, "  -7", -7},
        {R"("x1")", -1, -1, -1.0, "x1", 0},
        {R"("123456789012")", -1, -1, -1.0, "123456789012", 0},
        {R"("99999999999999999999999")", -1, -1, -1.0, "99999999999999999999999", 0},
        {"[1]", -1, -1, -1.0, "dflt", 0},
        {R"({"v":1})", -1, -1, -1.0, "dflt", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        // Wraps the value as member "v", so every reader is handed an object that holds it.
        const json j = {{"v", json::parse(c.value)}};
        EXPECT_EQ(get_int(j, "v", -1), c.as_int);
        EXPECT_EQ(get_i64(j, "v", -1), c.as_i64);
        EXPECT_DOUBLE_EQ(get_dbl(j, "v", -1.0), c.as_dbl);
        EXPECT_EQ(get_str(j, "v", "dflt"), c.as_str);
        EXPECT_EQ(get_int_tol(j, "v", 0), c.as_tol);
        // get_obj returns the member only when it is itself an object and an empty object
        // otherwise, so only the last row gets {"v":1} back.
        EXPECT_EQ(get_obj(j, "v"), json::parse(c.value).is_object() ? json::parse(c.value) : json::object());
    }
}

// A top-level value that is not an object has no members, even an array whose element holds "v",
// so every reader falls back and the array readers come back empty.
TEST(RulesJsonReaders, ValuesThatAreNoObjectHaveNoMembers) {
    for (const char* text : {R"([{"v":1}])", R"("v")", "null", "5", "true"}) {
        SCOPED_TRACE(text);
        const json j = json::parse(text);
        EXPECT_EQ(get_int(j, "v", 9), 9);
        EXPECT_EQ(get_i64(j, "v", 9), 9);
        EXPECT_EQ(get_dbl(j, "v", 9.5), 9.5);
        EXPECT_EQ(get_str(j, "v", "d"), "d");
        EXPECT_EQ(get_obj(j, "v"), json::object());
        EXPECT_TRUE(read_int_array(j, "v").empty());
        EXPECT_TRUE(read_color_group(j, "v").empty());
        // Called without a fallback, the tolerant reader gives 0.
        EXPECT_EQ(get_int_tol(j, "v"), 0);
    }
    // Names match exactly.
    EXPECT_EQ(get_int(json{{"V", 1}}, "v", 9), 9);
    EXPECT_EQ(get_int(json{{"v", 1}}, "missing", 9), 9);
    // A member of the wrong kind reads like an absent one: an array under "v" still gives an empty
    // object.
    EXPECT_EQ(get_obj(json{{"v", json::array()}}, "v"), json::object());
}

// Only numbers survive, in order: 3.7 truncates to 3 and 1e20 saturates to INT_MAX, while the
// string, null, bool and nested array are dropped.
TEST(RulesJsonReaders, IntArraysKeepOnlyNumbers) {
    EXPECT_EQ(read_int_array(json::parse(R"({"a":[1,"2",3.7,null,-4,true,[5],1e20]})"), "a"),
              (std::vector<int>{1, 3, -4, INT_MAX}));
    // A member that is an object gives an empty result, even when its keys look like indexes.
    EXPECT_TRUE(read_int_array(json::parse(R"({"a":{"0":1}})"), "a").empty());
}

// Each array entry becomes a four-channel quad. Missing channels fill with 0 and extra channels
// are cut. Values are truncated and then clamped to 0..255, so 254.9 gives 254 and 1e30 gives 255,
// and a channel that is not a number gives 0. An entry that is not an array ("x", 5) is skipped,
// but an empty array still adds an all-zero quad.
TEST(RulesJsonReaders, ColorGroupsClampAndFillChannels) {
    const struct {
        const char* value;
        std::vector<ColorQuad> expected;
    } kCases[] = {
        {"[[255,0,0]]", {{255, 0, 0, 0}}},
        {R"([[1,2,3,4,5],"x",[]])", {{1, 2, 3, 4}, {0, 0, 0, 0}}},
        {R"([[10,20,30,40],5,[256,-1,"s"]])", {{10, 20, 30, 40}, {255, 0, 0, 0}}},
        {"[[1.9,254.9,1e30,-1e30]]", {{1, 254, 255, 0}}},
        {"[[null,true,{},[7]]]", {{0, 0, 0, 0}}},
        {"{}", {}},
        {"[]", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(read_color_group(json{{"c", json::parse(c.value)}}, "c"), c.expected);
    }
}

}  // namespace
