/*
 * Tests the MQTT client's cache of PEM files. mqtt_init_client sets up an owner-only cache folder.
 * write_pem_to_temp_file turns PEM text into a file named by a 32-digit upper-case hex digest,
 * inside a folder that belongs to this process. Creating and destroying clients and calling
 * mqtt_shutdown decide when those files go away. The fixture initialises the cache under a fresh
 * temporary directory before each test and clears the built-in CA afterwards. A later init removes
 * only the process folders whose lock nobody holds.
 */
#include "net/mqtt_pem.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/mqtt_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace {

// Masks with 0777 so only the permission bits are compared. If stat fails it returns 0, so a
// missing path never matches an expected mode.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Counts every entry, whether file or folder, without recursing.
std::size_t files_in(const std::filesystem::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

class MqttPem : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir / "cache" / "mqtt";
        // The folder does not exist before this call. The first test checks that init created it
        // with mode 0700.
        ASSERT_TRUE(mqtt_init_client("", folder.c_str()));
    }
    // Resetting to empty stops a built-in CA set by one test from making "" write a file in the
    // next test.
    void TearDown() override { Brenvik::MQTT::set_builtin_ca_pem(""); }

    brenvik_test::TempDir dir;
    std::filesystem::path folder;
    const brenvik_test::TestCerts& certs = brenvik_test::test_certs();
};

}  // namespace

TEST_F(MqttPem, TextsBecomeOwnerOnlyFilesNamedByTheirDigest) {
    EXPECT_EQ(mode_of(folder), 0700u);
    std::string first;
    std::string second;
    // Writing the same text twice gives the same path because the name comes from the content. The
    // count of 1 at the end also shows that no write left a stray file behind.
    write_pem_to_temp_file(first, certs.ca_pem.c_str());
    write_pem_to_temp_file(second, certs.ca_pem.c_str());
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second);
    // In a folder of this process's own inside the one named.
    EXPECT_EQ(std::filesystem::path(first).parent_path(), pem_tmp_dir());
    EXPECT_EQ(pem_tmp_dir().parent_path(), folder);
    EXPECT_EQ(mode_of(pem_tmp_dir()), 0700u);
    const auto name = std::filesystem::path(first).filename().string();
    EXPECT_EQ(name.size(), 32u);
    EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(brenvik_test::read_file(first), certs.ca_pem);
    EXPECT_EQ(mode_of(first), 0600u);
    EXPECT_EQ(files_in(pem_tmp_dir()), 1u);  // no temporary file left behind
}

TEST_F(MqttPem, OnlyPemTextIsWrittenAndNothingElseIsTakenAsAPath) {
    const std::string key_file = (dir / "secret.pem").string();
    brenvik_test::write_text(key_file, certs.client_key_pem);
    const struct {
        const char* text;
        bool written;
    } kCases[] = {
        {key_file.c_str(), false},  // a file name from outside: refused
        {"BEGIN CERTIFICATE", false},
        {"no pem here at all", false},
        {"", false},                            // the built-in CA, none in this build
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // Starts as "stale" so the test can see that a refused text clears the output. The
        // returned pointer is the output's own buffer.
        std::string out = "stale";
        EXPECT_STREQ(write_pem_to_temp_file(out, c.text), out.c_str());
        EXPECT_TRUE(out.empty());
    }
    // Once a built-in CA is set, an empty text writes that CA.
    Brenvik::MQTT::set_builtin_ca_pem(certs.ca_pem);
    std::string builtin;
    write_pem_to_temp_file(builtin, "");
    EXPECT_EQ(brenvik_test::read_file(builtin), certs.ca_pem);
}

