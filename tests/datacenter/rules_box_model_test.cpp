/*
 * Tests the rules that turn multi-colour box reports into the device shadow. parse_slot and
 * parse_box build records leniently from one report, and merge_box_into folds a report into a
 * known box. apply_multicolorbox reconciles the box list, clears the box sync bit and recounts the
 * features. The extfilbox functions handle the external spool holder and its connection type. Log
 * lines are captured with LogCapture and compared exactly, so the wording and order of each
 * message are part of what is pinned.
 */
#include "datacenter/rules/box_model.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

// The device id and model name appear in every log line checked below. Humidity 40 + id tags each
// box, so a merged box can be seen to keep its old data (box 1 keeps 41). The mode sets
// head_tools_model.
DeviceShadow shadow_with_boxes(std::initializer_list<std::int32_t> ids, std::int32_t mode = 1) {
    DeviceShadow s;
    s.identity.device_id = "D1";
    s.identity.model_name = "K2";
    s.multiColorBox.head_tools_model = mode;
    for (const auto id : ids) {
        MultiColorBox box;
        box.id = id;
        box.humidity = 40 + id;
        s.multiColorBox.multi_color_box.push_back(box);
    }
    return s;
}

// Box ids in list order, so the comparisons are order-sensitive.
std::vector<std::int32_t> ids(const DeviceShadow& s) {
    std::vector<std::int32_t> out;
    for (const auto& b : s.multiColorBox.multi_color_box) out.push_back(b.id);
    return out;
}

// Status falls back to -1 when it is absent or not a number. A non-object slot also gives -1 here,
// whereas a default Slot writes 0. The colour is kept as reported, even outside 0..255. When no
// group is reported, one quad is derived with alpha 255: [300, -5] clamps to 255 and 0 and fills
// the missing third value with 0. Five values give their first four. A reported group wins over
// the colour, and an empty colour derives no group.
TEST(RulesBoxModel, SlotsFromReports) {
    const struct {
        const char* slot;
        std::int32_t status;
        std::vector<std::int32_t> color;
        std::vector<ColorQuad> group;
    } kCases[] = {
        {R"({"index":2,"color":[255,0,0]})", -1, {255, 0, 0}, {{255, 0, 0, 255}}},
        {R"({"color":[300,-5]})", -1, {300, -5}, {{255, 0, 0, 255}}},
        {R"({"color":[1,2,3],"color_group":[[9,9,9,9]]})", -1, {1, 2, 3}, {{9, 9, 9, 9}}},
        {R"({"color":[1,2,3,4,5],"status":"x"})", -1, {1, 2, 3, 4, 5}, {{1, 2, 3, 4}}},
        {R"({"status":2,"color":[]})", 2, {}, {}},
        {"[1]", -1, {}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.slot);
        const Slot slot = parse_slot(json::parse(c.slot));
        EXPECT_EQ(slot.status, c.status);
        EXPECT_EQ(slot.color, c.color);
        EXPECT_EQ(slot.color_group, c.group);
    }
    // 64-bit reads keep their low 32 bits.
    EXPECT_EQ(parse_slot(json::parse(R"({"index":4294967298,"edit_status":-1})")).index, 2u);
    EXPECT_EQ(parse_slot(json::parse(R"({"edit_status":-1})")).edit_status, 4294967295u);
}

