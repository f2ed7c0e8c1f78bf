// Arbitrary bytes into the device shadow reader and into the data-center
// store's three files. The shadow reader may only throw its documented errors
// (type 302; range 401 from the colour texts of its box and axis sections),
// and a shadow it read survives a snapshot and a read back. Loading the store
// never throws and never fails, whatever the files hold; the LAN printers it
// loaded are saved and loaded again, and the second save writes the same bytes
// as the first.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include <boost/log/core.hpp>
#include <nlohmann/json.hpp>

#include "datacenter/data_center_store.hpp"
#include "datacenter/device_shadow.hpp"

namespace {

namespace fs = std::filesystem;
using BrenvikDaemon::DataCenterStore;
using nlohmann::json;
using namespace BrenvikDaemon::dc;

constexpr std::uint64_t kNow = 1'700'000'000;

// One store folder for the whole run, on a memory file system where there is
// one: every save syncs, and each input saves once or twice.
fs::path make_store_folder() {
    std::error_code ec;
    fs::path base = "/dev/shm";
    if (!fs::is_directory(base, ec)) base = fs::temp_directory_path();
    std::string pattern = (base / "fuzz_shadow_store.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

struct Harness {
    Harness() : root(make_store_folder()), store(root / "shadow") {
        // Thousands of runs a second: the store's log lines would only slow them.
        boost::log::core::get()->set_logging_enabled(false);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(instance().root, ec);
        });
    }
    static Harness& instance() {
        static Harness h;
        return h;
    }
    const fs::path root;
    const DataCenterStore store;
};

void write_bytes(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void remove_unreadable_copies(const fs::path& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().filename().string().find(".unreadable-") != std::string::npos) fs::remove(entry.path(), ec);
    }
}

void check_shadow(const json& input) {
    DeviceShadow shadow;
    try {
        from_json(input, shadow);
    } catch (const json::type_error& e) {
        if (e.id != 302) std::abort();
        return;
    } catch (const json::out_of_range& e) {
        if (e.id != 401) std::abort();
        return;
    }
    json written;
    write_snapshot(written, shadow, kNow);
    DeviceShadow back;
    from_json(written, back);
    if (!(back == shadow)) std::abort();
}

void check_store(const Harness& h, const std::uint8_t* data, std::size_t size) {
    const DataCenterStore& store = h.store;
    write_bytes(store.index_file(), data, size);
    write_bytes(store.lan_devices_file(), data, size);
    write_bytes(store.material_catalog_file(), data, size);

    DataCenterShadow loaded;
    std::string error = "stale";
    if (!store.load_all(loaded, error) || !error.empty()) std::abort();
    // A file that failed to load was moved aside; put the input back.
    remove_unreadable_copies(store.root);
    write_bytes(store.lan_devices_file(), data, size);
    write_bytes(store.material_catalog_file(), data, size);

    // The per-file loaders agree with what load_all took in.
    std::map<std::string, DeviceShadow> devices;
    const bool lan_ok = store.load_lan_devices(devices, error);
    if (!(devices == loaded.lan_devices)) std::abort();
    if (lan_ok != error.empty()) std::abort();
    MaterialCatalog catalog;
    if (store.load_material_catalog(catalog, error) && !(catalog == loaded.material_catalog)) std::abort();
    remove_unreadable_copies(store.root);

    if (loaded.lan_devices.empty()) return;
    if (!store.save_lan_devices(loaded.lan_devices, error)) std::abort();
    const std::string first = read_bytes(store.lan_devices_file());
    if (!store.load_lan_devices(devices, error)) std::abort();
    if (devices.size() != loaded.lan_devices.size()) std::abort();
    if (!store.save_lan_devices(devices, error)) std::abort();
    if (read_bytes(store.lan_devices_file()) != first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = Harness::instance();
    // The shadow reader's one user, the store, refuses files nested deeper
    // than this (copying a JSON value recurses per level); so does the harness.
    bool too_deep = false;
    const json::parser_callback_t limit_depth = [&too_deep](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= 128) {
            too_deep = true;
        }
        return !too_deep;
    };
    const json input = json::parse(data, data + size, limit_depth, /*allow_exceptions=*/false);
    if (!too_deep && !input.is_discarded()) check_shadow(input);
    check_store(h, data, size);
    return 0;
}
