#include "datacenter/data_center_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_ops.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using BrenvikDaemon::DataCenterStore;
using BrenvikDaemon::DataCenterStoreSettings;
using namespace BrenvikDaemon::dc;
using brenvik_test::LogCapture;
using brenvik_test::read_file;
using brenvik_test::TempDir;
using brenvik_test::write_text;
using nlohmann::json;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The copies of a damaged store file moved aside by a load, in name order.
std::vector<fs::path> unreadable_copies(const fs::path& dir, const std::string& name) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind(name + ".unreadable-", 0) == 0) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

DeviceShadow lan_printer(const std::string& id, const std::string& password) {
    DeviceShadow s;
    s.identity.device_id = id;
    s.identity.name = "Printer \xc3\xa9 " + id;
    s.identity.model_id = "M7";
    s.source = "lan";
    s.lan.ip = "192.168.0.7";
    s.lan.port = 8883;
    s.lan.url = "ssl://192.168.0.7:8883";
    s.lan.username = "lanuser";
    s.lan.client_id = "cid-" + id;
    s.lan.password = password;
    s.lan.key = password.empty() ? "" : "-----BEGIN PRIVATE KEY-----\nabc\n";
    s.lan.cert = password.empty() ? "" : "-----BEGIN CERTIFICATE-----\ndef\n";
    s.lan.ca = password.empty() ? "" : "ca text";
    s.lan.device_status = 1;
    s.lan.is_printing = 2;
    s.cloud.printer_id = 31;
    s.cloud.type_function_ids = {4, 5};
    s.features.fod_support = true;
    s.features.head_channel_count = 2;
    s.features.has_multi_color_box = 1;
    s.features.max_box_num = 4;
    // Not stored: comes back at its default.
    s.status.online_state = "online";
    s.print.print_status = 1;
    s.protocol = "v2";
    s.biz_seq = 9;
    s.shadow_sync_flag = 0xdffc;
    return s;
}

DataCenterShadow sample_data() {
    DataCenterShadow d;
    d.lan_devices["dev-a"] = lan_printer("dev-a", "s3cret \xe2\x82\xac");
    d.lan_devices["dev-b"] = lan_printer("dev-b", "");
    d.material_catalog.material_list.push_back({3, "PLA", "sku-1", "Basic", "Brand"});
    d.boot_epoch = 5;
    d.users["u1"].user_id = "u1";  // never stored
    return d;
}

// What survives a save and a load of a LAN printer.
DeviceShadow stored_form(const DeviceShadow& s) {
    DeviceShadow out;
    out.identity = s.identity;
    out.source = s.source;
    out.lan = s.lan;
    out.lan.device_status = 0;
    out.lan.is_printing = 0;
    out.cloud = s.cloud;
    out.features = s.features;
    out.features.has_multi_color_box = 0;
    out.features.max_box_num = 0;
    return out;
}

class Store : public ::testing::Test {
protected:
    fs::path root() const { return dir / "cache" / "shadow"; }
    TempDir dir;
    LogCapture log;
};

TEST_F(Store, FolderCreatedOwnerOnlyAndStaleTempsRemoved) {
    const mode_t old_mask = ::umask(022);
    {
        DataCenterStore store(root());
        EXPECT_EQ(store.root, root());
        EXPECT_TRUE(fs::is_directory(root()));
        EXPECT_EQ(mode_of(root()), 0700u);
    }
    // A folder from an older run: tightened, contents kept but for the
    // temporary files a crashed save left an hour or more ago. A younger one
    // may be another daemon's save in progress.
    fs::permissions(root(), fs::perms::all);
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(61);
    for (const char* name : {"lan_devices.json", "lan_devices.json.tmp.3", "index.json.tmp.0",
                             "material_catalog.json.tmp.12", "legacy_conf_migrated.sentinel.tmp.1",
                             "lan_devices.json.tmp.x", "other.json.tmp.1", "index.json.tmp."}) {
        ASSERT_TRUE(write_text(root() / name, "x"));
        fs::last_write_time(root() / name, long_ago);
    }
    ASSERT_TRUE(write_text(root() / "lan_devices.json.tmp.7", "x"));
    fs::last_write_time(root() / "lan_devices.json.tmp.7", fs::file_time_type::clock::now() - std::chrono::minutes(59));
    DataCenterStore store(root());
    ::umask(old_mask);
    EXPECT_EQ(mode_of(root()), 0700u);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"index.json.tmp.", "lan_devices.json", "lan_devices.json.tmp.7",
                                               "lan_devices.json.tmp.x", "other.json.tmp.1"}));
    EXPECT_EQ(store.index_file(), root() / "index.json");
    EXPECT_EQ(store.lan_devices_file(), root() / "lan_devices.json");
    EXPECT_EQ(store.material_catalog_file(), root() / "material_catalog.json");
}

