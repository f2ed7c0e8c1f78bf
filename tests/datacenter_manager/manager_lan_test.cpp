// The data center manager with its real peers: LAN printers connected
// through their handshake and broker, their reports turned into shadow
// events for subscribed sessions, the link's edges, forgetting, and the
// LAN-printer file written shortly after each change.

#include <gtest/gtest.h>

#include "data_center_fixture.hpp"
#include "datacenter_manager/shadow_views.hpp"

using namespace std::chrono_literals;
using BrenvikDaemon::dc::BizSource;
using nlohmann::json;

namespace {

constexpr const char* kV2Ip = "127.0.0.31";
constexpr const char* kV2Device = "DC-V2-1";
constexpr const char* kV1Ip = "127.0.0.32";
constexpr const char* kV1Device = "DC-V1-1";
// Generous: a loaded CI machine runs these beside everything else.
constexpr auto kWait = 15s;

class DataCenterLanTest : public brenvik_test::DataCenterFixture {
protected:
    // "lan_connect", the link's up edge seen in the shadow, and both of the
    // link's subscriptions granted: a report published before the grant
    // would never reach the daemon.
    void connect(brenvik_test::IpcClient& c, const std::string& ip, const std::string& device_id) {
        // The daemon's grant line, matched exactly as it is logged; counting the lines already
        // present lets this helper run again for a second printer, whose grants add to those of
        // the first.
        const std::string granted = "lan: SUBCRIBE granted (device=" + device_id + ")";
        // Baseline of grant lines before this connect, so older grants in the log are not mistaken
        // for this printer's.
        const std::size_t grants = logs.count_containing(granted);
        auto reply = c.call("lan_connect", {{"ip", ip}}, kWait);
        ASSERT_TRUE(reply);
        ASSERT_EQ((*reply)["error_code"], 0) << reply->dump();
        ASSERT_EQ((*reply)["payload"]["device_id"], device_id);
        // The reply alone does not mean the link is up; the shadow turning "online" is the up
        // edge.
        ASSERT_TRUE(eventually([&] {
            const auto s = lan_shadow(device_id);
            return s && s->status.online_state == "online";
        }, kWait));
        // Two more grant lines, one per subscription of the link: with 2 already logged from an
        // earlier printer, this waits for 4.
        ASSERT_TRUE(eventually([&] { return logs.count_containing(granted) >= grants + 2; }, kWait));
    }

    // Reads whatever the store last wrote for LAN printers; an empty or missing file simply has no
    // device id in it.
    std::string stored_lan_file() { return brenvik_test::read_file(store->lan_devices_file()); }
};

TEST_F(DataCenterLanTest, AGoodHandshakeMakesTheShadowAndAnnouncesTheList) {
    // The number 31 pairs with kV2Ip's last octet and shows up in the printer's name, usn and
    // mac_key checked below.
    add_printer(31, kV2Device);
    auto c = subscriber({"lan_printers"});
    // Subscribed to "lan_printers" first, so the list event raised by the connect is not missed.
    connect(*c, kV2Ip, kV2Device);
    auto listed = c->wait_event("lan_device_list_changed", kWait);
    ASSERT_TRUE(listed);
    // The list event carries only its route key; the list itself is fetched with
    // "device_list_get".
    EXPECT_EQ((*listed)["payload"], (json{{"route_key", "lan_printers"}}));

    const auto s = lan_shadow(kV2Device);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->source, "lan");
    EXPECT_EQ(s->identity.device_id, kV2Device);
    EXPECT_EQ(s->identity.name, "Bench printer 31");
    EXPECT_EQ(s->identity.model_id, "FX20");
    EXPECT_EQ(s->identity.model_name, "Fox 20");
    EXPECT_EQ(s->identity.machine_type, "printer");
    EXPECT_EQ(s->identity.usn, "uuid:fake-printer-31");
    EXPECT_EQ(s->identity.mac_key, "faee31");
    EXPECT_EQ(s->lan.ip, kV2Ip);
    // The value straight after the handshake, before any report has answered a read; compared
    // whole, so any change in the initial reads shows here.
    EXPECT_EQ(s->shadow_sync_flag, 0xdffcu);
    EXPECT_FALSE(s->shadow_synced);
    // The record's time comes from the fixture's clock, now_s, not from the printer.
    EXPECT_EQ(s->last_update_epoch, now_s.load());
    EXPECT_EQ(s->lan.device_status, 1);
    // The link manager keeps the broker credentials; the record does not.
    EXPECT_TRUE(s->lan.password.empty());
    EXPECT_TRUE(s->lan.username.empty());
    // One log line carries the whole applied identity; its field order is part of what is matched.
    EXPECT_TRUE(logs.count_containing("data_center: lan identity applied device=DC-V2-1 ip=127.0.0.31 name=Bench printer 31 "
                              "model_id=FX20 model_name=Fox 20 machine_type=printer usn=uuid:fake-printer-31"));

