// The one-time import of the slicer's LAN printer list, over crafted
// configuration files.

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datacenter/data_center_store.hpp"
#include "lan/legacy_import.hpp"
#include "support/daemon_process.hpp"
#include "support/ipc_client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace BrenvikDaemon;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Each byte of each encoding layer is shifted by this amount before Base64, and run() hands the
// same value to the import, so the list only reads when the two agree.
constexpr std::uint8_t kOffset = 13;  // the tests' own; the build has another

// Adds offset to every byte, wrapping modulo 256 through the uint8_t cast, then Base64-encodes.
// EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL, so the buffer is
// sized for that and then cut to the returned length: 4 bytes get 4*((4+2)/3)+1 = 9 chars, and the
// result keeps 8.
std::string encode_layer(std::string bytes, std::uint8_t offset) {
    for (auto& c : bytes) c = static_cast<char>(static_cast<std::uint8_t>(c) + offset);
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The stored form of a list is the JSON text passed through encode_layer twice, with the same
// offset both times, so the cases below can break either layer on its own.
std::string encode_list(const json& list, std::uint8_t offset = kOffset) {
    return encode_layer(encode_layer(list.dump(), offset), offset);
}

// Places the encoded list under brenvik_remote_printing.machine_list_of_LAN, next to an app group,
// and returns the conf as JSON text.
std::string conf_with_list(const std::string& encoded) {
    return json{{"app", {{"pc_device_id", "pc"}}},
                {"brenvik_remote_printing", {{"machine_list_of_LAN", encoded}}}}.dump();
}

// One temporary folder per test: the conf sits at its top and the store under shadow. The members
// that use dir are declared after it, so dir is built first.
class LegacyImport : public ::testing::Test {
protected:
    // Runs the import; std::nullopt for `conf` means no file at all.
    bool run(const std::optional<std::string>& conf) {
        // Removing the file first lets a std::nullopt case mean no file, even after an earlier
        // case wrote one.
        fs::remove(conf_path);
        // EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions
        // returning void.
        if (conf) EXPECT_TRUE(brenvik_test::write_text(conf_path, *conf));
        LegacyImportSettings settings;
        // Both settings are given on every call, so the import reads this test's conf with the
        // test offset, not the build's.
        settings.byte_offset = kOffset;
        settings.conf_path = conf_path;
        // The tests expect true only when at least one device was written to the store; a skip, a
        // failure or nothing new gives false.
        return migrate_legacy_lan_devices(store, settings);
    }
    // Only existence is checked, so any kind of file at that path counts.
    bool marker() const { return fs::exists(store.root / kLegacyImportMarker); }
    // The load result and its error are ignored, so callers only see the map.
    std::map<std::string, dc::DeviceShadow> stored() const {
        std::map<std::string, dc::DeviceShadow> devices;
        std::string error;
        store.load_lan_devices(devices, error);
        return devices;
    }
    // Removes the marker and the device file and clears the logs, so each case starts unsealed;
    // the conf is left to run().
    void reset_store() {
        fs::remove(store.root / kLegacyImportMarker);
        fs::remove(store.lan_devices_file());
        logs.clear();
    }

    brenvik_test::LogCapture logs;
    brenvik_test::TempDir dir;
    fs::path conf_path = dir.path() / "Tessalin.conf";
    DataCenterStore store{dir.path() / "shadow"};
};

}  // namespace

