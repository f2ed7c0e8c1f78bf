#pragma once

// Usage tracking: accepts the slicer's and the daemon's usage events, turns
// them into analytics records, keeps them in a bounded queue and uploads them
// in batches, backing off while the endpoint fails. What the queue cannot
// hold goes to "overflow.jsonl"; what is unsent at shut-down goes to
// "pending_on_exit.jsonl"; both are read back at the next start.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "report/track_record.hpp"

namespace BrenvikDaemon::report {

// The build's analytics host (BRENVIK_ANALYTICS_HOST).
std::string default_analytics_host();

// Namespace scope: a nested struct with defaults can't be a default argument.
struct TrackSettings {
    std::string analytics_host = default_analytics_host();  // "host" or "host:port"
    bool test_cloud = false;  // the slicer chose the test cloud: project "default"
    std::size_t queue_limit = 500;  // records held in memory
    std::size_t batch_size = 30;    // records per upload; a full batch uploads at once
    std::size_t refill_size = 30;   // records moved from the overflow file at a time
    std::size_t overflow_cap = 5000;  // newest records the overflow file keeps
    // Byte bounds beside the counts, as compact JSON text. A record carries
    // the slicer's own properties; a typical one is under 2 KiB, so the
    // counts govern and the bytes only stop a flood of large events. The
    // overflow file, once past its bytes, loses its oldest lines down to
    // three quarters of them.
    std::size_t max_record_bytes = 64 * 1024;
    std::size_t queue_bytes = 4 * 1024 * 1024;
    std::uint64_t overflow_bytes = 8 * 1024 * 1024;
    std::chrono::milliseconds tick{5000};
    std::chrono::milliseconds backoff_first{5000};  // doubled per failed upload
    std::chrono::milliseconds backoff_max{30000};
    int upload_retries = 2;  // of an upload that got no HTTP answer
};

// One upload: a form POST of the records, as encode_request_body makes it, to
// `url`. The records are shared read-only with the service, which keeps them
// for a retry; encoding is the uploader's work, off the event loop.
struct TrackUpload {
    std::string url;
    std::shared_ptr<const std::vector<nlohmann::json>> records;
    int max_retries = 0;
};

// status 0: no HTTP answer came, and `error` says why.
struct TrackUploadResult {
    int status = 0;
    std::string error;
};

using TrackUploadDone = std::function<void(TrackUploadResult)>;

class TrackService {
public:
    // Makes the folder (owner-only), loads the records the last run left in
    // it and arms the first tick.
    TrackService(boost::asio::io_context& io, std::string pc_id, std::filesystem::path folder,
                 nlohmann::json common_properties, TrackSettings settings = {});
    ~TrackService();
    TrackService(const TrackService&) = delete;
    TrackService& operator=(const TrackService&) = delete;

    // Events without the "Global" region, without a name, or arriving after
    // shutdown are dropped and count as reported. False, with `error` set,
    // only for a record larger than max_record_bytes, which is not kept.
    bool report(TrackEventInput input, std::string& error);
    // The same for the daemon's own events, whose failure nobody hears.
    void report(TrackEventInput input);

    // Only the first call acts: writes every unsent record (the upload in
    // flight, the queue, the overflow file) to "pending_on_exit.jsonl".
    void shutdown();

    // "https://<analytics host>/sa?project=production" ("default" for the
    // test cloud).
    std::string endpoint_url() const;

    // The analytics record of one event; changes nothing.
    nlohmann::json build_event_record(const TrackEventInput& input, const std::string& pc_id,
                                      const nlohmann::json& common_properties, std::uint64_t seq,
                                      std::int64_t now_ms) const;

    // The daemon's own id in its session events: a random v4 UUID text.
    const std::string instance_id;

    // Installed by start-up; until then every upload fails and its records
    // stay queued. The completion must run exactly once, on the loop, never
    // inside the call.
    std::function<void(TrackUpload, TrackUploadDone)> upload;

