/*
 * Tests the legacy config helpers. legacy_conf_path builds its path under HOME, or under the
 * password database's home when HOME is unset or empty. load_legacy_conf_json returns 0 when
 * parsed, 1 when missing, 2 when not a regular or readable file, and 3 when damaged or oversized.
 */
#include "platform/legacy_conf.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "support/env_override.hpp"
#include "support/temp_dir.hpp"

using BrenvikDaemon::home_dir;
using BrenvikDaemon::legacy_conf_path;
using BrenvikDaemon::load_legacy_conf_json;

namespace {

struct HomeOverride : brenvik_test::EnvOverride {
    // A value of nullopt unsets HOME for the object's lifetime; a string sets it.
    explicit HomeOverride(std::optional<std::string> value) : EnvOverride("HOME", std::move(value)) {}
};

}  // namespace

TEST(LegacyConf, PathIsUnderHome) {
    HomeOverride home(std::string("/home/someone"));
    EXPECT_EQ(legacy_conf_path(),
              "/home/someone/Library/Application Support/Tessalin/Tessalin.conf");
}

TEST(LegacyConf, UnsetOrEmptyHomeFallsBackToPasswordDatabase) {
    // Both an unset and an empty HOME must take the fallback.
    for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>("")}) {
        HomeOverride home(value);
        std::string dir = home_dir();
        EXPECT_FALSE(dir.empty());
        // The test user has a password entry (root: /root); "/tmp" only if it has none.
        EXPECT_TRUE(dir.front() == '/') << dir;
        // Compared only when the password database has an entry; otherwise the fallback is just
        // checked to be absolute.
        if (!BrenvikDaemon::password_db_home_dir().empty()) EXPECT_EQ(dir, BrenvikDaemon::password_db_home_dir());
        EXPECT_EQ(legacy_conf_path().parent_path(),
                  std::filesystem::path(dir) / "Library" / "Application Support" / "Tessalin");
    }
}

TEST(LegacyConf, LoadResultCodes) {
    brenvik_test::TempDir dir;
    // The cases show that text after the closing brace is accepted when it contains no braces, and
    // rejected when it does. A top-level array, empty text and a cut-off object give 3.
    const struct {
        const char* text;
        int code;
    } kCases[] = {{R"({"app":{"pc_device_id":"abc"}})", 0},
                  {"{\"app\":{}}\n# trailing junk without braces", 0},
                  {"{\"a\":1} garbage } more", 3},
                  {"no braces at all", 3},
                  {"[1,2,{}]", 3},
                  {"", 3},
                  {"{\"a\":", 3}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(brenvik_test::write_text(dir / "Tessalin.conf", c.text));
        // Failing cases must leave out unchanged.
        nlohmann::json out = "untouched";
        EXPECT_EQ(load_legacy_conf_json(dir / "Tessalin.conf", out), c.code);
        if (c.code == 0) {
            EXPECT_TRUE(out.is_object());
        } else {
            EXPECT_EQ(out, "untouched");
        }
    }

    nlohmann::json out;
    EXPECT_EQ(load_legacy_conf_json(dir / "missing.conf", out), 1);

    // Not a regular file: refused without opening (a FIFO would block).
    ASSERT_EQ(mkfifo((dir / "fifo.conf").c_str(), 0600), 0);
    EXPECT_EQ(load_legacy_conf_json(dir / "fifo.conf", out), 2);
    std::filesystem::create_directory(dir / "folder.conf");
    EXPECT_EQ(load_legacy_conf_json(dir / "folder.conf", out), 2);

    // Oversized: taken as damaged, also when it would parse.
    std::string big = "{\"pad\":\"" + std::string(BrenvikDaemon::kMaxLegacyConfSize, 'x') + "\"}";
    ASSERT_TRUE(brenvik_test::write_text(dir / "big.conf", big));
    EXPECT_EQ(load_legacy_conf_json(dir / "big.conf", out), 3);

    ASSERT_TRUE(brenvik_test::write_text(dir / "locked.conf", "{}"));
    // Mode 0 makes the file unreadable for anyone but root.
    chmod((dir / "locked.conf").c_str(), 0);
    // root reads any file; the unreadable case only shows for other users.
    if (geteuid() != 0) {
        EXPECT_EQ(load_legacy_conf_json(dir / "locked.conf", out), 2);
    }
}
