// The whole daemon in the production configuration against a broker that
// requires a client certificate: the program placed in a folder of its own
// with the TLS material beside it, the broker and the fake cloud reached
// under the build's own host names (a private /etc/hosts in the test's own
// network and mount namespaces), the login through the daemon's socket.

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/cloud_mqtt_credentials.hpp"
#include "daemon/cloud_env.hpp"
#include "platform/executable_path.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_cloud.hpp"
#include "support/ipc_client.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/netns.hpp"
#include "support/printer_mqtt.hpp"
#include "support/temp_dir.hpp"

namespace brenvik_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace cloud_env = BrenvikDaemon::cloud_env;

// The first log line of the daemon that starts with `prefix`, once written.
std::string wait_log_line(const DaemonProcess& daemon, const std::string& prefix, std::chrono::milliseconds timeout) {
    for (const auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
        for (const auto& line : log_messages(daemon.log_folder())) {
            const auto at = line.find(prefix);
            if (at != std::string::npos) return line.substr(at);
        }
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

// Publishes until the slicer hears the message as "cloud_message" (the
// account's subscription may still be on its way at the first try).
std::optional<json> publish_until_heard(PrinterMqtt& printer, IpcClient& slicer, const std::string& topic,
                                        const std::string& payload) {
    for (int attempt = 0; attempt < 40; ++attempt) {
        if (!printer.publish(topic, payload)) return std::nullopt;
        if (auto e = slicer.wait_event("cloud_message", 250ms)) return e;
    }
    return std::nullopt;
}

class CloudDaemonTls : public ::testing::Test {
protected:
    // Starts the broker under the build's host name with a server
    // certificate for `certified_name` (empty: that host name), the fake
    // cloud, and the daemon placed beside its material, and logs a slicer
    // session in. Runs in the re-run child only.
    void log_in(std::string certified_name = "") {
        // The placed program finds the material where this build looks for it.
        const auto here = BrenvikDaemon::platform::executable_path().parent_path();
        const auto tls_folder = BrenvikDaemon::default_cloud_tls_dir().lexically_relative(here);
        if (tls_folder.empty() || *tls_folder.begin() == "..")
            GTEST_SKIP() << "this build's TLS folder is not beside the executable";

        const auto cn = cloud_env::default_endpoints(cloud_env::Env::prod, cloud_env::Region::CN);
        const std::string scheme = "mqtts://";
        ASSERT_EQ(cn.mqtt_broker_uri.rfind(scheme, 0), 0u) << cn.mqtt_broker_uri;
        broker_host = cn.mqtt_broker_uri.substr(scheme.size(), cn.mqtt_broker_uri.rfind(':') - scheme.size());
        ASSERT_EQ(cn.mqtt_broker_uri, scheme + broker_host + ":8883");
        std::string error;
        cloud = fake_production_cloud(dir.path(), error, "127.0.0.6 " + broker_host + "\n");
        ASSERT_TRUE(cloud) << error;

        // The broker on the build's port, with a CA of RSA (the password is
        // encrypted with the CA's public key) that also signs the client's
        // certificate; the user name the daemon sends shows in its log.
        if (certified_name.empty()) certified_name = broker_host;
        CertOptions server;
        server.common_name = certified_name;
        server.dns_names = {certified_name};
        certs = make_test_certs(server, /*rsa_ca=*/true);
        BrokerOptions broker_options;
        broker_options.certs = &certs;
        broker_options.address = "127.0.0.6";
        broker_options.mtls_port = 8883;
        broker_options.mtls_keeps_user_name = true;
        broker = std::make_unique<MosquittoBroker>(broker_options);
        ASSERT_TRUE(broker->start()) << broker->last_error();

        cloud->answer("/user/public/login",
                      {200, FakeCloud::login_envelope("1001", "tok-1001", {{"mobile", "5550142"}})});
        cloud->answer("v5/printer/list", {200, FakeCloud::envelope(1, "ok", {{"printers", printers}})});
        cloud->answer("farm/message/list", {200, FakeCloud::envelope(1, "ok", {{"list", json::array()}})});
        cloud->answer("work/index/getUserStore", {200, FakeCloud::envelope(1, "ok", {{"total", 10}})});
        cloud->expect_token("tok-1001");

        // The program placed in a folder of its own (bound there, not
        // copied), with its material beside it, owner-only as it demands.
        const auto app = dir / "app";
        std::filesystem::create_directories(app / tls_folder);
        ASSERT_TRUE(bind_mount_file(daemon_executable(), app / "BrenvikDaemon", error)) << error;
        const std::pair<const char*, const std::string*> material[] = {
            {BrenvikDaemon::kCloudCaFile, &certs.ca_pem},
            {BrenvikDaemon::kCloudCertFile, &certs.client_pem},
            {BrenvikDaemon::kCloudKeyFile, &certs.client_key_pem}};
        for (const auto& [name, text] : material) {
            ASSERT_TRUE(write_text(app / tls_folder / name, *text));
            ::chmod((app / tls_folder / name).c_str(), 0600);
        }

        // The production configuration: no slicer switch to the test cloud.
        daemon = std::make_unique<DaemonProcess>(dir.path());
        daemon->executable = app / "BrenvikDaemon";
        daemon->extra_env = {{"SSL_CERT_FILE", cloud->ca_file().string()}};
        ASSERT_TRUE(daemon->start());
        ASSERT_TRUE(slicer.connect(daemon->socket_path(), 10s));
        ASSERT_TRUE(slicer.hello());
        ASSERT_TRUE(slicer.call("subscribe", {{"route_key", "cloud"}}));
        const auto started = slicer.call("login", {{"username", "maker@example.test"}, {"password", "pw"}});
        ASSERT_TRUE(started);
        EXPECT_EQ((*started)["payload"]["operation"], "started");
    }

    void TearDown() override {
        if (cloud) EXPECT_TRUE(cloud->violations().empty()) << ::testing::PrintToString(cloud->violations());
        if (daemon) {
            for (const auto& line : log_messages(daemon->log_folder())) {
                EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
            }
            slicer.close();
            EXPECT_TRUE(daemon->wait_exit(20s).has_value());
            // The folder can go only once the program is no longer bound there.
            ::umount2((dir / "app" / "BrenvikDaemon").c_str(), MNT_DETACH);
        }
    }

    // The account's printer list.
    json printers = json::array({{{"key", "DEV-SHELF-1"}, {"machine_type", "FDM"}, {"name", "Shelf"}, {"model_id", 5},
                                  {"id", 77}, {"protocol_version", 2}}});
    TempDir dir;
    std::string broker_host;
    TestCerts certs;
    std::unique_ptr<MosquittoBroker> broker;
    std::unique_ptr<FakeCloud> cloud;
    std::unique_ptr<DaemonProcess> daemon;
    IpcClient slicer;
};

TEST_F(CloudDaemonTls, ProductionLoginConnectsWithTheProvisionedClientCertificate) {
    BRENVIK_RUN_IN_FRESH_NETNS_WITH_MOUNTS();
    log_in();
    if (HasFatalFailure() || IsSkipped()) return;
    const auto state = slicer.wait_event("cloud_state", 20s);
    ASSERT_TRUE(state) << broker->log();
    EXPECT_EQ((*state)["payload"]["state"], "connected");
    EXPECT_EQ((*state)["payload"]["user_id"], "1001");

    // The broker saw the login derived from the account's token: "pcf_" and
    // the token's MD5 as client id, the login user in the user name.
    const std::string broker_log = broker->log();
    EXPECT_NE(broker_log.find(" as pcf_b4c2f222273963d4a11f586bfe072539 ("), std::string::npos) << broker_log;
    EXPECT_TRUE(std::regex_search(broker_log, std::regex(R"(u'user\|pcf\|5550142\|[0-9a-f]{32}')"))) << broker_log;

    // A report of the account's printer reaches the slicer as received.
    const std::string subscribed =
        wait_log_line(*daemon, "cloud: subscribe v2 device (user=1001, device=DEV-SHELF-1, topic=", 20s);
    ASSERT_FALSE(subscribed.empty());
    const auto filter_at = subscribed.find("topic=") + 6;
    std::string topic = subscribed.substr(filter_at, subscribed.rfind(')') - filter_at);
    ASSERT_TRUE(topic.ends_with("/#")) << topic;
    topic = topic.substr(0, topic.size() - 1) + "property/report";
    PrinterMqtt printer(broker->plain_uri(), broker->options().user, broker->options().password, "5", "DEV-SHELF-1");
    ASSERT_TRUE(printer.start());
    const std::string report = R"({"params":{"fan":{"speed":3}}})";
    const auto heard = publish_until_heard(printer, slicer, topic, report);
    ASSERT_TRUE(heard);
    EXPECT_EQ((*heard)["payload"]["topic"], topic);
    EXPECT_EQ((*heard)["payload"]["payload"], report);
    EXPECT_EQ((*heard)["payload"]["user_id"], "1001");

    // Bytes that are not UTF-8 arrive replaced, not dropped.
    ASSERT_TRUE(printer.publish(topic, "temp \xFF"));
    std::optional<json> replaced;
    while (auto e = slicer.wait_event("cloud_message", 5s)) {
        if ((*e)["payload"]["payload"] != report) {
            replaced = e;
            break;
        }
    }
    ASSERT_TRUE(replaced);
    EXPECT_EQ((*replaced)["payload"]["payload"], "temp \xEF\xBF\xBD");
}

// A printer id no topic can hold would make every subscribe of the account
// malformed and the broker drop the connection, over and over: it is skipped,
// and the account keeps its link and its other printers.
TEST_F(CloudDaemonTls, UnusablePrinterIdKeepsTheLinkUp) {
    BRENVIK_RUN_IN_FRESH_NETNS_WITH_MOUNTS();
    printers.insert(printers.begin(), {{"key", std::string(70000, 'A')}, {"machine_type", "FDM"}, {"model_id", 5},
                                       {"id", 78}, {"protocol_version", 2}});
    log_in();
    if (HasFatalFailure() || IsSkipped()) return;
    const auto state = slicer.wait_event("cloud_state", 20s);
    ASSERT_TRUE(state) << broker->log();
    EXPECT_EQ((*state)["payload"]["state"], "connected");

    // The good printer's subscription is granted: its report reaches the slicer.
    const std::string topic = "v2/up/5/DEV-SHELF-1/public/property/report";
    PrinterMqtt printer(broker->plain_uri(), broker->options().user, broker->options().password, "5", "DEV-SHELF-1");
    ASSERT_TRUE(printer.start());
    ASSERT_TRUE(publish_until_heard(printer, slicer, topic, R"({"params":{"fan":{"speed":3}}})")) << broker->log();

    const auto listed = slicer.call("device_list_get", json::object(), 10s);
    ASSERT_TRUE(listed);
    ASSERT_EQ((*listed)["payload"]["cloud"].size(), 1u) << listed->dump().substr(0, 500);
    EXPECT_EQ((*listed)["payload"]["cloud"][0]["identity"]["device_id"], "DEV-SHELF-1");

    // The link never went down.
    for (const json& event : slicer.events) {
        if (event.value("action", "") == "cloud_state") EXPECT_EQ(event["payload"]["state"], "connected") << event;
    }
}

// A printer list of 200,000 entries, well under the largest reply taken, is
// refused unparsed: another session's pings are answered meanwhile, and the
// account keeps its printers and its link.
TEST_F(CloudDaemonTls, AnOverlongPrinterListIsRefusedWithoutHoldingUpTheLoop) {
    BRENVIK_RUN_IN_FRESH_NETNS_WITH_MOUNTS();
    log_in();
    if (HasFatalFailure() || IsSkipped()) return;
    const auto state = slicer.wait_event("cloud_state", 20s);
    ASSERT_TRUE(state) << broker->log();
    EXPECT_EQ((*state)["payload"]["state"], "connected");
    const auto listed = [&] {
        const auto list = slicer.call("device_list_get", json::object(), 10s);
        return list ? (*list)["payload"]["cloud"] : json();
    };
    ASSERT_TRUE(slicer.wait_until([&] { return listed().size() == 1u; }, 20s));

    std::string many = "[";
    for (int i = 0; i < 200000; ++i) many += (i ? R"(,{"key":"P)" : R"({"key":"P)") + std::to_string(i) + R"(","machine_type":"FDM"})";
    many += "]";
    cloud->answer("v5/printer/list",
                  {200, R"({"code":1,"msg":"ok","data":{"printers":)" + many + "}}"});
    IpcClient pinger;
    ASSERT_TRUE(pinger.connect(daemon->socket_path(), 10s));
    ASSERT_TRUE(pinger.hello());
    const auto refresh = slicer.call("refresh_device_list", json::object(), 10s);
    ASSERT_TRUE(refresh);
    EXPECT_EQ((*refresh)["payload"]["accepted"], true) << refresh->dump();
    const auto refused = [&] {
        const auto lines = log_messages(daemon->log_folder());
        return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("user decoder: printer_list of more than 1000 entries refused, devices kept") !=
                   std::string::npos;
        });
    };
    const auto until = std::chrono::steady_clock::now() + 30s;
    int pings = 0;
    while (!refused() && std::chrono::steady_clock::now() < until) {
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(pinger.call("ping", json::object(), 20s));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "ping " << pings;
        ++pings;
    }
    ASSERT_TRUE(refused());
    EXPECT_EQ(cloud->count("v5/printer/list"), 2u);

    const json kept = listed();
    ASSERT_EQ(kept.size(), 1u) << kept.dump().substr(0, 300);
    EXPECT_EQ(kept[0]["identity"]["device_id"], "DEV-SHELF-1");
    // The link is up: the printer's report still reaches the slicer.
    PrinterMqtt printer(broker->plain_uri(), broker->options().user, broker->options().password, "5", "DEV-SHELF-1");
    ASSERT_TRUE(printer.start());
    ASSERT_TRUE(publish_until_heard(printer, slicer, "v2/up/5/DEV-SHELF-1/public/property/report",
                                    R"({"params":{"fan":{"speed":4}}})"));
    for (const json& event : slicer.events) {
        if (event.value("action", "") == "cloud_state") EXPECT_EQ(event["payload"]["state"], "connected") << event;
    }
    pinger.close();
}

TEST_F(CloudDaemonTls, BrokerCertifiedForAnotherHostIsRefused) {
    BRENVIK_RUN_IN_FRESH_NETNS_WITH_MOUNTS();
    // Signed by the provisioned CA, but not for the broker's name.
    log_in("elsewhere.brenvik-test.invalid");
    if (HasFatalFailure() || IsSkipped()) return;
    EXPECT_FALSE(wait_log_line(*daemon, "cloud: CONNECTED reported failure (user=1001)", 20s).empty());
    EXPECT_FALSE(slicer.wait_event("cloud_state", 100ms).has_value());
    EXPECT_EQ(broker->log().find(" as pcf_"), std::string::npos) << broker->log();
}

}  // namespace
}  // namespace brenvik_test
