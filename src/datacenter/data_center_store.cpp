#include "datacenter/data_center_store.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/log/trivial.hpp>

#include "datacenter/json_fields.hpp"
#include "datacenter/peer_limits.hpp"
#include "datacenter/rules/topics.hpp"
#include "ipc/peer_text.hpp"
#include "platform/atomic_write.hpp"

namespace BrenvikDaemon {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kIndexName = "index.json";
constexpr const char* kLanDevicesName = "lan_devices.json";
constexpr const char* kMaterialCatalogName = "material_catalog.json";
// Written into the same folder by the legacy import, also via atomic_write.
constexpr const char* kLegacyMarkerName = "legacy_conf_migrated.sentinel";

// The store folder holds printer credentials.
constexpr fs::perms kRootPerms = fs::perms::owner_all;

// Indent 2, UTF-8 as it is, strict checking: a string that is not UTF-8
// throws the library's type error 316.
std::string serialize(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::strict); }

bool file_present(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

enum class ReadResult { Ok, CannotOpen, Corrupt };

// A store file that failed to read, wholly or in part, would be overwritten
// by the next save with whatever did load, and the printers or catalogue it
// held would be gone for good. Keep a copy aside, under a name no save uses,
// so that it can still be recovered by hand. The file itself stays in place
// until a save replaces it: moved away, the entries that did load would live
// only in memory, and a kill or crash before the next save would lose them.
void keep_unreadable(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (!fs::exists(status)) return;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    fs::path aside;
    bool name_free = false;
    for (int n = 0; n < 100 && !name_free; ++n) {
        aside = path;
        aside += ".unreadable-" + std::to_string(now) + (n == 0 ? "" : "-" + std::to_string(n));
        name_free = !fs::exists(fs::symlink_status(aside, ec));
    }
    if (!name_free) {
        // Never over an earlier copy.
        BOOST_LOG_TRIVIAL(error) << "data_center: cannot keep unreadable " << path.string() << ": "
                                 << std::make_error_code(std::errc::file_exists).message();
        return;
    }
    // The copy keeps the owner-only mode of the original. What cannot be
    // copied (not a regular file, not readable) has loaded nothing, so moving
    // it away costs nothing in memory and clears the way for the save.
    bool kept = fs::is_regular_file(status) && fs::copy_file(path, aside, fs::copy_options::none, ec);
    if (!kept) {
        std::error_code ignored;
        if (fs::is_regular_file(status)) fs::remove(aside, ignored);  // a half-written copy
        ec.clear();
        fs::rename(path, aside, ec);
        kept = !ec;
    }
    if (!kept) {
        BOOST_LOG_TRIVIAL(error) << "data_center: cannot keep unreadable " << path.string() << ": " << ec.message();
        return;
    }
    BOOST_LOG_TRIVIAL(warning) << "data_center: kept unreadable " << path.string() << " as " << aside.string();
}

// Far deeper than anything the store writes. Copying and writing JSON recurse
// once per level, so a damaged file nested thousands of levels deep would
// overflow the stack at every start.
constexpr int kMaxDepth = 128;

// Reads and parses a whole file; only a JSON object counts as read.
ReadResult read_object(const fs::path& path, json& out) {
    // Opening a FIFO would block start-up until something writes to it.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return ReadResult::CannotOpen;
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return ReadResult::CannotOpen;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool too_deep = false;
    const json::parser_callback_t limit_depth = [&too_deep](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= kMaxDepth) {
            too_deep = true;
        }
        return !too_deep;
    };
    out = json::parse(text, limit_depth, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (too_deep || out.is_discarded() || !out.is_object()) return ReadResult::Corrupt;
    return ReadResult::Ok;
}

void log_rename_diag(const char* what, const dc::DeviceShadow& shadow) {
    BOOST_LOG_TRIVIAL(info) << "[rename-diag] " << what << " id=" << log_text(shadow.identity.device_id)
                            << " name=\"" << log_text(shadow.identity.name) << "\" source=" << log_text(shadow.source);
}

json persist_device(const dc::DeviceShadow& shadow, std::string_view key) {
    json lan = shadow.lan;
    lan["password"] = dc::security::encrypt(shadow.lan.password, key);
    lan["key"] = dc::security::encrypt(shadow.lan.key, key);
    lan["cert"] = dc::security::encrypt(shadow.lan.cert, key);
    lan["ca"] = dc::security::encrypt(shadow.lan.ca, key);
    // Live states would be stale on the next start.
    lan["device_status"] = 0;
    lan["is_printing"] = 0;

    json features = shadow.features;
    // Box counts are recomputed from the boxes the printer reports.
    features["has_multi_color_box"] = 0;
    features["max_box_num"] = 0;

    json out = json::object();
    out["cloud"] = shadow.cloud;
    out["features"] = std::move(features);
    out["identity"] = shadow.identity;
    out["lan"] = std::move(lan);
    out["source"] = shadow.source;
    log_rename_diag("persist_device", shadow);
    return out;
}

// Why a member of "lan_devices.json" is no printer of ours; empty when it
// is one. Anything else would load as a printer that cannot be addressed,
// show in every device list and be saved back.
std::string unusable_entry(const std::string& name, const json& value) {
    if (!value.is_object()) return std::string("not an object but ") + value.type_name();
    const json* id = nullptr;
    if (const auto identity = value.find("identity"); identity != value.end() && identity->is_object()) {
        if (const auto found = identity->find("device_id"); found != identity->end()) id = &*found;
    }
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != name) {
        return "identity device_id does not match the entry's name";
    }
    // Such an id was never accepted from a printer: its link could not be
    // made, and it would crowd every device list.
    if (!dc::is_valid_topic_id(name)) return "device id cannot be used in topics";
    return {};
}

