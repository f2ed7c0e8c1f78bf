/*
 * Checks how apply_user_read folds a cloud reply and a context object into a UserShadow for each
 * UserReadKind: profile fields, message lists, single message details, read marks, storage totals,
 * and kinds that must leave the shadow alone. Most tests start from known_user, which fills every
 * area, so an expected value equal to an old one shows the read kept it. In each failing case
 * checked here, a false result comes with a shadow equal to its earlier copy. Message times are
 * parsed in the local zone, which the fixture sets through TZ and tzset.
 */
#include "datacenter/rules/cloud_user_reads.hpp"

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_fixtures.hpp"
#include "support/env_override.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

// Message times are local times of the machine: each test picks the zone.
class RulesCloudUserReads : public ::testing::Test {
protected:
    // tzset runs after each change so the C library picks up the new TZ; without it the previous
    // zone would stay in effect.
    void use_zone(const char* tz) {
        zone.reset();  // puts the old value back first
        zone = std::make_unique<brenvik_test::EnvOverride>("TZ", tz);
        tzset();
    }
    void SetUp() override { use_zone("UTC"); }
    void TearDown() override {
        zone.reset();
        tzset();
    }
    std::unique_ptr<brenvik_test::EnvOverride> zone;
};

// This baseline has an old profile, one message with an image and one error device, unread counts
// of 4 and 2, storage of 1000 bytes with 10 used, and one cloud device. Tests compare against
// these values to tell kept fields from replaced ones.
UserShadow known_user() {
    UserShadow u;
    u.user_id = "5550001";
    u.profile = {"5550001", "Ana", "ana@old.invalid", "", 1, "Old nick", "Global", "3", 70};
    u.messages.items = {{"m-1", "Old", "", "", "", 0, "", false, 0, "https://img.invalid/old.png",
                         {{"Garage", "K1 Test", "Home", "2025-12-01 08:00:00"}}}};
    u.messages.unread_count_wan = 4;
    u.messages.unread_count_lan = 2;
    u.messages.has_unread = true;
    u.storage.total_bytes = 1000;
    u.storage.used_bytes = 10;
    u.cloud_devices["SN-TEST-0001"].identity.device_id = "SN-TEST-0001";
    u.cloud_device_order = {"SN-TEST-0001"};
    return u;
}

// Names map to enum values in table order, 0 through 11. Matching is exact, so a capital letter or
// a trailing space fails. A failed parse leaves the output argument as it was, here Storage.
TEST_F(RulesCloudUserReads, ReadKindNames) {
    const char* names[] = {"profile",       "printer_list", "messages",     "message_info",
                           "message_read",  "storage",      "storage_files", "history_tasks",
                           "farm_records",  "farm_queues",  "farm_errors",   "published_works"};
    for (int i = 0; i < 12; ++i) {
        UserReadKind kind = UserReadKind::Storage;
        EXPECT_TRUE(parse_user_read_kind(names[i], kind)) << names[i];
        EXPECT_EQ(static_cast<int>(kind), i);
    }
    for (const char* other : {"", "Profile", "messages ", "printers"}) {
        UserReadKind kind = UserReadKind::Storage;
        EXPECT_FALSE(parse_user_read_kind(other, kind)) << other;
        EXPECT_EQ(kind, UserReadKind::Storage);
    }
}

TEST_F(RulesCloudUserReads, Profile) {
    UserShadow u = known_user();
    EXPECT_TRUE(apply_user_read(u, brenvik_test::cloud_fixture("cloud_profile.json"), UserReadKind::Profile, nullptr));
    // "userInfo" is the object, "user_info" being text; the name from the
    // nickname, since "name" is empty.
    EXPECT_EQ(u.profile.id, "5550001");
    EXPECT_EQ(u.profile.name, "maker_ana");
    EXPECT_EQ(u.profile.email, "ana@example.invalid");
    EXPECT_EQ(u.profile.avatar, "https://img.invalid/ana.png");
    EXPECT_EQ(u.profile.apply_designer_status, 2);
    EXPECT_EQ(u.profile.user_nickname, "Ana Designs");
    EXPECT_EQ(u.profile.region, "Global");
    EXPECT_EQ(u.profile.points, 70);

    // No wrapper: the data is the user; empty names keep the old one; a
    // designer status of null is present and reads as 0.
    UserShadow v = known_user();
    EXPECT_TRUE(apply_user_read(v, json::parse(R"({"name": "", "username": "", "applyDesignerStatus": null,
                                                   "avatar_url": "https://img.invalid/a.png"})"),
                                UserReadKind::Profile, nullptr));
    EXPECT_EQ(v.profile.name, "Ana");
    EXPECT_EQ(v.profile.avatar, "https://img.invalid/a.png");
    EXPECT_EQ(v.profile.apply_designer_status, 0);
    EXPECT_EQ(v.profile.user_nickname, "Old nick");
}

