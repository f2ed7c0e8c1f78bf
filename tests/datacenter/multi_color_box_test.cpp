/*
 * Tests the JSON reading and writing of the multi-colour box records. MultiColorBoxModule holds
 * MultiColorBox entries, each with a SlotDrying, a BoxFeed and a list of Slots, and ExternalShelf
 * is tested alongside them. The builders fill each record with non-default values, so a field the
 * reader drops or the writer skips shows up as a mismatch. The tests cover default key sets,
 * ignored non-objects, round trips, number conversions, colour byte wrapping, and whether a list
 * is replaced whole or kept when a read fails partway.
 */
#include "datacenter/multi_color_box.hpp"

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


// The index parameter lets two slots in one box differ. The group holds two quads, one with alpha
// 200, so both the order of the quads and their alpha are checked on the way back.
Slot filled_slot(std::uint32_t index) {
    return {index,           1,   2, 3, {255, 0, 0, 255}, {{255, 0, 0, 255}, {0, 128, 255, 200}},
            "SKU-1",         "PLA", "PLA Basic", "Brand", 1000, 87};
}

// Two slots, with indexes 0 and 1, so slot order is part of the round trip.
MultiColorBox filled_box() {
    return {1, 7, 2, 1, 35, 40, 2, 210, 220, {1, 55, 240, 100}, {2, 1, 3, 0}, {filled_slot(0), filled_slot(1)}};
}

ExternalShelf filled_shelf() {
    return {1, 2, 1, "PETG", {10, 20, 30}, "Brand", "PETG HF", {{10, 20, 30, 255}}, 4, 1};
}

TEST(MultiColorBox, DefaultsWriteEveryKey) {
    // The module writes exactly its two keys, and the shelf writes -1 for "loaded" and
    // "kiv_connect_type" even when defaulted.
    EXPECT_EQ(json(MultiColorBoxModule{}).dump(), R"({"head_tools_model":0,"multi_color_box":[]})");
    EXPECT_EQ(json(ExternalShelf{}).dump(),
              R"({"brand_name":"","color":[],"color_group":[],"current_status":0,"icon_type":0,)"
              R"("kiv_connect_type":-1,"loaded":-1,"material_name":"","status_type":0,"type":""})");
    // A default box writes all 12 keys, with "loaded_slot" at -1 rather than 0.
    const json box = MultiColorBox{};
    EXPECT_EQ(box.size(), 12u);
    EXPECT_EQ(box["loaded_slot"], -1);
    EXPECT_EQ(json(Slot{}).size(), 12u);
}

// Nothing but an object is read, and an empty one names no key to change.
template <typename R>
void expect_unchanged_by_non_objects(const R& start) {
    // Each input is a scalar, an array (with or without an object inside), or an empty object.
    // None may throw, and none may change the record.
    for (const char* input : {"null", "5", "\"x\"", "[]", "[{}]", "{}"}) {
        SCOPED_TRACE(input);
        R r = start;
        EXPECT_EQ(read(input, r), "");
        EXPECT_EQ(r, start);
    }
}

// Every record type is covered, nested ones included, because each has its own reader.
TEST(MultiColorBox, NonObjectsAndEmptyObjectsChangeNothing) {
    expect_unchanged_by_non_objects(MultiColorBoxModule{3, {filled_box()}});
    expect_unchanged_by_non_objects(filled_box());
    expect_unchanged_by_non_objects(SlotDrying{1, 55, 240, 100});
    expect_unchanged_by_non_objects(BoxFeed{2, 1, 3, 4});
    expect_unchanged_by_non_objects(filled_slot(2));
    expect_unchanged_by_non_objects(filled_shelf());
}

TEST(MultiColorBox, RoundTripOfEveryRecord) {
    // A default box is included beside the filled one, so default entries must survive the trip
    // too.
    const MultiColorBoxModule module{3, {filled_box(), MultiColorBox{}}};
    MultiColorBoxModule module_back;
    from_json(json(module), module_back);
    EXPECT_EQ(module_back, module);

    ExternalShelf shelf_back;
    from_json(json(filled_shelf()), shelf_back);
    EXPECT_EQ(shelf_back, filled_shelf());

    const json slot = filled_slot(0);
    EXPECT_EQ(slot["color_group"].dump(), "[[255,0,0,255],[0,128,255,200]]");
    // Colour bytes and the box status are written as unsigned JSON numbers, not signed ones.
    EXPECT_TRUE(slot["color_group"][0][0].is_number_unsigned());
    EXPECT_TRUE(json(filled_box())["status"].is_number_unsigned());
}