TEST(RulesBoxModel, BoxesFromReports) {
    const MultiColorBox empty = parse_box(json::parse(R"({"id":-1})"));
    EXPECT_EQ(empty.id, -1);
    EXPECT_EQ(empty.loaded_slot, -1);
    EXPECT_EQ(empty.drying_status, SlotDrying{});
    EXPECT_EQ(empty.feed_status, BoxFeed{});
    EXPECT_TRUE(empty.slots.empty());

    // model_id 4294967297 is 2^32 + 1, so it becomes 1. "hot" gives a temp of 0 and 2.7 truncates
    // to slot 2. Drying takes status 1 while "x" leaves duration at 0. An array feed_status gives
    // the default, and the bare 7 among the slots is dropped.
    const MultiColorBox box = parse_box(json::parse(
        R"({"id":3,"model_id":4294967297,"temp":"hot","loaded_slot":2.7,"drying_status":{"status":1,"duration":"x"},
            "feed_status":[1],"slots":[{"index":3},7,{"index":1}]})"));
    EXPECT_EQ(box.model_id, 1u);
    EXPECT_EQ(box.temp, 0u);
    EXPECT_EQ(box.loaded_slot, 2);
    EXPECT_EQ(box.drying_status, (SlotDrying{1, 0, 0, 0}));
    EXPECT_EQ(box.feed_status, BoxFeed{});
    ASSERT_EQ(box.slots.size(), 2u);  // reported order, not sorted
    EXPECT_EQ(box.slots[0].index, 3u);
    EXPECT_EQ(box.slots[1].index, 1u);
}

TEST(RulesBoxModel, MergeIntoAKnownBox) {
    MultiColorBox box;
    box.id = 1;
    box.humidity = 50;
    box.drying_status = {1, 2, 3, 4};
    box.slots = {parse_slot(json::parse(R"({"index":2,"sku":"S2"})")),
                 parse_slot(json::parse(R"({"index":1,"sku":"S1","weight":700,"color":[1,2,3]})"))};

    // With false, reported slots merge by index into the known ones and the result is sorted by
    // index, giving 1, 2, 3. Slot 1 takes the new sku but keeps its weight and its group derived
    // from [1, 2, 3]. Slot 3 is built as parse_slot builds it, hence status -1. Box fields the
    // report leaves out, such as humidity, stay.
    merge_box_into(box, json::parse(R"({"slots":[{"index":3,"weight":500},{"index":1,"sku":"X"}]})"), false);
    ASSERT_EQ(box.slots.size(), 3u);
    EXPECT_EQ(box.slots[0].index, 1u);
    EXPECT_EQ(box.slots[0].sku, "X");
    EXPECT_EQ(box.slots[0].weight, 700);
    EXPECT_EQ(box.slots[0].color_group, (std::vector<ColorQuad>{{1, 2, 3, 255}}));
    EXPECT_EQ(box.slots[1].sku, "S2");
    EXPECT_EQ(box.slots[2].index, 3u);
    EXPECT_EQ(box.slots[2].weight, 500);
    EXPECT_EQ(box.slots[2].status, -1);
    EXPECT_EQ(box.humidity, 50);

    // A merged colour list derives no group; null resets a whole record.
    merge_box_into(box, json::parse(R"({"drying_status":null,"loaded_slot":"2","slots":[{"index":2,"color":[5,5,5]}]})"),
                   false);
    EXPECT_EQ(box.drying_status, SlotDrying{});
    EXPECT_EQ(box.loaded_slot, -1);
    EXPECT_TRUE(box.slots[1].color_group.empty());

    // Replaced slots keep the reported order; a "slots" that is no array changes none.
    merge_box_into(box, json::parse(R"({"slots":[{"index":9},{"index":0}]})"), true);
    ASSERT_EQ(box.slots.size(), 2u);
    EXPECT_EQ(box.slots[0].index, 9u);
    merge_box_into(box, json::parse(R"({"slots":{"index":1}})"), true);
    EXPECT_EQ(box.slots.size(), 2u);
}