dc::DeviceShadow load_device(const json& value, std::string_view key) {
    dc::DeviceShadow shadow;
    from_json(value, shadow);
    // Stored by an earlier run that kept whatever the printer sent.
    dc::bound_shadow(shadow);
    dc::cut_text_in_place(shadow.lan.ip, dc::kMaxNameBytes);
    shadow.lan.password = dc::security::decrypt(shadow.lan.password, key);
    shadow.lan.key = dc::security::decrypt(shadow.lan.key, key);
    shadow.lan.cert = dc::security::decrypt(shadow.lan.cert, key);
    shadow.lan.ca = dc::security::decrypt(shadow.lan.ca, key);
    log_rename_diag("load_device", shadow);
    return shadow;
}

// Another daemon may be saving into the same folder right now (one started
// with a runtime folder, one without, share the home folder): only a
// temporary file this old is surely a crash's leftover.
constexpr std::chrono::hours kStaleTempAge{1};

// Removes what a save interrupted by a crash left: temporary files of the
// store's own files only.
void remove_stale_temp_files(const fs::path& root) {
    // The error-code forms throughout: the constructor reports, never throws.
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        bool stale = false;
        for (const char* own : {kIndexName, kLanDevicesName, kMaterialCatalogName, kLegacyMarkerName}) {
            stale = stale || is_atomic_write_temp_name(name, own);
        }
        std::error_code type_ec;
        if (!stale || !entry.is_regular_file(type_ec)) continue;
        const auto written = entry.last_write_time(type_ec);
        if (type_ec || fs::file_time_type::clock::now() - written < kStaleTempAge) continue;
        std::error_code remove_ec;
        if (fs::remove(entry.path(), remove_ec)) {
            BOOST_LOG_TRIVIAL(info) << "data_center: removed stale temporary file " << entry.path();
        }
    }
}

// Reads one of the store's files as a JSON object; on failure fills `error`
// and moves the file aside.
bool read_store_file(const fs::path& path, json& j, std::string& error) {
    switch (read_object(path, j)) {
    case ReadResult::CannotOpen:
        error = "cannot open " + path.string();
        break;
    case ReadResult::Corrupt:
        error = "corrupt json in " + path.string();
        break;
    case ReadResult::Ok:
        return true;
    }
    keep_unreadable(path);
    return false;
}

}  // namespace

DataCenterStore::DataCenterStore(std::filesystem::path root_folder, DataCenterStoreSettings store_settings)
    : root(std::move(root_folder)), settings(std::move(store_settings)) {
    // An empty or short key would leave the credentials readable at a glance.
    if (settings.scramble_key.size() != dc::security::kDefaultScrambleKey.size()) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: scramble key is not "
                                   << dc::security::kDefaultScrambleKey.size() << " characters, using the default";
        settings.scramble_key = dc::security::kDefaultScrambleKey;
    }
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) {
        BOOST_LOG_TRIVIAL(error) << "data_center: cannot create shadow dir " << root << ": " << ec.message();
        return;
    }
    // Also tightens a folder left by an older, laxer run.
    fs::permissions(root, kRootPerms, fs::perm_options::replace, ec);
    if (ec) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: cannot restrict shadow dir " << root << ": " << ec.message();
    }
    remove_stale_temp_files(root);
}

fs::path DataCenterStore::index_file() const { return root / kIndexName; }
fs::path DataCenterStore::lan_devices_file() const { return root / kLanDevicesName; }
fs::path DataCenterStore::material_catalog_file() const { return root / kMaterialCatalogName; }

bool DataCenterStore::atomic_write(const fs::path& target, std::string_view content, std::string& error) {
    return ::BrenvikDaemon::atomic_write(target, content, error);
}