// Each case starts from a default box. Status -1 wraps to 4294967295, while a negative real
// model_id (-2.5) gives 0 and 1e20 saturates at 4294967295. A nested record that is not an object
// is ignored without error. A null "slots" throws, but "id", read before it, is kept. A non-object
// slot element becomes a default slot.
TEST(MultiColorBox, BoxConversionTable) {
    const struct {
        const char* input;
        std::string error;
        const char* patch;  // expected box: defaults with this merged in
    } kCases[] = {
        {"null", "", "{}"},
        {"3", "", "{}"},
        {"{}", "", "{}"},
        {R"({"status":-1,"temp":25.7,"humidity":true})", "", R"({"status":4294967295,"temp":25,"humidity":1})"},
        {R"({"model_id":-2.5,"target_nozzle_temp":1e20})", "", R"({"model_id":0,"target_nozzle_temp":4294967295})"},
        {R"({"id":-1,"drying_status":null,"feed_status":"x"})", "", R"({"id":-1})"},
        {R"({"drying_status":{"target_temp":55}})", "", R"({"drying_status":{"target_temp":55}})"},
        {R"({"id":2,"slots":null})", kArray + "null", R"({"id":2})"},
        {R"({"slots":[1]})", "", R"({"slots":[{"index":0,"edit_status":0,"status":0,"icon_type":0,"color":[],)"
                                 R"("color_group":[],"sku":"","type":"","material_name":"","brand_name":"",)"
                                 R"("weight":0,"consumables_percent":0}]})"},
        {R"({"humidity":"wet"})", kNumber + "string", "{}"},
    };
    for (const auto& c : kCases) expect_read_patch<MultiColorBox>(c.input, c.error, c.patch);
}

// Slot and ExternalShelf share these colour rules, so each input is read into both and must give
// the same error and result. Integer quad elements keep their low 8 bits (256 becomes 0, -1
// becomes 255), 0.9 truncates to 0 and true reads as 1. Worked example: 300.7 truncates to 300,
// and 300 - 256 = 44. Extra elements past four are dropped. A quad shorter than four fails at
// index 3, leaving the group empty.
TEST(MultiColorBox, ColourConversionTable) {
    const struct {
        const char* input;
        std::string error;
        const char* color;        // expected "color" after the read
        const char* color_group;  // expected "color_group" after the read
    } kCases[] = {
        {R"({"color":[1,2.9,true]})", "", "[1,2,1]", "[]"},
        {R"({"color":[1,"x"]})", kNumber + "string", "[]", "[]"},
        {R"({"color":{}})", kArray + "object", "[]", "[]"},
        {R"({"color_group":[[256,-1,0.9,true]]})", "", "[]", "[[0,255,0,1]]"},
        // Reals lose their fraction, then keep the low 8 bits of what is left,
        // however large: 1e300, 2^63 and 1e20 are multiples of 256.
        {R"({"color_group":[[-1.5,300.7,1e300,-1e300]]})", "", "[]", "[[255,44,0,0]]"},
        {R"({"color_group":[[9223372036854775808.0,-257.9,4294967551.0,1e20]]})", "", "[]", "[[0,255,255,0]]"},
        {R"({"color_group":[[1,2,3,4,5]]})", "", "[]", "[[1,2,3,4]]"},
        {R"({"color_group":[[1,2,3]]})", "[json.exception.out_of_range.401] array index 3 is out of range", "[]",
         "[]"},
        {R"({"color_group":["red"]})", kArray + "string", "[]", "[]"},
        {R"({"color_group":[[1,2,null,4]]})", kNumber + "null", "[]", "[]"},
        {R"({"color_group":{}})", kArray + "object", "[]", "[]"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.input);
        Slot slot;
        EXPECT_EQ(read(c.input, slot), c.error);
        EXPECT_EQ(json(slot)["color"], json::parse(c.color));
        EXPECT_EQ(json(slot)["color_group"], json::parse(c.color_group));
        ExternalShelf shelf;
        EXPECT_EQ(read(c.input, shelf), c.error);
        EXPECT_EQ(json(shelf)["color"], json::parse(c.color));
        EXPECT_EQ(json(shelf)["color_group"], json::parse(c.color_group));
    }
}

TEST(MultiColorBox, ListsAreReplacedWholeOrKept) {
    MultiColorBoxModule module{1, {filled_box()}};
    EXPECT_EQ(read(R"({"head_tools_model":2})", module), "");
    EXPECT_EQ(module.multi_color_box.size(), 1u);  // no key: kept
    // A present list is rebuilt from its own elements, whatever the old list held.
    EXPECT_EQ(read(R"({"multi_color_box":[{"id":4}]})", module), "");
    ASSERT_EQ(module.multi_color_box.size(), 1u);
    EXPECT_EQ(module.multi_color_box[0].loaded_slot, -1);  // a fresh box, not merged into the old one
    EXPECT_TRUE(module.multi_color_box[0].slots.empty());
    EXPECT_EQ(read(R"({"multi_color_box":[]})", module), "");
    EXPECT_TRUE(module.multi_color_box.empty());

    // A failing slot keeps the old slots; box fields read before "slots" are taken.
    MultiColorBox box = filled_box();
    // The second slot's numeric "sku" throws, so the whole slot list keeps its old contents.
    EXPECT_EQ(read(R"({"id":9,"humidity":12,"slots":[{"sku":"new"},{"sku":1}]})", box), kString + "number");
    // Only "id" and "humidity", which come before "slots", may differ from the filled box.
    MultiColorBox expected = filled_box();
    expected.id = 9;
    expected.humidity = 12;
    EXPECT_EQ(box, expected);

    ExternalShelf shelf = filled_shelf();
    // The two-element quad fails at index 2. "status_type" is taken, but "icon_type" is not, which
    // shows the shelf reads status_type before color_group and icon_type after it.
    EXPECT_EQ(read(R"({"status_type":5,"color_group":[[1,2]],"icon_type":9})", shelf),
              "[json.exception.out_of_range.401] array index 2 is out of range");
    ExternalShelf expected_shelf = filled_shelf();
    expected_shelf.status_type = 5;
    EXPECT_EQ(shelf, expected_shelf);
}

}  // namespace