TEST_F(LegacyImport, ImportsTheListOnceWithItsFields) {
    // Nine entries: DEV1 to DEV4 with usable ids (DEV2 twice), and four malformed ones (no id,
    // empty id, a numeric ip, a non-object) that are all counted in the summary line.
    const json list = json::array({
        {{"deviceId", "DEV1"}, {"name", "Kestrel"}, {"modelId", "20021"}, {"modeId", "old"},
         {"modelName", "K1"}, {"deviceType", "fdm"}, {"uuid", "u-1"}, {"create_time", 1700000000.9},
         {"ip", "198.18.0.5"}, {"broker", "ssl://198.18.0.5:1883"}, {"machine_mac", "aa:bb"},
         {"password", "never-taken"}},
        {{"deviceId", "DEV2"}, {"modeId", "30011"}, {"broker", "tcp://host"}},
        {{"deviceId", "DEV3"}, {"broker", "h: -12x"}},
        {{"deviceId", "DEV4"}, {"broker", "h:99999999999"}},
        {{"deviceId", "DEV2"}, {"modeId", "30012"}},  // the later one wins
        {{"name", "no id"}},
        {{"deviceId", ""}},
        {{"deviceId", "BAD"}, {"ip", 5}},
        "not an object",
    });
    // Text after the JSON object still imports.
    EXPECT_TRUE(run(conf_with_list(encode_list(list)) + "\ntrailing junk"));
    EXPECT_TRUE(marker());
    const auto devices = stored();
    // DEV2 is listed twice but stored once, which leaves four devices.
    ASSERT_EQ(devices.size(), 4u);
    const auto& one = devices.at("DEV1");
    EXPECT_EQ(one.source, "lan");
    EXPECT_EQ(one.identity.name, "Kestrel");
    EXPECT_EQ(one.identity.model_id, "20021");
    EXPECT_EQ(one.identity.model_name, "K1");
    EXPECT_EQ(one.identity.machine_type, "fdm");
    EXPECT_EQ(one.identity.usn, "u-1");
    // 1700000000.9 is stored as 1700000000: the fraction is cut, not rounded.
    EXPECT_EQ(one.identity.create_time, 1700000000);
    EXPECT_EQ(one.lan.ip, "198.18.0.5");
    // 1883 is taken from the broker URL, not from the ip field.
    EXPECT_EQ(one.lan.port, 1883);
    EXPECT_EQ(one.lan.mac, "aa:bb");
    // The password in the entry is not carried over.
    EXPECT_EQ(one.lan.password, "");
    // The later DEV2 entry wins, and its modeId 30012 serves as model_id when modelId is absent.
    // DEV1 has both fields, and modelId 20021 wins there.
    EXPECT_EQ(devices.at("DEV2").identity.model_id, "30012");
    EXPECT_EQ(devices.at("DEV2").lan.port, 0);
    // " -12x" reads as -12: the leading space is skipped, the sign is kept and parsing stops at
    // the x.
    EXPECT_EQ(devices.at("DEV3").lan.port, -12);
    // 99999999999 is beyond int range, so it gives 0 rather than a wrapped value.
    EXPECT_EQ(devices.at("DEV4").lan.port, 0);
    EXPECT_EQ(logs.count("legacy migration: 4 malformed entry(ies) skipped"), 1u);
    // Only two of the four skipped entries log a line of their own; all four count in the summary.
    EXPECT_EQ(logs.count_containing("legacy migration: skip malformed entry: "), 2u);
    EXPECT_EQ(logs.count("legacy migration: imported lan device DEV1 (198.18.0.5)"), 1u);
    EXPECT_EQ(logs.count("legacy migration: done, 4 device(s) imported, sentinel created"), 1u);

    // Sealed: a changed list is not looked at again.
    logs.clear();
    // Once the marker exists, the import returns false and leaves the store as it was, even for a
    // list with a new id.
    EXPECT_FALSE(run(conf_with_list(encode_list(json::array({{{"deviceId", "NEW"}}})))));
    EXPECT_EQ(stored().size(), 4u);
    EXPECT_EQ(logs.count("legacy migration: sentinel present, skip (" + (store.root / kLegacyImportMarker).string() +
                         ")"),
              1u);
}

