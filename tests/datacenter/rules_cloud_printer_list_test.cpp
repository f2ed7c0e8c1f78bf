/*
 * Checks how apply_printer_list rebuilds a UserShadow's cloud_devices map and cloud_device_order
 * from the cloud's printer list, and how printer_list_within_cap counts list entries in the raw
 * reply text before it is parsed. Most cases start from user_with_printer, a fully synced shadow
 * from filled_shadow. This shows which fields a rebuild replaces from the entry, which it keeps
 * from the old shadow, and which printers it drops. The list comes as a bare array or under
 * "printers" or "list". LogCapture checks diagnostic lines, and LogFault makes a log line throw,
 * which shows that a rebuild failing part-way leaves the user as it was. Further cases cover the
 * entry cap, ids that cannot be used in topics, and text cutting.
 */
#include "datacenter/rules/cloud_printer_list.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_fixtures.hpp"
#include "support/filled_shadow.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace BrenvikDaemon::dc;
using nlohmann::json;

// The tests parse the text and always pass nullptr as the third argument.
bool apply(UserShadow& u, const char* data) { return apply_printer_list(u, json::parse(data), nullptr); }

// A user with one printer listed before, busy and fully synced.
UserShadow user_with_printer(const char* id, const char* protocol) {
    UserShadow u;
    DeviceShadow s = brenvik_test::filled_shadow();
    s.identity.device_id = id;
    s.source = "cloud";
    s.protocol = protocol;
    // The flag is 0 and the shadow synced, so any flag the list sets afterwards can be seen; the
    // map and the order vector name the same single id.
    s.shadow_sync_flag = 0;
    s.shadow_synced = true;
    u.cloud_devices[id] = std::move(s);
    u.cloud_device_order = {id};
    return u;
}

