/*
 * Checks the generic field helpers. field pairs a JSON key with a member pointer, and a tuple of
 * fields drives read_fields and write_fields for a record. Sample's from_json and to_json are thin
 * wrappers over one such tuple, and the tests go through them. They fix which JSON kinds each
 * member type accepts, that reading stops at the first refused key with earlier fields kept and
 * lists left whole, how out-of-range reals saturate, and that writing gives back what was read.
 */
#include "datacenter/json_fields.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_cases.hpp"

namespace {

using nlohmann::json;
using namespace BrenvikDaemon::dc::fields;

// One member of each kind the helpers convert: string, bool, signed 32-bit, unsigned 64-bit,
// double and a list of 32-bit integers.
struct Sample {
    std::string name;
    bool on = false;
    std::int32_t small = 0;
    std::uint64_t big = 0;
    double real = 0;
    std::vector<std::int32_t> list;
};

// The tuple order is the order fields are read, which decides what a failure leaves applied.
constexpr auto kSampleFields = std::tuple{
    field("name", &Sample::name), field("on", &Sample::on),     field("small", &Sample::small),
    field("big", &Sample::big),   field("real", &Sample::real), field("list", &Sample::list)};

// Defined next to Sample so nlohmann::json finds them by argument-dependent lookup when
// converting.
void from_json(const json& j, Sample& r) { read_fields(j, r, kSampleFields); }
void to_json(json& j, const Sample& r) { write_fields(j, r, kSampleFields); }

TEST(JsonFields, ConversionTable) {
    const struct {
        const char* input;
        const char* error;  // empty: accepted
        const char* patch;  // the record afterwards: the defaults with this merged in
    } kCases[] = {
        {R"({"name":"a"})", "", R"({"name":"a"})"},
        {R"({"name":1})", "[json.exception.type_error.302] type must be string, but is number", "{}"},
        {R"({"name":null})", "[json.exception.type_error.302] type must be string, but is null", "{}"},
        {R"({"on":1})", "[json.exception.type_error.302] type must be boolean, but is number", "{}"},
        {R"({"small":true})", "", R"({"small":1})"},
        {R"({"small":2.9})", "", R"({"small":2})"},
        {R"({"small":"2"})", "[json.exception.type_error.302] type must be number, but is string", "{}"},
        {R"({"big":true})", "[json.exception.type_error.302] type must be number, but is boolean", "{}"},
        {R"({"real":false})", "[json.exception.type_error.302] type must be number, but is boolean", "{}"},
        {R"({"list":{}})", "[json.exception.type_error.302] type must be array, but is object", "{}"},
        {R"({"list":[1,"x"]})", "[json.exception.type_error.302] type must be number, but is string", "{}"},
        {R"({"on":true,"big":7,"real":-0.25,"list":[3,4.9]})", "", R"({"on":true,"big":7,"real":-0.25,"list":[3,4]})"},
    };
    // A 32-bit integer takes true as 1 and drops fractions, while the 64-bit unsigned and the
    // double refuse a boolean. Strings refuse numbers and null, and the bool refuses a number. One
    // bad list element refuses the whole list.
    for (const auto& c : kCases) record_cases::expect_read_patch<Sample>(c.input, c.error, c.patch);
}

TEST(JsonFields, KeepsEarlierFieldsAndWholeLists) {
    Sample s;
    s.list = {7};
    EXPECT_THROW(from_json(json::parse(R"({"name":"n","list":[1,"x"],"small":3})"), s), json::type_error);
    EXPECT_EQ(s.name, "n");
    EXPECT_EQ(s.small, 3);  // read in field order, before the list
    // The list failed at "x", so it keeps its old {7} instead of a partial [1].
    EXPECT_EQ(s.list, std::vector<std::int32_t>{7});

    from_json(json::parse("[1,2]"), s);  // not an object: ignored
    EXPECT_EQ(s.name, "n");
}

TEST(JsonFields, RealsOutOfRangeSaturate) {
    Sample s;
    // 1e300 clamps the int32 to its maximum, and -5.5 clamps the unsigned 64-bit member to 0.
    from_json(json::parse(R"({"small":1e300,"big":-5.5})"), s);
    EXPECT_EQ(s.small, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(s.big, 0u);
    from_json(json::parse(R"({"small":-1e300,"big":1e300})"), s);
    EXPECT_EQ(s.small, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(s.big, std::numeric_limits<std::uint64_t>::max());
    // Within range, reals are truncated toward zero, so -2.7 gives -2.
    from_json(json::parse(R"({"small":-2.7})"), s);
    EXPECT_EQ(s.small, -2);
}

// A float member to check doubles beyond float range.
struct Narrow {
    float ratio = 0;
};

constexpr auto kNarrowFields = std::tuple{field("ratio", &Narrow::ratio)};

void from_json(const json& j, Narrow& r) { read_fields(j, r, kNarrowFields); }

TEST(JsonFields, RealsBeyondAFloatHoldAtItsLimits) {
    Narrow n;
    from_json(json::parse(R"({"ratio":1e300})"), n);
    // 1e300 does not fit a float, so it holds at the float maximum instead of becoming infinity.
    EXPECT_EQ(n.ratio, std::numeric_limits<float>::max());
    from_json(json::parse(R"({"ratio":-1e300})"), n);
    EXPECT_EQ(n.ratio, std::numeric_limits<float>::lowest());
    from_json(json::parse(R"({"ratio":2})"), n);
    EXPECT_EQ(n.ratio, 2.0f);
    // A float refuses a boolean just as a double does.
    EXPECT_EQ(record_cases::read(R"({"ratio":true})", n), "[json.exception.type_error.302] type must be number, but is boolean");
}

TEST(JsonFields, RoundTripWritesEveryFieldUnsignedAsUnsigned) {
    Sample s{"x", true, -4, 18446744073709551615ull, 1.5, {1, 2}};
    json j = s;
    // Keys are written sorted, and 2^64-1 is written as an exact unsigned integer.
    EXPECT_EQ(j.dump(), R"({"big":18446744073709551615,"list":[1,2],"name":"x","on":true,"real":1.5,"small":-4})");
    EXPECT_TRUE(j["big"].is_number_unsigned());
    Sample back;
    from_json(j, back);
    // Writing the read-back record gives the same JSON, unsigned value included.
    EXPECT_EQ(json(back), j);
}

}  // namespace
