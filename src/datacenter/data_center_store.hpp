#pragma once

// The part of the data center that outlives the process: the LAN printers,
// the material catalogue and two numbers, in three JSON files of one folder.
// Every file is rewritten whole through atomic_write; LAN credentials are
// stored scrambled.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "datacenter/device_shadow.hpp"
#include "datacenter/material_catalog.hpp"
#include "datacenter/security.hpp"
#include "datacenter/user_records.hpp"

namespace BrenvikDaemon {

namespace dc {

// The whole in-memory data center, owned by the data center manager.
struct DataCenterShadow {
    std::map<std::string, UserShadow> users;           // by user id; never stored
    std::map<std::string, DeviceShadow> lan_devices;   // by device id; "lan_devices.json"
    MaterialCatalog material_catalog;                  // "material_catalog.json"
    std::int32_t schema_version = 2;                   // "index.json"
    std::uint64_t boot_epoch = 0;                      // "index.json"; nothing else sets it

    bool operator==(const DataCenterShadow&) const = default;
};

}  // namespace dc

struct DataCenterStoreSettings {
    // Scrambles the LAN credentials in "lan_devices.json"; 44 characters, or
    // the default is used.
    // A file only reads back with the key it was written with.
    std::string scramble_key{dc::security::kDefaultScrambleKey};
};

class DataCenterStore {
public:
    // Creates the folder (owner-only) with any missing parents and removes
    // temporary files that a crashed save of the store's files left behind.
    // A failure is logged; the store stays usable and its writes then fail.
    explicit DataCenterStore(std::filesystem::path root, DataCenterStoreSettings settings = {});

    std::filesystem::path index_file() const;
    std::filesystem::path lan_devices_file() const;
    std::filesystem::path material_catalog_file() const;

    // Loads the three files; a file that is missing or fails is logged and
    // leaves its part as it was (the LAN map empty), and the next is still
    // tried. Always true; never fills `error`.
    bool load_all(dc::DataCenterShadow& data, std::string& error) const;
    // Writes the three files, "index.json" last; each is attempted whatever
    // the others did. False with the first failure's text.
    bool save_all(const dc::DataCenterShadow& data, std::string& error) const;

    // Replaces the map with the stored LAN printers; entries that do not read
    // are logged and skipped. False with an empty `error` when there is no
    // file yet.
    bool load_lan_devices(std::map<std::string, dc::DeviceShadow>& devices, std::string& error) const;
    bool save_lan_devices(const std::map<std::string, dc::DeviceShadow>& devices, std::string& error) const;

    // Replaces the catalogue only when the file reads cleanly. False with an
    // empty `error` when there is no file yet.
    bool load_material_catalog(dc::MaterialCatalog& catalog, std::string& error) const;
    bool save_material_catalog(const dc::MaterialCatalog& catalog, std::string& error) const;

    static bool atomic_write(const std::filesystem::path& target, std::string_view content, std::string& error);

    // The store folder; other components place their own files beside the
    // data files (the legacy import's marker).
    const std::filesystem::path root;

private:
    DataCenterStoreSettings settings;
};

}  // namespace BrenvikDaemon
