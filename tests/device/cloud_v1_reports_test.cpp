// The slicer's capture and transfer status reports to cloud printers of
// protocol v1: published on the account's cloud MQTT connection, checked by
// a subscriber on the cloud broker; no REST call.

#include <gtest/gtest.h>

#include "device/cloud_v1_fixture.hpp"

namespace brenvik_test {
namespace {

using nlohmann::json;

// The two slicer actions under test. In the first test each one goes out on its own subtopic of
// the printer's slicer topic: video for the capture report and fileTransfer for the transfer
// report.
constexpr const char* kCapture = "shengwang_video_report_capture_status";
constexpr const char* kTransfer = "shengwang_file_transfer_report_status";

class CloudV1ReportsTest : public CloudV1Fixture {
protected:
    // A client on the cloud broker listening where the printer would.
    std::unique_ptr<PrinterMqtt> listener(const std::string& filter = "brenvik/brenvikCloud/v1/slicer/printer/M1/DEV1/#") {
        // The client is registered as model M1 and device DEV1, which match the fixture's default
        // CloudDevice. Its subscription is asserted before it is returned, so a later command
        // cannot arrive before the listener is in place.
        auto p = publisher("M1", "DEV1");
        EXPECT_TRUE(p->subscribe(filter));
        return p;
    }
};

TEST_F(CloudV1ReportsTest, ReportsArePublishedOnThePrintersSlicerTopic) {
    auto c = logged_in();
    auto printer = listener();
    struct Case {
        const char* action;
        json payload;
        std::string topic;
        json published;
    };
    // This value is larger than 2147483647, so it checks that a 64-bit millisecond stamp reaches
    // the printer unchanged.
    const std::int64_t stamp = 1765000000123;
    // Only state, timestamp, code and msg are copied from the slicer, so "channel" is dropped. The
    // service then adds action, type and printer_id 4711 from the located device. A member that is
    // missing is published as null rather than left out.
    const Case cases[] = {
        {kCapture,
         {{"state", 2}, {"timestamp", stamp}, {"code", 0}, {"msg", "ok"}, {"channel", "not forwarded"}},
         "brenvik/brenvikCloud/v1/slicer/printer/M1/DEV1/video",
         {{"action", "startCapture"}, {"code", 0}, {"msg", "ok"}, {"printer_id", 4711}, {"state", 2},
          {"timestamp", stamp}, {"type", "video"}}},
        {kTransfer, json::object(), "brenvik/brenvikCloud/v1/slicer/printer/M1/DEV1/fileTransfer",
         {{"action", "startTransfer"}, {"code", nullptr}, {"msg", nullptr}, {"printer_id", 4711},
          {"state", nullptr}, {"timestamp", nullptr}, {"type", "fileTransfer"}}},
        // Members pass unchanged whatever their kind.
        {kTransfer, {{"state", {{"phase", "sending"}}}, {"code", "E1"}, {"msg", json::array({1})}},
         "brenvik/brenvikCloud/v1/slicer/printer/M1/DEV1/fileTransfer",
         {{"action", "startTransfer"}, {"code", "E1"}, {"msg", {1}}, {"printer_id", 4711},
          {"state", {{"phase", "sending"}}}, {"timestamp", nullptr}, {"type", "fileTransfer"}}},
    };
    // wait_commands waits for a running total, so each case waits for exactly one new message, and
    // commands().back() is that case's message.
    std::size_t seen = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.payload.dump());
        const auto reply = command(*c, k.action, k.payload);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["error_code"], 0) << reply->dump();
        const json answer = (*reply)["payload"];
        // Comparing msg_id with itself checks only that the answer holds exactly these two
        // members. The next line tests the id's prefix: rfind with position 0 is a starts-with
        // test.
        EXPECT_EQ(answer, (json{{"msg_id", answer["msg_id"]}, {"transport_ok", true}}));
        EXPECT_EQ(answer["msg_id"].get<std::string>().rfind("daemon-", 0), 0u);
        ASSERT_TRUE(printer->wait_commands(++seen));
        const PrinterCommand got = printer->commands().back();
        EXPECT_EQ(got.topic, k.topic);
        EXPECT_EQ(json::parse(got.payload, nullptr, false), k.published);
    }
    // The reports travel only over MQTT, so the send-order endpoint stays untouched.
    EXPECT_EQ(cloud.count(kSendOrder), 0u);
}

TEST_F(CloudV1ReportsTest, RefusedReportsPublishNothing) {
    // Devices are added on the loop because the fixture's device table is used by the loop thread
    // only. The designated initializers change one member each and leave the rest at their
    // defaults.
    on_loop([this] {
        add_device("NOID", CloudDevice{.printer_id = 0});
        add_device("OTHER", CloudDevice{.owner = "user-2"});
        add_device("NOMODEL", CloudDevice{.model_id = ""});
    });
    auto c = logged_in();
    // This session is never bound, so it has no account.
    auto stranger = client();
    // The wide filter would catch a publish for any device, so a message from any of the four
    // refused cases would show up here.
    auto printer = listener("brenvik/brenvikCloud/v1/slicer/#");
    const struct {
        IpcClient* who;
        const char* device;
        int code;
        std::string text;
    } cases[] = {
        {c.get(), "NOID", 10, "device NOID has no cloud printer_id"},
        {c.get(), "OTHER", 1, "device OTHER does not belong to current session"},
        // Not a credential error: a session without login owns no printer.
        {stranger.get(), "DEV1", 1, "device DEV1 does not belong to current session"},
        {c.get(), "NOMODEL", 1, "device NOMODEL has no model_id; cannot build the V1 downstream topic"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.device);
        expect_error(command(*k.who, kCapture, {{"state", 1}}, k.device), k.code, k.text);
    }
    // Only the unbound session's refusal produces this line, and its user field is empty.
    EXPECT_EQ(logs.count("device_service: v1_cloud shengwang_video_report_capture_status dropped, device=DEV1 "
                         "user= owner=user-1: device does not belong to current session"),
              1u);
    // This waits a short 100 ms window for any message at all.
    EXPECT_FALSE(printer->wait_commands(1, std::chrono::milliseconds(100)));
}

TEST_F(CloudV1ReportsTest, WithoutALiveConnectionTheSlicerIsToldSo) {
    auto c = logged_in();
    // After the broker is killed, the test waits until the session manager reports the account's
    // connection as down. Only then does it expect each action to fail with code 4.
    broker.kill();
    ASSERT_TRUE(eventually([&] { return !live(kUser); }));
    for (const char* action : {kCapture, kTransfer}) {
        SCOPED_TRACE(action);
        expect_error(command(*c, action, {{"state", 3}}), 4, "cloud MQTT connection is not live");
    }
}

}  // namespace
}  // namespace brenvik_test
