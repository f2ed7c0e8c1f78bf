// The data center manager's cloud side in-process: its own REST reads against
// the fake cloud over HTTPS (every request recorded and its signed headers
// checked), slicer sessions on the real IPC server, the real store, and
// stepped wall and monotonic clocks.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/cloud_user_api.hpp"
#include "daemon/event_dispatcher.hpp"
#include "daemon/ipc_server.hpp"
#include "datacenter/data_center_store.hpp"
#include "datacenter_manager/data_center_manager.hpp"
#include "report/track_service.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/memory_session.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

namespace brenvik_test {
namespace {

using namespace std::chrono_literals;
using BrenvikDaemon::dc::BizSource;
using BrenvikDaemon::dc::DeviceShadow;
using BrenvikDaemon::dc::UserReadKind;
using BrenvikDaemon::dc::V2ReadKind;
using nlohmann::json;

// The user every test logs in as; the expected log lines spell it out again as "user=2001".
constexpr const char* kUser = "2001";
// The fake cloud is told to expect this token, and auth() puts it into login_token by default, so
// a request that carries another token shows up among the violations that the destructor checks.
constexpr const char* kToken = "tok-2001";

// Where an order stands in the fixed order of the initial query.
int sent_position(const CloudRequest& request) {
    // The order ids in the order the manager sends its v1 initial query. A recorded order's
    // position is its index here, and an id not listed, or a body without order_id (read as -1),
    // gets kOrder.size() and sorts after every known one.
    static const std::vector<int> kOrder = {1222, 1241, 1232, 1231, 1242, 1206, 5, 1230, 1252, 1262};
    const int id = json::parse(request.body).value("order_id", -1);
    // The distance from begin() to the found element is the index, for example 1206 gives 5.
    return static_cast<int>(std::find(kOrder.begin(), kOrder.end(), id) - kOrder.begin());
}

// Builds one entry of a cloud printer list. The id becomes the printer_id of every request for
// that printer (77 gives "printer_id=77"), id 0 stands for a printer without an id, and
// protocol_version 1 or 2 selects the v1 or v2 path. model_id is always 5, which the catalogue
// test matches.
json printer_entry(const std::string& key, std::int64_t id, int protocol, const std::string& name = "Bench") {
    return {{"key", key}, {"machine_type", "FDM"}, {"name", name}, {"model_id", 5}, {"id", id},
            {"protocol_version", protocol}, {"device_status", 1}};
}

// Runs the manager on a real io_context, dispatcher, IPC server and store, all on the test's own
// thread: nothing moves until a test drives the loop with run_until() or settle(). The cloud-link
// queries are answered from the sets that tests fill, and the printer-list read is only recorded.
class ManagerCloudTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so dir and cloud already exist here. The server
    // needs *track and the manager needs *store, which is why the body creates them in this order.
    ManagerCloudTest() {
        track = std::make_unique<BrenvikDaemon::report::TrackService>(io, "pc-test", dir / "track", json::object());
        // The socket lives in the temp dir, so each test has its own.
        server = std::make_unique<BrenvikDaemon::IPCServer>(io, dispatcher, *track, (dir / "d.sock").string(),
                                                            "9.8.7", [] {});
        // The catalogue test looks for material_catalog.json under this "shadow" directory.
        store = std::make_unique<BrenvikDaemon::DataCenterStore>(dir.path() / "shadow");
        BrenvikDaemon::DataCenterTimings t;
        // The wall clock is read from the atomic now_s on every call, so a test steps it with a
        // plain assignment, as the rename test does at +120 s and +121 s.
        t.unix_now = [this] { return now_s.load(); };
        // The monotonic clock is a fixed base plus steady_offset, so a test advances it (10 s,
        // then 20 s more) to move across the feed-module window without sleeping.
        t.steady_now = [this] { return steady_base + steady_offset; };
        BrenvikDaemon::HttpClientSettings rest;
        // REST reads go over HTTPS to the fake cloud, whose CA is trusted only through this file.
        rest.extra_ca_file = cloud.ca_file().string();
        dcm = std::make_unique<BrenvikDaemon::DataCenterManager>(io, dispatcher, *store, t, rest);
        // Registers the actions that MemorySession calls such as device_shadow_get reach.
        dcm->register_actions(*server);
        server->add_route_subscribed_listener(
            [this](const std::shared_ptr<BrenvikDaemon::ClientSession>& session, const std::string& route_key) {
                // Stands in for the account manager binding a session.
                if (route_key.rfind("test-bind:", 0) == 0) session->user_id = route_key.substr(10);
                // Each subscription gets its replay, so a watcher starts with a snapshot of the
                // printer. The bind above runs first, so the replay already sees the session's
                // user.
                dcm->replay_shadow_on_subscribe(session, route_key);
            });
        // The account counts as connected only when its user is in `connected`; the v1 tests
        // insert kUser to get past this check.
        dcm->cloud_sessions.is_account_connected = [this](const std::string& user) { return connected.count(user) > 0; };
        // A shadow read that wakes the cloud link reaches this hook, which does nothing here.
        dcm->cloud_sessions.attempt_connect = [](const std::string&) {};
        // A printer's v1 topic counts as granted only when its device id is in v1_subscribed.
        dcm->cloud_sessions.is_device_v1_subscribed = [this](const std::string&, const std::string& device) {
            return v1_subscribed.count(device) > 0;
        };
        // No printer-list request goes out: each call is recorded as "user/language" and reported
        // as sent, so the reconnect test can compare list_reads exactly.
        dcm->user_api.fetch_printer_list = [this](const std::string& user, const std::string& language) {
            list_reads.push_back(user + "/" + language);
            return true;
        };
        dcm->cloud_devices_changed_hook = [this](const std::string& user) { devices_changed.push_back(user); };
        // From here on, every request the fake cloud sees must carry kToken.
        cloud.expect_token(kToken);
    }

    // Checks the fake cloud's violations after every test, before the manager goes, so no single
    // test has to assert that its requests carried the right token.
    ~ManagerCloudTest() override {
        EXPECT_TRUE(cloud.violations().empty()) << ::testing::PrintToString(cloud.violations());
        dcm.reset();
    }

    // Login data that points the manager at the fake cloud: its base URL and host, plus fixed
    // client headers. The region defaults to "CN"; the reconnect test passes "Global" for its
    // second user.
    BrenvikDaemon::dc::UserAuth auth(const std::string& token = kToken, const std::string& region = "CN") {
        BrenvikDaemon::dc::UserAuth a;
        a.login_token = token;
        a.base_url = cloud.base_url();
        a.region = region;
        a.headers.host = cloud.host();
        a.headers.xx_version = "2.0.1.373";
        a.headers.xx_is_cn = "1";
        a.headers.xx_device_type = "pcf";
        return a;
    }