    auto list = c->call("device_list_get", json::object());
    ASSERT_TRUE(list);
    const json& payload = (*list)["payload"];
    // With no user signed in the list has an empty user id and no cloud printers, only the LAN
    // one.
    EXPECT_EQ(payload["user_id"], "");
    EXPECT_EQ(payload["cloud"], json::array());
    ASSERT_EQ(payload["lan"].size(), 1u);
    EXPECT_EQ(payload["lan"][0]["identity"]["device_id"], kV2Device);
    EXPECT_EQ(payload["lan"][0]["device_status"], 1);
    EXPECT_EQ(payload["lan"][0]["printer_id"], 0);

    // Written within the save delay, without a shut-down.
    ASSERT_TRUE(eventually([&] { return stored_lan_file().find(kV2Device) != std::string::npos; }));
    // Read on the loop thread; the changes made by one connect are written in a single save.
    EXPECT_EQ(on_loop([this] { return dcm->lan_save_count(); }), 1u);
}

TEST_F(DataCenterLanTest, ReportsBecomeDeltasAfterTheSnapshotOfTheSubscription) {
    auto& p = add_printer(31, kV2Device);
    auto c = client();
    connect(*c, kV2Ip, kV2Device);

    // Read on the loop so the value is not taken while the loop is assigning a new number.
    const std::uint64_t seq_before = on_loop([this] { return dispatcher.sequence; });
    auto s = subscriber({"dev:DC-V2-1:shadow"});
    auto snapshot = s->wait_event("device_shadow_updated", kWait);
    ASSERT_TRUE(snapshot);
    // The subscription's snapshot takes the next number from the shared sequence.
    EXPECT_EQ((*snapshot)["sequence"], seq_before + 1);
    EXPECT_EQ((*snapshot)["payload"]["is_full_snapshot"], true);
    EXPECT_EQ((*snapshot)["payload"]["route_key"], "dev:DC-V2-1:shadow");
    EXPECT_EQ((*snapshot)["payload"]["changed_fields"]["identity"]["device_id"], kV2Device);
    EXPECT_EQ((*snapshot)["payload"]["changed_fields"]["status"]["online_state"], "online");
    // Only the subscriber got it; the number is taken from the one sequence.
    EXPECT_EQ(on_loop([this] { return dispatcher.sequence; }), seq_before + 1);

    ASSERT_TRUE(p.mqtt->publish(p.mqtt->v2_report_topic("property/report"),
                                R"({"msgId":"r-1","timestamp":1765800100000,"params":{"print":{"progress":38}}})"));
    auto delta = s->wait_event("device_shadow_updated", kWait);
    ASSERT_TRUE(delta);
    const json& d = (*delta)["payload"];
    EXPECT_EQ((*delta)["sequence"], seq_before + 2);
    EXPECT_FALSE(d.contains("is_full_snapshot"));
    // biz_seq is copied from the event itself, as only its presence is fixed; last_update_epoch is
    // the report's timestamp, 1765800100000.
    EXPECT_EQ(d["changed_fields"], (json{{"biz_seq", d["biz_seq"]},
                                         {"last_update_epoch", 1765800100000},
                                         {"print", {{"progress", 38}}},
                                         {"protocol", "v2"}}));
    // Lists modules only: biz_seq and last_update_epoch appear among the fields but not here.
    EXPECT_EQ(d["changed_modules"], (json{"print", "protocol"}));
    EXPECT_EQ(d["route"], "dev:DC-V2-1:shadow");
    EXPECT_EQ(d["msgId"], "r-1");
    const auto stored = lan_shadow(kV2Device);
    // Compare with 0xdffc straight after connect: after a v2 report the value is 0xcdfc.
    EXPECT_EQ(stored->shadow_sync_flag, 0xcdfcu);  // a v2 printer is never asked the two v1 reads

    // Box set shrinking from three to one: an empty list first, then the box left.
    ASSERT_TRUE(p.mqtt->publish(
        p.mqtt->v2_report_topic("property/report"),
        R"({"msgId":"r-2","timestamp":1765800100100,"params":{"multiColorBox":{"head_tools_model":1,"multi_color_box":[{"id":0},{"id":1},{"id":2}]}}})"));
    // Growing to three boxes is a single delta with the full list.
    auto three = s->wait_event("device_shadow_updated", kWait);
    ASSERT_TRUE(three);
    EXPECT_EQ((*three)["payload"]["changed_fields"]["multiColorBox"]["multi_color_box"].size(), 3u);
    ASSERT_TRUE(p.mqtt->publish(
        p.mqtt->v2_report_topic("property/report"),
        R"({"msgId":"r-3","timestamp":1765800100200,"params":{"multiColorBox":{"head_tools_model":1,"multi_color_box":[{"id":0}]}}})"));
    // Shrinking from three to one gives two deltas: an empty list, then the one box left, so a
    // client replacing the list never keeps boxes 1 and 2.
    auto cleared = s->wait_event("device_shadow_updated", kWait);
    auto rest = s->wait_event("device_shadow_updated", kWait);
    ASSERT_TRUE(cleared && rest);
    EXPECT_EQ((*cleared)["payload"]["changed_fields"]["multiColorBox"]["multi_color_box"], json::array());
    const json& left = (*rest)["payload"]["changed_fields"]["multiColorBox"]["multi_color_box"];
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], 0);
    // The two steps carry consecutive sequence numbers, with nothing between them.
    EXPECT_EQ((*rest)["sequence"], (*cleared)["sequence"].get<std::uint64_t>() + 1);
    EXPECT_TRUE(logs.count_containing("data_center: [multiColorBox] two-step clear dev=DC-V2-1 removed=[1,2]"));

    // A broadcast without a tracked change still goes out, empty.
    on_loop([this] { dcm->mark_axis_moving_on_command("", kV2Device, BizSource::Lan); });
    auto moving = s->wait_event("device_shadow_updated", kWait);
    ASSERT_TRUE(moving);
    EXPECT_EQ((*moving)["payload"]["changed_fields"]["status"]["running_state"], "busy");
    // The second call finds "busy" already set: the event still goes out, with empty fields and
    // modules and no "route" key.
    on_loop([this] { dcm->mark_axis_moving_on_command("", kV2Device, BizSource::Lan); });
    auto empty = s->wait_event("device_shadow_updated", kWait);
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)["payload"]["changed_fields"], json::object());
    EXPECT_EQ((*empty)["payload"]["changed_modules"], json::array());
    EXPECT_FALSE((*empty)["payload"].contains("route"));
}