TEST_F(LegacyImport, KeepsStoredPrintersAndRewritesOnlyWithSomethingNew) {
    dc::DeviceShadow kept;
    kept.identity.device_id = "DEV1";
    kept.identity.name = "stored";
    kept.source = "lan";
    std::string error;
    // DEV1 is already stored under the name "stored" before any import runs.
    ASSERT_TRUE(store.save_lan_devices({{"DEV1", kept}}, error)) << error;
    // The file time is kept so the test can show later that nothing rewrote the file.
    const auto before = fs::last_write_time(store.lan_devices_file());

    // Only a printer already stored: nothing new, the file is not rewritten.
    EXPECT_FALSE(run(conf_with_list(encode_list(json::array({{{"deviceId", "DEV1"}, {"name", "legacy"}}})))));
    // A list that was read seals the import, even when it added nothing.
    EXPECT_TRUE(marker());
    EXPECT_EQ(fs::last_write_time(store.lan_devices_file()), before);
    EXPECT_EQ(logs.count("legacy migration: done, 0 device(s) imported, sentinel created"), 1u);

    // reset_store deletes the device file, so DEV1 has to be saved again for the second half.
    reset_store();
    ASSERT_TRUE(store.save_lan_devices({{"DEV1", kept}}, error)) << error;
    EXPECT_TRUE(run(conf_with_list(encode_list(json::array({{{"deviceId", "DEV1"}, {"name", "legacy"}},
                                                           {{"deviceId", "DEV2"}}})))));
    const auto devices = stored();
    ASSERT_EQ(devices.size(), 2u);
    // A stored printer is not overwritten by a legacy entry with the same id; only DEV2 is added.
    EXPECT_EQ(devices.at("DEV1").identity.name, "stored");
}