    // Logs in with an empty profile. Calling it again for the same user is a relogin, which clears
    // that user's cloud printers.
    void log_in(const std::string& user = kUser) { dcm->set_user_auth(user, {}, auth()); }

    // Feeds a printer list as if it had been read from the cloud, with an empty context and
    // language. The ASSERT ends only this helper, not the calling test.
    void list(const json& printers, const std::string& user = kUser) {
        ASSERT_TRUE(dcm->apply_user_read_result(user, {{"printers", printers}}, UserReadKind::PrinterList,
                                                json::object(), ""));
    }

    // Returns the user's cloud shadow for a device, or null when the user or the device is
    // unknown. Tests call it again after each step rather than keeping an old pointer.
    const DeviceShadow* cloud_shadow(const std::string& device, const std::string& user = kUser) {
        const auto* u = dcm->find_user(user);
        if (!u) return nullptr;
        const auto it = u->cloud_devices.find(device);
        return it == u->cloud_devices.end() ? nullptr : &it->second;
    }

    // A session bound to the user and subscribed to the printer's shadow.
    std::unique_ptr<MemorySession> watcher(const std::string& device, const std::string& language = "EN") {
        auto s = std::make_unique<MemorySession>(*server, language);
        // The bind comes first so that the session already has its user when it subscribes to the
        // device route. An unbound session would get no replay of a cloud printer.
        s->subscribe(std::string("test-bind:") + kUser);
        s->subscribe(std::string("user:") + kUser);
        s->subscribe("dev:" + device + ":shadow");
        return s;
    }

    // Runs the loop until done() holds or the limit (10 s by default) passes, and returns false on
    // timeout; callers ASSERT on the result.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return brenvik_test::run_until(io, done, limit);
    }
    // Lets every reply that is due arrive and be handled.
    void settle() { run_for(io, 60ms); }

    // A 200 reply whose envelope has code 1 and message "ok" around the given data.
    static CloudReply ok(const json& data) { return {200, FakeCloud::envelope(1, "ok", data)}; }

    // Declared first, so it captures from construction on and is destroyed last.
    LogCapture logs;
    TempDir dir;
    // Needs dir, which is declared above it.
    FakeCloud cloud{dir.path()};
    boost::asio::io_context io;
    BrenvikDaemon::EventDispatcher dispatcher;
    std::unique_ptr<BrenvikDaemon::report::TrackService> track;
    std::unique_ptr<BrenvikDaemon::IPCServer> server;
    std::unique_ptr<BrenvikDaemon::DataCenterStore> store;
    std::unique_ptr<BrenvikDaemon::DataCenterManager> dcm;
    // Atomic because the unix_now lambda reads it while tests assign it.
    std::atomic<std::uint64_t> now_s{1765800000};
    const std::chrono::steady_clock::time_point steady_base = std::chrono::steady_clock::now();
    // Starts at zero, so the monotonic clock begins at steady_base.
    std::chrono::steady_clock::duration steady_offset{};
    std::set<std::string> connected;
    std::set<std::string> v1_subscribed;
    std::vector<std::string> list_reads;
    std::vector<std::string> devices_changed;
};

// A v2 printer fresh from the printer list is opened by a slicer: its home,
// firmware versions, shadow and two profile modules are read, each reply
// clears its bit, and the shadow ends synced.
TEST_F(ManagerCloudTest, OpeningAListedV2PrinterReadsItsWholeCloudState) {
    // The printer must be logged in and listed before any read has a printer id to use.
    log_in();
    list(json::array({printer_entry("DEV-V2", 77, 2)}));
    // A freshly listed v2 printer has four bits set. A lone deviceSettings read leaves 0x7, which
    // shows that one of these bits belongs to that read.
    ASSERT_EQ(cloud_shadow("DEV-V2")->shadow_sync_flag, 0xfu);

    // The home reply also carries a login_token under hardware_profile; it must never reach the
    // log.
    cloud.answer("v5/printer/home",
                 ok({{"printer",
                      {{"cn_code", "CN-77"}, {"create_time", "42 days"}, {"machine_mac", "AA:BB:CC:00:11:22"},
                       {"temp_limit", {{"nozzle_temp_limit", {0, 300}}, {"hotbed_temp_limit", {0, 100}}}},
                       {"version", {{"firmware_version", "V1.4.3"}}},
                       {"statistics", {{"material_unit", "g"}}},
                       {"hardware_profile", {{"login_token", "never-logged"}}}}}}));
    // The first entry belongs to another printer (id "11", as text). Only the entry whose
    // printer_id is 77 may be applied, as the firmware check shows.
    cloud.answer("v5/printer/firmware/versions",
                 ok(json::array({{{"printer_id", "11"}, {"version", {{"firmware_version", "WRONG"}}}},
                                 {{"printer_id", 77}, {"version", {{"firmware_version", "V1.4.3"}}}}})));
    cloud.answer("v5/devices/shadow/read",
                 ok({{"state", {{"reported", {{"deviceSettings", {{"screen_off_time", 120}}}}}}}}));
    // hardwareProfile comes wrapped in params.hardwareProfile, while deviceSettings below comes
    // flat in params; both shapes are accepted.
    cloud.answer("v5/devices/hardwareProfile/read",
                 ok({{"params", {{"hardwareProfile", {{"head_channel_count", 2}}}}}}));
    cloud.answer("v5/devices/deviceSettings/read", ok({{"params", {{"sleep_time", 30}}}}));
    cloud.answer("v5/devices/multiColorBox/read", ok({{"params", json::object()}}));
    cloud.answer("v5/devices/extfilbox/read", ok({{"params", json::object()}}));

    auto slicer = watcher("DEV-V2");
    // Opening the printer starts all of its initial reads.
    const auto reply = slicer->call("device_shadow_get", {{"device_id", "DEV-V2"}});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->payload["found"]);
    // The flag, the versions read and the extfilbox read finish independently, so all three are
    // waited for.
    ASSERT_TRUE(run_until([&] {
        const auto* s = cloud_shadow("DEV-V2");
        return s && s->shadow_sync_flag == 0 &&
               logs.count_containing("data_center: firmware/versions applied device=DEV-V2 ") == 1 &&
               cloud.count("v5/devices/extfilbox/read") == 1;
    })) << cloud_shadow("DEV-V2")->shadow_sync_flag;
    // Lets any reply still due land before the counts are checked.
    settle();
    // The other printer's entry of the versions reply was not taken.
    EXPECT_EQ(cloud_shadow("DEV-V2")->ota.firmware, "V1.4.3");

    const DeviceShadow& s = *cloud_shadow("DEV-V2");
    EXPECT_TRUE(s.shadow_synced);
    EXPECT_EQ(s.identity.cn_code, "CN-77");
    // "42 days" yields 42 from its leading number; "abc" yields 0 in the next test.
    EXPECT_EQ(s.identity.create_time, 42);
    EXPECT_EQ(s.identity.usn, "AA:BB:CC:00:11:22");
    // mac_key is the MAC in lower case without colons ("AA:BB:CC:00:11:22" gives "aabbcc001122");
    // usn keeps it as sent.
    EXPECT_EQ(s.identity.mac_key, "aabbcc001122");
    EXPECT_EQ(s.tempature.temp_limit.nozzle_max, 300);
    EXPECT_EQ(s.info.material_unit, "g");
    EXPECT_EQ(s.deviceSettings.screen_off_time, 120);
    EXPECT_EQ(s.deviceSettings.sleep_time, 30);
    EXPECT_EQ(s.hardwareProfile.head_channel_count, 2);

    // One request each, to the printer's id, signed with the session's language.
    for (const char* path : {"v5/printer/home", "v5/printer/firmware/versions"}) {
        const auto sent = cloud.requests(path);
        ASSERT_EQ(sent.size(), 1u) << path;
        EXPECT_EQ(sent[0].method, "GET");
        // The query carries the list entry's id, nothing else.
        EXPECT_EQ(sent[0].query, "printer_id=77");
        // The session's language "EN" signs the request.
        EXPECT_EQ(sent[0].headers.at("xx-language"), "EN");
    }
    const auto shadow_read = cloud.requests("v5/devices/shadow/read");
    ASSERT_EQ(shadow_read.size(), 1u);
    // The shadow read is a POST whose body is an empty params object plus printer_id.
    EXPECT_EQ(json::parse(shadow_read[0].body), (json{{"params", json::object()}, {"printer_id", 77}}));
    EXPECT_EQ(shadow_read[0].headers.at("content-type"), "application/json");
    for (const char* module : {"hardwareProfile", "deviceSettings", "multiColorBox", "extfilbox"}) {
        const auto sent = cloud.requests(std::string("v5/devices/") + module + "/read");
        ASSERT_EQ(sent.size(), 1u) << module;
        EXPECT_EQ(sent[0].method, "POST");
        // Each module read is a POST whose body is an empty data array plus printer_id.
        EXPECT_EQ(json::parse(sent[0].body), (json{{"data", json::array()}, {"printer_id", 77}}));
    }
    // The home reply filled the identity: the list changed, and deltas went out.
    EXPECT_GE(slicer->events("cloud_device_list_changed").size(), 1u);
    // At least: more deltas may arrive as the reads land one by one.
    EXPECT_GE(slicer->events("device_shadow_updated").size(), 4u);
    EXPECT_EQ(logs.count_containing("never-logged"), 0u);
    // An exact match: the logged line must be exactly this.
    EXPECT_EQ(logs.count("data_center: printer/home applied device=DEV-V2 printer_id=77 cn_code='CN-77' "
                         "machine_mac='AA:BB:CC:00:11:22' create_time=42"),
              1u);

    // Synced: opening it again reads only the box modules, once per window.
    slicer->call("device_shadow_get", {{"device_id", "DEV-V2"}});
    settle();
    EXPECT_EQ(cloud.count("v5/printer/home"), 1u);
    EXPECT_EQ(cloud.count("v5/devices/multiColorBox/read"), 1u);
}