TEST(RulesCloudPrinterList, ListReplyBuildsTheDevices) {
    brenvik_test::LogCapture log;
    UserShadow u;
    // The latch epoch must fall between these two readings.
    const std::uint64_t before = unix_now_seconds();
    EXPECT_TRUE(apply_printer_list(u, brenvik_test::cloud_fixture("cloud_printer_list.json"), nullptr));
    const std::uint64_t after = unix_now_seconds();

    // In list order; the resin printer and the second "SN-TEST-0002" are left out.
    EXPECT_EQ(u.cloud_device_order, (std::vector<std::string>{"70001", "SN-TEST-0002"}));
    ASSERT_EQ(u.cloud_devices.size(), 2u);

    const DeviceShadow& a = u.cloud_devices.at("70001");
    EXPECT_EQ(a.identity.device_id, "70001");  // "device_id" empty, "deviceId" a number
    EXPECT_EQ(a.identity.name, "Numbered");
    EXPECT_EQ(a.identity.machine_type, "FDM");
    EXPECT_EQ(a.identity.model_id, "42");
    EXPECT_EQ(a.source, "cloud");
    EXPECT_EQ(a.cloud.printer_id, 9001);
    // The raw list [1, "2", "none", 3.0, null] gives {1, 2, 3}: numeric text is parsed, 3.0
    // becomes 3, and entries that are not numbers are dropped.
    EXPECT_EQ(a.cloud.type_function_ids, (std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(a.protocol, "v2");
    EXPECT_EQ(a.status.online_state, "online");
    // An online printer gets a latch kind and the current time as its epoch; the offline printer
    // below keeps 0 for both.
    EXPECT_EQ(a.status_latch_kind, 2);
    EXPECT_GE(a.status_latch_epoch, before);
    EXPECT_LE(a.status_latch_epoch, after);
    EXPECT_TRUE(a.features.camera_timelapse_support);
    EXPECT_FALSE(a.features.fod_support);
    // A v2 printer starts with sync flag 0xf and a v1 printer with 0x5f1, and neither counts as
    // synced yet.
    EXPECT_EQ(a.shadow_sync_flag, 0xfu);
    EXPECT_FALSE(a.shadow_synced);

    const DeviceShadow& b = u.cloud_devices.at("SN-TEST-0002");
    EXPECT_EQ(b.identity.name, "Garage");
    EXPECT_EQ(b.identity.model_name, "K1 Test");
    EXPECT_EQ(b.identity.model_id, "7");
    EXPECT_EQ(b.cloud.img, "https://img.invalid/k1.png");
    EXPECT_EQ(b.protocol, "v1");
    EXPECT_EQ(b.status.online_state, "offline");
    EXPECT_EQ(b.status_latch_kind, 0);
    EXPECT_EQ(b.status_latch_epoch, 0u);
    EXPECT_EQ(b.shadow_sync_flag, 0x5f1u);

    // A printer seen for the first time logs an empty previous name.
    EXPECT_EQ(log.count("[rename-diag] printer_list device=70001 cloud_name=\"Numbered\" prev_name=\"\" -> "
                        "name=\"Numbered\""),
              1u);
    EXPECT_EQ(log.count("[feature-diag] printer_list device=70001 model_id=42 printer_id=9001 "
                        "features=[{\"name\":\"camera_timelapse_support\",\"value\":true},"
                        "{\"name\":\"fod_support\",\"value\":\"maybe\"}] type_function_ids=[1,\"2\",\"none\",3.0,null]"),
              1u);
    EXPECT_EQ(log.count("[feature-diag] printer_list device=SN-TEST-0002 model_id=7 printer_id=9002 "
                        "features=<absent> type_function_ids=<absent>"),
              1u);
    EXPECT_EQ(log.count("Set proto version to v2, cloud device=70001"), 1u);
    EXPECT_EQ(log.count("Set proto version to v1, cloud device=SN-TEST-0002"), 1u);
    // The duplicate is logged and skipped, while the applied count covers only the two kept
    // entries.
    EXPECT_EQ(log.count("user decoder: printer_list duplicate device=SN-TEST-0002 skipped"), 1u);
    EXPECT_EQ(log.count("user decoder: printer_list applied count=2"), 1u);
}

// Here the kept shadow was v2 and synced. A v2 entry leaves the flag at 0, but an entry with
// protocol_version "1", or with none at all, makes it v1 with flag 0x5f1 and not synced.
TEST(RulesCloudPrinterList, ListedPrinterKeepsItsShadow) {
    const struct {
        const char* entry;
        const char* protocol;
        std::uint32_t sync_flag;
    } kCases[] = {
        {R"({"key": "SN-TEST-0042", "machine_type": "FDM", "protocol_version": 2})", "v2", 0},
        {R"({"key": "SN-TEST-0042", "machine_type": "FDM", "protocol_version": "1"})", "v1", 0x5f1},
        {R"({"key": "SN-TEST-0042", "machine_type": "FDM"})", "v1", 0x5f1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.entry);
        UserShadow u = user_with_printer("SN-TEST-0042", "v2");
        const DeviceShadow old = u.cloud_devices.at("SN-TEST-0042");
        EXPECT_TRUE(apply_printer_list(u, json{{"printers", json::array({json::parse(c.entry)})}}, nullptr));
        const DeviceShadow& s = u.cloud_devices.at("SN-TEST-0042");
        EXPECT_EQ(s.protocol, c.protocol);
        EXPECT_EQ(s.shadow_sync_flag, c.sync_flag);
        EXPECT_EQ(s.shadow_synced, c.sync_flag == 0);
        // What the list does not carry stays as the printer reported it.
        EXPECT_EQ(s.print, old.print);
        EXPECT_EQ(s.tempature, old.tempature);
        EXPECT_EQ(s.ota, old.ota);
        EXPECT_EQ(s.multiColorBox, old.multiColorBox);
        EXPECT_EQ(s.lan, old.lan);
        EXPECT_EQ(s.biz_seq, old.biz_seq);
        EXPECT_EQ(s.status.running_notice, old.status.running_notice);
        EXPECT_EQ(s.identity.name, old.identity.name);
        EXPECT_EQ(s.identity.model_id, old.identity.model_id);
        EXPECT_EQ(s.cloud.type_function_ids, old.cloud.type_function_ids);
        EXPECT_EQ(s.cloud.printer_id, old.cloud.printer_id);
    }
}

// Each entry is applied onto the filled printer, which is online and printing, so the kept name
// "Workshop printer" and model "K2-TEST" show which entry fields were ignored.
TEST(RulesCloudPrinterList, EntryFields) {
    const struct {
        const char* entry;  // onto the filled printer "SN-TEST-0042", online and printing
        const char* name;
        const char* model_id;
        std::vector<std::int32_t> type_function_ids;
        const char* online;
        const char* running;
        std::int32_t latch;
    } kCases[] = {
        {R"({"name": "", "model_id": 0})", "Workshop printer", "K2-TEST", {1, 2, 3, 5, 8}, "online", "printing", 0},
        {R"({"name": "Shed", "model_id": -4, "type_function_ids": []})", "Shed", "K2-TEST", {}, "online", "printing", 0},
        {R"({"model_id": "0042", "type_function_ids": ["7 ", " -8", "x9", true, 99999999999]})", "Workshop printer", "42",
         {7, -8}, "online", "printing", 0},
        {R"({"device_status": 0, "is_printing": 2})", "Workshop printer", "K2-TEST", {1, 2, 3, 5, 8}, "online",
         "printing", 2},
        {R"({"device_status": 2, "is_printing": 2})", "Workshop printer", "K2-TEST", {1, 2, 3, 5, 8}, "offline", "", 0},
        {R"({"device_status": "1", "is_printing": "1"})", "Workshop printer", "K2-TEST", {1, 2, 3, 5, 8}, "online",
         "printing", 1},
    };
    // Among the cases: an empty name and a model id of 0 or -4 keep the old values; "0042" becomes
    // "42"; and from ["7 ", " -8", "x9", true, 99999999999] only 7 and -8 are kept. device_status
    // 2 makes the printer offline and clears its running state.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.entry);
        UserShadow u = user_with_printer("SN-TEST-0042", "v2");
        json entry = json::parse(c.entry);
        entry["key"] = "SN-TEST-0042";
        entry["machine_type"] = "FDM";
        entry["protocol_version"] = 2;
        ASSERT_TRUE(apply_printer_list(u, json::array({entry}), nullptr));
        const DeviceShadow& s = u.cloud_devices.at("SN-TEST-0042");
        EXPECT_EQ(s.identity.name, c.name);
        EXPECT_EQ(s.identity.model_id, c.model_id);
        EXPECT_EQ(s.cloud.type_function_ids, c.type_function_ids);
        EXPECT_EQ(s.status.online_state, c.online);
        EXPECT_EQ(s.status.running_state, c.running);
        EXPECT_EQ(s.status_latch_kind, c.latch);
        // The latch epoch is zero exactly when the printer ends up offline.
        EXPECT_EQ(s.status_latch_epoch == 0, std::string(c.online) == "offline");
    }

    // An empty cloud name shows in the rename line beside the kept name.
    brenvik_test::LogCapture log;
    UserShadow u = user_with_printer("SN-TEST-0042", "v2");
    // The entry's name is empty, so the kept name "Workshop printer" is logged beside it.
    apply(u, R"([{"key": "SN-TEST-0042", "machine_type": "FDM", "name": ""}])");
    EXPECT_EQ(log.count("[rename-diag] printer_list device=SN-TEST-0042 cloud_name=\"\" prev_name=\"Workshop "
                        "printer\" -> name=\"Workshop printer\""),
              1u);

    // A printer offline before stays offline and loses its running states.
    UserShadow offline = user_with_printer("SN-TEST-0042", "v2");
    offline.cloud_devices.at("SN-TEST-0042").status.online_state = "offline";
    // This entry has no device_status, so the old offline state stands, and is_printing 2 sets no
    // latch.
    apply(offline, R"([{"key": "SN-TEST-0042", "machine_type": "FDM", "is_printing": 2}])");
    const DeviceShadow& s = offline.cloud_devices.at("SN-TEST-0042");
    EXPECT_EQ(s.status.running_state, "");
    EXPECT_EQ(s.status.running_state_l2, "");
    EXPECT_EQ(s.status_latch_kind, 0);
}

// The entry's machine type must be exactly "FDM" for the printer to be listed, so "fdm" is dropped
// here even though is_fdm_machine would accept it.
TEST(RulesCloudPrinterList, WhoIsListed) {
    brenvik_test::LogCapture log;
    // Only FDM printers with an id; a printer no longer listed is dropped.
    const char* gone[] = {
        R"([{"key": "SN-TEST-0042"}])",
        R"([{"key": "SN-TEST-0042", "machine_type": ""}])",
        R"([{"key": "SN-TEST-0042", "machine_type": "fdm"}])",
        R"([{"key": "SN-TEST-0042", "machine_type": "SLA"}])",
        R"([{"key": "", "device_id": null, "machine_type": "FDM"}])",
        R"({"list": []})",
    };
    for (const char* data : gone) {
        SCOPED_TRACE(data);
        UserShadow u = user_with_printer("SN-TEST-0042", "v1");
        // In each case the call still succeeds, and the old printer is dropped because nothing
        // usable lists it.
        EXPECT_TRUE(apply(u, data));
        EXPECT_TRUE(u.cloud_devices.empty());
        EXPECT_TRUE(u.cloud_device_order.empty());
    }
    // One "applied count=0" line is written for each of the six cases.
    EXPECT_EQ(log.count("user decoder: printer_list applied count=0"), std::size(gone));

    // No list: false, a warning naming the kind, and nothing changes.
    const struct {
        const char* data;
        const char* kind;
    } kNoList[] = {{R"({"list": {}})", "object"}, {"null", "null"}, {"3.5", "number"}, {R"("x")", "string"}};
    for (const auto& c : kNoList) {
        SCOPED_TRACE(c.data);
        UserShadow u = user_with_printer("SN-TEST-0042", "v1");
        const UserShadow before = u;
        // With no array to read, the call returns false before anything changes, and the warning
        // names the JSON kind it found.
        EXPECT_FALSE(apply(u, c.data));
        EXPECT_EQ(u, before);
        EXPECT_EQ(log.count(std::string("user decoder: printer_list missing printers/list array, data_type=") + c.kind),
                  1u);
    }
}

TEST(RulesCloudPrinterList, DuplicateIdKeepsTheFirstEntry) {
    UserShadow u = user_with_printer("SN-TEST-0042", "v2");
    // The third entry repeats the first id through "deviceId"; the first entry wins on name and
    // protocol, and the id appears only once in the order.
    EXPECT_TRUE(apply(u, R"([
        {"key": "SN-TEST-0042", "machine_type": "FDM", "name": "First", "protocol_version": 2},
        {"key": "SN-TEST-0007", "machine_type": "FDM"},
        {"deviceId": "SN-TEST-0042", "machine_type": "FDM", "name": "Second", "protocol_version": 1}])"));
    EXPECT_EQ(u.cloud_device_order, (std::vector<std::string>{"SN-TEST-0042", "SN-TEST-0007"}));
    const DeviceShadow& s = u.cloud_devices.at("SN-TEST-0042");
    EXPECT_EQ(s.identity.name, "First");
    EXPECT_EQ(s.protocol, "v2");
    EXPECT_EQ(s.shadow_sync_flag, 0u);
    // The task id comes from the old shadow, which the first entry updated in place.
    EXPECT_EQ(s.print.task_id, "T-20261216-0001");
}

// A rebuild that fails half-way (here a log sink that throws on the second
// printer's line) keeps every shadow the user had, under its id, and the
// old order.
TEST(RulesCloudPrinterList, FailedRebuildLosesNothing) {
    UserShadow u = user_with_printer("SN-TEST-0042", "v2");
    // Three shadows are made with the same content but their own ids, so any mix-up between them
    // would show in device_id.
    u.cloud_devices["SN-TEST-0043"] = u.cloud_devices.at("SN-TEST-0042");
    u.cloud_devices.at("SN-TEST-0043").identity.device_id = "SN-TEST-0043";
    u.cloud_devices["SN-TEST-0044"] = u.cloud_devices.at("SN-TEST-0043");
    u.cloud_devices.at("SN-TEST-0044").identity.device_id = "SN-TEST-0044";
    u.cloud_device_order = {"SN-TEST-0042", "SN-TEST-0043", "SN-TEST-0044"};
    const UserShadow before = u;

    // A new printer, "SN-TEST-0099", comes between the known ones, so the fault can hit a new
    // entry as well as a known one.
    const char* list = R"([
        {"key": "SN-TEST-0042", "machine_type": "FDM", "protocol_version": 2},
        {"key": "SN-TEST-0099", "machine_type": "FDM", "protocol_version": 2},
        {"key": "SN-TEST-0043", "machine_type": "FDM", "protocol_version": 2},
        {"key": "SN-TEST-0044", "machine_type": "FDM", "protocol_version": 2}])";
    for (const char* fault : {"[feature-diag] printer_list device=SN-TEST-0043",
                              "[feature-diag] printer_list device=SN-TEST-0099"}) {
        SCOPED_TRACE(fault);
        UserShadow v = before;
        bool result = true;
        {
            // While this guard lives, a log line containing the fault text throws. The call is
            // expected to catch it and return false.
            brenvik_test::LogFault injected(fault);
            EXPECT_NO_THROW(result = apply(v, list));
        }
        EXPECT_FALSE(result);
        EXPECT_EQ(v.cloud_device_order, before.cloud_device_order);
        // Still three devices: the new printer was not added, and none of the old ones was lost or
        // renamed.
        ASSERT_EQ(v.cloud_devices.size(), 3u);
        for (const auto& [id, shadow] : before.cloud_devices) {
            ASSERT_TRUE(v.cloud_devices.contains(id)) << id;
            EXPECT_EQ(v.cloud_devices.at(id).print, shadow.print) << id;
            EXPECT_EQ(v.cloud_devices.at(id).identity.device_id, id);
        }
    }
}

}  // namespace

