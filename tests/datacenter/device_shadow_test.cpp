/*
 * Checks the device shadow's JSON conversions. write_snapshot renders a shadow at a given clock
 * time, from_json reads JSON into an existing shadow, and operator== compares two shadows. The
 * tests build shadows from defaults or from sample_shadow, then write, read back and compare them.
 * They check which members survive the trip (the status latch and last report do not) and how the
 * reader coerces numbers. They also check that a failed read keeps the keys read before the error,
 * and cover copy, assignment, move and the list-entry and lookup records.
 */
#include "datacenter/device_shadow.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using namespace BrenvikDaemon::dc;

// Fixed time passed to write_snapshot so the derived status key does not depend on the real clock;
// sample_shadow also uses it as the latch epoch.
constexpr std::uint64_t kNow = 1'700'000'000;

// A shadow with every own member and the describing sections away from their
// defaults, plus something in a few module sections.
DeviceShadow sample_shadow() {
    DeviceShadow s;
    s.shadow_sync_flag = 0xdffc;
    s.identity.device_id = "dev-1";
    s.identity.name = "Workshop \xc3\xa9";
    s.identity.model_id = "M1";
    s.identity.create_time = 1700000000123;
    s.source = "lan";
    s.status.online_state = "online";
    s.status.running_state = "free";
    s.status.running_notice = {{5, "door open", 2}};
    // Set so the round trip can show the latch is not carried by the snapshot.
    s.status_latch_kind = 2;
    s.status_latch_epoch = kNow;
    s.lan.ip = "192.168.1.20";
    s.lan.port = 8883;
    s.lan.password = "pw";
    s.lan.key = "-----BEGIN KEY-----";
    s.lan.device_status = 1;
    s.cloud.type_function_ids = {1, 2};
    s.cloud.cloud_https_list = {"a"};
    s.cloud.printer_id = 77;
    s.cloud.img = "https://img";
    s.protocol = "v2";
    // The largest uint64 value (2^64-1), so a lossless round trip proves biz_seq is written and
    // read as unsigned.
    s.biz_seq = 18446744073709551615ull;
    s.last_update_epoch = kNow;
    // Filled so the round trip can show last_report is dropped from the snapshot.
    s.last_report = {"m-1", "print", "progress", 99};
    s.shadow_synced = true;
    s.features.fod_support = true;
    s.features.supported_assist_options = {1, 3};
    s.features.head_channel_count = 2;
    s.print.print_status = 1;
    s.print.filename = "part.gcode";
    s.tempature.target_nozzle_temp = 210.5;
    s.deviceSettings.calibration_status = "idle";
    s.axis.extrude_state = "switching";
    return s;
}

TEST(DeviceShadow, SnapshotOfDefault) {
    json j;
    write_snapshot(j, DeviceShadow{}, kNow);
    ASSERT_TRUE(j.is_object());
    // 28 keys are the 21 sections checked in the loop below plus shadow_sync_flag, biz_seq,
    // last_update_epoch, shadow_synced, source, protocol and status, so any new top-level key
    // changes this count.
    EXPECT_EQ(j.size(), 28u);
    EXPECT_EQ(j["shadow_sync_flag"], 0);
    EXPECT_TRUE(j["shadow_sync_flag"].is_number_unsigned());
    EXPECT_TRUE(j["biz_seq"].is_number_unsigned());
    EXPECT_TRUE(j["last_update_epoch"].is_number_unsigned());
    EXPECT_EQ(j["shadow_synced"], false);
    EXPECT_EQ(j["source"], "");
    EXPECT_EQ(j["protocol"], "");
    // With online_state left empty, the derived status_key is "unknown".
    EXPECT_EQ(j["status"]["status_key"], "unknown");
    for (const char* key : {"print", "tempature", "fan", "light", "video", "info", "features", "peripherie", "ota",
                            "multiColorBox", "extfilbox", "file", "fileTransfer", "aiSettings", "deviceSettings",
                            "hardwareProfile", "slice", "axis", "identity", "lan", "cloud"}) {
        EXPECT_TRUE(j.contains(key)) << key;
    }
    // Neither the latch nor the last report is written, which is why RoundTrip resets them in the
    // expected shadow.
    EXPECT_FALSE(j.contains("status_latch_kind"));
    EXPECT_FALSE(j.contains("last_report"));
}

TEST(DeviceShadow, StatusKeyFollowsTheClock) {
    DeviceShadow s;
    s.status.online_state = "offline";
    json j;
    write_snapshot(j, s, kNow);
    EXPECT_EQ(j["status"]["status_key"], "offline");

    s.status.online_state = "online";
    s.status_latch_kind = 2;
    s.status_latch_epoch = kNow;
    // A latch taken at kNow still counts 60 s later and is gone at 61 s, so the window includes
    // its 60th second.
    write_snapshot(j, s, kNow + 60);
    EXPECT_EQ(j["status"]["status_key"], "busy");
    write_snapshot(j, s, kNow + 61);
    EXPECT_EQ(j["status"]["status_key"], "unknown");

    // The plain writer reads the system clock: a latch taken now holds.
    s.status_latch_epoch = unix_now_seconds();
    // The implicit json conversion passes unix_now_seconds rather than a chosen time, so only a
    // latch taken just now is certain to hold.
    EXPECT_EQ(json(s)["status"]["status_key"], "busy");
}

TEST(DeviceShadow, RoundTrip) {
    const DeviceShadow original = sample_shadow();
    json j;
    write_snapshot(j, original, kNow);
    EXPECT_EQ(j["lan"]["password"], "pw");  // the snapshot carries credentials in clear
    DeviceShadow back;
    from_json(j, back);

    DeviceShadow expected = original;
    // Reset what the snapshot leaves out; every other member must come back equal.
    expected.status_latch_kind = 0;
    expected.status_latch_epoch = 0;
    expected.last_report = {};
    EXPECT_TRUE(back == expected);
    json again;
    write_snapshot(again, back, kNow);
    // Writing the read-back shadow gives identical JSON, so one trip through the snapshot loses
    // nothing more.
    EXPECT_EQ(again, j);
}

