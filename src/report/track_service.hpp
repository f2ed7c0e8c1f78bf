#pragma once

// Usage tracking. This service accepts the slicer's and the daemon's usage
// events, filters them and keeps the accepted ones in a bounded queue; the
// upload of that queue comes later and plugs in behind the same interface.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace BrenvikDaemon {

class DataCenterManager;

namespace report {

// One usage event; moved into TrackService::report, never shared.
struct TrackEventInput {
    std::string event;
    nlohmann::json properties;          // null unless the caller sets it
    std::int64_t time = 0;              // milliseconds since the epoch; 0: none given
    std::optional<std::string> user_id;
    std::optional<std::string> region;
    std::optional<std::string> instance_id;
    std::optional<std::string> app_version;
    std::optional<std::string> current_mode;
};

// Records that wait for upload, oldest first. A record that finds the queue
// full is not queued: the queue keeps the oldest, the newer ones are the
// overflow.
inline constexpr std::size_t kTrackQueueLimit = 500;

class TrackService {
public:
    TrackService(boost::asio::io_context& io, std::string pc_id, std::filesystem::path folder,
                 nlohmann::json common_properties);
    TrackService(const TrackService&) = delete;
    TrackService& operator=(const TrackService&) = delete;

    // Never fails towards the caller; events without the "Global" region,
    // without a name, or arriving after shutdown are dropped.
    void report(TrackEventInput input);

    // Only the first call acts; later reports are dropped.
    void shutdown();

    std::size_t queued_count() const { return queue.size(); }
    const std::deque<nlohmann::json>& queued() const { return queue; }
    bool stopped() const { return is_stopped; }

    // The daemon's own id in its session events: a random v4 UUID text.
    const std::string instance_id;

    // Set by start-up once the data center exists; not owned.
    DataCenterManager* data_center = nullptr;

private:
    nlohmann::json build_record(TrackEventInput&& input);

    [[maybe_unused]] boost::asio::io_context& io;  // for the upload timer and client
    std::string pc_id;
    std::filesystem::path folder;
    nlohmann::json common_properties;
    std::deque<nlohmann::json> queue;
    std::uint64_t seq = 0;
    bool is_stopped = false;
};

// The PC id from the slicer's configuration ("app" / "pc_device_id"); empty,
// with the reason logged, when it cannot be read.
std::string resolve_pcid_from_legacy_conf();

// Properties every record carries: client type, OS, architecture, OS
// version, time-zone offset, business domain and sub-domain.
nlohmann::json default_common_properties();

}  // namespace report
}  // namespace BrenvikDaemon
