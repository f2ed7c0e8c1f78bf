#pragma once

// The one-time import of the LAN printers that the slicer's older releases
// kept in their configuration file into "lan_devices.json". A marker file in
// the store folder makes every later start skip it.

#include <cstdint>
#include <filesystem>

#include "datacenter/data_center_store.hpp"

// BRENVIK_LEGACY_LIST_OFFSET comes from the build (a CMake cache variable).

namespace BrenvikDaemon {

inline constexpr const char* kLegacyImportMarker = "legacy_conf_migrated.sentinel";

struct LegacyImportSettings {
    // Subtracted from every byte after each of the two Base64 layers of the
    // slicer's printer list; must equal what the slicer adds.
    std::uint8_t byte_offset = static_cast<std::uint8_t>(BRENVIK_LEGACY_LIST_OFFSET);
    // The slicer's configuration file; empty: legacy_conf_path().
    std::filesystem::path conf_path;
};

// True only when this run saved "lan_devices.json" and wrote the marker.
// Failures are logged; a transient one (unreadable file or list) leaves no
// marker, so the next start tries again.
bool migrate_legacy_lan_devices(DataCenterStore& store, const LegacyImportSettings& settings = {});

}  // namespace BrenvikDaemon