TEST_F(Store, FolderThatCannotBeMadeIsLogged) {
    ASSERT_TRUE(write_text(dir / "file", "x"));
    const fs::path bad = dir / "file" / "sh\"adow";
    DataCenterStore store(bad);
    EXPECT_EQ(log.count("data_center: cannot create shadow dir \"" + (dir / "file").string() + "/sh\\\"adow\": Not a directory"),
              1u);
    DataCenterShadow d = sample_data();
    std::string error;
    EXPECT_FALSE(store.save_all(d, error));
    EXPECT_NE(error.find("cannot create temp file ("), std::string::npos);
}

TEST_F(Store, EmptyFolderLoadsNothing) {
    DataCenterStore store(root());
    log.clear();
    DataCenterShadow d;
    d.lan_devices["x"] = DeviceShadow{};
    d.material_catalog.material_list.push_back({});
    d.schema_version = 9;
    d.boot_epoch = 4;
    const auto catalog = d.material_catalog;
    std::string error = "stale";
    EXPECT_TRUE(store.load_all(d, error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(d.lan_devices.empty());
    EXPECT_EQ(d.material_catalog, catalog);
    EXPECT_EQ(d.schema_version, 9);
    EXPECT_EQ(d.boot_epoch, 4u);
    EXPECT_TRUE(log.lines().empty());

    EXPECT_FALSE(store.load_lan_devices(d.lan_devices, error));
    EXPECT_EQ(error, "");
    EXPECT_FALSE(store.load_material_catalog(d.material_catalog, error));
    EXPECT_EQ(error, "");
}

TEST_F(Store, RoundTripAcrossRestart) {
    const DataCenterShadow data = sample_data();
    std::string index_text, lan_text, catalog_text;
    {
        DataCenterStore store(root());
        std::string error = "stale";
        ASSERT_TRUE(store.save_all(data, error)) << error;
        EXPECT_EQ(error, "");
        index_text = read_file(store.index_file());
        lan_text = read_file(store.lan_devices_file());
        catalog_text = read_file(store.material_catalog_file());
    }
    EXPECT_EQ(index_text, "{\n  \"boot_epoch\": 5,\n  \"schema_version\": 2\n}");
    for (const char* name : {"index.json", "lan_devices.json", "material_catalog.json"}) {
        EXPECT_EQ(mode_of(root() / name), 0600u) << name;
    }

    // The persisted form: five members, scrambled credentials, live states 0.
    const json lan = json::parse(lan_text);
    ASSERT_EQ(lan.size(), 2u);
    const json& a = lan["dev-a"];
    std::vector<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"cloud", "features", "identity", "lan", "source"}));
    EXPECT_EQ(a["lan"].size(), 12u);
    const std::pair<const char*, std::string LanTransport::*> kSecrets[] = {
        {"password", &LanTransport::password}, {"key", &LanTransport::key}, {"cert", &LanTransport::cert},
        {"ca", &LanTransport::ca}};
    for (const auto& [name, member] : kSecrets) {
        SCOPED_TRACE(name);
        const std::string stored = a["lan"][name];
        EXPECT_EQ(stored.rfind("enc:v0:", 0), 0u);
        EXPECT_EQ(security::decrypt(stored), data.lan_devices.at("dev-a").lan.*member);
        EXPECT_EQ(lan["dev-b"]["lan"][name], "");
    }
    EXPECT_EQ(a["lan"]["username"], "lanuser");
    EXPECT_EQ(a["lan"]["client_id"], "cid-dev-a");
    EXPECT_EQ(a["lan"]["device_status"], 0);
    EXPECT_EQ(a["lan"]["is_printing"], 0);
    EXPECT_EQ(a["features"]["has_multi_color_box"], 0);
    EXPECT_EQ(a["features"]["max_box_num"], 0);
    EXPECT_EQ(a["source"], "lan");
    EXPECT_EQ(lan_text.find("s3cret"), std::string::npos);
    EXPECT_NE(lan_text.find("Printer \xc3\xa9"), std::string::npos);  // UTF-8 written as it is
    EXPECT_EQ(lan_text.find("\\u"), std::string::npos);
    EXPECT_EQ(lan_text.substr(0, 14), "{\n  \"dev-a\": {");
    EXPECT_EQ(lan_text.back(), '}');

    // A new process: the same shadows, and the same bytes once saved again.
    DataCenterStore store(root());
    DataCenterShadow loaded;
    loaded.schema_version = 0;
    std::string error;
    ASSERT_TRUE(store.load_all(loaded, error));
    ASSERT_EQ(loaded.lan_devices.size(), 2u);
    for (const auto& [id, shadow] : data.lan_devices) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(loaded.lan_devices.at(id) == stored_form(shadow));
    }
    EXPECT_EQ(loaded.material_catalog, data.material_catalog);
    EXPECT_EQ(loaded.schema_version, 2);
    EXPECT_EQ(loaded.boot_epoch, 5u);
    EXPECT_TRUE(loaded.users.empty());
    EXPECT_EQ(log.count("[rename-diag] load_device id=dev-a name=\"Printer \xc3\xa9 dev-a\" source=lan"), 1u);
    EXPECT_EQ(log.count("[rename-diag] persist_device id=dev-b name=\"Printer \xc3\xa9 dev-b\" source=lan"), 1u);

    ASSERT_TRUE(store.save_all(loaded, error)) << error;
    EXPECT_EQ(read_file(store.index_file()), index_text);
    EXPECT_EQ(read_file(store.lan_devices_file()), lan_text);
    EXPECT_EQ(read_file(store.material_catalog_file()), catalog_text);

    // Another key cannot read them back: it is a setting, not a constant.
    DataCenterStore other(root(), DataCenterStoreSettings{std::string(44, 'z')});
    DataCenterShadow foreign;
    ASSERT_TRUE(other.load_all(foreign, error));
    EXPECT_NE(foreign.lan_devices.at("dev-a").lan.password, data.lan_devices.at("dev-a").lan.password);

    // A key of the wrong length is refused for the default one.
    log.clear();
    DataCenterStore empty_key(root(), DataCenterStoreSettings{""});
    EXPECT_EQ(log.count("data_center: scramble key is not 44 characters, using the default"), 1u);
    DataCenterShadow again;
    ASSERT_TRUE(empty_key.load_all(again, error));
    EXPECT_EQ(again.lan_devices.at("dev-a").lan.password, data.lan_devices.at("dev-a").lan.password);
}