TEST_F(MqttPem, InitRemovesOnlyWhatNoLiveProcessHolds) {
    // A folder whose process has gone (nobody holds its lock), one whose
    // process still runs (another daemon on the same cache folder), and
    // entries that are no process's folder.
    const auto dead = folder / "proc-4001-0badf00d";
    const auto live = folder / "proc-4002-0c0ffee0";
    for (const auto& f : {dead, live}) {
        std::filesystem::create_directories(f);
        brenvik_test::write_text(f / "0123456789ABCDEF0123456789ABCDEF", "key");
    }
    // Takes an exclusive, non-blocking flock on the live folder, as its owning process would.
    // LOCK_NB makes the test fail instead of hang if the lock is already taken.
    const int held = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    brenvik_test::write_text(folder / "0123456789ABCDEF0123456789ABCDEF", "not a process's folder");
    std::string own_file;
    write_pem_to_temp_file(own_file, certs.ca_pem.c_str());

    // Passing nullptr keeps the folder from SetUp, as the checks on folder below show. The folder
    // of this process survives because this process holds it.
    EXPECT_TRUE(mqtt_init_client("", nullptr));
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(live / "0123456789ABCDEF0123456789ABCDEF"));
    EXPECT_TRUE(std::filesystem::exists(folder / "0123456789ABCDEF0123456789ABCDEF"));
    EXPECT_TRUE(std::filesystem::exists(own_file));
    ::close(held);

    // Shut-down takes this process's folder along; the next start cleans the
    // one whose holder has gone.
    mqtt_shutdown();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(own_file).parent_path()));
    EXPECT_TRUE(mqtt_init_client("", nullptr));
    // The lock was released by close(held), so this init treats the folder as abandoned and
    // removes it.
    EXPECT_FALSE(std::filesystem::exists(live));
}

TEST_F(MqttPem, WithoutAKeyFileFolderOnlyTlsClientsWithKeyFilesFail) {
    // A regular file where the folder's parent should be: nothing can be
    // created under it (a read-only cache folder, even for root).
    brenvik_test::write_text(dir / "blocked", "");
    // Init still succeeds when the key-file folder cannot be created. Only the TLS client below
    // fails.
    ASSERT_TRUE(mqtt_init_client("", (dir / "blocked" / "mqtt").c_str()));

    MQTTConfig plain;
    plain.server_uri = "mqtt://127.0.0.1:1";
    plain.client_id = "plain";
    plain.ca = certs.ca_pem.c_str();  // unused by a plain link
    auto* client = mqtt_create_client(&plain, nullptr);
    EXPECT_NE(client, nullptr);
    mqtt_destroy_client(client);

    MQTTConfig tls = plain;
    tls.server_uri = "mqtts://127.0.0.1:1";
    tls.client_id = "tls";
    try {
        mqtt_create_client(&tls, nullptr);
        ADD_FAILURE() << "a TLS client without its key files was made";
    } catch (const std::exception& e) {
        // rfind with position 0 matches only at the start, so this checks that the message begins
        // with that prefix.
        EXPECT_EQ(std::string(e.what()).rfind("TLS key files unavailable: ", 0), 0u) << e.what();
    }
    mqtt_shutdown();
}

TEST_F(MqttPem, KeyFilesGoWithTheirLastClientAndAtShutDown) {
    MQTTConfig config;
    config.server_uri = "mqtts://127.0.0.1:1";
    config.client_id = "pem-test";
    config.ca = certs.ca_pem.c_str();
    config.cert = certs.client_pem.c_str();
    config.key = certs.client_key_pem.c_str();
    auto* a = mqtt_create_client(&config, nullptr);
    auto* b = mqtt_create_client(&config, nullptr);
    // Three files, one each for the CA, certificate and key. Both clients use them.
    EXPECT_EQ(files_in(pem_tmp_dir()), 3u);  // the two clients share each file
    std::string key_path;
    // The key text gives the same digest name, so this returns the path the clients use without
    // adding a file.
    write_pem_to_temp_file(key_path, certs.client_key_pem.c_str());

    mqtt_destroy_client(a);
    EXPECT_TRUE(std::filesystem::exists(key_path));
    mqtt_destroy_client(b);
    // The key file goes once no client uses it. The two certificate files remain.
    EXPECT_FALSE(std::filesystem::exists(key_path));
    EXPECT_EQ(files_in(pem_tmp_dir()), 2u);  // certificates stay until shut-down

    auto* c = mqtt_create_client(&config, nullptr);
    EXPECT_TRUE(std::filesystem::exists(key_path));
    mqtt_shutdown();
    EXPECT_FALSE(std::filesystem::exists(key_path));
    // The client is destroyed after shut-down has already removed its key file.
    mqtt_destroy_client(c);
}