TEST_F(ManagerCloudTest, HomeFillsOnlyWhatIsMissingAndABoxWithoutVersionsChainsTheVersionReads) {
    log_in();
    list(json::array({printer_entry("DEV-BOX", 78, 2)}));
    // A box of our own with no version yet, and identity already known.
    ASSERT_TRUE(dcm->apply_v2_read_result(
        kUser, "DEV-BOX", BizSource::Cloud,
        {{"params", {{"multiColorBox", {{"multi_color_box", json::array({{{"id", 0}}})}}}}}}, V2ReadKind::ModuleMap,
        ""));
    cloud.answer("v5/printer/home", ok({{"printer", {{"cn_code", "OTHER"}, {"create_time", "abc"}}}}));
    // update_version fails with 500, so the chained read fails and is logged, which the test
    // checks.
    cloud.answer("work/printer/update_version", {500, "oops"});
    // printer_id comes as text "78" and still matches the printer.
    cloud.answer("v5/printer/firmware/versions",
                 ok({{"printer_id", "78"}, {"multi_color_box_versions", json::array({{{"box_id", 0},
                                                                                     {"firmware_version", "B1"}}})}}));
    // Called directly, without a session; the language is empty.
    dcm->fetch_printer_home(kUser, "DEV-BOX", "");
    // The versions read happens only after home, so its log line shows that the chain ran.
    ASSERT_TRUE(run_until([&] {
        return logs.count_containing("data_center: firmware/versions applied device=DEV-BOX ") == 1;
    }));
    settle();
    const DeviceShadow* s = cloud_shadow("DEV-BOX");
    EXPECT_EQ(s->identity.cn_code, "OTHER");
    EXPECT_EQ(s->identity.create_time, 0);  // "abc" is no time
    EXPECT_EQ(s->ota.boxes.size(), 1u);
    EXPECT_EQ(cloud.count("work/printer/update_version"), 1u);
    EXPECT_EQ(logs.count_containing("data_center: [ota-diag] update_version GET failed device=DEV-BOX http_status=500"),
              1u);

    // Now the box has versions: another home reply chains nothing, and a
    // known cn_code is not overwritten (no list change).
    auto slicer = watcher("DEV-BOX");
    cloud.answer("v5/printer/home", ok({{"printer", {{"cn_code", "THIRD"}}}}));
    // The box now has a version, so this home read must not call update_version again.
    dcm->fetch_printer_home(kUser, "DEV-BOX", "");
    // Two: the first home read and this one.
    ASSERT_TRUE(run_until([&] { return logs.count_containing("data_center: printer/home applied device=DEV-BOX ") == 2; }));
    settle();
    EXPECT_EQ(cloud_shadow("DEV-BOX")->identity.cn_code, "OTHER");
    EXPECT_EQ(cloud.count("work/printer/update_version"), 1u);
    EXPECT_TRUE(slicer->events("cloud_device_list_changed").empty());
}