// An id that reads "124.000000" is the six-decimal text form a floating number gets, so ids are
// compared as text. All three items sort at the same time, 1765800000000.
TEST_F(RulesCloudUserReads, Messages) {
    UserShadow u = known_user();
    EXPECT_TRUE(apply_user_read(u, brenvik_test::cloud_fixture("cloud_messages.json"), UserReadKind::Messages,
                                nullptr));
    ASSERT_EQ(u.messages.items.size(), 3u);
    const MessageItem& first = u.messages.items[0];
    EXPECT_EQ(first.id, "123");
    EXPECT_EQ(first.title, "Nozzle clogged");
    EXPECT_EQ(first.task_name, "benchy");
    EXPECT_EQ(first.file_name, "benchy");  // empty file name: the task name
    EXPECT_EQ(first.error_code, "10501");
    EXPECT_EQ(first.device_count, 2);
    EXPECT_EQ(first.last_time, "2025-12-15 12:00:00");
    EXPECT_EQ(first.sort_ts, 1765800000000);
    EXPECT_TRUE(first.is_read);  // "status" the text 1
    EXPECT_EQ(first.img, "https://img.invalid/m1.png");
    const MessageItem& second = u.messages.items[1];
    EXPECT_EQ(second.id, "m-2");
    EXPECT_EQ(second.file_name, "vase.gcode");
    EXPECT_EQ(second.task_name, "vase");
    EXPECT_FALSE(second.is_read);  // the boolean wins over "status"
    EXPECT_EQ(second.sort_ts, 1765800000000);
    EXPECT_EQ(u.messages.items[2].id, "124.000000");
    EXPECT_EQ(u.messages.items[2].sort_ts, 1765800000000);
    EXPECT_EQ(u.messages.unread_count_wan, 3);
    EXPECT_EQ(u.messages.unread_count_lan, 1);
    EXPECT_TRUE(u.messages.has_unread);

    // A bare array keeps the counts; an object without counts zeroes them.
    EXPECT_TRUE(apply_user_read(u, json::parse(R"([{"id": "a"}])"), UserReadKind::Messages, nullptr));
    EXPECT_EQ(u.messages.items.size(), 1u);
    EXPECT_EQ(u.messages.unread_count_wan, 3);
    // With both keys present, the empty "list" is chosen over "rows", so the items end up empty.
    // The counts drop to zero because this object carries none.
    EXPECT_TRUE(apply_user_read(u, json::parse(R"({"list": [], "rows": [{"id": "b"}]})"), UserReadKind::Messages,
                                nullptr));
    EXPECT_TRUE(u.messages.items.empty());
    EXPECT_EQ(u.messages.unread_count_wan, 0);
    EXPECT_EQ(u.messages.unread_count_lan, 0);
    EXPECT_FALSE(u.messages.has_unread);
}

// CST-8 is a POSIX zone eight hours ahead of UTC, so 20:00 local is 12:00 UTC, the same
// 1765800000000 as under UTC. A digit string is an absolute epoch and is not shifted.
TEST_F(RulesCloudUserReads, MessageTimesAreLocal) {
    use_zone("CST-8");
    UserShadow u;
    apply_user_read(u, json::parse(R"([{"id": "a", "last_time": "2025-12-15 20:00:00"},
                                       {"id": "b", "latest_time": "1765800000123"}])"),
                    UserReadKind::Messages, nullptr);
    ASSERT_EQ(u.messages.items.size(), 2u);
    EXPECT_EQ(u.messages.items[0].sort_ts, 1765800000000);
    EXPECT_EQ(u.messages.items[1].sort_ts, 1765800000123);
}

