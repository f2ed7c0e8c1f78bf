// The real daemon executable with a stored data center: loaded at start-up,
// written back unchanged at shut-down.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "datacenter/data_center_store.hpp"
#include "support/daemon_process.hpp"
#include "support/ipc_client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using BrenvikDaemon::DataCenterStore;
using brenvik_test::DaemonProcess;
using brenvik_test::IpcClient;
using brenvik_test::read_file;

// Gives only the permission bits of the path, for example 0600, or 0 when stat fails, so a missing
// file never matches an expected mode.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Matches a log line that ends with the message, so any leading text on the line is ignored. The
// size check comes first because it keeps line.size() - message.size() from wrapping when the line
// is shorter than the message.
bool log_has(const std::vector<std::string>& lines, const std::string& message) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.size() >= message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0;
    });
}

class StoreE2E : public ::testing::Test {
protected:
    // The daemon keeps its stored data center under its home folder, and each test gets a fresh
    // temporary home through `dir`.
    fs::path shadow_dir() const { return daemon.home() / "Library" / "Caches" / "BrenvikDaemon" / "shadow"; }

    // One slicer session that comes and goes: the daemon then ends by itself.
    void run_one_session() {
        // A failed ASSERT here returns only from this helper, and the calling test then goes on to
        // its own checks.
        ASSERT_TRUE(daemon.start());
        IpcClient client;
        ASSERT_TRUE(client.connect(daemon.socket_path(), 10s)) << daemon.stderr_text();
        ASSERT_TRUE(client.hello());
        client.close();
        // An exit status of 0 means the daemon shut down normally and so had its chance to write
        // the store back.
        ASSERT_EQ(daemon.wait_exit(10s), 0) << daemon.stderr_text();
    }

    brenvik_test::LogCapture quiet;  // this process's own store lines stay off the console
    brenvik_test::TempDir dir;
    // Members are built in declaration order, so `dir` must stay above `daemon`, which takes its
    // path.
    DaemonProcess daemon{dir.path()};
};

// The test process writes the store itself, snapshots the exact bytes, lets the daemon load and
// save them, and then expects the same bytes back.
TEST_F(StoreE2E, StoredLanPrintersSurviveARun) {
    BrenvikDaemon::dc::DataCenterShadow data;
    for (const char* id : {"DEV-1", "DEV-2"}) {
        // operator[] creates the entry, so both ids end up in the map.
        auto& s = data.lan_devices[id];
        s.identity.device_id = id;
        s.identity.name = std::string("Printer ") + id;
        s.source = "lan";
        s.lan.ip = "127.0.0.9";
        // Each password starts with "secret-", so a single search for that text covers both
        // devices in the file and in the log.
        s.lan.password = "secret-" + std::string(id);
        s.lan.key = "key text";
    }
    data.boot_epoch = 11;
    std::string lan_text, index_text;
    {
        DataCenterStore store(shadow_dir());
        std::string error;
        ASSERT_TRUE(store.save_all(data, error)) << error;
        lan_text = read_file(store.lan_devices_file());
        index_text = read_file(store.index_file());
    }
    // The LAN file on disk must not hold the password text as given.
    ASSERT_EQ(lan_text.find("secret-"), std::string::npos);

    run_one_session();

    // Byte-for-byte equality shows that a load at start-up followed by a save at shut-down changes
    // nothing.
    EXPECT_EQ(read_file(shadow_dir() / "lan_devices.json"), lan_text);
    EXPECT_EQ(read_file(shadow_dir() / "index.json"), index_text);
    // The test never writes a material catalog, so this file comes from the daemon's own run.
    EXPECT_TRUE(fs::exists(shadow_dir() / "material_catalog.json"));
    // The folder must be private to its owner (0700), and so must the device file (0600).
    EXPECT_EQ(mode_of(shadow_dir()), 0700u);
    EXPECT_EQ(mode_of(shadow_dir() / "lan_devices.json"), 0600u);

    const auto lines = brenvik_test::log_lines(daemon.log_folder());
    // "load_device" is logged while loading and "persist_device" while saving, and each line
    // carries the stored name and source.
    EXPECT_TRUE(log_has(lines, "[rename-diag] load_device id=DEV-1 name=\"Printer DEV-1\" source=lan"));
    EXPECT_TRUE(log_has(lines, "[rename-diag] persist_device id=DEV-2 name=\"Printer DEV-2\" source=lan"));
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("secret-") != std::string::npos; }));
}

