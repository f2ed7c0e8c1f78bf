/*
 * Imports, once, the LAN printers listed in an older slicer configuration into the store's LAN
 * device map, then writes an empty marker file so later calls return early. The conf is loaded as
 * JSON and its printer list is decoded through two Base64-and-offset layers. Each array entry
 * becomes a DeviceShadow keyed by device id, and only ids the store does not already hold are
 * added before saving. A missing conf or group seals the import with the marker at once. An
 * unreadable conf, store or list, or a failed save, returns false without the marker, so the next
 * call retries.
 */
#include "lan/legacy_import.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/log/trivial.hpp>
#include <nlohmann/json.hpp>

#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"
#include "lan/base64.hpp"
#include "platform/legacy_conf.hpp"

namespace BrenvikDaemon {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// One layer: Base64, then every byte less the offset (modulo 256).
bool undo_layer(const std::string& in, std::string& out, std::uint8_t offset, std::string& error) {
    if (!base64_decode(in, out, error)) return false;
    // The subtraction wraps modulo 256 through the uint8_t cast: with offset 5, a decoded byte 3
    // becomes 254.
    for (auto& c : out) c = static_cast<char>(static_cast<std::uint8_t>(c) - offset);
    return true;
}

// A string member; absent gives "", any other type throws.
std::string read_string(const json& entry, const char* key) {
    // Throwing here, rather than returning empty, sends a non-object array element to the caller's
    // catch, where it is counted as malformed instead of imported.
    if (!entry.is_object()) throw std::runtime_error("entry is not a JSON object");
    const auto it = entry.find(key);
    if (it == entry.end()) return {};
    // get<std::string> throws for a number, null or other non-string value, which the caller's
    // catch also counts as a malformed entry.
    return it->get<std::string>();
}

// The text after the last ':' read as a decimal int; 0 when there is none.
std::int32_t broker_port(const std::string& broker) {
    // rfind takes the last colon, so "host:8883" gives 8883, and text with several colons uses
    // only what follows the final one.
    const auto colon = broker.rfind(':');
    if (colon == std::string::npos) return 0;
    const std::string rest = broker.substr(colon + 1);
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(rest.c_str(), &end, 10);
    // end == rest.c_str() means no digits were read, so "host:" or "host:x" give 0. strtol also
    // skips leading spaces, accepts a sign and stops at the first non-digit, so "host:12ab" gives
    // 12. The range test matters where long is wider than 32 bits.
    if (end == rest.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
    return static_cast<std::int32_t>(value);
}

bool write_marker(const fs::path& marker) {
    std::string error;
    // Only the file's existence matters to migrate_legacy_lan_devices, so its content is empty.
    if (DataCenterStore::atomic_write(marker, "", error)) return true;
    BOOST_LOG_TRIVIAL(warning) << "legacy migration: write sentinel " << marker.string() << " failed: " << error
                               << " (will retry on next daemon start)";
    return false;
}

}  // namespace

bool migrate_legacy_lan_devices(DataCenterStore& store, const LegacyImportSettings& settings) {
    const fs::path marker = store.root / kLegacyImportMarker;
    std::error_code ec;
    // symlink_status looks at the link itself, so even a dangling symlink counts as present. Any
    // error leaves a status for which exists is false, so the import goes ahead.
    if (fs::exists(fs::symlink_status(marker, ec))) {
        BOOST_LOG_TRIVIAL(debug) << "legacy migration: sentinel present, skip (" << marker.string() << ")";
        return false;
    }
    const fs::path conf_path = settings.conf_path.empty() ? legacy_conf_path() : settings.conf_path;
    json conf;
    switch (load_legacy_conf_json(conf_path, conf)) {
    case 0:
        break;
    case 1:
        BOOST_LOG_TRIVIAL(info) << "legacy migration: no legacy conf present, seal (" << conf_path.string() << ")";
        // The result is ignored here: with no conf there is nothing to import, and a failed write
        // only means this check repeats at the next start.
        write_marker(marker);
        return false;
    case 2:
        BOOST_LOG_TRIVIAL(warning) << "legacy migration: cannot open " << conf_path.string()
                                   << " (transient, will retry)";
        return false;
    default:
        BOOST_LOG_TRIVIAL(warning) << "legacy migration: corrupt conf " << conf_path.string()
                                   << " (transient, will retry)";
        return false;
    }
    const auto group = conf.find("brenvik_remote_printing");
    if (group == conf.end() || !group->is_object()) {
        BOOST_LOG_TRIVIAL(info) << "legacy migration: no brenvik_remote_printing group, seal";
        write_marker(marker);
        return false;
    }

    std::map<std::string, dc::DeviceShadow> stored;
    std::string error;
    // A false result with an empty error is taken as nothing stored yet, and the import goes on.
    // Only a false result carrying a message stops it before anything is written.
    if (!store.load_lan_devices(stored, error) && !error.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "legacy migration: cannot read existing lan_devices.json: " << error
                                   << " (transient, will retry)";
        return false;
    }

    std::map<std::string, dc::DeviceShadow> imported;
    const std::string list = json_get_string(*group, "machine_list_of_LAN", "");
    if (!list.empty()) {
        // A list we cannot read may be a wrong offset or a newer slicer
        // format: leave it for a later start rather than seal with nothing.
        std::string once;
        std::string twice;
        // Both layers use the same offset. The first layer that fails leaves its message in error,
        // and the second layer is then not tried.
        if (!undo_layer(list, once, settings.byte_offset, error) ||
            !undo_layer(once, twice, settings.byte_offset, error)) {
            BOOST_LOG_TRIVIAL(error) << "legacy migration: base64 decode failed: " << error;
            return false;
        }
        // With exceptions disabled, invalid JSON yields a discarded value that is not an array.
        // Bad text and a non-array therefore take the same unsealed return.
        const json entries = json::parse(twice, nullptr, false);
        if (!entries.is_array()) {
            BOOST_LOG_TRIVIAL(error) << "legacy migration: machine_list_of_LAN is not a JSON array";
            return false;
        }
        std::size_t skipped = 0;
        for (const auto& entry : entries) {
            try {
                dc::DeviceShadow record;
                record.identity.device_id = read_string(entry, "deviceId");
                if (record.identity.device_id.empty()) {
                    ++skipped;
                    continue;
                }
                record.source = "lan";
                record.identity.name = read_string(entry, "name");
                const std::string mode_id = read_string(entry, "modeId");
                // modelId wins whenever the key exists, even with an empty value; only when it is
                // absent is the modeId spelling used.
                record.identity.model_id = entry.contains("modelId") ? read_string(entry, "modelId") : mode_id;
                record.identity.model_name = read_string(entry, "modelName");
                record.identity.machine_type = read_string(entry, "deviceType");
                record.identity.usn = read_string(entry, "uuid");
                const auto created = entry.find("create_time");
                record.identity.create_time =
                    created != entry.end() && created->is_number() ? detail::json_number_to<std::int64_t>(*created) : 0;
                record.lan.ip = read_string(entry, "ip");
                record.lan.port = broker_port(read_string(entry, "broker"));
                record.lan.mac = read_string(entry, "machine_mac");
                // A later entry with the same device id replaces an earlier one in imported.
                imported[record.identity.device_id] = std::move(record);
            } catch (const std::exception& e) {
                BOOST_LOG_TRIVIAL(warning) << "legacy migration: skip malformed entry: " << e.what();
                ++skipped;
            }
        }
        if (skipped > 0) {
            BOOST_LOG_TRIVIAL(warning) << "legacy migration: " << skipped << " malformed entry(ies) skipped";
        }
    }

    std::size_t count = 0;
    for (auto& [id, record] : imported) {
        // An id already in the store keeps its stored record, so repeating the import never
        // overwrites existing devices.
        if (stored.count(id) != 0) continue;
        BOOST_LOG_TRIVIAL(info) << "legacy migration: imported lan device " << log_text(id) << " ("
                                << log_text(record.lan.ip) << ")";
        stored.emplace(id, std::move(record));
        ++count;
    }
    // Saving an unchanged set would only drop the records the store could
    // not read; with nothing new, the file stays as it is.
    if (count > 0 && !store.save_lan_devices(stored, error)) {
        BOOST_LOG_TRIVIAL(warning) << "legacy migration: write lan_devices.json failed: " << error
                                   << " (transient, will retry)";
        return false;
    }
    // The marker is written even when count is 0, so a list that brings nothing new is still
    // sealed. If the marker write fails, the next start repeats the import, and the saved ids are
    // skipped then.
    if (!write_marker(marker)) return false;
    BOOST_LOG_TRIVIAL(info) << "legacy migration: done, " << count << " device(s) imported, sentinel created";
    return count > 0;
}

}  // namespace BrenvikDaemon