TEST_F(DataCenterLanTest, RawFramesGoToTheirOwnRoute) {
    auto& v2 = add_printer(31, kV2Device);
    auto& v1 = add_printer(32, kV1Device, "K1");
    auto c = client();
    connect(*c, kV2Ip, kV2Device);
    connect(*c, kV1Ip, kV1Device);
    auto raw = subscriber({"device_raw:DC-V2-1", "device_raw:DC-V1-1", "dev:DC-V2-1:shadow"});
    // Takes the subscription's snapshot off the queue, so the check on events at the end sees only
    // what follows.
    ASSERT_TRUE(raw->wait_event("device_shadow_updated", kWait));  // the subscription's snapshot

    const std::string v2_topic = v2.mqtt->v2_report_topic("event/report");
    // The frame carries both "msgId" and "msgid" with different values, to show which one the raw
    // event keeps.
    ASSERT_TRUE(v2.mqtt->publish(v2_topic, R"({"module":"video","identifier":"captureStatus","msgId":"a",)"
                                           R"("msgid":"b","params":{"status":1}})"));
    auto e = raw->wait_event("device_raw_event", kWait);
    ASSERT_TRUE(e);
    const json& p = (*e)["payload"];
    EXPECT_EQ(p["device_id"], kV2Device);
    EXPECT_EQ(p["topic"], v2_topic);
    EXPECT_EQ(p["source"], "lan");
    EXPECT_EQ(p["route_key"], "device_raw:DC-V2-1");
    EXPECT_GE(p["seq"].get<std::uint64_t>(), 1u);
    EXPECT_EQ(p["payload"]["msg_id"], "b");  // "msgid" wins over "msgId"
    EXPECT_EQ(p["payload"]["params"]["status"], 1);

    // A v1 frame sent with "m-7" as its message id.
    ASSERT_TRUE(v1.mqtt->publish_v1("file", "listLocal", {{"records", json::array()}}, "m-7"));
    auto f = raw->wait_event("device_raw_event", kWait);
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["payload"]["device_id"], kV1Device);
    // For a v1 frame msg_id stays empty and the id is under "msgid".
    EXPECT_EQ((*f)["payload"]["payload"]["msg_id"], "");
    EXPECT_EQ((*f)["payload"]["payload"]["msgid"], "m-7");
    // A raw-only frame changes no shadow: no delta went out meanwhile.
    EXPECT_TRUE(raw->events.empty());
}

