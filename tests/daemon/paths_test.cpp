#include "daemon/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "platform/legacy_conf.hpp"
#include "support/env_override.hpp"

using namespace BrenvikDaemon;

using brenvik_test::EnvOverride;

TEST(Paths, CacheFoldersUnderHome) {
    EnvOverride home("HOME", std::string("/home/u"));
    EXPECT_EQ(user_cache_dir(), "/home/u/Library/Caches/BrenvikDaemon");
    EXPECT_EQ(track_dir(), "/home/u/Library/Caches/BrenvikDaemon/track");
    EXPECT_EQ(mqtt_dir(), "/home/u/Library/Caches/BrenvikDaemon/mqtt");
    EXPECT_EQ(shadow_dir(), "/home/u/Library/Caches/BrenvikDaemon/shadow");
}

TEST(Paths, MissingHomeComesFromPasswordDatabase) {
    const std::string from_db = password_db_home_dir();
    ASSERT_FALSE(from_db.empty()) << "the test user needs a password entry";
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        EnvOverride home("HOME", value);
        EXPECT_EQ(user_cache_dir(), std::filesystem::path(from_db) / "Library/Caches/BrenvikDaemon");
    }
}

TEST(Paths, LockFileInRuntimeFolderOrTmp) {
    {
        EnvOverride runtime("XDG_RUNTIME_DIR", std::string("/run/user/7"));
        EXPECT_EQ(instance_lock_path(), "/run/user/7/brenvik_daemon.lock");
    }
    const std::string in_tmp = "/tmp/brenvik_daemon_" + std::to_string(getuid()) + ".lock";
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        EnvOverride runtime("XDG_RUNTIME_DIR", value);
        EXPECT_EQ(instance_lock_path(), in_tmp);
    }
}