// A complete report (full true) drops unreported boxes, follows the reported order and adds new
// ids, while a partial report only appends unknown ids and merges known ones. An empty array
// clears every box either way, with a disconnect line. A "multi_color_box" that is no array, or a
// module that is no object, leaves the boxes as they were, and non-object elements such as 5 are
// skipped. A "sync drop" line is logged whenever the complete report changes the list, even when
// nothing was dropped, as the reorder case shows.
TEST(RulesBoxModel, BoxLists) {
    const struct {
        const char* name;
        std::initializer_list<std::int32_t> before;
        const char* module;
        bool full;
        std::vector<std::int32_t> after;
        std::vector<std::string> lines;
    } kCases[] = {
        {"complete report drops a box", {0, 1}, R"({"multi_color_box":[{"id":1}]})", true, {1},
         {"data_center: [multiColorBox] sync drop dev=D1 model=K2 reported=[1] before=[0,1] after=[1]"}},
        {"complete report reorders and adds", {0}, R"({"multi_color_box":[{"id":2},{"id":0}]})", true, {2, 0},
         {"data_center: [multiColorBox] sync drop dev=D1 model=K2 reported=[2,0] before=[0] after=[2,0]",
          "data_center: [multiColorBox] connect dev=D1 model=K2 added=1 boxes=[2,0]"}},
        {"complete report of the same boxes", {0, 1}, R"({"multi_color_box":[{"id":0},5,{"id":1}]})", true, {0, 1},
         {}},
        {"duplicate ids: the first is kept", {1, 1}, R"({"multi_color_box":[{"id":1},{"id":1}]})", true, {1, 1},
         {"data_center: [multiColorBox] connect dev=D1 model=K2 added=1 boxes=[1,1]"}},
        {"partial report adds", {0, 1}, R"({"multi_color_box":[{"id":5}]})", false, {0, 1, 5},
         {"data_center: [multiColorBox] connect dev=D1 model=K2 added=1 boxes=[0,1,5]"}},
        {"partial report merges", {0, 1}, R"({"multi_color_box":[{"id":1,"humidity":9}]})", false, {0, 1}, {}},
        {"empty array", {0, -1}, R"({"multi_color_box":[]})", false, {},
         {"data_center: [multiColorBox] disconnect(empty array) dev=D1 model=K2 cleared=[0,-1]"}},
        {"empty array on no boxes", {}, R"({"multi_color_box":[]})", true, {},
         {"data_center: [multiColorBox] disconnect(empty array) dev=D1 model=K2 cleared=[]"}},
        {"no array", {0, 1}, R"({"multi_color_box":{}})", true, {0, 1}, {}},
        {"no object", {0, 1}, "[1]", true, {0, 1}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        DeviceShadow s = shadow_with_boxes(c.before);
        // Only the box bit is set, so every case, ignored input included, must clear it to zero
        // and mark the shadow synced. In mode 1, max_box_num then equals the number of boxes left.
        s.shadow_sync_flag = sync_bits::kMultiColorBox;
        brenvik_test::LogCapture log;
        apply_multicolorbox(s, json::parse(c.module), c.full);
        EXPECT_EQ(ids(s), c.after);
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_EQ(s.shadow_sync_flag, 0u);
        EXPECT_TRUE(s.shadow_synced);
        EXPECT_EQ(s.features.max_box_num, static_cast<std::int32_t>(c.after.size()));
    }

    // A merged box keeps what the report does not name.
    DeviceShadow s = shadow_with_boxes({0, 1});
    // Box 1 takes the reported temp while keeping its humidity of 41.
    apply_multicolorbox(s, json::parse(R"({"multi_color_box":[{"id":1,"temp":30}]})"), false);
    EXPECT_EQ(s.multiColorBox.multi_color_box[1].humidity, 41);
    EXPECT_EQ(s.multiColorBox.multi_color_box[1].temp, 30u);
}

TEST(RulesBoxModel, FeedModes) {
    brenvik_test::LogCapture log;
    DeviceShadow s = shadow_with_boxes({-1, 0, 1}, 1);
    // Switching head_tools_model from 1 to 0 logs the change and then normalises the list, which
    // here keeps only box 0.
    apply_multicolorbox(s, json::parse(R"({"head_tools_model":0})"), false);
    EXPECT_EQ(ids(s), (std::vector<std::int32_t>{0}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "data_center: [multiColorBox] head_tools_model dev=D1 model=K2 1 -> 0",
                               "data_center: [multiColorBox] tradition normalize dev=D1 model=K2 before=[-1,0,1] "
                               "after=[0]"}));

    // Mode 1: every box counts; otherwise a negative id needs a slot naming a material.
    s = shadow_with_boxes({-1}, 1);
    // In mode 1, a box with id -1 and no slots still counts.
    recompute_multicolorbox_capabilities(s);
    EXPECT_EQ(s.features.max_box_num, 1);
    EXPECT_EQ(s.features.has_multi_color_box, 1);
    const struct {
        const char* slot;
        bool counts;
    } kSlots[] = {
        {R"({"type":" \tUnknown\r\n"})", false},
        {R"({"type":"?"})", false},
        {R"({"type":""})", false},
        {R"({"type":"PLA","edit_status":2})", false},
        {R"({"type":"PLA","edit_status":3})", false},
        {R"({"type":"PLA","edit_status":0})", true},
        {R"({"type":"unknownish"})", true},
    };
    // "Unknown", even wrapped in whitespace, does not count, and neither do "?", an empty type, or
    // edit_status 2 or 3. "unknownish" counts, so the type is matched whole rather than by prefix.
    for (const auto& c : kSlots) {
        SCOPED_TRACE(c.slot);
        s = shadow_with_boxes({-1}, 2);
        s.multiColorBox.multi_color_box[0].slots.push_back(parse_slot(json::parse(c.slot)));
        recompute_multicolorbox_capabilities(s);
        EXPECT_EQ(s.features.max_box_num, c.counts ? 1 : 0);
        EXPECT_EQ(s.features.has_multi_color_box, c.counts ? 1 : 0);
    }
    // In mode 2, a box with a non-negative id counts without any slot.
    s = shadow_with_boxes({0}, 2);
    recompute_multicolorbox_capabilities(s);
    EXPECT_EQ(s.features.max_box_num, 1);
}

