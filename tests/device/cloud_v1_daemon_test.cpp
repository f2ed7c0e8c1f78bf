// The whole daemon commanding a cloud printer of protocol v1: a slicer session
// logs in, the account's printer list names the printer, and its commands
// reach the fake cloud's send-order call under the build's own API host name
// (a private /etc/hosts in the test's own network and mount namespaces, the
// fake cloud on port 443, its CA trusted through SSL_CERT_FILE).

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/fake_cloud.hpp"
#include "support/ipc_client.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace brenvik_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(CloudV1Daemon, CommandsReachTheSendOrderCallWithTheSessionsAccount) {
    BRENVIK_RUN_IN_FRESH_NETNS_WITH_MOUNTS();
    TempDir dir;
    std::string error;
    const auto owned_cloud = fake_production_cloud(dir.path(), error);
    ASSERT_TRUE(owned_cloud) << error;
    FakeCloud& cloud = *owned_cloud;
    cloud.answer_account("2002", "tok-2002",
                         json::array({{{"key", "DEV-ATTIC-1"}, {"machine_type", "FDM"}, {"name", "Attic"},
                                       {"model_id", 5}, {"id", 91}, {"protocol_version", 1}}}));
    cloud.answer("/work/operation/sendOrder", {200, FakeCloud::envelope(1040, "printer offline")});
    cloud.expect_token("tok-2002");

    DaemonProcess daemon(dir.path());
    daemon.extra_env = {{"SSL_CERT_FILE", cloud.ca_file().string()}};
    ASSERT_TRUE(daemon.start());
    IpcClient slicer;
    ASSERT_TRUE(slicer.connect(daemon.socket_path(), 10s));
    ASSERT_TRUE(slicer.hello("test-build", "en"));

    ASSERT_TRUE(slicer.call("login", {{"username", "maker@example.test"}, {"password", "pw"}}));
    ASSERT_TRUE(slicer.wait_event("cloud_device_list_changed", 20s));

    // The cloud refuses the order: the slicer hears its code and text.
    const auto stop = slicer.call("print_stop", {{"device_id", "DEV-ATTIC-1"}, {"task_id", "555"}}, 20s);
    ASSERT_TRUE(stop);
    ASSERT_EQ((*stop)["error_code"], 0) << stop->dump();
    EXPECT_EQ((*stop)["payload"]["transport_ok"], true);
    EXPECT_EQ((*stop)["payload"]["code"], 1040);
    EXPECT_EQ((*stop)["payload"]["msg"], "printer offline");
    auto orders = cloud.requests("/work/operation/sendOrder");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(json::parse(orders[0].body, nullptr, false),
              (json{{"order_id", 44}, {"printer_id", 91}, {"project_id", "555"}}));
    EXPECT_EQ(orders[0].headers["xx-language"], "en");

    // Print start goes as a form.
    cloud.answer("/work/operation/sendOrder", {200, FakeCloud::envelope(1, "ok")});
    const auto start = slicer.call("print_start", {{"device_id", "DEV-ATTIC-1"}, {"task_id", "556"}}, 20s);
    ASSERT_TRUE(start);
    EXPECT_EQ((*start)["payload"]["code"], 1) << start->dump();
    orders = cloud.requests("/work/operation/sendOrder");
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[1].form, (std::map<std::string, std::string>{
                                  {"order_id", "1"}, {"printer_id", "91"}, {"project_id", "556"}}));

    // No cloud broker is reachable here: the status report says so.
    const auto report = slicer.call("shengwang_video_report_capture_status",
                                    {{"device_id", "DEV-ATTIC-1"}, {"state", 1}}, 10s);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["error_code"], 4) << report->dump();
    EXPECT_EQ((*report)["error_message"], "cloud MQTT connection is not live");

    EXPECT_TRUE(cloud.violations().empty()) << ::testing::PrintToString(cloud.violations());
    slicer.close();
    EXPECT_TRUE(daemon.wait_exit(20s).has_value());
}

}  // namespace
}  // namespace brenvik_test