// Items follow the reply's order. An item whose id matches an existing one keeps its error
// devices, and keeps its old image when the list gives none, while fields the list does give, such
// as the title, replace the old ones. m-3 is new and starts with no devices.
TEST_F(RulesCloudUserReads, MessageDetailsSurviveAListRefresh) {
    UserShadow u = known_user();
    u.messages.items.push_back({"m-2", "Second", "", "", "", 0, "", false, 0, "https://img.invalid/two.png", {}});
    EXPECT_TRUE(apply_user_read(u, json::parse(R"({"list": [
        {"id": "m-3"}, {"id": "m-1", "title": "Renamed"}, {"id": "m-2", "image": "https://img.invalid/new.png"}]})"),
                                UserReadKind::Messages, nullptr));
    ASSERT_EQ(u.messages.items.size(), 3u);
    EXPECT_TRUE(u.messages.items[0].error_devices.empty());
    EXPECT_EQ(u.messages.items[1].title, "Renamed");
    EXPECT_EQ(u.messages.items[1].img, "https://img.invalid/old.png");
    ASSERT_EQ(u.messages.items[1].error_devices.size(), 1u);
    EXPECT_EQ(u.messages.items[1].error_devices[0].name, "Garage");
    // The list's own picture is the newer one.
    EXPECT_EQ(u.messages.items[2].img, "https://img.invalid/new.png");
}

// The message id comes from the context under messageId, message_id or id, and an id not yet
// listed adds an item at the end. Devices come from an array value, so "devices": "no" is passed
// over and non-object elements are skipped. A numeric time becomes integer text. Unread counts
// stay as they were.
TEST_F(RulesCloudUserReads, MessageInfo) {
    UserShadow u = known_user();
    const json context = {{"messageId", "m-9"}};
    EXPECT_TRUE(apply_user_read(u, json::parse(R"({"thumbnail": "https://img.invalid/9.png", "devices": "no",
        "deviceList": [{"device_name": "Garage", "modelName": "K1 Test", "label_name": "Home", "time": 1765800000},
                       "skipped"]})"),
                                UserReadKind::MessageInfo, context));
    ASSERT_EQ(u.messages.items.size(), 2u);
    const MessageItem& added = u.messages.items[1];
    EXPECT_EQ(added.id, "m-9");
    EXPECT_EQ(added.img, "https://img.invalid/9.png");
    EXPECT_EQ(added.error_devices,
              (std::vector<MessageErrorDevice>{{"Garage", "K1 Test", "Home", "1765800000"}}));
    EXPECT_EQ(added.title, "");
    EXPECT_EQ(u.messages.unread_count_wan, 4);

    // An empty picture keeps the old one; no device array keeps the devices;
    // an empty one empties them.
    EXPECT_TRUE(apply_user_read(u, json::parse(R"({"img": "", "list": {}})"), UserReadKind::MessageInfo,
                                json{{"message_id", "m-1"}}));
    EXPECT_EQ(u.messages.items[0].img, "https://img.invalid/old.png");
    EXPECT_EQ(u.messages.items[0].error_devices.size(), 1u);
    EXPECT_TRUE(apply_user_read(u, json::parse(R"({"error_devices": []})"), UserReadKind::MessageInfo,
                                json{{"id", "m-1"}}));
    EXPECT_TRUE(u.messages.items[0].error_devices.empty());

    // No id in the context, or a detail that is no object: nothing.
    const UserShadow before = u;
    EXPECT_FALSE(apply_user_read(u, json::object(), UserReadKind::MessageInfo, json{{"message_id", ""}}));
    EXPECT_FALSE(apply_user_read(u, json::object(), UserReadKind::MessageInfo, nullptr));
    EXPECT_FALSE(apply_user_read(u, json::array(), UserReadKind::MessageInfo, json{{"id", "m-1"}}));
    // A failed detail read leaves the whole shadow equal to the copy, not just the message list.
    EXPECT_EQ(u, before);
}