TEST(RulesBoxModel, FirmwareEntriesOfVanishedBoxes) {
    DeviceShadow s = shadow_with_boxes({0});
    const auto version = [](const char* type, std::int32_t id) {
        OtaComponentVersion v;
        v.component_type = type;
        v.component_id = id;
        return v;
    };
    const auto box_firmware = [](std::int32_t id) {
        BoxFirmware f;
        f.box_id = id;
        return f;
    };
    s.ota.version_info = {version("multiColorBox", -1), version("multiColorBox", 0), version("multiColorBox", 3),
                          version("printer", 3)};
    s.ota.boxes = {box_firmware(3), box_firmware(-1), box_firmware(0)};
    // Box entries whose id is neither a current box nor -1 are removed, both from version_info
    // (only where the type is "multiColorBox") and from the firmware list. The order of what
    // remains is kept.
    prune_orphan_box_version_entries(s);
    ASSERT_EQ(s.ota.version_info.size(), 3u);
    EXPECT_EQ(s.ota.version_info[0].component_id, -1);
    EXPECT_EQ(s.ota.version_info[1].component_id, 0);
    EXPECT_EQ(s.ota.version_info[2].component_type, "printer");
    ASSERT_EQ(s.ota.boxes.size(), 2u);
    EXPECT_EQ(s.ota.boxes[0].box_id, -1);
    EXPECT_EQ(s.ota.boxes[1].box_id, 0);

    // An empty array prunes too, a partial report does not.
    s.ota.boxes = {box_firmware(0), box_firmware(1)};
    apply_multicolorbox(s, json::parse(R"({"multi_color_box":[{"id":1}]})"), false);
    EXPECT_EQ(s.ota.boxes.size(), 2u);
    // Clearing the list leaves no current box, so every firmware entry, box 0 included, is pruned.
    apply_multicolorbox(s, json::parse(R"({"multi_color_box":[]})"), false);
    EXPECT_TRUE(s.ota.boxes.empty());
}