TEST(DeviceShadow, ReaderTakesOnlyItsKinds) {
    const struct {
        const char* input;
        std::uint32_t flag;
    } kFlags[] = {{R"({"shadow_sync_flag": true})", 1},
                  {R"({"shadow_sync_flag": 3.9})", 3},
                  {R"({"shadow_sync_flag": -1})", 4294967295u},
                  {R"({"shadow_sync_flag": 4294967296})", 0},
                  {R"({"shadow_sync_flag": -1.5})", 4294967295u},
                  {R"({"shadow_sync_flag": 4294967298.7})", 2},
                  {R"({"shadow_sync_flag": 1e300})", 0}};
    // Each row shows how the uint32 flag is coerced: true is 1 and reals drop their fraction (3.9
    // to 3). Negatives and values past 2^32 wrap: -1 and -1.5 both end at 4294967295, 4294967296
    // at 0, 4294967298.7 at 2. 1e300 ends at 0.
    for (const auto& c : kFlags) {
        SCOPED_TRACE(c.input);
        DeviceShadow s;
        // A start value of 9 that no row expects, so each result shows the key really was read.
        s.shadow_sync_flag = 9;
        from_json(json::parse(c.input), s);
        EXPECT_EQ(s.shadow_sync_flag, c.flag);
    }

    // Values that are not objects change nothing, at the top and for a section.
    const DeviceShadow start = sample_shadow();
    // Non-objects at the top or as section values change nothing, nor does a status_key inside
    // status, since that key is derived on write and never read back.
    for (const char* input : {"[]", R"("x")", "null", "17", R"({"identity": null, "lan": [], "status": "busy"})",
                              R"({"status": {"status_key": "busy"}})"}) {
        SCOPED_TRACE(input);
        DeviceShadow s = start;
        from_json(json::parse(input), s);
        EXPECT_TRUE(s == start);
    }
}

TEST(DeviceShadow, ReaderErrorsKeepWhatWasRead) {
    const struct {
        const char* bad;
        const char* error;
    } kCases[] = {
        {R"("biz_seq": true)", "[json.exception.type_error.302] type must be number, but is boolean"},
        {R"("biz_seq": "7")", "[json.exception.type_error.302] type must be number, but is string"},
        {R"("shadow_synced": 1)", "[json.exception.type_error.302] type must be boolean, but is number"},
        {R"("protocol": null)", "[json.exception.type_error.302] type must be string, but is null"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.bad);
        // The failing key sits last in the document, but the reader goes in its own order: every
        // good key here is read before it except features, which the reader reaches only after it
        // and so never applies.
        const json j = json::parse(std::string(R"({"shadow_sync_flag": 5, "identity": {"name": "n"},
            "source": "cloud", "status": {"online_state": "online"}, "lan": {"ip": "10.0.0.1"},
            "cloud": {"printer_id": 4}, "last_update_epoch": 9, "features": {"fod_support": true}, )") +
                                   c.bad + "}");
        DeviceShadow s;
        try {
            from_json(j, s);
            ADD_FAILURE() << "no error";
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, 302);
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(s.shadow_sync_flag, 5u);
        EXPECT_EQ(s.identity.name, "n");
        EXPECT_EQ(s.source, "cloud");
        EXPECT_EQ(s.status.online_state, "online");
        EXPECT_EQ(s.lan.ip, "10.0.0.1");
        EXPECT_EQ(s.cloud.printer_id, 4);
        EXPECT_FALSE(s.features.fod_support);  // after the failing key: untouched
    }

    DeviceShadow s;
    // A null source is refused too, on a shadow with nothing read yet.
    EXPECT_THROW(from_json(json::parse(R"({"source": null})"), s), json::type_error);
}

TEST(DeviceShadow, CopyAndMoveCarryEveryMember) {
    const DeviceShadow original = sample_shadow();
    DeviceShadow copy(original);
    EXPECT_TRUE(copy == original);
    EXPECT_EQ(copy.status_latch_kind, 2);
    EXPECT_EQ(copy.last_report.msgId, "m-1");

    DeviceShadow assigned;
    assigned = original;
    EXPECT_TRUE(assigned == original);

    // How the change tracker forgets a snapshot.
    assigned = DeviceShadow{};
    // A default-assigned shadow compares equal to a default one, so assignment clears the latch
    // and last report as well.
    EXPECT_TRUE(assigned == DeviceShadow{});
    DeviceShadow moved;
    // Move-assign from copy, which still equals original.
    moved = std::move(copy);
    EXPECT_TRUE(moved == original);
}

TEST(DeviceShadow, ListEntryAndLookUpRecords) {
    DeviceListEntry e;
    e.identity.device_id = "d";
    e.printer_id = 12;
    e.device_status = 1;
    e.is_printing = 2;
    e.img_url = "u";
    json j = e;
    // A list entry writes exactly these five keys.
    EXPECT_EQ(j.size(), 5u);
    EXPECT_EQ(j["identity"]["device_id"], "d");
    EXPECT_EQ(j["printer_id"], 12);
    EXPECT_EQ(j["device_status"], 1);
    EXPECT_EQ(j["is_printing"], 2);
    EXPECT_EQ(j["img_url"], "u");

    // A default lookup result means not found, with a null shadow pointer and printer id 0.
    const LocatedDevice none;
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.shadow, nullptr);
    EXPECT_EQ(none.printer_id, 0);
}

}  // namespace