// An id that cannot stand in a topic filter would get the account's whole
// cloud connection dropped at every subscribe: such printers are left out,
// all of them under one warning, and the others listed as usual.
TEST(RulesCloudPrinterList, PrintersWithUnusableIdsAreSkipped) {
    brenvik_test::LogCapture log;
    // The ids include one 70000 bytes long, one of 257 bytes, ones containing "+", "/" and "#", a
    // plain one, and one of exactly 256 bytes, which is kept.
    const std::string long_id(70000, 'A');
    json list = json::array();
    for (const std::string& id : {long_id, std::string(257, 'B'), std::string("SN+1"), std::string("SN/2"),
                                  std::string("SN#3"), std::string("SN-TEST-0007"), std::string(256, 'C')}) {
        list.push_back({{"key", id}, {"machine_type", "FDM"}, {"model_id", 5}});
    }
    UserShadow u = user_with_printer("SN-TEST-0042", "v2");
    EXPECT_TRUE(apply_printer_list(u, {{"list", list}}, nullptr));
    EXPECT_EQ(u.cloud_device_order, (std::vector<std::string>{"SN-TEST-0007", std::string(256, 'C')}));
    EXPECT_EQ(u.cloud_devices.size(), 2u);
    // The five unusable ids share a single warning, which counts them and shows the first.
    EXPECT_EQ(log.count_containing("printer_list skipped"), 1u);
    EXPECT_EQ(log.count_containing("user decoder: printer_list skipped 5 printer(s) whose id cannot be used in "
                                   "topics, first=AAAA"),
              1u);
    // The first skipped id arrives already cut to 2048 bytes, which is still too long to use.
    EXPECT_EQ(log.count_containing("(2048 bytes)"), 1u);  // the reader already cut the id
}

