// Any bytes as the slicer's configuration file in a temporary home folder,
// either as the whole file or as the decoded printer list inside a valid
// one (first byte even: whole file). The import never crashes, never loses or
// changes a printer that was already stored, and reports success only with
// its marker written.

#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <boost/log/core.hpp>
#include <nlohmann/json.hpp>

#include "datacenter/data_center_store.hpp"
#include "lan/legacy_import.hpp"
#include "platform/file_ops.hpp"
#include "platform/legacy_conf.hpp"

namespace {

namespace fs = std::filesystem;
using namespace BrenvikDaemon;
using nlohmann::json;

std::string encode_layer(std::string bytes, std::uint8_t offset) {
    for (auto& c : bytes) c = static_cast<char>(static_cast<std::uint8_t>(c) + offset);
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

struct Home {
    Home() {
        // Crash safety is not what is fuzzed here; syncing every file would
        // leave few runs.
        platform::file_ops().full_sync = [](int) { return 0; };
        platform::file_ops().fsync = [](int) { return 0; };
        // In memory where the system offers it: every run writes and renames files.
        char pattern[] = "/dev/shm/fuzz_legacy_import_XXXXXX";
        if (!fs::is_directory("/dev/shm")) std::strcpy(pattern, "/tmp/fuzz_legacy_import_XXXXXX");
        if (::mkdtemp(pattern) == nullptr) std::abort();
        root = pattern;
        ::setenv("HOME", root.c_str(), 1);
        conf = legacy_conf_path();
        fs::create_directories(conf.parent_path());
        store = std::make_unique<DataCenterStore>(root / "shadow");
        dc::DeviceShadow keep;
        keep.source = "lan";
        keep.identity.device_id = "KEEP-1";
        keep.identity.name = "Stored printer";
        keep.lan.ip = "198.18.7.7";
        keep.lan.port = 8883;
        keep.lan.password = "stored-secret";
        stored = {{"KEEP-1", keep}};
        std::string error;
        if (!store->save_lan_devices(stored, error)) std::abort();
        std::map<std::string, dc::DeviceShadow> loaded;
        if (!store->load_lan_devices(loaded, error) || loaded.size() != 1) std::abort();
        baseline = json(loaded.at("KEEP-1"));
        boost::log::core::get()->set_logging_enabled(false);
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    fs::path root;
    fs::path conf;
    std::unique_ptr<DataCenterStore> store;
    std::map<std::string, dc::DeviceShadow> stored;
    json baseline;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Home home;
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string text = bytes;
    if (data[0] & 1) {
        const auto offset = static_cast<std::uint8_t>(BRENVIK_LEGACY_LIST_OFFSET);
        text = json{{"brenvik_remote_printing",
                     {{"machine_list_of_LAN", encode_layer(encode_layer(bytes, offset), offset)}}}}
                   .dump();
    }
    {
        std::ofstream out(home.conf, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::error_code ec;
    fs::remove(home.store->root / kLegacyImportMarker, ec);
    std::string error;
    if (!home.store->save_lan_devices(home.stored, error)) std::abort();

    const bool imported = migrate_legacy_lan_devices(*home.store);
    if (imported && !fs::exists(home.store->root / kLegacyImportMarker)) std::abort();

    std::map<std::string, dc::DeviceShadow> after;
    if (!home.store->load_lan_devices(after, error)) std::abort();
    const auto kept = after.find("KEEP-1");
    if (kept == after.end() || json(kept->second) != home.baseline) std::abort();
    if (imported != (after.size() > 1)) std::abort();
    for (const auto& [id, record] : after) {
        if (id.empty() || id != record.identity.device_id || record.source != "lan") std::abort();
    }
    return 0;
}