TEST_F(DataCenterLanTest, AV1PrinterIsRecordedAsV1) {
    auto& p = add_printer(32, kV1Device, "K1");
    auto c = client();
    connect(*c, kV1Ip, kV1Device);
    auto s = subscriber({"dev:DC-V1-1:shadow"});
    ASSERT_TRUE(s->wait_event("device_shadow_updated", kWait));

    ASSERT_TRUE(p.mqtt->publish_v1("ota", "reportVersion", {{"firmware_version", "1.2.3"}}));
    auto delta = s->wait_event("device_shadow_updated", kWait);
    ASSERT_TRUE(delta);
    const json& fields = (*delta)["payload"]["changed_fields"];
    EXPECT_EQ(fields["ota"]["firmware"], "1.2.3");
    EXPECT_EQ(fields["protocol"], "v1");
    const auto stored = lan_shadow(kV1Device);
    EXPECT_EQ(stored->protocol, "v1");
    // Checked by masks rather than one value: some bits cleared and nothing set outside 0x45f0.
    EXPECT_EQ(stored->shadow_sync_flag & 0x9a0cu, 0u);
    EXPECT_EQ(stored->shadow_sync_flag & ~0x45f0u, 0u);
    // A v2 message later switches it; a v1 frame never switches back.
    ASSERT_TRUE(p.mqtt->publish(p.mqtt->v2_report_topic("property/report"),
                                R"({"msgId":"x","timestamp":1765800100000,"params":{"print":{"progress":5}}})"));
    // The same printer sending on the v2 report topic is then recorded as v2.
    ASSERT_TRUE(eventually([&] { return lan_shadow(kV1Device)->protocol == "v2"; }));
    ASSERT_TRUE(p.mqtt->publish_v1("ota", "reportVersion", {{"firmware_version", "1.2.4"}}));
    // The firmware change shows the v1 frame was applied; only the protocol stays v2.
    ASSERT_TRUE(eventually([&] { return lan_shadow(kV1Device)->ota.firmware == "1.2.4"; }));
    EXPECT_EQ(lan_shadow(kV1Device)->protocol, "v2");
}

TEST_F(DataCenterLanTest, BrokerLossAndReturnFlipTheShadow) {
    auto& p = add_printer(31, kV2Device);
    auto c = client();
    connect(*c, kV2Ip, kV2Device);
    ASSERT_TRUE(p.mqtt->publish(p.mqtt->v2_report_topic("property/report"),
                                R"({"msgId":"r-1","timestamp":1765800100000,"params":{"print":{"progress":38}}})"));
    // Waiting for "v2" first means the offline delta has a protocol to clear back to "".
    ASSERT_TRUE(eventually([&] { return lan_shadow(kV2Device)->protocol == "v2"; }));
    auto s = subscriber({"dev:DC-V2-1:shadow"});
    ASSERT_TRUE(s->wait_event("device_shadow_updated", kWait));

    // The edges are waited for by what they show, not as the next delta.
    const auto online_state_is = [](const char* state) {
        return [state](const json& frame) {
            return frame.value(json::json_pointer("/payload/changed_fields/status/online_state"), "") == state;
        };
    };
    // The broker dies without the daemon being told anything; the loss must be found by the link
    // itself.
    broker.kill();
    auto offline = s->wait_event_where("device_shadow_updated", online_state_is("offline"), kWait);
    ASSERT_TRUE(offline) << ::testing::PrintToString(s->events);
    const json& f = (*offline)["payload"]["changed_fields"];
    EXPECT_EQ(f["status"]["online_state"], "offline");
    EXPECT_EQ(f["protocol"], "");  // recorded again with the next message
    // device_status follows the edge: 2 while the broker is gone, 1 once back.
    EXPECT_EQ(lan_shadow(kV2Device)->lan.device_status, 2);

    // Restarted by the fixture; the daemon's link reconnects without another "lan_connect".
    ASSERT_TRUE(broker.start()) << broker.last_error();
    auto online = s->wait_event_where("device_shadow_updated", online_state_is("online"), kWait);
    ASSERT_TRUE(online) << ::testing::PrintToString(s->events);
    EXPECT_EQ(lan_shadow(kV2Device)->lan.device_status, 1);
}