    // Installed by start-up once the data center exists: the contacts of a
    // logged-in user, none for anyone else.
    std::function<std::optional<LoginContacts>(const std::string& user_id)> login_contacts;

    // For tests and status.
    std::size_t queued_count() const { return queue.size(); }
    std::deque<nlohmann::json> queued() const;
    std::size_t queued_bytes() const { return queue_bytes; }
    std::uint64_t overflow_count() const { return overflow_lines; }
    std::uint64_t overflow_bytes() const { return overflow_size; }
    bool stopped() const { return is_stopped; }
    bool upload_in_flight() const { return sending; }
    std::chrono::milliseconds current_backoff() const { return backoff; }
    // The delay the timer was last armed with.
    std::chrono::milliseconds last_timer_delay() const { return timer_delay; }
    const std::filesystem::path& overflow_file() const { return overflow_path; }
    const std::filesystem::path& pending_file() const { return pending_path; }

private:
    void try_send_one_batch();
    void on_send_complete(TrackUploadResult result);
    void schedule_timer(std::chrono::milliseconds delay);
    void on_timer(const boost::system::error_code& ec);
    // A record with its compact size, which the byte bounds count.
    struct Queued {
        nlohmann::json record;
        std::size_t bytes = 0;
    };
    void push_back(Queued entry);
    void append_to_overflow_file(const std::string& line);
    // Drops the oldest records from the counted view of the overflow file
    // down to the caps; the file itself is trimmed only once it has grown
    // half its caps past them, or on the tick.
    void enforce_overflow_cap();
    void trim_overflow_file();
    void refill_queue_from_overflow_file();
    std::vector<nlohmann::json> pop_front_from_overflow_file(std::size_t count);
    void load_pending_from_last_shutdown();
    // The overflow file's non-empty lines, and how many at their front the
    // caps have dropped. False when the file cannot be read.
    bool read_overflow_file(std::vector<std::string>& lines, std::size_t& dropped, bool& by_bytes) const;
    // Counts the file anew as holding these lines, after a rewrite.
    void count_overflow_file(const std::vector<std::string>& lines, std::size_t from);
    void log_overflow_dropped(std::size_t dropped, bool by_bytes) const;

    boost::asio::io_context& io;
    const TrackSettings settings;
    std::string pc_id;
    nlohmann::json common_properties;
    std::filesystem::path overflow_path;
    std::filesystem::path pending_path;
    // The records the overflow file holds for this service: its lines past
    // the ones the caps have dropped.
    std::uint64_t overflow_lines = 0;
    std::uint64_t overflow_size = 0;  // bytes of those lines, "\n" included
    // Every line of the file as this service wrote or read it, oldest first,
    // the first `overflow_dropped` of them dropped by the caps but still in
    // the file. Rewriting a full file for each record of a burst cost
    // gigabytes; appending and trimming now and then costs a few times the
    // records.
    std::deque<std::uint32_t> overflow_line_bytes;
    std::size_t overflow_dropped = 0;
    bool dropped_by_bytes = false;  // some of those went for the byte cap
    std::uint64_t overflow_file_size = 0;
    std::deque<Queued> queue;
    std::size_t queue_bytes = 0;
    // The batch of the upload in flight, shared with the uploader while it
    // encodes; each record's size beside it.
    std::shared_ptr<std::vector<nlohmann::json>> in_flight;
    std::vector<std::size_t> in_flight_bytes;
    // A start-up that could not rewrite the spill files left them as they
    // were; the pending file's lines then go ahead of this run's at shutdown.
    bool keep_old_pending = false;
    std::uint64_t seq = 0;
    bool sending = false;
    bool is_stopped = false;
    boost::asio::steady_timer timer;
    std::chrono::milliseconds backoff{0};
    std::chrono::milliseconds timer_delay{0};
    std::uint64_t timer_generation = 0;  // of the wait whose tick counts
    // Completions that outlive the service find this gone and do nothing.
    std::shared_ptr<char> alive = std::make_shared<char>();
};

}  // namespace BrenvikDaemon::report
