// The whole daemon carrying device commands for a v2 printer known only
// through the cloud: a slicer session logs in against the fake cloud (under
// the build's own API host name, in the test's own network and mount
// namespaces, its CA trusted through SSL_CERT_FILE), its printer list
// arrives, and its commands reach the cloud's device endpoints signed with
// its own token; a session that has not logged in is refused.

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

TEST(CloudV2Daemon, ALoggedInSessionCommandsItsCloudPrinter) {
    BRENVIK_RUN_IN_FRESH_NETNS_WITH_MOUNTS();
    TempDir dir;
    std::string error;
    const auto owned_cloud = fake_production_cloud(dir.path(), error);
    ASSERT_TRUE(owned_cloud) << error;
    FakeCloud& cloud = *owned_cloud;
    cloud.answer_account("1001", "tok-1001",
                         json::array({{{"key", "DEV-SHELF-1"}, {"machine_type", "FDM"}, {"name", "Shelf"},
                                       {"model_id", 5}, {"id", 77}, {"protocol_version", 2}}}));
    cloud.answer("/v5/devices/light/call",
                 {200, FakeCloud::envelope(1, "ok", {{"code", 200}, {"msg", "done"}, {"msg_id", "cm-1"}})});
    cloud.answer("/v5/devices/axis/call",
                 {200, FakeCloud::envelope(1, "ok", {{"code", 200}, {"params", {{"extrude_state", "extruding"}}}})});
    cloud.expect_token("tok-1001");

    DaemonProcess daemon(dir.path());
    daemon.extra_env = {{"SSL_CERT_FILE", cloud.ca_file().string()}};
    ASSERT_TRUE(daemon.start());
    IpcClient slicer;
    ASSERT_TRUE(slicer.connect(daemon.socket_path(), 10s));
    ASSERT_TRUE(slicer.hello("test-build", "fr"));
    IpcClient stranger;
    ASSERT_TRUE(stranger.connect(daemon.socket_path(), 10s));
    ASSERT_TRUE(stranger.hello());

    const auto started = slicer.call("login", {{"username", "maker@example.test"}, {"password", "pw"}});
    ASSERT_TRUE(started);
    ASSERT_TRUE(slicer.wait_event("cloud_device_list_changed", 20s));

    const json light = {{"device_id", "DEV-SHELF-1"}, {"module", "light"}, {"identifier", "control"},
                        {"params", {{"on", true}}}};
    const auto reply = slicer.call("service_call", light, 20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error_code"], 0) << reply->dump();
    EXPECT_EQ((*reply)["payload"], (json{{"transport_ok", true}, {"msg_id", "cm-1"}, {"code", 200}, {"msg", "done"}}));
    const auto seen = cloud.requests("/v5/devices/light/call");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(json::parse(seen[0].body),
              (json{{"printer_id", 77}, {"identifier", "control"}, {"params", {{"on", true}}}}));
    EXPECT_EQ(seen[0].headers.at("xx-token"), "tok-1001");
    EXPECT_EQ(seen[0].headers.at("xx-language"), "fr");

    // The extruder read lands in the shadow; its subscribers hear it first.
    ASSERT_TRUE(slicer.call("subscribe", {{"route_key", "dev:DEV-SHELF-1:shadow"}}));
    slicer.events.clear();
    const std::string id = slicer.send_request(
        "service_call", {{"device_id", "DEV-SHELF-1"}, {"module", "axis"}, {"identifier", "getExtrudeInfo"}});
    // Frames in arrival order until the answer (the subscription's replay may come first).
    bool heard_extruding = false;
    std::optional<json> extruder;
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         !extruder && std::chrono::steady_clock::now() < until;) {
        auto frame = slicer.read_frame(1s);
        if (!frame) continue;
        if (frame->value("type", "") == "response" && frame->value("request_id", "") == id) {
            extruder = std::move(frame);
        } else if (frame->value("action", "") == "device_shadow_updated" &&
                   frame->dump().find("extruding") != std::string::npos) {
            heard_extruding = true;
        }
    }
    ASSERT_TRUE(extruder);
    EXPECT_TRUE(heard_extruding);
    EXPECT_EQ((*extruder)["payload"]["code"], 200) << extruder->dump();

    const auto refused = stranger.call("service_call", light, 10s);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error_code"], 1);
    EXPECT_EQ((*refused)["error_message"], "user auth not available for device DEV-SHELF-1");
    EXPECT_EQ(cloud.count("/v5/devices/light/call"), 1u);

    EXPECT_TRUE(cloud.violations().empty()) << ::testing::PrintToString(cloud.violations());
    slicer.close();
    stranger.close();
    EXPECT_TRUE(daemon.wait_exit(20s).has_value());
}

}  // namespace
}  // namespace brenvik_test