TEST_F(DataCenterLanTest, DisconnectForgetsThePrinterOnDiskToo) {
    add_printer(31, kV2Device);
    auto c = subscriber({"lan_printers"});
    connect(*c, kV2Ip, kV2Device);
    ASSERT_TRUE(c->wait_event("lan_device_list_changed", kWait));
    ASSERT_TRUE(eventually([&] { return stored_lan_file().find(kV2Device) != std::string::npos; }));

    auto reply = c->call("lan_disconnect", {{"device_id", kV2Device}});
    ASSERT_TRUE(reply && (*reply)["error_code"] == 0);
    ASSERT_TRUE(c->wait_event("lan_device_list_changed", kWait));
    // The shadow is gone at once; the file follows after the save delay.
    EXPECT_FALSE(lan_shadow(kV2Device));
    ASSERT_TRUE(eventually([&] { return stored_lan_file().find(kV2Device) == std::string::npos; }));
    // Two saves in all: one for the connect, one for the forget.
    EXPECT_EQ(on_loop([this] { return dcm->lan_save_count(); }), 2u);

    // A second forget finds nothing: no event, no save.
    EXPECT_FALSE(on_loop([this] { return dcm->forget_lan_device(kV2Device); }));
    EXPECT_FALSE(on_loop([this] { return dcm->lan_save_pending(); }));
}