bool DataCenterStore::load_all(dc::DataCenterShadow& data, std::string& error) const {
    error.clear();
    const fs::path index = index_file();
    json j;
    if (file_present(index) && read_object(index, j) == ReadResult::Ok) {
        // Both or neither: a member of the wrong type must not keep the
        // daemon from starting, nor leave half an index applied.
        try {
            std::int32_t schema_version = data.schema_version;
            std::uint64_t boot_epoch = data.boot_epoch;
            if (auto it = j.find("schema_version"); it != j.end()) dc::fields::read_value(*it, schema_version);
            if (auto it = j.find("boot_epoch"); it != j.end()) dc::fields::read_value(*it, boot_epoch);
            data.schema_version = schema_version;
            data.boot_epoch = boot_epoch;
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(warning) << "data_center: skip index: " << e.what();
        }
    }

    std::string text;
    if (!load_lan_devices(data.lan_devices, text) && !text.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: skip lan_devices: " << text;
    }
    if (!load_material_catalog(data.material_catalog, text) && !text.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "data_center: skip material_catalog: " << text;
    }
    return true;
}

bool DataCenterStore::save_all(const dc::DataCenterShadow& data, std::string& error) const {
    error.clear();
    bool ok = true;
    auto note = [&](const std::string& text) {
        if (error.empty()) error = text;
        ok = false;
    };

    std::string text;
    if (!save_lan_devices(data.lan_devices, text)) {
        BOOST_LOG_TRIVIAL(error) << "data_center: save lan_devices failed: " << text;
        note(text);
    }
    if (!save_material_catalog(data.material_catalog, text)) {
        BOOST_LOG_TRIVIAL(error) << "data_center: save material_catalog failed: " << text;
        note(text);
    }
    json index = json::object();
    index["boot_epoch"] = data.boot_epoch;
    index["schema_version"] = data.schema_version;
    text.clear();
    if (!atomic_write(index_file(), serialize(index), text)) note(text);
    return ok;
}

bool DataCenterStore::load_lan_devices(std::map<std::string, dc::DeviceShadow>& devices, std::string& error) const {
    error.clear();
    devices.clear();
    const fs::path path = lan_devices_file();
    if (!file_present(path)) return false;
    json j;
    if (!read_store_file(path, j, error)) return false;

    int failures = 0;
    for (auto it = j.begin(); it != j.end(); ++it) {
        try {
            if (const std::string why = unusable_entry(it.key(), it.value()); !why.empty()) {
                BOOST_LOG_TRIVIAL(warning) << "data_center: skip incompatible lan device '" << log_text(it.key())
                                           << "': " << why;
                ++failures;
                continue;
            }
            devices[it.key()] = load_device(it.value(), settings.scramble_key);
        } catch (const std::exception& e) {
            BOOST_LOG_TRIVIAL(warning) << "data_center: skip incompatible lan device '" << log_text(it.key())
                                       << "': " << e.what();
            ++failures;
        }
    }
    // Skipped entries would vanish with the next save.
    if (failures > 0) keep_unreadable(path);
    if (failures > 0 && devices.empty()) {
        error = "all lan device entries incompatible";
        return false;
    }
    return true;
}

bool DataCenterStore::save_lan_devices(const std::map<std::string, dc::DeviceShadow>& devices,
                                       std::string& error) const {
    error.clear();
    std::string content;
    try {
        json j = json::object();
        for (const auto& [id, shadow] : devices) j[id] = persist_device(shadow, settings.scramble_key);
        // Serializing inside the guard too: one printer name that is not UTF-8
        // must fail this file only, not the whole save.
        content = serialize(j);
    } catch (const std::exception& e) {
        error = std::string("serialize failed: ") + e.what();
        return false;
    }
    return atomic_write(lan_devices_file(), content, error);
}

bool DataCenterStore::load_material_catalog(dc::MaterialCatalog& catalog, std::string& error) const {
    error.clear();
    const fs::path path = material_catalog_file();
    if (!file_present(path)) return false;
    json j;
    if (!read_store_file(path, j, error)) return false;
    dc::MaterialCatalog fresh;
    try {
        from_json(j, fresh);
    } catch (const std::exception& e) {
        error = std::string("deserialize failed: ") + e.what();
        keep_unreadable(path);
        return false;
    }
    catalog = std::move(fresh);
    return true;
}

bool DataCenterStore::save_material_catalog(const dc::MaterialCatalog& catalog, std::string& error) const {
    error.clear();
    std::string content;
    try {
        content = serialize(json(catalog));
    } catch (const std::exception& e) {
        error = std::string("serialize failed: ") + e.what();
        return false;
    }
    return atomic_write(material_catalog_file(), content, error);
}

}  // namespace BrenvikDaemon