// A list longer than any account has is refused whole: the printers known
// so far stay, and nothing per printer is built or logged.
TEST(RulesCloudPrinterList, OverlongListIsRefused) {
    brenvik_test::LogCapture log;
    const auto list_of = [](std::size_t n) {
        json list = json::array();
        for (std::size_t i = 0; i < n; ++i) list.push_back({{"key", "SN-" + std::to_string(i)}, {"machine_type", "FDM"}});
        return json{{"printers", list}};
    };
    UserShadow u = user_with_printer("SN-TEST-0042", "v2");
    const UserShadow before = u;
    // The log text shows the cap is 1000, so 1001 entries are refused and the user stays exactly
    // as before.
    EXPECT_FALSE(apply_printer_list(u, list_of(kMaxListedPrinters + 1), nullptr));
    EXPECT_EQ(u, before);
    EXPECT_EQ(log.count("user decoder: printer_list of 1001 entries refused (more than 1000), devices kept"), 1u);
    EXPECT_EQ(log.count_containing("[rename-diag]"), 0u);

    // Exactly at the cap the list is taken: 1000 distinct keys "SN-0" to "SN-999" give 1000
    // devices.
    EXPECT_TRUE(apply_printer_list(u, list_of(kMaxListedPrinters), nullptr));
    EXPECT_EQ(u.cloud_devices.size(), kMaxListedPrinters);
}