// A file as an earlier build wrote it must keep reading back: the key and the
// scrambled form cannot change without losing every stored credential.
TEST_F(Store, ReadsCredentialsStoredByAnEarlierBuild) {
    DataCenterStore store(root());
    ASSERT_TRUE(write_text(store.lan_devices_file(), R"({
  "dev-kept": {
    "identity": {"device_id": "dev-kept", "name": "Workshop printer"},
    "lan": {
      "ca": "",
      "cert": "enc:v0:I1IpLzhJG0w/MjlCERZFCAoAE0kEAkIGBBpBGQ1MEl0KFVlCBF9PXFQSQkknUg4LD0g=",
      "client_id": "cid-kept",
      "key": "enc:v0:b19IQ1srLmoFD259MTszJTErVCIkNQBeTl9MZy8lLEMKCwxQE0IwHx0fGwwHPCFOJjsiew0VCw0oNzxJSENZRGs=",
      "password": "enc:v0:LhMLQwUMCF8pNWMZUQ==",
      "username": "lanuser"
    },
    "source": "lan"
  }
})"));
    std::map<std::string, DeviceShadow> devices;
    std::string error;
    ASSERT_TRUE(store.load_lan_devices(devices, error)) << error;
    const LanTransport& lan = devices.at("dev-kept").lan;
    EXPECT_EQ(lan.password, "lan-secret-42");
    EXPECT_EQ(lan.key, "-----BEGIN PRIVATE KEY-----\nMIIlanuser\n-----END PRIVATE KEY-----\n");
    EXPECT_EQ(lan.cert, "a LAN password long enough to wrap around the key!");
    EXPECT_EQ(lan.ca, "");
    EXPECT_EQ(lan.username, "lanuser");
}