TEST_F(ManagerCloudTest, ReadsThatCannotGoOutAndRepliesThatCannotBeUsed) {
    log_in();
    // DEV-NOID has printer id 0, so no request can be built for it.
    list(json::array({printer_entry("DEV-A", 80, 2), printer_entry("DEV-NOID", 0, 2)}));
    // No printer id: nothing is sent, but the home read says it was asked.
    dcm->fetch_printer_home(kUser, "DEV-NOID", "");
    dcm->fetch_shadow(kUser, "DEV-NOID", "");
    dcm->fetch_v2_module_read(kUser, "DEV-NOID", "hardwareProfile", "");
    // An unknown user sends nothing either.
    dcm->fetch_printer_home("nobody", "DEV-A", "");
    // An empty module name sends nothing.
    dcm->fetch_v2_module_read(kUser, "DEV-A", "", "");
    settle();
    // No request reached the cloud at all.
    EXPECT_TRUE(cloud.requests().empty());
    // Exact matches; the module read of DEV-NOID has no log line to check.
    EXPECT_EQ(logs.count("fetch_printer_home for device DEV-NOID"), 1u);
    EXPECT_EQ(logs.count("fetch_shadow for device DEV-NOID"), 1u);

    // Each case pairs a reply with the call that asks for it and the line its failure logs.
    const struct {
        const char* path;
        CloudReply reply;
        std::function<void()> start;
        const char* line;  // what the log says
    } kCases[] = {
        {"v5/printer/home", {401, FakeCloud::envelope(401, "expired")}, [&] { dcm->fetch_printer_home(kUser, "DEV-A", ""); },
         "data_center: fetch_printer_home GET failed device=DEV-A http_status=401 error="},
        {"v5/printer/home", {200, "not json"}, [&] { dcm->fetch_printer_home(kUser, "DEV-A", ""); },
         "data_center: fetch_printer_home envelope not object device=DEV-A"},
        {"v5/printer/home", {200, R"({"code":1,"access_token":"secret-in-envelope"})"},
         [&] { dcm->fetch_printer_home(kUser, "DEV-A", ""); },
         R"(data_center: fetch_printer_home data null/missing device=DEV-A envelope={"access_token":"***redacted(18)***","code":1})"},
        {"v5/printer/home", ok({{"printer", nullptr}}), [&] { dcm->fetch_printer_home(kUser, "DEV-A", ""); },
         "data_center: printer/home reply printer=null/missing device=DEV-A"},
        {"v5/printer/home", ok({{"printer", 5}}), [&] { dcm->fetch_printer_home(kUser, "DEV-A", ""); },
         "data_center: printer/home printer not object device=DEV-A"},
        {"v5/printer/firmware/versions", ok(json::array({{{"printer_id", "81"}}})),
         [&] { dcm->fetch_printer_firmware_versions(kUser, "DEV-A", ""); },
         "data_center: firmware/versions reply has no entry device=DEV-A"},
        {"v5/printer/firmware/versions", ok("text"), [&] { dcm->fetch_printer_firmware_versions(kUser, "DEV-A", ""); },
         "data_center: fetch_printer_firmware_versions data null/missing device=DEV-A"},
        {"v5/devices/shadow/read", {503, "down"}, [&] { dcm->fetch_shadow(kUser, "DEV-A", ""); },
         "data_center: [hw-diag] shadow/read failed device=DEV-A"},
        {"v5/devices/shadow/read", ok({{"other", 1}}), [&] { dcm->fetch_shadow(kUser, "DEV-A", ""); },
         "data_center: [hw-diag] shadow/read hardwareProfile absent device=DEV-A"},
        {"v5/devices/hardwareProfile/read", {503, "down"},
         [&] { dcm->fetch_v2_module_read(kUser, "DEV-A", "hardwareProfile", ""); },
         "data_center: [hw-diag] v2 module read hardwareProfile http failed device=DEV-A"},
        {"v5/devices/deviceSettings/read", ok({{"params", json::object()}}),
         [&] { dcm->fetch_v2_module_read(kUser, "DEV-A", "deviceSettings", ""); },
         R"(data_center: [hw-diag] v2 module read deviceSettings empty/failed device=DEV-A data={"params":{}})"},
    };
    // The cases share one printer and run one after another; the fake cloud keeps counting
    // requests per path.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.line);
        const std::size_t before = cloud.count(c.path);
        // Replaces the answer for this path for the requests that follow.
        cloud.answer(c.path, c.reply);
        c.start();
        // Stops when the line is logged, or early when the path got more than one new request, so
        // a case that sends twice fails at once instead of waiting out the limit.
        ASSERT_TRUE(run_until([&] { return logs.count_containing(c.line) > 0 || cloud.count(c.path) > before + 1; }));
        settle();
        // Exactly once per case.
        EXPECT_EQ(logs.count_containing(c.line), 1u);
    }
    // None of them cleared a bit or changed the printer.
    EXPECT_EQ(cloud_shadow("DEV-A")->shadow_sync_flag, 0xfu);
    // The envelope's access_token is logged only as "***redacted(18)***", 18 being its length.
    EXPECT_EQ(logs.count_containing("secret-in-envelope"), 0u);
}

TEST_F(ManagerCloudTest, ModuleRepliesOfBothShapesApplyTheSameContent) {
    log_in();
    list(json::array({printer_entry("DEV-A", 80, 2), printer_entry("DEV-B", 81, 2)}));
    // Two queued replies are handed out in order: the wrapped shape goes to the first request and
    // the flat shape to the second. Each fetch waits until the one before it has applied.
    cloud.answer_once("v5/devices/deviceSettings/read", ok({{"params", {{"deviceSettings", {{"sleep_time", 9}}}}}}));
    cloud.answer_once("v5/devices/deviceSettings/read", ok({{"params", {{"sleep_time", 9}}}}));
    dcm->fetch_v2_module_read(kUser, "DEV-A", "deviceSettings", "");
    ASSERT_TRUE(run_until([&] { return cloud_shadow("DEV-A")->deviceSettings.sleep_time == 9; }));
    dcm->fetch_v2_module_read(kUser, "DEV-B", "deviceSettings", "");
    ASSERT_TRUE(run_until([&] { return cloud_shadow("DEV-B")->deviceSettings.sleep_time == 9; }));
    EXPECT_EQ(cloud_shadow("DEV-A")->deviceSettings, cloud_shadow("DEV-B")->deviceSettings);
    // 0xf with one bit cleared by the deviceSettings read: 0xf & ~0x8 = 0x7.
    EXPECT_EQ(cloud_shadow("DEV-A")->shadow_sync_flag, 0x7u);
    EXPECT_EQ(cloud_shadow("DEV-B")->shadow_sync_flag, 0x7u);
}

