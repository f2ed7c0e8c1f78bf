#include "report/track_service.hpp"

#include <algorithm>
#include <iterator>

#include <boost/asio/post.hpp>
#include <boost/log/trivial.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "ipc/peer_text.hpp"
#include "platform/atomic_write.hpp"
#include "report/track_spill.hpp"

namespace BrenvikDaemon::report {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {

std::string make_instance_id() {
    boost::uuids::random_generator generate;  // seeded from the OS random source
    return boost::uuids::to_string(generate());
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string lines_of(const std::vector<json>& records) {
    std::string text;
    for (const auto& record : records) {
        text += compact_json(record);
        text.push_back('\n');
    }
    return text;
}

// A crash during a crash-safe rewrite leaves its temporary file behind.
void remove_stale_temp_files(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_atomic_write_temp_name(name, "overflow.jsonl") ||
            is_atomic_write_temp_name(name, "pending_on_exit.jsonl")) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

}  // namespace

std::string default_analytics_host() { return BRENVIK_ANALYTICS_HOST; }

TrackService::TrackService(boost::asio::io_context& io, std::string pc_id, fs::path folder, json common_properties,
                           TrackSettings settings)
    : instance_id(make_instance_id()),
      io(io),
      settings(std::move(settings)),
      pc_id(std::move(pc_id)),
      common_properties(std::move(common_properties)),
      overflow_path(folder / "overflow.jsonl"),
      pending_path(folder / "pending_on_exit.jsonl"),
      timer(io) {
    make_private_folder(folder);
    remove_stale_temp_files(folder);
    load_pending_from_last_shutdown();
    schedule_timer(this->settings.tick);
}

TrackService::~TrackService() = default;

std::string TrackService::endpoint_url() const {
    return "https://" + settings.analytics_host + "/sa?project=" + (settings.test_cloud ? "default" : "production");
}

json TrackService::build_event_record(const TrackEventInput& input, const std::string& pc_id,
                                      const json& common_properties, std::uint64_t seq, std::int64_t now_ms) const {
    json identities = {{"identity_pc_id", pc_id}};
    if (input.region && input.user_id && !input.user_id->empty() && login_contacts) {
        if (const auto contacts = login_contacts(*input.user_id)) {
            identities["$identity_login_id"] = *input.region == "CN" ? contacts->mobile : contacts->email;
        }
    }
    json record = json::object();
    record["type"] = "track";
    record["event"] = input.event;
    record["time"] = input.time >= 1 ? input.time : now_ms;
    record["distinct_id"] = input.user_id.value_or("") + "|" + pc_id;
    record["properties"] = build_record_properties(input, pc_id, common_properties, seq);
    record["identities"] = std::move(identities);
    return record;
}

void TrackService::report(TrackEventInput input) {
    std::string ignored;
    report(std::move(input), ignored);
}

bool TrackService::report(TrackEventInput input, std::string& error) {
    error.clear();
    BOOST_LOG_TRIVIAL(debug) << "track_service: report event: " << log_text(input.event);
    if (is_stopped || input.event.empty()) return true;
    // Only the international backend takes these events.
    if (!input.region || *input.region != "Global") return true;
    if (pc_id.empty()) pc_id = resolve_pcid_from_legacy_conf();

    // The queue, the spill files and every upload carry records whole: one
    // large record would make each of them large. The properties alone
    // refuse a giant before it is copied into a record.
    std::size_t size = compact_json(input.properties).size();
    json record;
    std::string line;
    if (size <= settings.max_record_bytes) {
        record = build_event_record(input, pc_id, common_properties, seq, now_ms());
        line = compact_json(record);
        size = line.size();
    }
    if (size > settings.max_record_bytes) {
        BOOST_LOG_TRIVIAL(warning) << "track_service: dropped event " << log_text(input.event) << ": record of "
                                   << size << " bytes, at most " << settings.max_record_bytes;
        error = "report_event record of " + std::to_string(size) + " bytes exceeds the limit of " +
                std::to_string(settings.max_record_bytes) + " bytes";
        return false;
    }
    ++seq;
    line.push_back('\n');
    const std::size_t bytes = line.size();
    if (queue.size() >= settings.queue_limit || (!queue.empty() && queue_bytes + bytes > settings.queue_bytes)) {
        append_to_overflow_file(line);
    } else {
        push_back(Queued{std::move(record), bytes});
    }
    if (!sending && !is_stopped && queue.size() >= settings.batch_size) try_send_one_batch();
    return true;
}

std::deque<json> TrackService::queued() const {
    std::deque<json> records;
    for (const auto& entry : queue) records.push_back(entry.record);
    return records;
}

void TrackService::push_back(Queued entry) {
    queue_bytes += entry.bytes;
    queue.push_back(std::move(entry));
}

void TrackService::try_send_one_batch() {
    if (sending || queue.empty()) return;
    const std::size_t size = std::min(queue.size(), std::max<std::size_t>(settings.batch_size, 1));
    auto batch = std::make_shared<std::vector<json>>();
    batch->reserve(size);
    in_flight_bytes.clear();
    for (std::size_t i = 0; i < size; ++i) {
        batch->push_back(std::move(queue.front().record));
        in_flight_bytes.push_back(queue.front().bytes);
        queue_bytes -= queue.front().bytes;
        queue.pop_front();
    }
    in_flight = batch;
    BOOST_LOG_TRIVIAL(debug) << "track_service: try send batch size = " << batch->size();

    TrackUpload request{endpoint_url(), std::move(batch), settings.upload_retries};
    sending = true;
    auto done = [this, alive = std::weak_ptr<char>(alive)](TrackUploadResult result) {
        if (alive.expired()) return;
        on_send_complete(std::move(result));
    };
    if (!upload) {
        boost::asio::post(io, [done = std::move(done)]() mutable {
            done(TrackUploadResult{0, "no upload transport installed"});
        });
        return;
    }
    upload(std::move(request), std::move(done));
}

void TrackService::on_send_complete(TrackUploadResult result) {
    sending = false;
    const auto batch = std::move(in_flight);
    const std::vector<std::size_t> sizes = std::move(in_flight_bytes);
    in_flight_bytes.clear();
    if (is_stopped || !batch) return;  // shutdown already wrote the batch to the pending file

    if (!result.error.empty() || result.status < 200 || result.status > 299) {
        BOOST_LOG_TRIVIAL(warning) << "track_service: send failed, status=" << result.status
                                   << " error=" << result.error << ", requeue " << batch->size() << " event(s)";
        // The uploader may still hold the records (its encoding task goes
        // on its own time); take them over only when nobody else does.
        const bool sole_owner = batch.use_count() == 1;
        for (std::size_t i = batch->size(); i-- > 0;) {
            const std::size_t bytes = i < sizes.size() ? sizes[i] : 0;
            queue.push_front(Queued{sole_owner ? std::move((*batch)[i]) : (*batch)[i], bytes});
            queue_bytes += bytes;
        }
        backoff = backoff.count() == 0 ? settings.backoff_first : std::min(backoff * 2, settings.backoff_max);
        schedule_timer(backoff);
        return;
    }
    BOOST_LOG_TRIVIAL(debug) << "track_service: send success";
    backoff = milliseconds(0);
    refill_queue_from_overflow_file();
    schedule_timer(queue.empty() ? settings.tick : milliseconds(0));
}

void TrackService::schedule_timer(milliseconds delay) {
    if (is_stopped) return;
    timer_delay = delay;
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    timer.expires_at(delay >= room ? std::chrono::steady_clock::time_point::max() : now + delay);
    // A wait that had already expired cannot be cancelled any more; its tick
    // must not start an upload ahead of the delay that replaced it.
    const std::uint64_t generation = ++timer_generation;
    timer.async_wait([this, alive = std::weak_ptr<char>(alive), generation](const boost::system::error_code& ec) {
        if (alive.expired() || generation != timer_generation) return;
        on_timer(ec);
    });
}

void TrackService::on_timer(const boost::system::error_code& ec) {
    if (ec || is_stopped) return;
    refill_queue_from_overflow_file();
    // A burst is over by the tick: the file goes back to its caps, so that a
    // crash leaves the next start no more than they allow.
    if (overflow_dropped != 0) trim_overflow_file();
    if (!sending && !queue.empty()) {
        try_send_one_batch();  // its completion arms the timer again
        return;
    }
    schedule_timer(settings.tick);
}

void TrackService::refill_queue_from_overflow_file() {
    if (!queue.empty() || overflow_lines == 0) return;
    for (auto& record : pop_front_from_overflow_file(settings.refill_size)) {
        std::size_t bytes = compact_json(record).size() + 1;
        push_back(Queued{std::move(record), bytes});
    }
}

std::vector<json> TrackService::pop_front_from_overflow_file(std::size_t count) {
    std::vector<json> taken;
    if (overflow_lines == 0) return taken;
    std::vector<std::string> lines;
    std::size_t dropped = 0;
    bool by_bytes = false;
    if (!read_overflow_file(lines, dropped, by_bytes)) return taken;

    // Records go in file order: once one stays, every later one does.
    std::size_t next = dropped;
    std::size_t taken_bytes = 0;
    for (; next < lines.size() && taken.size() < count; ++next) {
        const std::string& line = lines[next];
        if (!taken.empty() && taken_bytes + line.size() >= settings.queue_bytes) break;
        // A line that is no record is dropped here, where it is met.
        if (auto record = parse_spill_record(line)) {
            taken.push_back(std::move(*record));
            taken_bytes += line.size() + 1;
        }
    }

    std::string error;
    if (next == lines.size()) {
        std::error_code ignored;
        fs::remove(overflow_path, ignored);
    } else {
        std::string kept;
        for (std::size_t i = next; i < lines.size(); ++i) {
            kept += lines[i];
            kept.push_back('\n');
        }
        if (!replace_spill_file(overflow_path, kept, error)) {
            // Taking the records now would send them again after the next
            // successful rewrite; leave them where they are for a later refill.
            BOOST_LOG_TRIVIAL(error) << "track_service: cannot rewrite overflow file " << overflow_path.string()
                                     << ": " << error;
            return {};
        }
    }
    count_overflow_file(lines, next);
    log_overflow_dropped(dropped, by_bytes);
    return taken;
}

// Appends are not synced: a crash loses at most the last few records, and a
// line it cuts off is skipped by every reader and ended by the next append.
// What must survive a crash is the rewrite that drops the oldest lines, which
// replaces the file whole; that one is synced.
void TrackService::append_to_overflow_file(const std::string& line) {
    std::string error;
    switch (append_spill_text(overflow_path, line, error)) {
    case AppendResult::ok:
        break;
    case AppendResult::cannot_open:
        BOOST_LOG_TRIVIAL(error) << "track_service: cannot open overflow file " << overflow_path.string();
        return;
    case AppendResult::cannot_write:
        BOOST_LOG_TRIVIAL(error) << "track_service: " << error;
        return;
    }
    overflow_line_bytes.push_back(static_cast<std::uint32_t>(line.size()));
    overflow_file_size += line.size();
    ++overflow_lines;
    overflow_size += line.size();
    enforce_overflow_cap();
}

void TrackService::enforce_overflow_cap() {
    const auto drop_oldest = [this] {
        const std::uint32_t bytes = overflow_line_bytes[overflow_dropped++];
        --overflow_lines;
        overflow_size -= bytes;
    };
    while (overflow_lines > settings.overflow_cap) drop_oldest();
    if (overflow_size > settings.overflow_bytes) {
        // Down to three quarters, so that the next appends do not pass the
        // bytes again at once.
        const std::uint64_t target = settings.overflow_bytes / 4 * 3;
        while (overflow_lines != 0 && overflow_size > target) drop_oldest();
        dropped_by_bytes = true;
    }
    // Half the caps past them: a trim that growth calls for rewrites at most
    // twice what was appended since the last one.
    const bool far_past = overflow_line_bytes.size() > settings.overflow_cap + settings.overflow_cap / 2 ||
                          overflow_file_size > settings.overflow_bytes + settings.overflow_bytes / 2;
    if (far_past && overflow_dropped != 0) trim_overflow_file();
}

void TrackService::trim_overflow_file() {
    std::vector<std::string> lines;
    std::size_t dropped = 0;
    bool by_bytes = false;
    if (!read_overflow_file(lines, dropped, by_bytes) || dropped == 0) return;
    std::string kept;
    for (std::size_t i = dropped; i < lines.size(); ++i) {
        kept += lines[i];
        kept.push_back('\n');
    }
    std::string error;
    if (kept.empty()) {
        std::error_code ignored;
        fs::remove(overflow_path, ignored);
    } else if (!replace_spill_file(overflow_path, kept, error)) {
        // The dropped lines stay in the file until a later trim succeeds;
        // every reader passes over them.
        BOOST_LOG_TRIVIAL(error) << "track_service: cannot rewrite overflow file " << overflow_path.string() << ": "
                                 << error;
        return;
    }
    count_overflow_file(lines, dropped);
    log_overflow_dropped(dropped, by_bytes);
}

bool TrackService::read_overflow_file(std::vector<std::string>& lines, std::size_t& dropped, bool& by_bytes) const {
    lines.clear();
    if (!for_each_spill_line(overflow_path, [&](std::string_view line) { lines.emplace_back(line); })) return false;
    by_bytes = dropped_by_bytes;
    if (lines.size() == overflow_line_bytes.size()) {
        dropped = overflow_dropped;
        return true;
    }
    // The file changed behind the service's back (by hand, or a line cut
    // off by a crash and ended by an append): once the caps were passed, the
    // newest lines within them stay, a bad line counting as a line.
    dropped = 0;
    if (overflow_dropped == 0) return true;
    if (lines.size() > settings.overflow_cap) dropped = lines.size() - settings.overflow_cap;
    std::uint64_t bytes = 0;
    for (std::size_t i = dropped; i < lines.size(); ++i) bytes += lines[i].size() + 1;
    if (bytes > settings.overflow_bytes) {
        const std::uint64_t target = settings.overflow_bytes / 4 * 3;
        while (dropped < lines.size() && bytes > target) bytes -= lines[dropped++].size() + 1;
        by_bytes = true;
    }
    return true;
}

void TrackService::count_overflow_file(const std::vector<std::string>& lines, std::size_t from) {
    overflow_line_bytes.clear();
    overflow_dropped = 0;
    dropped_by_bytes = false;
    overflow_size = 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
        overflow_line_bytes.push_back(static_cast<std::uint32_t>(lines[i].size() + 1));
        overflow_size += lines[i].size() + 1;
    }
    overflow_lines = overflow_line_bytes.size();
    overflow_file_size = overflow_size;
}

void TrackService::log_overflow_dropped(std::size_t dropped, bool by_bytes) const {
    if (dropped == 0) return;
    if (by_bytes) {
        BOOST_LOG_TRIVIAL(warning) << "track_service: overflow cache full, dropped " << dropped
                                   << " oldest event(s) to stay under " << settings.overflow_bytes << " bytes";
    } else {
        BOOST_LOG_TRIVIAL(warning) << "track_service: overflow cache full, dropped " << dropped
                                   << " oldest event(s) to stay under " << settings.overflow_cap;
    }
}

void TrackService::load_pending_from_last_shutdown() {
    std::deque<Queued> loaded;
    std::size_t loaded_bytes = 0;
    bool spilling = false;
    std::uint64_t spilled = 0;
    std::string spill_text;
    std::deque<std::uint32_t> spilled_bytes;
    // The overflow file's lines as they stand, should it have to stay so.
    std::deque<std::uint32_t> found_bytes;
    std::uint64_t found_size = 0;
    for (const auto& path : {pending_path, overflow_path}) {
        const bool is_overflow = path == overflow_path;
        for_each_spill_line(path, [&](std::string_view line) {
            if (is_overflow) {
                found_bytes.push_back(static_cast<std::uint32_t>(line.size() + 1));
                found_size += line.size() + 1;
            }
            auto record = parse_spill_record(line);
            if (!record) return;
            const std::size_t bytes = line.size() + 1;
            // In file order: once one record spills, every later one does.
            spilling = spilling || loaded.size() >= settings.queue_limit ||
                       (!loaded.empty() && loaded_bytes + bytes > settings.queue_bytes);
            if (!spilling) {
                loaded.push_back(Queued{std::move(*record), bytes});
                loaded_bytes += bytes;
            } else {
                spill_text.append(line);
                spill_text.push_back('\n');
                spilled_bytes.push_back(static_cast<std::uint32_t>(bytes));
                ++spilled;
            }
        });
    }

    // The overflow file is replaced before the pending file goes: a crash in
    // between sends some records twice rather than losing them.
    std::error_code ignored;
    if (spilled != 0) {
        std::string error;
        if (!replace_spill_file(overflow_path, spill_text, error)) {
            // Both files stay as they are and nothing is loaded: this run
            // sends from the overflow file as it stands, and shutdown puts
            // the pending file's lines ahead of its own.
            BOOST_LOG_TRIVIAL(error) << "track_service: cannot rewrite overflow file " << overflow_path.string()
                                     << ": " << error << "; the files of the last run stay as they are";
            keep_old_pending = true;
            overflow_lines = found_bytes.size();
            overflow_size = found_size;
            overflow_line_bytes = std::move(found_bytes);
            overflow_file_size = found_size;
            return;
        }
    } else {
        fs::remove(overflow_path, ignored);
    }
    fs::remove(pending_path, ignored);
    queue = std::move(loaded);
    queue_bytes = loaded_bytes;
    overflow_lines = spilled;
    overflow_size = spill_text.size();
    overflow_line_bytes = std::move(spilled_bytes);
    overflow_file_size = overflow_size;

    if (!queue.empty() || spilled != 0) {
        BOOST_LOG_TRIVIAL(info) << "track_service: loaded " << queue.size() << " pending event(s) into memory, "
                                << spilled << " into overflow file from last run";
    }
}

void TrackService::shutdown() {
    if (is_stopped) return;
    is_stopped = true;
    timer.cancel();

    // Oldest first: the batch in flight left the front of the queue, and the
    // overflow file holds what came after the queue filled up. An upload in
    // flight may still arrive; a duplicate is better than a loss.
    std::string text;
    if (keep_old_pending) {
        for_each_spill_line(pending_path, [&](std::string_view line) {
            if (!parse_spill_record(line)) return;
            text.append(line);
            text.push_back('\n');
        });
    }
    if (in_flight) text += lines_of(*in_flight);
    for (const auto& entry : queue) {
        text += compact_json(entry.record);
        text.push_back('\n');
    }
    bool have_overflow = false;
    if (!overflow_line_bytes.empty()) {
        // Only the records the caps kept: those a trim had yet to remove
        // from the file are not carried over.
        std::vector<std::string> lines;
        std::size_t dropped = 0;
        bool by_bytes = false;
        have_overflow = read_overflow_file(lines, dropped, by_bytes);
        for (std::size_t i = dropped; i < lines.size(); ++i) {
            if (!parse_spill_record(lines[i])) continue;
            text += lines[i];
            text.push_back('\n');
        }
    }
    std::string error;
    if (!text.empty() && !replace_spill_file(pending_path, text, error)) {
        // The overflow file stays as it is; what was only in memory is lost.
        BOOST_LOG_TRIVIAL(error) << "track_service: cannot persist pending events on shutdown";
        BOOST_LOG_TRIVIAL(debug) << "track_service: " << error;
        return;
    }
    // Only now, with its records safe in the pending file; an overflow file
    // that could not be read stays for the next start.
    std::error_code ignored;
    if (have_overflow) fs::remove(overflow_path, ignored);
}

}  // namespace BrenvikDaemon::report
