// The whole daemon and a cloud printer: the daemon in its own network and
// mount namespaces, the fake cloud under the build's API host name (private
// /etc/hosts, port 443, its CA trusted through SSL_CERT_FILE). At start the
// daemon fetches and stores the material catalogue; a slicer logs in, the
// printer list makes a v2 printer, and opening it reads its cloud state
// until the shadow is synced, with the catalogue's limits applied.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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

CloudReply ok(const json& data) { return {200, FakeCloud::envelope(1, "ok", data)}; }

TEST(ManagerCloudDaemon, OpeningACloudPrinterSyncsItsShadowFromTheCloud) {
    BRENVIK_RUN_IN_FRESH_NETNS_WITH_MOUNTS();
    TempDir dir;
    std::string error;
    const auto owned_cloud = fake_production_cloud(dir.path(), error);
    ASSERT_TRUE(owned_cloud) << error;
    FakeCloud& cloud = *owned_cloud;
    cloud.answer("/v3/lan_network/index",
                 ok({{"printer_list", json::array({{{"model_id", 5},
                                                     {"temp_limit", {{"nozzle_temp_limit", {0, 285}},
                                                                     {"hotbed_temp_limit", {0, 95}}}}}})}}));
    cloud.answer_account("1001", "tok-1001",
                         json::array({{{"key", "DEV-CLOUD-1"}, {"machine_type", "FDM"}, {"name", "Loft"},
                                       {"model_id", 5}, {"id", 77}, {"protocol_version", 2},
                                       {"device_status", 1}}}));
    cloud.answer("v5/printer/home", ok({{"printer", {{"cn_code", "CN-LOFT"}, {"machine_mac", "0A:0B:0C:0D:0E:0F"}}}}));
    cloud.answer("v5/printer/firmware/versions", ok({{"printer_id", 77}, {"version", {{"firmware_version", "V3.1"}}}}));
    cloud.answer("v5/devices/shadow/read", ok({{"state", {{"reported", {{"deviceSettings", {{"sleep_time", 5}}}}}}}}));
    cloud.answer("v5/devices/hardwareProfile/read", ok({{"params", {{"head_channel_count", 1}}}}));
    cloud.answer("v5/devices/deviceSettings/read", ok({{"params", {{"screen_off_time", 60}}}}));
    cloud.answer("v5/devices/multiColorBox/read", ok({{"params", json::object()}}));
    cloud.answer("v5/devices/extfilbox/read", ok({{"params", json::object()}}));
    cloud.expect_token("tok-1001");

    DaemonProcess daemon(dir.path());
    daemon.extra_env = {{"SSL_CERT_FILE", cloud.ca_file().string()}};
    ASSERT_TRUE(daemon.start());
    IpcClient slicer;
    ASSERT_TRUE(slicer.connect(daemon.socket_path(), 10s));
    ASSERT_TRUE(slicer.hello());

    // The catalogue asked for at start is stored.
    const auto catalog_file = daemon.home() / "Library" / "Caches" / "BrenvikDaemon" / "shadow" / "material_catalog.json";
    ASSERT_TRUE(slicer.wait_until([&] { return std::filesystem::exists(catalog_file); }, 20s));
    EXPECT_EQ(cloud.count("/v3/lan_network/index"), 1u);

    ASSERT_TRUE(slicer.call("login", {{"username", "maker@example.test"}, {"password", "pw"}}));
    ASSERT_TRUE(slicer.wait_event("cloud_device_list_changed", 20s));
    ASSERT_TRUE(slicer.call("subscribe", {{"route_key", "dev:DEV-CLOUD-1:shadow"}}));
    const auto opened = slicer.call("device_shadow_get", {{"device_id", "DEV-CLOUD-1"}}, 10s);
    ASSERT_TRUE(opened);
    ASSERT_EQ((*opened)["payload"]["found"], true) << opened->dump();

    // The reads (home, versions, shadow, two modules) land one by one, each
    // with its delta: the four initial reads flip "shadow_synced", the
    // versions read, which runs beside them, brings the firmware. Asking
    // again before the shadow is synced would rightly read everything again.
    // The first change sent for the printer is a whole snapshot, the later
    // ones deltas, and which read lands first varies: a value counts in
    // either (the subscription's snapshot came before any read, so it has
    // neither).
    const auto heard = [&](const char* pointer, const json& value) {
        return std::any_of(slicer.events.begin(), slicer.events.end(), [&](const json& frame) {
            return frame.value("action", "") == "device_shadow_updated" &&
                   frame.value(json::json_pointer(pointer), json()) == value;
        });
    };
    ASSERT_TRUE(slicer.wait_until([&] {
        return heard("/payload/changed_fields/shadow_synced", true) &&
               heard("/payload/changed_fields/ota/firmware", "V3.1");
    }, 30s)) << ::testing::PrintToString(slicer.events);
    const auto now = slicer.call("device_shadow_get", {{"device_id", "DEV-CLOUD-1"}}, 10s);
    ASSERT_TRUE(now);
    const json shadow = (*now)["payload"]["device"];
    ASSERT_TRUE(shadow.value("shadow_synced", false)) << shadow.dump();
    EXPECT_EQ(shadow["identity"]["cn_code"], "CN-LOFT");
    EXPECT_EQ(shadow["tempature"]["temp_limit"]["nozzle_max"], 285) << shadow["tempature"].dump();
    EXPECT_EQ(shadow["ota"]["firmware"], "V3.1");
    for (const char* path : {"v5/printer/home", "v5/printer/firmware/versions", "v5/devices/shadow/read",
                             "v5/devices/hardwareProfile/read", "v5/devices/deviceSettings/read"}) {
        EXPECT_EQ(cloud.count(path), 1u) << path;
    }
    EXPECT_TRUE(cloud.violations().empty()) << ::testing::PrintToString(cloud.violations());
    slicer.close();
    EXPECT_TRUE(daemon.wait_exit(20s).has_value());
}

}  // namespace
}  // namespace brenvik_test