TEST_F(ManagerCloudTest, FeedModulesAreReadAgainOncePerWindowOnTheInjectedClock) {
    log_in();
    list(json::array({printer_entry("DEV-V2", 77, 2), printer_entry("DEV-NOPROTO", 79, 2)}));
    cloud.answer("v5/devices/multiColorBox/read", ok({{"params", json::object()}}));
    cloud.answer("v5/devices/extfilbox/read", ok({{"params", json::object()}}));
    const auto refresh = [&](const std::string& device) { dcm->refresh_cloud_feed_modules(kUser, device, ""); };
    // The second refresh 10 s later falls inside the window and sends nothing.
    refresh("DEV-V2");
    steady_offset += 10s;
    refresh("DEV-V2");
    // The first refresh reads both feed modules once.
    ASSERT_TRUE(run_until([&] {
        return cloud.count("v5/devices/extfilbox/read") == 1 && cloud.count("v5/devices/multiColorBox/read") == 1;
    }));
    settle();
    EXPECT_EQ(cloud.count("v5/devices/multiColorBox/read"), 1u);
    // Read again at 30 s, so the window is longer than 10 s and no longer than 30 s.
    steady_offset += 20s;  // 30 s after the first
    refresh("DEV-V2");
    ASSERT_TRUE(run_until([&] {
        return cloud.count("v5/devices/extfilbox/read") == 2 && cloud.count("v5/devices/multiColorBox/read") == 2;
    }));

    // A printer whose generation is unknown spends its window without a read.
    dcm->on_cloud_mqtt_disconnected(kUser);  // clears the protocol of every printer
    // With no protocol, no read is sent, but the line naming an empty protocol is logged once.
    refresh("DEV-NOPROTO");
    settle();
    EXPECT_EQ(cloud.count("v5/devices/multiColorBox/read"), 2u);
    EXPECT_EQ(logs.count("data_center: [multiColorBox] cloud refresh device=DEV-NOPROTO protocol="), 1u);
    // Right after, inside the same window: not even the log line comes again.
    refresh("DEV-NOPROTO");
    EXPECT_EQ(logs.count("data_center: [multiColorBox] cloud refresh device=DEV-NOPROTO protocol="), 1u);
}

TEST_F(ManagerCloudTest, V1PrinterGetsItsInitialOrdersAndRunningProjectThroughTheCloud) {
    log_in();
    list(json::array({printer_entry("DEV-V1", 90, 1)}));
    // A listed v1 printer starts with 0x5f1 set.
    ASSERT_EQ(cloud_shadow("DEV-V1")->shadow_sync_flag, 0x5f1u);
    // Both the account link and the printer's topic are needed before the orders go out.
    connected.insert(kUser);
    v1_subscribed.insert("DEV-V1");
    cloud.answer("work/operation/sendOrder", ok(json::object()));
    // The first entry wins: its project_id 5501.0 becomes the task id "5501" and its name becomes
    // the file name.
    cloud.answer("v5/project/list",
                 ok(json::array({{{"project_id", 5501.0}, {"project_name", "Bracket"}},
                                 {{"printer_id", 90}, {"project_id", "other"}, {"name", "Other"}}})));
    auto slicer = watcher("DEV-V1");
    slicer->call("device_shadow_get", {{"device_id", "DEV-V1"}});
    // Waits for all ten orders and for the project read.
    ASSERT_TRUE(run_until([&] {
        return cloud.count("work/operation/sendOrder") == 10 && cloud_shadow("DEV-V1")->print.filename == "Bracket";
    }));
    settle();

    // Each order has a connection of its own, so they may arrive in any
    // order: the order they were sent in shows in the log.
    auto orders = cloud.requests("work/operation/sendOrder");
    // Arrival order varies, so the recorded orders are put back into sending order.
    std::sort(orders.begin(), orders.end(), [](const CloudRequest& a, const CloudRequest& b) {
        return sent_position(a) < sent_position(b);
    });
    const std::vector<std::pair<int, std::string>> kExpected = {
        {1222, "tempature/query"},   {1241, "fan/query"},         {1232, "light/query"},
        {1231, "peripherie/query"},  {1242, "aiSettings/query"},  {1206, "multiColorBox/getInfo"},
        {5, "print/query"},          {1230, "extfilbox/getInfo"}, {1252, "properties/read"},
        {1262, "extrudeControl/getInfo"}};
    ASSERT_EQ(orders.size(), kExpected.size());
    std::vector<std::string> sent_lines;
    // The log lines are written as the orders are sent, so their order is checked exactly, unlike
    // the arrival order.
    for (const auto& [id, pair] : kExpected)
        sent_lines.push_back("data_center: v1 init query sendOrder device=DEV-V1 user=2001 order_id=" +
                             std::to_string(id) + " module=" + pair + " printer_id=90");
    std::vector<std::string> logged;
    for (const auto& line : logs.lines())
        if (line.rfind("data_center: v1 init query sendOrder device=", 0) == 0) logged.push_back(line);
    EXPECT_EQ(logged, sent_lines);
    std::set<std::string> nonces;
    // All orders share the timestamp of the first.
    const json first = json::parse(orders[0].body);
    for (std::size_t i = 0; i < orders.size(); ++i) {
        SCOPED_TRACE(i);
        const json body = json::parse(orders[i].body);
        EXPECT_EQ(body["order_id"], kExpected[i].first);
        EXPECT_EQ(body["printer_id"], 90);
        const json& envelope = body["data"];
        EXPECT_EQ(envelope["type"].get<std::string>() + "/" + envelope["action"].get<std::string>(),
                  kExpected[i].second);
        EXPECT_EQ(envelope["msgid"], "daemon-init");
        EXPECT_TRUE(envelope["data"].is_null());
        EXPECT_EQ(envelope["timestamp"], first["data"]["timestamp"]);
        // Exactly order_id, printer_id and data, nothing else.
        EXPECT_EQ(body.size(), 3u);
        EXPECT_EQ(orders[i].headers.at("content-type"), "application/json");
        nonces.insert(orders[i].headers.at("xx-nonce"));
    }
    EXPECT_EQ(nonces.size(), orders.size());  // each order signed afresh
    // A large positive timestamp, not a default zero.
    EXPECT_GT(first["data"]["timestamp"].get<std::int64_t>(), 1700000000000);

    const auto project = cloud.requests("v5/project/list");
    ASSERT_EQ(project.size(), 1u);
    // One project, the first page, status 1, for this printer.
    EXPECT_EQ(project[0].query, "limit=1&page=1&printer_id=90&status=1");
    EXPECT_EQ(cloud_shadow("DEV-V1")->print.task_id, "5501");
    // The box query is still missing (bit 0x400): the feed refresh holds off.
    dcm->refresh_cloud_feed_modules(kUser, "DEV-V1", "");
    EXPECT_EQ(logs.count_containing("data_center: [multiColorBox] cloud refresh device=DEV-V1"), 0u);
}