// A damaged index must not keep the daemon from starting or lose the printers.
TEST_F(StoreE2E, DamagedIndexStillStarts) {
    fs::create_directories(shadow_dir());
    // "boot_epoch" is stored as a string where a number is read, so only the index fails to load.
    ASSERT_TRUE(brenvik_test::write_text(shadow_dir() / "index.json", R"({"boot_epoch": "x", "schema_version": 4})"));
    ASSERT_TRUE(brenvik_test::write_text(shadow_dir() / "lan_devices.json", R"({"DEV-9": {"identity": {"device_id": "DEV-9"}, "source": "lan"}})"));

    run_one_session();

    // The index is rewritten with default values: boot_epoch 0 and schema_version 2, not the
    // stored 4.
    EXPECT_EQ(read_file(shadow_dir() / "index.json"), "{\n  \"boot_epoch\": 0,\n  \"schema_version\": 2\n}");
    EXPECT_NE(read_file(shadow_dir() / "lan_devices.json").find("\"DEV-9\""), std::string::npos);
    const auto lines = brenvik_test::log_lines(daemon.log_folder());
    // The logged reason is the JSON library's own exception text, after a "skip index:" prefix.
    EXPECT_TRUE(log_has(lines, "data_center: skip index: [json.exception.type_error.302] type must be number, but is string"));
}

// A file with one damaged entry keeps its good printers on disk across a
// daemon killed before it could save.
TEST_F(StoreE2E, PartlyDamagedFileSurvivesAKill) {
    fs::create_directories(shadow_dir());
    const std::string stored =
        R"({"DEV-BAD": {"source": 5}, "DEV-GOOD": {"identity": {"device_id": "DEV-GOOD"}, "source": "lan"}})";
    const fs::path live = shadow_dir() / "lan_devices.json";
    ASSERT_TRUE(brenvik_test::write_text(live, stored));
    // Scans the folder again on each call, so every use sees the copies present at that moment.
    const auto copies_aside = [&] {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(shadow_dir()))
            if (entry.path().filename().string().starts_with("lan_devices.json.unreadable-"))
                found.push_back(entry.path());
        return found;
    };

    // The daemon is started by hand here, not through run_one_session, so that it can be killed in
    // place of a normal exit.
    ASSERT_TRUE(daemon.start());
    {
        // Loading is done once the daemon answers.
        IpcClient client;
        ASSERT_TRUE(client.connect(daemon.socket_path(), 10s)) << daemon.stderr_text();
        ASSERT_TRUE(client.hello());
        // SIGKILL gives the daemon no chance to save, and wait_exit then reports -1.
        ASSERT_TRUE(daemon.send_signal(SIGKILL));
        ASSERT_EQ(daemon.wait_exit(10s), -1);
    }
    // Loading leaves the live file untouched and sets exactly one verbatim copy of it aside.
    EXPECT_EQ(read_file(live), stored);
    ASSERT_EQ(copies_aside().size(), 1u);
    EXPECT_EQ(read_file(copies_aside()[0]), stored);

    // This second run ends normally, so this time the daemon saves.
    run_one_session();

    const std::string saved = read_file(live);
    EXPECT_NE(saved.find("\"DEV-GOOD\""), std::string::npos) << saved;
    // After a normal save, the good entry remains and the bad one is gone.
    EXPECT_EQ(saved.find("DEV-BAD"), std::string::npos) << saved;
    // However many copies exist after the second start, none of them is overwritten.
    for (const auto& copy : copies_aside()) EXPECT_EQ(read_file(copy), stored);
}

}  // namespace