TEST_F(Store, LanFileContents) {
    DataCenterStore store(root());
    const std::string path = store.lan_devices_file().string();
    // A value kept as it stands, nested as deep as a file may be, and far deeper.
    auto nested = [](int depth) {
        return R"({"d": {"identity": {"device_id": "d"}, "print": {"slice_param": )" + std::string(depth, '[') +
               std::string(depth, ']') + "}}}";
    };
    const std::string deep_enough = nested(120);
    const std::string too_deep = nested(100000);
    const struct {
        const char* text;
        bool ok;
        const char* error;
        std::vector<std::string> ids;
        std::vector<std::string> logs;
    } kCases[] = {
        {"{}", true, "", {}, {}},
        {"[]", false, "corrupt json in ", {}, {}},
        {"{\"a\": ", false, "corrupt json in ", {}, {}},
        {"", false, "corrupt json in ", {}, {}},
        {"{/* note */}", false, "corrupt json in ", {}, {}},
        {R"({"a": {"identity": {"device_id": "a"}, "source": 5}, "b": {"identity": {"device_id": "b"}}})",
         true,
         "",
         {"b"},
         {"data_center: skip incompatible lan device 'a': [json.exception.type_error.302] type must be string, "
          "but is number"}},
        {R"({"a": {"identity": {"device_id": "a"}, "lan": {"port": "1"}},
             "b": {"identity": {"device_id": "b"}, "biz_seq": null}})",
         false,
         "all lan device entries incompatible",
         {},
         {"data_center: skip incompatible lan device 'a': [json.exception.type_error.302] type must be number, "
          "but is string",
          "data_center: skip incompatible lan device 'b': [json.exception.type_error.302] type must be number, "
          "but is null"}},
        // Only printer objects that name themselves as their entry does: the
        // rest would load as printers without an id that nothing can address.
        {R"({"f": 5, "i": {"identity": [1]}, "m": {"identity": {"device_id": "other"}}, "n": null,
             "ok": {"identity": {"device_id": "ok"}}, "s": "x"})",
         true,
         "",
         {"ok"},
         {"data_center: skip incompatible lan device 'f': not an object but number",
          "data_center: skip incompatible lan device 'i': identity device_id does not match the entry's name",
          "data_center: skip incompatible lan device 'm': identity device_id does not match the entry's name",
          "data_center: skip incompatible lan device 'n': not an object but null",
          "data_center: skip incompatible lan device 's': not an object but string"}},
        {R"({"a b/+": {"identity": {"device_id": "a b/+"}}})",
         false,
         "all lan device entries incompatible",
         {},
         {"data_center: skip incompatible lan device 'a b/+': device id cannot be used in topics"}},
        {deep_enough.c_str(), true, "", {"d"}, {}},
        {too_deep.c_str(), false, "corrupt json in ", {}, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.text).substr(0, 80));
        ASSERT_TRUE(write_text(path, c.text));
        std::map<std::string, DeviceShadow> devices{{"old", DeviceShadow{}}};
        log.clear();
        std::string error = "stale";
        EXPECT_EQ(store.load_lan_devices(devices, error), c.ok);
        const std::string expected = c.error == std::string("corrupt json in ") ? c.error + path : c.error;
        EXPECT_EQ(error, expected);
        std::vector<std::string> ids;
        for (const auto& [id, shadow] : devices) ids.push_back(id);
        EXPECT_EQ(ids, c.ids);
        std::vector<std::string> warnings;
        for (const auto& line : log.lines()) {
            if (line.rfind("[rename-diag]", 0) != 0 && line.rfind("data_center: kept unreadable ", 0) != 0) {
                warnings.push_back(line);
            }
        }
        EXPECT_EQ(warnings, c.logs);

        // A file that did not read whole is copied aside, bytes intact, before
        // any save can overwrite it; the file itself stays until a save.
        const auto aside = unreadable_copies(root(), "lan_devices.json");
        if (c.error[0] != '\0' || !c.logs.empty()) {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(read_file(aside[0]), c.text);
            EXPECT_EQ(read_file(path), c.text);
            EXPECT_EQ(mode_of(aside[0]), mode_of(path));
            fs::remove(aside[0]);
        } else {
            EXPECT_TRUE(aside.empty());
        }

        // load_all goes on and reports the file's failure.
        ASSERT_TRUE(write_text(path, c.text));
        DataCenterShadow d;
        log.clear();
        EXPECT_TRUE(store.load_all(d, error));
        EXPECT_EQ(error, "");
        EXPECT_EQ(log.count("data_center: skip lan_devices: " + expected), expected.empty() ? 0u : 1u);
        for (const auto& p : unreadable_copies(root(), "lan_devices.json")) fs::remove(p);
    }

    // A hand-written plain password loads as it is.
    ASSERT_TRUE(write_text(path, R"({"p": {"identity": {"device_id": "p"},
                                           "lan": {"password": "plain", "ca": "enc:v0:"}}})"));
    std::map<std::string, DeviceShadow> devices;
    std::string error;
    ASSERT_TRUE(store.load_lan_devices(devices, error));
    EXPECT_EQ(devices.at("p").lan.password, "plain");
    EXPECT_EQ(devices.at("p").lan.ca, "");
}