TEST_F(ManagerCloudTest, V1InitialOrdersNeedTheLinkTheTopicAndAPrinterId) {
    log_in();
    list(json::array({printer_entry("DEV-V1", 90, 1), printer_entry("DEV-V1-NOID", 0, 1)}));
    cloud.answer("work/operation/sendOrder", ok(json::object()));
    // Settles first, so any order that was due has been counted.
    const auto orders = [&] {
        settle();
        return cloud.count("work/operation/sendOrder");
    };
    dcm->try_run_v1_init_query(kUser, "DEV-V1", 0x5f1);  // no account link
    EXPECT_EQ(orders(), 0u);
    connected.insert(kUser);
    dcm->try_run_v1_init_query(kUser, "DEV-V1", 0x5f1);  // topic not granted
    EXPECT_EQ(orders(), 0u);
    v1_subscribed = {"DEV-V1", "DEV-V1-NOID"};
    // A flag of 0 sends nothing but logs the call.
    dcm->try_run_v1_init_query(kUser, "DEV-V1", 0);
    EXPECT_EQ(orders(), 0u);
    EXPECT_EQ(logs.count("try_run_v1_init_query: device_id=DEV-V1, sync_flag=0"), 1u);
    dcm->try_run_v1_init_query(kUser, "DEV-V1-NOID", 0x5f1);
    EXPECT_EQ(orders(), 0u);
    EXPECT_EQ(logs.count_containing("data_center: v1 init query skipped, no printer id device=DEV-V1-NOID"), 1u);
    // Flag 0x1 sends only 5, 1230, 1252 and 1262, the last four of the full order list; 0x5f1
    // sends all ten.
    dcm->try_run_v1_init_query(kUser, "DEV-V1", 0x1);  // only the fixed four
    ASSERT_TRUE(run_until([&] { return cloud.count("work/operation/sendOrder") == 4; }));
    std::set<int> fixed;
    for (const auto& r : cloud.requests("work/operation/sendOrder")) fixed.insert(json::parse(r.body)["order_id"].get<int>());
    EXPECT_EQ(fixed, (std::set<int>{5, 1230, 1252, 1262}));

    // A grant starts the query only for the printer the slicer looks at.
    cloud.answer("work/operation/sendOrder", {500, "busy"});
    dcm->on_cloud_mqtt_subscribed("DEV-V1");
    EXPECT_EQ(orders(), 4u);
    auto slicer = watcher("DEV-V1");
    // The slicer looks at the other printer, so the grant for DEV-V1 still sends nothing.
    slicer->call("device_shadow_get", {{"device_id", "DEV-V1-NOID"}});
    dcm->on_cloud_mqtt_subscribed("DEV-V1");
    EXPECT_EQ(orders(), 4u);
    slicer->call("device_shadow_get", {{"device_id", "DEV-V1"}});  // its sync sends all ten
    ASSERT_TRUE(run_until([&] { return cloud.count("work/operation/sendOrder") == 14; }));
    // Ten more (14 to 24): the failed orders left the flag as it was.
    dcm->on_cloud_mqtt_subscribed("DEV-V1");
    ASSERT_TRUE(run_until([&] { return cloud.count("work/operation/sendOrder") == 24; }));
    // Twenty failures: the two rounds of ten sent since the 500 answer.
    ASSERT_TRUE(run_until([&] {
        return logs.count_containing("data_center: v1 init query sendOrder transport/http failed, device=DEV-V1") == 20;
    }));
    // A device that no user has is only logged.
    dcm->on_cloud_mqtt_subscribed("DEV-NOBODY");
    EXPECT_EQ(logs.count("Found no user_id for deviceDEV-NOBODY"), 1u);
}

TEST_F(ManagerCloudTest, LinkLossMarksTheUsersPrintersOfflineAndItsReturnReadsTheList) {
    log_in();
    list(json::array({printer_entry("DEV-A", 80, 2), printer_entry("DEV-B", 81, 1)}));
    // A second user whose printers must not be touched by the first user's link loss.
    dcm->set_user_auth("3003", {}, auth("tok-3003", "Global"));
    list(json::array({printer_entry("DEV-C", 82, 2)}), "3003");
    auto a = watcher("DEV-A");
    a->subscribe("dev:DEV-B:shadow");
    a->subscribe("dev:DEV-C:shadow");
    const std::size_t before = a->events("device_shadow_updated").size();
    // Only kUser's printers are marked offline: two deltas, for DEV-A and DEV-B, while DEV-C of
    // user 3003 stays online.
    dcm->on_cloud_mqtt_disconnected(kUser);
    EXPECT_EQ(a->events("device_shadow_updated").size(), before + 2);
    for (const char* id : {"DEV-A", "DEV-B"}) {
        const DeviceShadow* s = cloud_shadow(id);
        EXPECT_EQ(s->status.online_state, "offline");
        EXPECT_EQ(s->protocol, "");
        EXPECT_EQ(s->status.running_state, "");
    }
    EXPECT_EQ(cloud_shadow("DEV-C", "3003")->status.online_state, "online");

    // An empty language for the "Global" user is read as "EN", a set language is used as set, and
    // an unknown user gets "CN", as list_reads shows.
    dcm->on_cloud_mqtt_reconnected("3003");  // empty language, Global
    dcm->update_user_auth_language(kUser, "de");
    dcm->on_cloud_mqtt_reconnected(kUser);
    dcm->on_cloud_mqtt_reconnected("unknown");
    EXPECT_EQ(list_reads, (std::vector<std::string>{"3003/EN", std::string(kUser) + "/de", "unknown/CN"}));
}

TEST_F(ManagerCloudTest, ANewLoginClearsTheOldCloudPrinters) {
    log_in();
    // The first login has nothing to clear.
    EXPECT_EQ(logs.count_containing("data_center: relogin cleared cloud devices"), 0u);
    list(json::array({printer_entry("DEV-A", 80, 2), printer_entry("DEV-B", 81, 2), printer_entry("DEV-C", 82, 1)}));
    log_in();
    // Exact: counts the three printers that the second login cleared.
    EXPECT_EQ(logs.count("data_center: relogin cleared cloud devices, user=2001 devices=3"), 1u);
    EXPECT_TRUE(dcm->find_user(kUser)->cloud_devices.empty());
    // The order list is cleared together with the map.
    EXPECT_TRUE(dcm->find_user(kUser)->cloud_device_order.empty());
}