// Asking for a printer whose initial reads are missing asks the printer again;
// inbound payloads are logged with their secrets masked.
TEST_F(DataCenterLanTest, ShadowGetRepeatsMissingReadsAndLogsMasked) {
    auto& p = add_printer(31, kV2Device);
    auto c = client();
    connect(*c, kV2Ip, kV2Device);
    ASSERT_TRUE(p.mqtt->wait_commands(1, kWait));
    // 28 commands in all, 14 for each of the two grants; cleared so the next wait counts only what
    // the get asks.
    ASSERT_TRUE(eventually([&] { return p.mqtt->commands().size() == 28u; }));  // both grants' queries
    p.mqtt->clear();

    auto reply = c->call("device_shadow_get", {{"device_id", kV2Device}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"]["found"], true);
    // No report has answered the reads, so the value is still the one after connect and the get
    // sends the 14 queries again.
    EXPECT_EQ((*reply)["payload"]["device"]["shadow_sync_flag"], 0xdffc);
    EXPECT_TRUE(p.mqtt->wait_commands(14, kWait));

    ASSERT_TRUE(p.mqtt->publish(p.mqtt->v2_report_topic("property/report"),
                                R"({"msgId":"r-9","timestamp":1765800100000,)"
                                R"("params":{"print":{"progress":7},"wifi":{"password":"pw-secret"}}})"));
    ASSERT_TRUE(eventually([&] { return lan_shadow(kV2Device)->print.progress == 7; }));
    EXPECT_EQ(logs.count_containing("data_center: v2 inbound device=DC-V2-1 source=lan"), 1u);
    // The 9 is the length of "pw-secret": the secret's size is logged, not its text.
    EXPECT_EQ(logs.count_containing(R"("password":"***redacted(9)***")"), 1u);
    EXPECT_EQ(logs.count_containing("pw-secret"), 0u);
}

// A printer reports several times a second: nothing of a report is logged at
// info, a payload only with its secrets masked, and a model without limits
// in the catalog is warned about once per device, not once per report.
TEST_F(DataCenterLanTest, ReportsLogQuietlyAndMasked) {
    using Level = boost::log::trivial::severity_level;
    auto& v2 = add_printer(31, kV2Device);
    auto& v1 = add_printer(32, kV1Device, "K1");
    auto c = client();
    connect(*c, kV2Ip, kV2Device);
    connect(*c, kV1Ip, kV1Device);

    for (int progress : {11, 12, 13}) {
        ASSERT_TRUE(v2.mqtt->publish(v2.mqtt->v2_report_topic("property/report"),
                                     R"({"msgId":"q","timestamp":1765800100000,"params":{"print":{"progress":)" +
                                         std::to_string(progress) + "}}}"));
        ASSERT_TRUE(eventually([&] { return lan_shadow(kV2Device)->print.progress == progress; }));
    }
    // A model with no limits in the catalog; matched for the v2 printer only.
    const std::string missed = "data_center: apply printer limits missed, model_id=FX20 device=DC-V2-1";
    // Three reports, one warning for the device; later misses go out at debug, at least 2 of them.
    EXPECT_EQ(logs.count_containing_at(missed, Level::warning), 1u);
    EXPECT_GE(logs.count_containing_at(missed, Level::debug), 2u);

    ASSERT_TRUE(v1.mqtt->publish_v1("print", "push_status", {{"progress", 9}, {"password", "pw-secret"}}));
    // The inbound payload line is logged once for the one v1 frame.
    ASSERT_TRUE(eventually([&] { return logs.count_containing("lan: inbound payload[print/push_status] dev=DC-V1-1") == 1u; }));
    // That payload line is written only at trace, the level where a busy printer costs least.
    EXPECT_EQ(logs.count_containing_at("lan: inbound payload[print/push_status]", Level::trace), 1u);
    EXPECT_EQ(logs.count_containing("pw-secret"), 0u);
    // Every "inbound topic=" line is at debug: the count at that level equals the count at any
    // level.
    EXPECT_EQ(logs.count_containing_at("lan: inbound topic=", Level::debug), logs.count_containing("lan: inbound topic="));
    // At least 4: three v2 reports plus one v1 frame, each logging its topic.
    EXPECT_GE(logs.count_containing("lan: inbound topic="), 4u);
}

// "status changed" and "print detail changed" come once per change of what
// they show, never for reports that leave it alone (the steady flow of
// progress reports).
TEST_F(DataCenterLanTest, StatusAndPrintDetailLinesFollowTheirValuesOnly) {
    auto& p = add_printer(31, kV2Device);
    auto c = client();
    connect(*c, kV2Ip, kV2Device);
    // A fresh msgId for each report lets the wait below tell this report from the one before.
    int n = 0;
    const auto report = [&](const std::string& params) {
        ++n;
        ASSERT_TRUE(p.mqtt->publish(p.mqtt->v2_report_topic("property/report"),
                                    R"({"msgId":"s-)" + std::to_string(n) +
                                        R"(","timestamp":1765800100000,"params":)" + params + "}"));
        // Waiting on last_report.msgId means the report is applied before the log lines are
        // counted.
        ASSERT_TRUE(eventually([&] { return lan_shadow(kV2Device)->last_report.msgId == "s-" + std::to_string(n); },
                               kWait));
    };
    const std::string status_line = "data_center: status changed dev=DC-V2-1 proto=v2 ";
    const std::string print_line = "data_center: print detail changed dev=DC-V2-1 proto=v2 ";
    report(R"({"print":{"progress":11}})");
    // Baselines taken after the first report, as the connect and first report may already have
    // logged both lines.
    const std::size_t statuses = logs.count_containing(status_line);
    const std::size_t prints = logs.count_containing(print_line);

    report(R"({"print":{"progress":12}})");
    // Progress, and pause 0 as stored before, change neither the status nor the print detail.
    report(R"({"print":{"progress":13,"pause":0}})");
    EXPECT_EQ(logs.count_containing(status_line), statuses);
    EXPECT_EQ(logs.count_containing(print_line), prints);

    report(R"({"print":{"progress":14,"print_status":2,"pause":1}})");
    EXPECT_EQ(logs.count_containing(status_line), statuses);
    // Changing print_status and pause writes one print-detail line with every detail field, unset
    // ones at their defaults.
    EXPECT_EQ(logs.count(print_line + "print_status=2 pause=1 detailed_key= target_temp=0 unit_no=0 channel_no=0"),
              1u);

    report(R"({"status":{"running_state":"busy","running_state_l2":"printing_job"}})");
    // A new running_state writes one status line and no more.
    EXPECT_EQ(logs.count_containing(status_line), statuses + 1);
    EXPECT_EQ(logs.count_containing(status_line + "online_state=online running_state=busy l2=printing_job "), 1u);
    const std::size_t prints_now = logs.count_containing(print_line);
    // A progress-only report after the change adds neither line.
    report(R"({"print":{"progress":15}})");
    EXPECT_EQ(logs.count_containing(status_line), statuses + 1);
    EXPECT_EQ(logs.count_containing(print_line), prints_now);
}

// Changes inside the delay share one write; the write is what the map holds
// when it runs.
TEST_F(DataCenterLanTest, ABurstOfChangesIsOneSave) {
    // Set before build_data_center so the new manager takes this delay.
    save_delay = 300ms;
    ASSERT_TRUE(build_data_center());
    BrenvikDaemon::LanFetchResult r;
    r.ok = true;
    r.identity.model_id = "FX20";
    // All four changes run in one loop task, well inside the 300 ms delay.
    on_loop([&] {
        dcm->on_lan_param_result("P-1", "127.0.0.41", r);
        dcm->on_lan_param_result("P-2", "127.0.0.42", r);
        dcm->on_lan_param_result("P-3", "127.0.0.43", r);
        dcm->forget_lan_device("P-2");
    });
    // One save; P-2, added and forgotten before it ran, is missing from the file.
    ASSERT_TRUE(eventually([&] { return on_loop([this] { return dcm->lan_save_count(); }) == 1u; }));
    const json stored = json::parse(stored_lan_file());
    EXPECT_TRUE(stored.contains("P-1"));
    EXPECT_FALSE(stored.contains("P-2"));
    EXPECT_TRUE(stored.contains("P-3"));
    EXPECT_EQ(stored["P-3"]["lan"]["ip"], "127.0.0.43");

    // A fetch that only confirms what is stored writes nothing; a new address does.
    r.fetched_at = 99;
    on_loop([&] { dcm->on_lan_param_result("P-1", "127.0.0.41", r); });
    EXPECT_FALSE(on_loop([this] { return dcm->lan_save_pending(); }));
    on_loop([&] { dcm->on_lan_param_result("P-1", "127.0.0.44", r); });
    EXPECT_TRUE(on_loop([this] { return dcm->lan_save_pending(); }));

    // The shut-down save covers the pending one.
    std::string error;
    // The direct save writes at once and clears the pending one, so no later delayed save follows.
    EXPECT_TRUE(on_loop([&] { return dcm->save(error); })) << error;
    EXPECT_FALSE(on_loop([this] { return dcm->lan_save_pending(); }));
    EXPECT_EQ(json::parse(stored_lan_file())["P-1"]["lan"]["ip"], "127.0.0.44");
}

// Loading asks for every stored printer's link, in device-id order.
TEST_F(DataCenterLanTest, LoadRestoresStoredPrinters) {
    BrenvikDaemon::dc::DataCenterShadow data;
    // Inserted as B, A, C; C-3 has no address at all.
    for (const auto& [id, ip] : {std::pair{"B-2", "127.0.0.52"}, {"A-1", "127.0.0.51"}, {"C-3", ""}}) {
        auto& s = data.lan_devices[id];
        s.identity.device_id = id;
        s.source = "lan";
        s.lan.ip = ip;
    }
    std::string error;
    // Written through the store, as an earlier run would have left it.
    ASSERT_TRUE(store->save_all(data, error)) << error;

    std::vector<std::pair<std::string, std::string>> asked;
    const bool ok = on_loop([&] {
        // A second manager over the same store, built on the loop; the hook takes the place of a
        // real reconnect and only records the ids asked for.
        BrenvikDaemon::DataCenterManager second(io, dispatcher, *store, dc_timings());
        second.lan_reconnect_hook = [&](const std::string& id, const std::string& ip) { asked.emplace_back(id, ip); };
        std::string e;
        return second.load(e);
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{
                         {"A-1", "127.0.0.51"}, {"B-2", "127.0.0.52"}, {"C-3", ""}}));
    // All three count as LAN devices, and no user was stored.
    EXPECT_TRUE(logs.count_containing("data_center: loaded 0 user(s), 3 device(s) (3 lan, machine-level)"));
    EXPECT_TRUE(logs.count_containing("lan device_id=C-3 ip= loaded, start connect"));
}

}  // namespace