// The whole reply is counted before it is parsed: every list the rebuild
// could take, wherever the reply puts it, and the reading stops at the first
// entry past the cap, so a list of any length costs only that much.
TEST(RulesCloudPrinterList, ReplyCountedBeforeParsing) {
    // Builds the JSON text of an array with n copies of one item.
    const auto items = [](std::size_t n, const std::string& item) {
        std::string out = "[";
        for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
        return out + "]";
    };
    const std::string at_cap = items(kMaxListedPrinters, R"({"key":"a"})");
    // The over-cap entries are plain numbers, since only their count matters to the check.
    const std::string over = items(kMaxListedPrinters + 1, "1");
    // One array nested 200000 deep is a single entry of the list that holds it.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    const struct {
        std::string body;
        bool within;
    } kCases[] = {
        {R"({"code":0,"data":{"printers":)" + at_cap + "}}", true},
        {R"({"code":0,"data":{"printers":)" + over + "}}", false},
        {R"({"data":)" + over + "}", false},
        {R"({"data":{"rows":)" + over + "}}", false},
        // Beside the list that would be taken, a longer one counts too.
        {R"({"data":{"printers":[],"data":)" + over + "}}", false},
        // Lists the rebuild never looks at, and entries that are lists.
        {R"({"data":{"other":)" + over + "}}", true},
        {R"({"list":)" + over + R"(,"data":[]})", true},
        {over, true},
        {R"({"data":{"printers":[)" + over + "]}}", true},
        {R"({"data":{"printers":[)" + deep + "]}}", true},
        // No JSON: left to the parse that follows.
        {R"({"data":{"printers":[1,2)", true},
        {"", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        brenvik_test::LogCapture log;
        // The verdict for each body must match the table, with exactly one refusal line for each
        // body over the cap.
        EXPECT_EQ(printer_list_within_cap(c.body), c.within);
        EXPECT_EQ(log.count("user decoder: printer_list of more than 1000 entries refused, devices kept"),
                  c.within ? 0u : 1u);
    }
    // Stopped past the cap: a body broken further on is not read that far.
    EXPECT_FALSE(printer_list_within_cap(R"({"data":{"printers":)" + over.substr(0, over.size() - 1) + ",}"));
}