TEST_F(ManagerCloudTest, ARenameSurvivesAStaleListForTwoMinutes) {
    log_in();
    list(json::array({printer_entry("DEV-A", 80, 2, "Old"), printer_entry("DEV-B", 81, 2, "Keep")}));
    auto slicer = watcher("DEV-A");
    const std::size_t deltas = slicer->events("device_shadow_updated").size();

    // An unchanged name is logged with changed=0.
    dcm->apply_cloud_printer_rename(kUser, 81, "Keep");  // already its name
    EXPECT_EQ(logs.count("data_center: cloud printer rename applied device=DEV-B printer_id=81 name=Keep changed=0"), 1u);
    dcm->apply_cloud_printer_rename(kUser, 99, "Ghost");
    EXPECT_EQ(logs.count("data_center: cloud printer rename, no cloud device with printer_id=99 for user=2001"), 1u);
    // Printer id 0 and an empty name: the delta count after the real rename shows that neither
    // sent a delta.
    dcm->apply_cloud_printer_rename(kUser, 0, "Zero");
    dcm->apply_cloud_printer_rename(kUser, 80, "");

    // The protection window is measured from the moment of the rename on the stepped wall clock.
    const std::uint64_t t = now_s;
    dcm->apply_cloud_printer_rename(kUser, 80, "New");
    EXPECT_EQ(cloud_shadow("DEV-A")->identity.name, "New");
    EXPECT_EQ(slicer->events("device_shadow_updated").size(), deltas + 1);
    EXPECT_EQ(slicer->events("cloud_device_list_changed").size(), 2u);

    const json stale = json::array({printer_entry("DEV-A", 80, 2, "Old"), printer_entry("DEV-B", 81, 2, "Keep")});
    // 120 s after the rename, a stale list still keeps the new name.
    now_s = t + 120;
    list(stale);
    EXPECT_EQ(cloud_shadow("DEV-A")->identity.name, "New");
    EXPECT_EQ(logs.count("data_center: pending rename protects device=DEV-A keep=New cloud_list_returned=Old"), 1u);
    // At 121 s the pending rename has expired and the list's name wins.
    now_s = t + 121;
    list(stale);
    EXPECT_EQ(cloud_shadow("DEV-A")->identity.name, "Old");
    EXPECT_EQ(logs.count("data_center: pending rename expired device=DEV-A want=New cloud_list_returned=Old"), 1u);

    // A list that already carries the new name settles it; later lists win.
    dcm->apply_cloud_printer_rename(kUser, 80, "Newer");
    // A list that already carries the new name settles it, so the stale list after it wins at
    // once.
    list(json::array({printer_entry("DEV-A", 80, 2, "Newer")}));
    EXPECT_EQ(logs.count("data_center: pending rename settled device=DEV-A name=Newer"), 1u);
    list(stale);
    EXPECT_EQ(cloud_shadow("DEV-A")->identity.name, "Old");
    // A printer that left the list takes its rename with it, silently.
    dcm->apply_cloud_printer_rename(kUser, 81, "Gone soon");
    // DEV-B leaves the list and takes its pending rename with it; listing it again keeps "Keep"
    // and logs no protection.
    list(json::array({printer_entry("DEV-A", 80, 2, "Old")}));
    list(json::array({printer_entry("DEV-A", 80, 2, "Old"), printer_entry("DEV-B", 81, 2, "Keep")}));
    EXPECT_EQ(cloud_shadow("DEV-B")->identity.name, "Keep");
}

TEST_F(ManagerCloudTest, TheCatalogueSetsTheLimitsOfCloudAndLanPrintersAndIsSaved) {
    log_in();
    // Model 5 comes from printer_entry.
    list(json::array({printer_entry("DEV-A", 80, 2)}));  // model 5
    BrenvikDaemon::LanFetchResult r;
    r.ok = true;
    // Given as text "6", it still matches the catalogue's numeric model_id 6.
    r.identity.model_id = "6";
    dcm->on_lan_param_result("LAN-1", "127.0.0.9", r);
    auto slicer = watcher("DEV-A");
    slicer->subscribe("dev:LAN-1:shadow");
    const std::size_t deltas = slicer->events("device_shadow_updated").size();
    const auto catalog_file = dir.path() / "shadow" / "material_catalog.json";

    // Neither an array nor an object without printer_list is applied, and nothing is saved.
    EXPECT_FALSE(dcm->apply_material_catalog_result(json::array()));
    EXPECT_FALSE(dcm->apply_material_catalog_result({{"unrelated", 1}}));
    EXPECT_FALSE(std::filesystem::exists(catalog_file));

    // Model 5 gets nozzle 280 and hotbed 90; model 6 gets nozzle 350 and chamber 65.
    const json printers = json::array(
        {{{"model_id", 5}, {"temp_limit", {{"nozzle_temp_limit", {0, 280}}, {"hotbed_temp_limit", {0, 90}}}}},
         {{"model_id", 6}, {"temp_limit", {{"nozzle_temp_limit", {0, 350}}, {"chamber_temp_limit", {0, 65}}}}}});
    ASSERT_TRUE(dcm->apply_material_catalog_result({{"printer_list", printers}}));
    EXPECT_EQ(cloud_shadow("DEV-A")->tempature.temp_limit.nozzle_max, 280);
    EXPECT_EQ(dcm->model().lan_devices.at("LAN-1").tempature.temp_limit.chamber_max, 65);
    // One delta per printer whose limits changed.
    EXPECT_EQ(slicer->events("device_shadow_updated").size(), deltas + 2);
    EXPECT_EQ(logs.count_containing("data_center: apply printer limits (cloud) device=DEV-A model_id=5 temp_limit="), 1u);
    EXPECT_EQ(logs.count_containing("data_center: apply printer limits (lan) device=LAN-1 model_id=6 temp_limit="), 1u);
    ASSERT_TRUE(std::filesystem::exists(catalog_file));

    // The same again changes no printer: nothing is announced, still saved.
    std::filesystem::remove(catalog_file);
    // The same catalogue still returns true and rewrites the file, but announces nothing.
    ASSERT_TRUE(dcm->apply_material_catalog_result({{"printer_list", printers}}));
    EXPECT_EQ(slicer->events("device_shadow_updated").size(), deltas + 2);
    EXPECT_TRUE(std::filesystem::exists(catalog_file));

    // The start-up refresh goes to the cloud user API.
    std::vector<std::string> asked;
    // The start-up refresh only records its region and language here.
    dcm->user_api.fetch_material_catalog = [&](BrenvikDaemon::cloud_env::Region region, const std::string& language) {
        asked.push_back(BrenvikDaemon::cloud_env::to_string(region) + "/" + language);
    };
    dcm->refresh_material_catalog(BrenvikDaemon::cloud_env::Region::CN, "");
    EXPECT_EQ(asked, (std::vector<std::string>{"CN/"}));
}

