#pragma once

// The slicer's configuration file, which the daemon only reads. It lives in
// the lowest layer because usage tracking needs the PC id stored in it.

#include <cstddef>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace BrenvikDaemon {

// The user's home folder: $HOME when set and not empty, else the password
// database's entry for this user, else "/tmp". A service started without a
// login environment still finds the user's own files this way.
std::string home_dir();

// This user's home folder from the password database; empty when unknown.
std::string password_db_home_dir();

// <home>/Library/Application Support/Tessalin/Tessalin.conf; creates nothing.
std::filesystem::path legacy_conf_path();

// Larger files are taken as damaged.
inline constexpr std::size_t kMaxLegacyConfSize = 16u * 1024u * 1024u;

// Reads the configuration file as JSON (text up to the last '}', so trailing
// junk after the object is tolerated). Returns 0 and fills `out` on success;
// 1 when the file is missing or its status cannot be read, 2 when it cannot be
// opened (or is not a regular file), 3 when it holds no JSON object or is
// larger than kMaxLegacyConfSize.
int load_legacy_conf_json(const std::filesystem::path& path, nlohmann::json& out);

}  // namespace BrenvikDaemon
