/*
 * Tests that MaterialCatalog and PrinterDef convert to and from JSON. A default catalogue writes
 * every key, and a filled one survives a write and read. Table cases read malformed input into an
 * empty catalogue through expect_read_patch, which compares the whole written record against the
 * default with a patch merged in, so any key the patch leaves out is shown to be untouched. The
 * printer map is checked separately: a wrong entry leaves the old map whole, and a fully read map
 * replaces it.
 */
#include "datacenter/material_catalog.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "record_cases.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;
using record_cases::expect_read_patch;
using record_cases::read;
using record_cases::kString;
using record_cases::kNumber;
using record_cases::kArray;

// The record_cases texts have no "must be object" variant, so one is kept here; cases append the
// type actually found, such as "array".
const std::string kObject = "[json.exception.type_error.302] type must be object, but is ";

// Each list is non-empty and the printer map holds one fully set entry ("31") and one default
// entry ("12"), so the round trip covers both kinds. Each call builds a fresh value, so a second
// call can serve as the expected side of a comparison.
MaterialCatalog filled() {
    MaterialCatalog c;
    c.material_list = {{3, "PLA", "SKU-PLA-1", "Basic", "Brand"}, {1, "PETG", "SKU-PETG", "HF", "Brand"}};
    c.color_list = {{"c1", "Red", "#FF0000", {255, 0, 0}}, {"c2", "Clear", "#FFFFFF80", {255, 255, 255, 128}}};
    c.dry_list = {{1, "PLA", 55, 240}};
    c.reason_list = {{7, 301, "堵头", "Nozzle clog", "Düse verstopft", "Засор", "error", 1, 2, 1, "https://w/301"}};
    // The second group of three min/max pairs is the free_temp_limit: RoundTrip reads its nozzle
    // min back as 180.
    PrinterDef k2{31, 31, "K2", {{0, 300}, {0, 110}, {0, 60}}, {{180, 300}, {40, 110}, {0, 60}}, "https://w/k2",
                  {0, 50, 100}, {0, 1, 2, 3}};
    c.printers = {{"31", k2}, {"12", PrinterDef{}}};
    return c;
}

TEST(MaterialCatalog, EmptyCatalogueWritesEveryKey) {
    MaterialCatalog c;
    // An empty object names no key, so reading it into a default catalogue neither throws nor
    // changes anything.
    EXPECT_EQ(read("{}", c), "");
    EXPECT_EQ(json(c).dump(), R"({"color_list":[],"dry_list":[],"material_list":[],"printers":{},"reason_list":[]})");
    // Even a default PrinterDef writes its three nested limits with zero min and max, so
    // "temp_limit" is never absent or null.
    EXPECT_EQ(json(PrinterDef{})["temp_limit"].dump(),
              R"({"chamber_temp_limit":{"max":0,"min":0},"hotbed_temp_limit":{"max":0,"min":0},)"
              R"("nozzle_temp_limit":{"max":0,"min":0}})");
}

// The written catalogue is read into a default one. Equality with a fresh filled() shows that the
// reader takes back every key the writer produced, including the string keys of the printer map.
TEST(MaterialCatalog, RoundTrip) {
    const json written = filled();
    EXPECT_EQ(written["printers"].size(), 2u);
    EXPECT_EQ(written["printers"]["31"]["free_temp_limit"]["nozzle_temp_limit"]["min"], 180);
    MaterialCatalog back;
    EXPECT_EQ(read(written.dump(), back), "");
    EXPECT_EQ(back, filled());
}

// Reading is lenient inside elements and strict about container types. Here "true" reads as 1, a
// non-object list element becomes a default entry, 55.9 truncates to 55, and -1e12 clamps to the
// int32 minimum. A list key holding the wrong type throws the library's type error.
TEST(MaterialCatalog, ConversionTable) {
    const struct {
        const char* input;
        std::string error;
        const char* patch;  // expected catalogue: empty with this merged in
    } kCases[] = {
        {"[]", "", "{}"},
        {R"({"printers":[]})", kObject + "array", "{}"},
        {R"({"material_list":{}})", kArray + "object", "{}"},
        {R"({"material_list":[{"ver_num":true,"sku":"X"}]})", "",
         R"({"material_list":[{"ver_num":1,"type_name":"","sku":"X","sub_type":"","brand_name":""}]})"},
        {R"({"material_list":[{"sku":null}]})", kString + "null", "{}"},
        {R"({"material_list":[4]})", "",
         R"({"material_list":[{"ver_num":0,"type_name":"","sku":"","sub_type":"","brand_name":""}]})"},
        {R"({"color_list":[{"rgb":[1,true,"2"]}]})", kNumber + "string", "{}"},
        {R"({"dry_list":[{"dry_temperature":55.9,"dry_duration":-1e12}]})", "",
         R"({"dry_list":[{"id":0,"name":"","dry_temperature":55,"dry_duration":-2147483648}]})"},
        {R"({"reason_list":null})", kArray + "null", "{}"},
        // Lists are read in order, so one before a failing key is already taken.
        {R"({"dry_list":[{"id":2}],"color_list":5})", kArray + "number", "{}"},
        {R"({"color_list":[{"id":"a"}],"dry_list":5})", kArray + "number",
         R"({"color_list":[{"id":"a","name":"","value":"","rgb":[]}]})"},
    };
    for (const auto& c : kCases) expect_read_patch<MaterialCatalog>(c.input, c.error, c.patch);
}

// Inside a printer entry, a field of the wrong type falls back to its default rather than failing:
// "hot" gives an empty limit set, a null chamber limit stays zero, and the bare number 3 under "7"
// gives a default PrinterDef. Fan limits truncate, so 2.7 becomes 2.
TEST(MaterialCatalog, PrinterEntries) {
    MaterialCatalog c;
    EXPECT_EQ(read(R"({"printers":{"31":{"temp_limit":"hot","aux_fan_speed_limit":[1,2.7],)"
                   R"("free_temp_limit":{"hotbed_temp_limit":{"max":100},"chamber_temp_limit":null}},"7":3}})",
                   c),
              "");
    ASSERT_EQ(c.printers.size(), 2u);
    const PrinterDef& p = c.printers.at("31");
    EXPECT_EQ(p.temp_limit, PrinterTempLimitSet{});
    EXPECT_EQ(p.aux_fan_speed_limit, (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(p.free_temp_limit.hotbed_temp_limit.max, 100);
    EXPECT_EQ(c.printers.at("7"), PrinterDef{});

    // The map is replaced whole, and only when every entry was read.
    const MaterialCatalog before = filled();
    // Starting from the filled catalogue lets the failing read below show that the old map
    // survives.
    c = before;
    // Entry "2" has a numeric name, which throws. Entry "1" read before it is still discarded,
    // because the map is only assigned once every entry has been read.
    EXPECT_EQ(read(R"({"printers":{"1":{"name":"A"},"2":{"name":2}}})", c), kString + "number");
    EXPECT_EQ(c, before);
    // With every entry readable, the new map replaces the old one, so "31" and "12" are gone.
    EXPECT_EQ(read(R"({"printers":{"1":{"name":"A"}}})", c), "");
    ASSERT_EQ(c.printers.size(), 1u);
    EXPECT_EQ(c.printers.at("1").name, "A");
    EXPECT_EQ(c.material_list, before.material_list);  // absent: kept
}

}  // namespace
