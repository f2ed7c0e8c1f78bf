#pragma once

// Where the daemon keeps its per-user files.

#include <filesystem>

namespace BrenvikDaemon {

// <home>/Library/Caches/BrenvikDaemon; creates nothing. The home folder is
// $HOME when set and not empty, else the password database's entry; only when
// both fail: "/tmp" for an unset HOME, the working folder for an empty one.
std::filesystem::path user_cache_dir();

// Sub-folders of the cache folder handed to components.
std::filesystem::path track_dir();   // usage tracking
std::filesystem::path mqtt_dir();    // MQTT temporary files
std::filesystem::path shadow_dir();  // data-center store

// "brenvik_daemon.lock" in $XDG_RUNTIME_DIR when set and not empty, else
// "/tmp/brenvik_daemon_<real uid>.lock".
std::filesystem::path instance_lock_path();

}  // namespace BrenvikDaemon
