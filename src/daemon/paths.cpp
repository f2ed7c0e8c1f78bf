/*
 * Builds the daemon's per-user paths from the environment. The cache folder sits under the home
 * folder and has fixed sub-folders; the single-instance lock file sits in the runtime folder or in
 * /tmp.
 */
#include "daemon/paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/legacy_conf.hpp"

namespace BrenvikDaemon {

std::filesystem::path user_cache_dir() {
    std::filesystem::path home;
    const char* env_home = std::getenv("HOME");
    if (env_home != nullptr && *env_home != '\0') {
        home = env_home;
    } else if (std::string from_db = password_db_home_dir(); !from_db.empty()) {
        home = from_db;
    } else if (env_home == nullptr) {
        home = "/tmp";
    }
    // An empty HOME with no password entry stays empty: a folder below the
    // working folder.
    return home / "Library" / "Caches" / "BrenvikDaemon";
}

std::filesystem::path track_dir() { return user_cache_dir() / "track"; }
std::filesystem::path mqtt_dir() { return user_cache_dir() / "mqtt"; }
std::filesystem::path shadow_dir() { return user_cache_dir() / "shadow"; }

std::filesystem::path instance_lock_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        return std::filesystem::path(runtime) / "brenvik_daemon.lock";
    }
    // The uid in the name gives each user a separate lock file; for example, uid 501 gives
    // /tmp/brenvik_daemon_501.lock.
    return "/tmp/brenvik_daemon_" + std::to_string(getuid()) + ".lock";
}

}  // namespace BrenvikDaemon