// A damaged file must not cost the printers it held: the save after a failed
// or partial load writes what loaded, and the old file stays beside it.
TEST_F(Store, SaveAfterDamagedLoadKeepsTheOldFile) {
    DataCenterStore store(root());
    const std::string partial = R"({"a": {"source": 5}, "b": {"identity": {"device_id": "b"}, "source": "lan"}})";
    const std::string catalog = R"({"material_list": 7})";
    ASSERT_TRUE(write_text(store.lan_devices_file(), partial));
    ASSERT_TRUE(write_text(store.material_catalog_file(), catalog));
    DataCenterShadow d;
    std::string error;
    ASSERT_TRUE(store.load_all(d, error));
    ASSERT_EQ(d.lan_devices.size(), 1u);
    ASSERT_TRUE(store.save_all(d, error)) << error;

    const auto lan_aside = unreadable_copies(root(), "lan_devices.json");
    const auto catalog_aside = unreadable_copies(root(), "material_catalog.json");
    ASSERT_EQ(lan_aside.size(), 1u);
    ASSERT_EQ(catalog_aside.size(), 1u);
    EXPECT_EQ(read_file(lan_aside[0]), partial);
    EXPECT_EQ(read_file(catalog_aside[0]), catalog);
    EXPECT_EQ(log.count("data_center: kept unreadable " + store.lan_devices_file().string() + " as " +
                        lan_aside[0].string()),
              1u);

    // The next run loads the saved file cleanly and moves nothing more aside;
    // a later damaged file gets a name of its own.
    DataCenterShadow again;
    ASSERT_TRUE(store.load_all(again, error));
    EXPECT_EQ(again.lan_devices, d.lan_devices);
    ASSERT_TRUE(write_text(store.lan_devices_file(), "{"));
    ASSERT_TRUE(store.load_all(again, error));
    EXPECT_EQ(unreadable_copies(root(), "lan_devices.json").size(), 2u);
}