// The cloud's texts are cut where they enter the shadow, at a character
// boundary: names and ids to 256 bytes, the picture URL to 2 KiB.
TEST(RulesCloudPrinterList, EntryTextsAreCut) {
    std::string huge;
    while (huge.size() < 9u * 1024u * 1024u) huge += "\xe2\x82\xac";  // three-byte characters
    UserShadow u;
    json entry = {{"key", "SN-TEST-0007"}, {"machine_type", "FDM"}, {"name", huge}, {"model_name", huge},
                  {"img", huge}, {"type_function_ids", std::vector<int>(5000, 1)}};
    EXPECT_TRUE(apply_printer_list(u, json::array({entry}), nullptr));
    const DeviceShadow& s = u.cloud_devices.at("SN-TEST-0007");
    // A 256-byte cut on three-byte characters keeps 85 of them, which is 255 bytes.
    EXPECT_EQ(s.identity.name, huge.substr(0, 255));
    EXPECT_EQ(s.identity.model_name, huge.substr(0, 255));
    // A 2048-byte cut keeps 682 characters, which is 2046 bytes.
    EXPECT_EQ(s.cloud.img, huge.substr(0, 2046));
    // Of the 5000 ids, only the first 1024 are kept.
    EXPECT_EQ(s.cloud.type_function_ids.size(), 1024u);
}