// Each case starts from three unread items and a WAN count of 2. read_ids is the exact text "all"
// or an array matched against ids as text: 123 matches "123", 124 does not match "124.000000", and
// a duplicate marks one item. Here the WAN count drops by one for each item newly marked, and
// has_unread follows whether it stays above zero. An empty array still succeeds.
TEST_F(RulesCloudUserReads, MessageRead) {
    const auto three_unread = [] {
        UserShadow u;
        for (const char* id : {"123", "124.000000", "m-3"}) {
            MessageItem m;
            m.id = id;
            u.messages.items.push_back(m);
        }
        u.messages.unread_count_wan = 2;
        u.messages.unread_count_lan = 0;
        u.messages.has_unread = true;
        return u;
    };
    const struct {
        const char* context;
        bool result;
        const char* read;  // one letter per item: r read, u unread
        int wan;
    } kCases[] = {
        {R"({"read_ids": "all"})", true, "rrr", 0},
        {R"({"read_ids": [123, "123", 124, "", null]})", true, "ruu", 1},
        {R"({"read_ids": ["m-3", "124.000000"]})", true, "urr", 0},
        {R"({"read_ids": []})", true, "uuu", 2},
        {R"({"read_ids": "ALL"})", false, "uuu", 2},
        {R"({"read_ids": {"m-3": true}})", false, "uuu", 2},
        {R"({"ids": "all"})", false, "uuu", 2},
        {"null", false, "uuu", 2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.context);
        UserShadow u = three_unread();
        EXPECT_EQ(apply_user_read(u, nullptr, UserReadKind::MessageRead, json::parse(c.context)), c.result);
        std::string read;
        for (const auto& m : u.messages.items) read += m.is_read ? 'r' : 'u';
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(u.messages.unread_count_wan, c.wan);
        EXPECT_EQ(u.messages.has_unread, c.wan > 0);
    }
}

// "totalSize" alone changes nothing, yet with "total" present the value comes from the first
// usable candidate, so a null total passes on to totalSize. Text with no digits is passed over
// while another candidate remains and reads 0 when none does. 12.9 truncates to 12.
TEST_F(RulesCloudUserReads, Storage) {
    const struct {
        const char* data;
        bool result;
        std::int64_t total;
        std::int64_t used;
    } kCases[] = {
        {R"({"total_bytes": "5000000000", "used": 12.9})", true, 5000000000, 12},
        {R"({"totalSize": 5})", false, 1000, 10},
        {R"({"total": null, "totalSize": 5})", true, 5, 10},
        {R"({"space_used": "none", "usedSize": "77"})", true, 1000, 77},
        {R"({"total": "none"})", true, 0, 10},
        {"[]", false, 1000, 10},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.data);
        UserShadow u = known_user();
        EXPECT_EQ(apply_user_read(u, json::parse(c.data), UserReadKind::Storage, nullptr), c.result);
        EXPECT_EQ(u.storage.total_bytes, c.total);
        EXPECT_EQ(u.storage.used_bytes, c.used);
    }
}

// These kinds never write into the shadow, and the result only reports acceptance. Here
// FarmRecords fails with no printer id in the context, FarmErrors fails when list is an object,
// and the out-of-range kind 12 fails.
TEST_F(RulesCloudUserReads, ReadsKeptElsewhere) {
    const struct {
        UserReadKind kind;
        const char* data;
        const char* context;
        bool result;
    } kCases[] = {
        {UserReadKind::FarmRecords, R"({"list": []})", "{}", false},
        {UserReadKind::FarmQueues, R"({"list": []})", R"({"printerId": 12})", true},
        {UserReadKind::FarmErrors, R"({"list": {}})", R"({"printer_id": "12"})", false},
        {UserReadKind::StorageFiles, R"({"files": [{"id": 1}]})", "null", true},
        {UserReadKind::HistoryTasks, "null", "null", false},
        {UserReadKind::PublishedWorks, "[]", "null", true},
        {static_cast<UserReadKind>(12), "[]", "null", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.data);
        UserShadow u = known_user();
        const UserShadow before = u;
        EXPECT_EQ(apply_user_read(u, json::parse(c.data), c.kind, json::parse(c.context)), c.result);
        EXPECT_EQ(u, before);
    }
}

// An error reply, or a reply whose "data" is null or holds no list, never
// empties the user's printers, messages or storage.
TEST_F(RulesCloudUserReads, RepliesWithoutDataChangeNothing) {
    // The replies are null, an empty object, error replies with and without data, an object whose
    // list keys hold no array, and a bare string. Each kind must return false for each of them.
    const char* replies[] = {"null", "{}", R"({"code": 401, "msg": "token expired"})",
                             R"({"code": 500, "data": null})", R"({"list": {}, "printers": null})", R"("")"};
    for (const char* reply : replies) {
        for (const auto kind : {UserReadKind::PrinterList, UserReadKind::Messages, UserReadKind::Storage}) {
            SCOPED_TRACE(std::string(reply) + " kind " + std::to_string(static_cast<int>(kind)));
            UserShadow u = known_user();
            const UserShadow before = u;
            EXPECT_FALSE(apply_user_read(u, json::parse(reply), kind, nullptr));
            EXPECT_EQ(u, before);
        }
    }
}

}  // namespace