TEST_F(ManagerCloudTest, RepliesArrivingAfterTheManagerHasGoneAreDropped) {
    log_in();
    list(json::array({printer_entry("DEV-A", 80, 2)}));
    // The "hold" gate keeps the reply at the fake cloud until open_gate.
    cloud.answer("v5/printer/home", {200, FakeCloud::envelope(1, "ok", {{"printer", {{"cn_code", "X"}}}}), "hold"});
    dcm->fetch_printer_home(kUser, "DEV-A", "");
    // The request has gone out, and its reply is still held.
    ASSERT_TRUE(run_until([&] { return cloud.count("v5/printer/home") == 1; }));
    // The manager goes away while the reply is outstanding.
    dcm.reset();
    cloud.open_gate("hold");
    // The loop delivers the held reply, and nothing is applied.
    settle();
    EXPECT_EQ(logs.count_containing("data_center: printer/home applied"), 0u);
}

// The user's message list and store as the cloud user API reads them: a
// reply past its bound is refused before it is parsed, with a warning, and
// leaves the records as they were; one within it is applied.
TEST_F(ManagerCloudTest, MessageAndStorageRepliesPastTheirBoundAreRefusedUnparsed) {
    log_in();
    // Wires a real CloudUserApi to the manager through these two callbacks.
    BrenvikDaemon::UserDataServices services;
    services.user_auth = [this](const std::string& user) { return dcm->user_auth(user); };
    services.apply_user_read_result = [this](const std::string& user, const json& data, UserReadKind kind,
                                             const json& context, const std::string& language) {
        return dcm->apply_user_read_result(user, data, kind, context, language);
    };
    BrenvikDaemon::CloudUserApiSettings settings;
    settings.http.extra_ca_file = cloud.ca_file().string();
    BrenvikDaemon::CloudUserApi api(io, services, settings);
    MemorySession slicer(*server, "EN");
    // Subscribes to the user's route and its message route, so the update events can be counted.
    slicer.subscribe(std::string("user:") + kUser);
    slicer.subscribe(std::string("user:") + kUser + ":msg");

    const auto messages = [](std::size_t count) {
        json list = json::array();
        for (std::size_t i = 0; i < count; ++i) list.push_back({{"id", "m-" + std::to_string(i)}});
        return ok({{"list", list}, {"countWan", 1}});
    };
    // {"code","msg","data":{"total","used","files":[...]}}: seven values
    // besides the zeros.
    const auto store = [](std::int64_t total, std::size_t zeros) {
        // Seven values plus the zeros, so kMaxUserReadValues - 6 zeros make one value too many
        // (refused) and kMaxUserReadValues - 7 make exactly the bound (applied).
        return ok({{"total", total}, {"used", 1}, {"files", json(std::vector<int>(zeros, 0))}});
    };
    const auto fetch_messages = [&] { api.fetch_messages(kUser, ""); };
    const auto fetch_storage = [&] { api.fetch_storage(kUser, ""); };
    const auto held = [&] { return dcm->find_user(kUser); };

    cloud.answer("farm/message/list", messages(2));
    cloud.answer("work/index/getUserStore", store(100, 0));
    fetch_messages();
    fetch_storage();
    // A baseline of two messages and 100 total bytes, which the refused cases must leave as they
    // are.
    ASSERT_TRUE(run_until([&] { return held()->messages.items.size() == 2 && held()->storage.total_bytes == 100; }));

    json one_long_message = json::parse(messages(1).body);
    // One message whose error_devices alone holds kMaxUserReadValues values, so the reply as a
    // whole goes past the bound.
    one_long_message["data"]["list"][0]["error_devices"] = std::vector<int>(BrenvikDaemon::dc::kMaxUserReadValues, 0);
    const struct {
        const char* path;
        CloudReply reply;
        std::function<void()> fetch;
        const char* refused;  // the warning; null: applied
    } kCases[] = {
        {"farm/message/list", messages(BrenvikDaemon::dc::kMaxListedMessages + 1), fetch_messages,
         "user decoder: messages of more than 1000 entries refused, user record kept"},
        {"farm/message/list", {200, one_long_message.dump()}, fetch_messages,
         "user decoder: messages reply of more than 100000 values refused, user record kept"},
        {"work/index/getUserStore", store(200, BrenvikDaemon::dc::kMaxUserReadValues - 6), fetch_storage,
         "user decoder: storage reply of more than 100000 values refused, user record kept"},
        {"farm/message/list", messages(BrenvikDaemon::dc::kMaxListedMessages), fetch_messages, nullptr},
        {"work/index/getUserStore", store(300, BrenvikDaemon::dc::kMaxUserReadValues - 7), fetch_storage, nullptr},
    };
    // What the cloud client and the decoder said, for a reply that went
    // nowhere.
    const auto cloud_log = [&] {
        std::string said;
        for (const auto& line : logs.lines()) {
            if (line.find("Cloud") != std::string::npos || line.find("http") != std::string::npos ||
                line.find("decoder") != std::string::npos)
                said += line.substr(0, 300) + "\n";
        }
        return said;
    };
    // Replies of 100,000 values take seconds through a sanitizer build on a
    // busy machine. The conditions count events without copying them: they
    // run after every handler, and copies of events this large would hold
    // the loop past the reply's read deadline.
    constexpr auto kBigReplyLimit = std::chrono::seconds(60);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path + std::string(" ") + (c.refused ? c.refused : "applied"));
        // Copies taken before each case, so a refused reply can be shown to have changed nothing.
        const auto before_messages = held()->messages;
        const auto before_storage = held()->storage;
        const std::size_t message_events = slicer.event_count("user_message_updated");
        const std::size_t storage_events = slicer.event_count("user_storage_updated");
        cloud.answer(c.path, c.reply);
        c.fetch();
        // A refused case waits for its warning, exactly once, and then checks that no record
        // changed and no event went out.
        if (c.refused) {
            ASSERT_TRUE(run_until([&] { return logs.count(c.refused) == 1; }, kBigReplyLimit));
            settle();
            EXPECT_EQ(held()->messages, before_messages);
            EXPECT_EQ(held()->storage, before_storage);
            EXPECT_EQ(slicer.event_count("user_message_updated"), message_events);
            EXPECT_EQ(slicer.event_count("user_storage_updated"), storage_events);
        } else {
            // An applied case waits for any new message or storage event.
            ASSERT_TRUE(run_until([&] {
                return slicer.event_count("user_message_updated") + slicer.event_count("user_storage_updated") >
                       message_events + storage_events;
            }, kBigReplyLimit)) << cloud_log();
        }
    }
    // A list of exactly kMaxListedMessages is applied; one more is refused.
    EXPECT_EQ(held()->messages.items.size(), BrenvikDaemon::dc::kMaxListedMessages);
    // 300 comes from the last case, the storage reply at exactly the bound.
    EXPECT_EQ(held()->storage.total_bytes, 300);
    EXPECT_EQ(logs.count_containing("CloudUserApi: apply failed"), 0u);
}

}  // namespace
}  // namespace brenvik_test