// A name an earlier run took whole from a printer loads cut, so the printer
// list answers again after the restart, and the next save writes it cut.
TEST_F(Store, OversizeStoredTextsLoadCut) {
    DataCenterStore store(root());
    std::string huge;
    for (int i = 0; i < 512 * 1024; ++i) huge += "\xc3\xa9";  // 1 MiB of two-byte characters
    json entry = {{"identity", {{"device_id", "big"}, {"name", huge}, {"model_name", huge}, {"usn", huge}}},
                  {"cloud", {{"img", huge}, {"type_function_ids", std::vector<int>(100000, 7)}}},
                  {"lan", {{"ip", huge}}},
                  {"source", "lan"}};
    ASSERT_TRUE(write_text(store.lan_devices_file(), json{{"big", entry}}.dump()));

    std::map<std::string, DeviceShadow> devices;
    std::string error;
    ASSERT_TRUE(store.load_lan_devices(devices, error)) << error;
    const DeviceShadow& s = devices.at("big");
    for (const std::string* text : {&s.identity.name, &s.identity.model_name, &s.identity.usn, &s.lan.ip}) {
        EXPECT_EQ(text->size(), 256u);  // a whole number of two-byte characters
        EXPECT_EQ(*text, huge.substr(0, 256));
    }
    EXPECT_EQ(s.cloud.img, huge.substr(0, 2048));
    EXPECT_EQ(s.cloud.type_function_ids.size(), 1024u);
    EXPECT_TRUE(unreadable_copies(root(), "lan_devices.json").empty());  // cut, not damaged

    ASSERT_TRUE(store.save_lan_devices(devices, error)) << error;
    EXPECT_LT(fs::file_size(store.lan_devices_file()), 16u * 1024u);
}