TEST_F(LegacyImport, OutcomesSealOnlyWhenThereIsNothingToRead) {
    // Each case gives a conf (or none), whether the marker should exist afterwards, and a log
    // fragment to look for. A missing conf, a missing group or a list with nothing in it seals. A
    // conf or list that cannot be parsed leaves no marker.
    const struct {
        const char* name;
        std::optional<std::string> conf;
        bool sealed;
        const char* log;
    } kCases[] = {
        {"no file", std::nullopt, true, "legacy migration: no legacy conf present, seal"},
        {"no closing brace", std::string("{\"a\": 1"), false, "legacy migration: corrupt conf"},
        {"not an object", std::string("[1, {}]"), false, "legacy migration: corrupt conf"},
        {"no group", std::string(R"({"app": {}})"), true, "legacy migration: no brenvik_remote_printing group, seal"},
        {"group not an object", std::string(R"({"brenvik_remote_printing": "x"})"), true,
         "legacy migration: no brenvik_remote_printing group, seal"},
        {"list absent", std::string(R"({"brenvik_remote_printing": {}})"), true, "legacy migration: done, 0 device(s)"},
        {"list empty", conf_with_list(""), true, "legacy migration: done, 0 device(s)"},
        {"list not a string", std::string(R"({"brenvik_remote_printing": {"machine_list_of_LAN": 5}})"), true,
         "legacy migration: done, 0 device(s)"},
        // A list that does not read (wrong offset, other format) is left for
        // a later start: never sealed with nothing imported.
        {"not Base64", conf_with_list("***"), false, "legacy migration: base64 decode failed: "},
        {"second layer not Base64", conf_with_list(encode_layer("***", kOffset)), false,
         "legacy migration: base64 decode failed: "},
        {"other offset", conf_with_list(encode_list(json::array({{{"deviceId", "D"}}}), kOffset + 1)), false,
         "legacy migration: "},
        {"not an array", conf_with_list(encode_list(json{{"deviceId", "D"}})), false,
         "legacy migration: machine_list_of_LAN is not a JSON array"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        reset_store();
        // No case imports a device, so each one returns false and creates no device file.
        EXPECT_FALSE(run(c.conf));
        EXPECT_EQ(marker(), c.sealed);
        EXPECT_FALSE(fs::exists(store.lan_devices_file()));
        // EXPECT_GE with count_containing lets a fragment such as "legacy migration: " match a
        // longer message whose tail varies.
        EXPECT_GE(logs.count_containing(c.log), 1u);
    }

    // Stored printers that cannot be read: retried, nothing written.
    reset_store();
    // The device file holds text that is not valid JSON; the import must neither seal nor
    // overwrite it.
    ASSERT_TRUE(brenvik_test::write_text(store.lan_devices_file(), "{broken"));
    EXPECT_FALSE(run(conf_with_list(encode_list(json::array({{{"deviceId", "D"}}})))));
    EXPECT_FALSE(marker());
    EXPECT_EQ(brenvik_test::read_file(store.lan_devices_file()), "{broken");
    EXPECT_EQ(logs.count_containing("legacy migration: cannot read existing lan_devices.json: "), 1u);
}

TEST_F(LegacyImport, AnyMarkerSkipsAndUnreadableStoreRetries) {
    // Any kind of file counts as the marker, a folder too.
    fs::create_directories(store.root / kLegacyImportMarker);
    EXPECT_FALSE(run(conf_with_list(encode_list(json::array({{{"deviceId", "D"}}})))));
    EXPECT_FALSE(fs::exists(store.lan_devices_file()));

    fs::remove(store.root / kLegacyImportMarker);
    fs::create_directories(store.lan_devices_file());  // not a file: cannot be read
    logs.clear();
    EXPECT_FALSE(run(conf_with_list(encode_list(json::array({{{"deviceId", "D"}}})))));
    // An unreadable device file leaves the import unsealed, as the broken JSON did above.
    EXPECT_FALSE(marker());
}

// The real daemon at start, with the offset it was built with: the slicer's
// printers are in its store after the first start, and a later start imports
// nothing more even when the slicer's list has grown.
TEST(LegacyImportDaemon, FirstStartImportsOnce) {
    using namespace std::chrono_literals;
    brenvik_test::TempDir dir;
    brenvik_test::DaemonProcess daemon(dir.path());
    // The build's offset, so these lists are encoded the way the real daemon reads them, not with
    // kOffset.
    const auto offset = static_cast<std::uint8_t>(BRENVIK_LEGACY_LIST_OFFSET);
    // The conf folder may not exist yet in a fresh home, so it is created before writing.
    auto write_list = [&](const json& list) {
        fs::create_directories(daemon.conf_path().parent_path());
        ASSERT_TRUE(brenvik_test::write_text(daemon.conf_path(), conf_with_list(encode_list(list, offset))));
    };
    // One daemon life: start it, connect and say hello over IPC, close, then expect exit status 0
    // within 10 s.
    auto run_once = [&] {
        ASSERT_TRUE(daemon.start());
        brenvik_test::IpcClient c;
        ASSERT_TRUE(c.connect(daemon.socket_path(), 10s));
        ASSERT_TRUE(c.hello("test-build", "en", 1, 15s));
        c.close();
        EXPECT_EQ(daemon.wait_exit(10s), 0);
    };
    const fs::path shadow = daemon.home() / "Library" / "Caches" / "BrenvikDaemon" / "shadow";

    write_list(json::array({{{"deviceId", "LEG-1"}, {"name", "Shelf"}, {"ip", "127.0.0.41"},
                             {"broker", "127.0.0.41:8883"}}}));
    run_once();
    EXPECT_TRUE(fs::exists(shadow / kLegacyImportMarker));
    const auto first = brenvik_test::log_messages(daemon.log_folder());
    EXPECT_NE(std::find(first.begin(), first.end(), "[info] legacy migration: imported lan device LEG-1 (127.0.0.41)"),
              first.end());

    // The second list keeps LEG-1 with fewer fields and adds LEG-2; neither may reach the store.
    write_list(json::array({{{"deviceId", "LEG-1"}, {"ip", "127.0.0.41"}}, {{"deviceId", "LEG-2"}, {"ip", "127.0.0.42"}}}));
    run_once();
    std::map<std::string, dc::DeviceShadow> devices;
    std::string error;
    // A separate store object reads the daemon's folder after the daemon has exited.
    ASSERT_TRUE(DataCenterStore(shadow).load_lan_devices(devices, error)) << error;
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices.at("LEG-1").identity.name, "Shelf");
    // Port 8883 came from the first list's broker, so the fields from the first import have
    // survived.
    EXPECT_EQ(devices.at("LEG-1").lan.port, 8883);
    for (const auto& m : brenvik_test::log_messages(daemon.log_folder())) {
        EXPECT_EQ(m.find("legacy migration"), std::string::npos) << m;
    }
}