TEST(RulesBoxModel, SpoolHolderUnplugsExternalBoxes) {
    brenvik_test::LogCapture log;
    DeviceShadow s = shadow_with_boxes({-1, 0, 2}, 2);
    // Every box with a non-negative id is removed and -1 stays. In mode 2, that slotless -1 box
    // does not count, so the log shows has_multi_color_box=0.
    clear_external_multicolor_boxes(s, "peripherie=0");
    EXPECT_EQ(ids(s), (std::vector<std::int32_t>{-1}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"data_center: [multiColorBox] unplug(peripherie=0) dev=D1 "
                                                     "model=K2 removed=2 remaining=1 has_multi_color_box=0"}));

    // A numeric 0 unplugs the external boxes, first logging the change of connection type with the
    // box count when it differs from the previous value. The text "0" is not taken: the type falls
    // to -1 and the boxes stay. A numeric 1 is stored, and an absent key leaves the previous 5.
    const struct {
        const char* module;
        std::int32_t previous;
        std::int32_t kiv;
        std::vector<std::int32_t> after;
        std::vector<std::string> lines;
    } kCases[] = {
        {R"({"kiv_connect_type":0})", 1, 0, {-1},
         {"data_center: [multiColorBox] kiv_connect_type=0 dev=D1 model=K2 boxes_before=3",
          "data_center: [multiColorBox] unplug(kiv_connect_type=0) dev=D1 model=K2 removed=2 remaining=1 "
          "has_multi_color_box=0"}},
        {R"({"kiv_connect_type":0})", 0, 0, {-1},
         {"data_center: [multiColorBox] unplug(kiv_connect_type=0) dev=D1 model=K2 removed=2 remaining=1 "
          "has_multi_color_box=0"}},
        {R"({"kiv_connect_type":"0"})", 1, -1, {-1, 0, 2}, {}},
        {R"({"kiv_connect_type":1})", 0, 1, {-1, 0, 2}, {}},
        {R"({"other":0})", 5, 5, {-1, 0, 2}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.module) + " after " + std::to_string(c.previous));
        s = shadow_with_boxes({-1, 0, 2}, 2);
        s.extfilbox.kiv_connect_type = c.previous;
        log.clear();
        apply_extfilbox_kiv_connect(s, json::parse(c.module));
        EXPECT_EQ(s.extfilbox.kiv_connect_type, c.kiv);
        EXPECT_EQ(ids(s), c.after);
        EXPECT_EQ(log.lines(), c.lines);
    }
}

TEST(RulesBoxModel, SpoolHolderReports) {
    DeviceShadow s;
    s.shadow_sync_flag = sync_bits::kExtfilbox | sync_bits::kFan;
    // A three-value colour gets alpha 255 appended and a matching group is derived from it. The
    // text "x" leaves loaded at -1. Only the extfilbox sync bit is cleared, so kFan remains and
    // the shadow is not marked synced.
    apply_extfilbox(s, json::parse(R"({"color":[10,20,30],"type":"PETG","loaded":"x","status_type":2})"));
    EXPECT_EQ(s.extfilbox.color, (std::vector<std::int32_t>{10, 20, 30, 255}));
    EXPECT_EQ(s.extfilbox.color_group, (std::vector<ColorQuad>{{10, 20, 30, 255}}));
    EXPECT_EQ(s.extfilbox.type, "PETG");
    EXPECT_EQ(s.extfilbox.loaded, -1);
    EXPECT_EQ(s.extfilbox.status_type, 2);
    EXPECT_EQ(s.shadow_sync_flag, sync_bits::kFan);
    EXPECT_FALSE(s.shadow_synced);

    // Not an object: only the derived group and the sync bit.
    s.extfilbox.color_group.clear();
    apply_extfilbox(s, json::parse("[]"));
    EXPECT_EQ(s.extfilbox.color_group, (std::vector<ColorQuad>{{10, 20, 30, 255}}));
    // An empty id list is written as "[]", the form used in the log lines.
    EXPECT_EQ(box_ids({}), "[]");
}

}  // namespace