// A FIFO would block start-up; neither it nor a folder is read.
TEST_F(Store, OnlyRegularFilesAreRead) {
    DataCenterStore store(root());
    ASSERT_EQ(::mkfifo(store.index_file().c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(store.lan_devices_file().c_str(), 0600), 0);
    fs::create_directory(store.material_catalog_file());
    DataCenterShadow d;
    d.boot_epoch = 3;
    std::string error;
    EXPECT_TRUE(store.load_all(d, error));
    EXPECT_EQ(d.boot_epoch, 3u);
    EXPECT_EQ(log.count("data_center: skip lan_devices: cannot open " + store.lan_devices_file().string()), 1u);
    EXPECT_EQ(log.count("data_center: skip material_catalog: cannot open " + store.material_catalog_file().string()),
              1u);
}

TEST_F(Store, IndexFile) {
    DataCenterStore store(root());
    ASSERT_TRUE(write_text(store.lan_devices_file(), R"({"d": {"identity": {"device_id": "d"}, "source": "lan"}})"));
    const struct {
        const char* text;
        std::int32_t schema_version;
        std::uint64_t boot_epoch;
        const char* warning;  // empty: none
    } kCases[] = {
        {R"({"schema_version": 7})", 7, 1, ""},
        {R"({"boot_epoch": 12})", 3, 12, ""},
        {R"({"schema_version": true, "boot_epoch": 2.5})", 1, 2, ""},
        {"[1]", 3, 1, ""},
        {"not json", 3, 1, ""},
        // A broken index must not keep the daemon from starting: both stay.
        {R"({"schema_version": 8, "boot_epoch": "x"})", 3, 1,
         "data_center: skip index: [json.exception.type_error.302] type must be number, but is string"},
        {R"({"schema_version": 8, "boot_epoch": true})", 3, 1,
         "data_center: skip index: [json.exception.type_error.302] type must be number, but is boolean"},
        {R"({"schema_version": null})", 3, 1,
         "data_center: skip index: [json.exception.type_error.302] type must be number, but is null"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(write_text(store.index_file(), c.text));
        DataCenterShadow d;
        d.schema_version = 3;
        d.boot_epoch = 1;
        log.clear();
        std::string error;
        EXPECT_TRUE(store.load_all(d, error));
        EXPECT_EQ(d.schema_version, c.schema_version);
        EXPECT_EQ(d.boot_epoch, c.boot_epoch);
        EXPECT_EQ(d.lan_devices.size(), 1u);  // the other files still load
        EXPECT_EQ(log.count(c.warning), *c.warning ? 1u : 0u);
    }
}

TEST_F(Store, CatalogueOnlyReplacedWhenClean) {
    DataCenterStore store(root());
    DataCenterShadow d;
    d.material_catalog.material_list.push_back({1, "PETG", "s", "", ""});
    const MaterialCatalog before = d.material_catalog;
    ASSERT_TRUE(write_text(store.material_catalog_file(), R"({"color_list": [], "material_list": 5})"));
    std::string error;
    EXPECT_FALSE(store.load_material_catalog(d.material_catalog, error));
    EXPECT_EQ(error, "deserialize failed: [json.exception.type_error.302] type must be array, but is number");
    EXPECT_EQ(d.material_catalog, before);
    ASSERT_TRUE(write_text(store.material_catalog_file(), R"({"color_list": [], "material_list": 5})"));
    EXPECT_TRUE(store.load_all(d, error));
    EXPECT_EQ(log.count("data_center: skip material_catalog: deserialize failed: [json.exception.type_error.302] "
                        "type must be array, but is number"),
              1u);
    EXPECT_EQ(d.material_catalog, before);

    ASSERT_TRUE(write_text(store.material_catalog_file(), "{}"));
    EXPECT_TRUE(store.load_material_catalog(d.material_catalog, error));
    EXPECT_EQ(d.material_catalog, MaterialCatalog{});
}

TEST_F(Store, EachFileSavedOnItsOwn) {
    DataCenterStore store(root());
    DataCenterShadow d = sample_data();
    std::string error;
    ASSERT_TRUE(store.save_all(d, error));
    const std::string lan_before = read_file(store.lan_devices_file());

    // A name that is not UTF-8 fails its own file only.
    d.lan_devices["dev-a"].identity.name = "bad \xff";
    d.material_catalog.material_list.push_back({2, "ABS", "", "", ""});
    d.boot_epoch = 6;
    log.clear();
    EXPECT_FALSE(store.save_all(d, error));
    EXPECT_EQ(error.rfind("serialize failed: [json.exception.type_error.316] invalid UTF-8 byte", 0), 0u) << error;
    EXPECT_EQ(log.count("data_center: save lan_devices failed: " + error), 1u);
    EXPECT_EQ(read_file(store.lan_devices_file()), lan_before);
    EXPECT_NE(read_file(store.material_catalog_file()).find("ABS"), std::string::npos);
    EXPECT_NE(read_file(store.index_file()).find("\"boot_epoch\": 6"), std::string::npos);

    // Every file still attempted when the folder is gone, index last.
    fs::remove_all(root());
    std::vector<std::string> opened;
    static std::vector<std::string>* record = nullptr;
    record = &opened;
    auto& ops = BrenvikDaemon::platform::file_ops();
    const auto real = ops;
    ops.open = [](const char* path, int flags, mode_t mode) {
        record->push_back(fs::path(path).filename().string());
        return BrenvikDaemon::platform::real_file_ops().open(path, flags, mode);
    };
    d.lan_devices["dev-a"].identity.name = "fine";
    log.clear();
    const bool ok = store.save_all(d, error);
    ops = real;
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.rfind("cannot create temp file (" + (root() / "lan_devices.json.tmp.").string(), 0), 0u) << error;
    EXPECT_TRUE(error.ends_with("): No such file or directory")) << error;
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[0].rfind("lan_devices.json.tmp.", 0), 0u);
    EXPECT_EQ(opened[1].rfind("material_catalog.json.tmp.", 0), 0u);
    EXPECT_EQ(opened[2].rfind("index.json.tmp.", 0), 0u);
    EXPECT_EQ(log.count_containing("data_center: save lan_devices failed: cannot create temp file ("), 1u);
    EXPECT_EQ(log.count_containing("data_center: save material_catalog failed: cannot create temp file ("), 1u);
}

}  // namespace
