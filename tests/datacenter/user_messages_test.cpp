/*
 * Tests how the UserMessages, MessageItem, UserStorage and CloudFileItem records convert to and
 * from JSON. Every key is written even at default values, and lists are written as empty arrays.
 * Single records are checked through expect_read_patch against defaults with a patch merged in.
 * The kString, kNumber, kBoolean and kArray prefixes are followed by the JSON type actually found.
 * The last test shows that a list is replaced whole or not at all.
 */
#include "datacenter/user_messages.hpp"

#include <cstdint>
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
using record_cases::kBoolean;
using record_cases::kArray;


// Every member is set and two error devices are given, one with empty group and time, so a round
// trip covers each field.
MessageItem filled_item() {
    return {"m1", "Nozzle clog", "cube", "cube.gcode", "0300-0001", 2, "2026-12-01 10:00:00", true,
            std::int64_t{1764583200000}, "https://img/1.png",
            {{"P1", "K2", "farm", "2026-12-01 09:59:00"}, {"P2", "K2", "", ""}}};
}

TEST(UserMessages, DefaultsWriteEveryKey) {
    EXPECT_EQ(json(UserMessages{}).dump(),
              R"({"has_unread":false,"items":[],"unread_count_lan":0,"unread_count_wan":0})");
    // A default item still writes all 11 keys.
    EXPECT_EQ(json(MessageItem{}).size(), 11u);
    EXPECT_EQ(json(MessageItem{})["error_devices"], json::array());
    EXPECT_EQ(json(UserStorage{}).dump(), R"({"files":[],"total_bytes":0,"used_bytes":0})");

    CloudFileItem folder;
    folder.is_folder = true;
    const json written = folder;
    EXPECT_EQ(written.size(), 16u);
    EXPECT_EQ(written["is_folder"], true);
    EXPECT_EQ(written["slice_groups"], json::array());
}

TEST(UserMessages, WritersAndRoundTrip) {
    const UserMessages messages{{filled_item(), MessageItem{}}, 3, 1, true};
    UserMessages back;
    from_json(json(messages), back);
    EXPECT_EQ(back, messages);

    CloudFileItem file{"u1", "cube.3mf", "3mf", std::int64_t{5000000000}, "2026-11-30", "https://t", 1, 2, 3,
                       "d41d8cd98f00b204e9800998ecf8427e", "https://d", false, "f0", 77, "K2",
                       {{"K2,K1", "PLA", 3600}}};
    const json storage = UserStorage{std::int64_t{10737418240}, std::int64_t{5000000000}, {file}};
    EXPECT_EQ(storage["total_bytes"], 10737418240);
    EXPECT_EQ(storage["files"][0]["size"], 5000000000);
    EXPECT_EQ(storage["files"][0]["slice_groups"].dump(),
              R"([{"estimate":3600,"material_type_name":"PLA","printer_type_names":"K2,K1"}])");
}

TEST(UserMessages, ConversionTable) {
    const struct {
        const char* input;
        std::string error;
        const char* patch;  // expected item: defaults with this merged in
    } kCases[] = {
        {"[1]", "", "{}"},
        {R"({"id":"a","error_code":404})", kString + "number", R"({"id":"a"})"},
        {R"({"device_count":true,"sort_ts":1.9e3})", "", R"({"device_count":1,"sort_ts":1900})"},
        {R"({"sort_ts":true})", kNumber + "boolean", "{}"},
        {R"({"is_read":1})", kBoolean + "number", "{}"},
        {R"({"error_devices":{}})", kArray + "object", "{}"},
        {R"({"error_devices":["x",{"name":"P"}]})", "",
         R"({"error_devices":[{"name":"","model":"","group":"","occurred_time":""},)"
         R"({"name":"P","model":"","group":"","occurred_time":""}]})"},
        {R"({"error_devices":[{"model":null}]})", kString + "null", "{}"},
    };
    for (const auto& c : kCases) expect_read_patch<MessageItem>(c.input, c.error, c.patch);
}

// Any failure leaves the whole record as it was, not just the failing member.
TEST(UserMessages, ListReadsWholeOrNotAtAll) {
    const UserMessages before{{filled_item()}, 1, 0, true};
    UserMessages m = before;
    EXPECT_EQ(read(R"({"items":{}})", m), kArray + "object");
    EXPECT_EQ(m, before);
    EXPECT_EQ(read(R"({"has_unread":1})", m), kBoolean + "number");
    EXPECT_EQ(m, before);

    // One bad item keeps the old list; nothing after "items" is read.
    EXPECT_EQ(read(R"({"items":[{"id":"n"},{"sort_ts":"x"}],"unread_count_wan":9})", m), kNumber + "string");
    EXPECT_EQ(m, before);

    // The non-object item "text" becomes a default MessageItem, 2.5 is cut to 2 and false reads as
    // 0.
    EXPECT_EQ(read(R"({"items":["text"],"unread_count_wan":2.5,"unread_count_lan":false})", m), "");
    ASSERT_EQ(m.items.size(), 1u);
    EXPECT_EQ(m.items[0], MessageItem{});
    EXPECT_EQ(m.unread_count_wan, 2);
    EXPECT_EQ(m.unread_count_lan, 0);
    EXPECT_TRUE(m.has_unread);  // not in the input: kept
}

}  // namespace
