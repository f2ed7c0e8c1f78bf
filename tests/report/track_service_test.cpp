#include "report/track_service.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fstream>
#include <sstream>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "platform/file_ops.hpp"
#include "report/track_spill.hpp"
#include "support/file_write_counter.hpp"
#include "support/log_capture.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

using BrenvikDaemon::report::TrackEventInput;
using BrenvikDaemon::report::TrackService;
using BrenvikDaemon::report::TrackSettings;
using BrenvikDaemon::report::TrackUpload;
using BrenvikDaemon::report::TrackUploadDone;
using BrenvikDaemon::report::TrackUploadResult;
using nlohmann::json;
using ms = std::chrono::milliseconds;

namespace {

namespace fs = std::filesystem;

// "xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx", lower-case hex, N one of 8, 9, a, b.
bool is_v4_uuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

TrackEventInput event_in(const std::string& name, std::optional<std::string> region = std::string("Global")) {
    TrackEventInput in;
    in.event = name;
    in.region = std::move(region);
    return in;
}

// A record as the spill files hold it, one per line.
std::string line_of(const std::string& event) { return json{{"event", event}}.dump() + "\n"; }

std::string event_of(const json& record) {
    return record.is_object() ? record.value("event", "<none>") : "<none>";
}

// The events of a spill file's lines, in order.
std::vector<std::string> events_in(const fs::path& file) {
    std::vector<std::string> events;
    std::istringstream in(brenvik_test::read_file(file));
    for (std::string line; std::getline(in, line);) {
        const json record = json::parse(line, nullptr, false);
        events.push_back(record.is_discarded() ? "<bad>" : event_of(record));
    }
    return events;
}

std::vector<std::string> events_of(const std::deque<json>& records) {
    std::vector<std::string> events;
    for (const auto& r : records) events.push_back(event_of(r));
    return events;
}

std::vector<std::string> names(const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The service on a fresh folder with small sizes and millisecond timers; its
// uploads are held until the test answers them.
class TrackServiceTest : public ::testing::Test {
protected:
    TrackServiceTest() { boost::log::core::get()->reset_filter(); }

    static TrackSettings small_settings() {
        TrackSettings s;
        s.analytics_host = "analytics.test:8443";
        s.queue_limit = 10;
        s.batch_size = 4;
        s.refill_size = 4;
        s.overflow_cap = 15;
        s.tick = ms(20);
        s.backoff_first = ms(5);
        s.backoff_max = ms(30);
        return s;
    }

    TrackService& start(TrackSettings s = small_settings()) {
        track = std::make_unique<TrackService>(io, "pc-1", folder, json::object(), std::move(s));
        track->upload = [this](TrackUpload request, TrackUploadDone done) {
            uploads.push_back(std::move(request));
            pending_done.push_back(std::move(done));
        };
        return *track;
    }

    // Answers the oldest unanswered upload, as the HTTP client would: later,
    // on the loop.
    void answer(int status, std::string error = "") {
        ASSERT_FALSE(pending_done.empty());
        auto done = std::move(pending_done.front());
        pending_done.erase(pending_done.begin());
        boost::asio::post(io, [done = std::move(done), status, error] { done(TrackUploadResult{status, error}); });
        io.restart();
        io.poll_one();
    }

    void report_many(const std::string& prefix, int from, int to) {
        for (int i = from; i < to; ++i) track->report(event_in(prefix + std::to_string(i)));
    }

    bool run_until(const std::function<bool()>& done) { return brenvik_test::run_until(io, done); }

    std::vector<std::string> uploaded_events(std::size_t i) const {
        std::vector<std::string> events;
        for (const auto& r : *uploads.at(i).records) events.push_back(event_of(r));
        return events;
    }

    brenvik_test::TempDir dir;
    const fs::path folder = dir / "cache" / "track";
    boost::asio::io_context io;
    std::unique_ptr<TrackService> track;
    std::vector<TrackUpload> uploads;
    std::vector<TrackUploadDone> pending_done;
    brenvik_test::LogCapture log;
};

}  // namespace

TEST_F(TrackServiceTest, StartsWithAPrivateFolderAndARandomInstanceId) {
    // A folder left wider open (by hand or an older build) is closed up too.
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    TrackService& a = start();
    TrackService b(io, "pc", dir / "other", json::object());
    EXPECT_TRUE(is_v4_uuid(a.instance_id)) << a.instance_id;
    EXPECT_NE(a.instance_id, b.instance_id);
    EXPECT_EQ(mode_of(folder), 0700u);
    // No spill files: nothing is created and nothing logged.
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(a.last_timer_delay(), ms(20));
    const TrackSettings defaults;
    EXPECT_EQ(std::vector<std::size_t>({defaults.queue_limit, defaults.batch_size, defaults.refill_size,
                                        defaults.overflow_cap}),
              std::vector<std::size_t>({500, 30, 30, 5000}));
    EXPECT_EQ(std::vector<ms>({defaults.tick, defaults.backoff_first, defaults.backoff_max}),
              std::vector<ms>({ms(5000), ms(5000), ms(30000)}));
    EXPECT_EQ(defaults.upload_retries, 2);
    EXPECT_EQ(b.last_timer_delay(), ms(5000));
    EXPECT_EQ(b.endpoint_url(), "https://" + BrenvikDaemon::report::default_analytics_host() +
                                    "/sa?project=production");
    TrackSettings test_cloud;
    test_cloud.analytics_host = "127.0.0.1:4443";
    test_cloud.test_cloud = true;
    EXPECT_EQ(TrackService(io, "pc", dir / "third", json::object(), test_cloud).endpoint_url(),
              "https://127.0.0.1:4443/sa?project=default");
}

TEST_F(TrackServiceTest, KeepsOnlyNamedGlobalEvents) {
    start();
    const struct {
        const char* name;
        std::optional<std::string> region;
        bool kept;
    } kCases[] = {{"open", std::string("Global"), true},
                  {"open", std::nullopt, false},
                  {"open", std::string("CN"), false},
                  {"open", std::string("global"), false},
                  {"open", std::string(""), false},
                  {"IPCClientConnected", std::nullopt, false},
                  {"", std::string("Global"), false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.region.value_or("<none>"));
        const auto before = track->queued_count();
        track->report(event_in(c.name, c.region));
        EXPECT_EQ(track->queued_count(), before + (c.kept ? 1 : 0));
    }
    EXPECT_EQ(log.count("track_service: report event: IPCClientConnected"), 1u);
    // Sequence numbers count recorded events only.
    EXPECT_EQ(track->queued().front()["properties"]["seq"], 0);
}

TEST_F(TrackServiceTest, AFullBatchUploadsAtOnceAndTheTickSendsTheRest) {
    start();
    report_many("e", 0, 3);
    EXPECT_TRUE(uploads.empty());
    report_many("e", 3, 4);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].url, "https://analytics.test:8443/sa?project=production");
    EXPECT_EQ(uploads[0].max_retries, 2);
    EXPECT_EQ(uploaded_events(0), names("e", 0, 4));
    EXPECT_EQ(log.count("track_service: try send batch size = 4"), 1u);

    // Reports during the upload queue up; its success sends them at once.
    report_many("e", 4, 6);
    EXPECT_EQ(uploads.size(), 1u);
    answer(200);
    EXPECT_EQ(track->current_backoff(), ms(0));
    EXPECT_EQ(track->last_timer_delay(), ms(0));
    ASSERT_TRUE(run_until([&] { return uploads.size() == 2; }));
    EXPECT_EQ(uploaded_events(1), names("e", 4, 6));

    // Fewer than a batch wait for the tick.
    answer(204);
    EXPECT_EQ(track->last_timer_delay(), ms(20));
    report_many("e", 6, 7);
    ASSERT_TRUE(run_until([&] { return uploads.size() == 3; }));
    EXPECT_EQ(uploaded_events(2), names("e", 6, 7));
}

TEST_F(TrackServiceTest, FailedUploadsRequeueInOrderAndBackOff) {
    start();
    report_many("e", 0, 4);
    ASSERT_EQ(uploads.size(), 1u);
    report_many("late", 0, 2);

    // Each failure puts the batch back in front of what came meanwhile and
    // waits longer, up to the limit; a success starts over.
    const struct {
        int status;
        const char* error;
        int backoff;
    } kSteps[] = {{500, "", 5}, {0, "connect: Connection refused", 10}, {199, "", 20}, {300, "", 30},
                  {404, "", 30}, {200, "", 0}, {503, "", 5}};
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.status);
        const std::size_t sent = uploads.size();
        ASSERT_TRUE(track->upload_in_flight());
        const auto answered = std::chrono::steady_clock::now();
        answer(step.status, step.error);
        EXPECT_EQ(track->current_backoff(), ms(step.backoff));
        if (step.status != 200) {
            EXPECT_EQ(log.count("track_service: send failed, status=" + std::to_string(step.status) +
                                " error=" + step.error + ", requeue 4 event(s)"),
                      1u);
            EXPECT_EQ(track->last_timer_delay(), ms(step.backoff));
            const auto queued = events_of(track->queued());
            ASSERT_GE(queued.size(), 4u);
            EXPECT_EQ(std::vector<std::string>(queued.begin(), queued.begin() + 4), names("e", 0, 4));
            // The next upload waits for the timer, then sends the same batch.
            ASSERT_TRUE(run_until([&] { return uploads.size() == sent + 1; }));
            EXPECT_GE(std::chrono::steady_clock::now() - answered, ms(step.backoff));
            EXPECT_EQ(uploaded_events(sent), names("e", 0, 4));
        } else {
            ASSERT_TRUE(run_until([&] { return uploads.size() == sent + 1; }));
            EXPECT_EQ(uploaded_events(sent), names("late", 0, 2));
            report_many("e", 0, 4);  // a fresh full batch to fail with
            answer(200);
            ASSERT_TRUE(run_until([&] { return uploads.size() == sent + 2; }));
        }
    }
    EXPECT_EQ(log.count("track_service: send success"), 2u);
}

TEST_F(TrackServiceTest, AFullQueueDuringBackOffUploadsAtOnce) {
    start();
    report_many("e", 0, 4);
    answer(500);
    ASSERT_EQ(track->queued_count(), 4u);
    // The timer waits 5 ms; a report that leaves a full batch queued does not.
    track->report(event_in("f"));
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploaded_events(1), names("e", 0, 4));
}

TEST_F(TrackServiceTest, OverflowFileTakesWhatTheQueueCannotAndKeepsTheNewest) {
    start();
    report_many("e", 0, 4);  // in flight, never answered here
    report_many("q", 0, 10);
    ASSERT_EQ(track->queued_count(), 10u);
    report_many("o", 0, 15);
    EXPECT_EQ(track->queued_count(), 10u);
    EXPECT_EQ(track->overflow_count(), 15u);
    EXPECT_EQ(events_in(track->overflow_file()), names("o", 0, 15));
    EXPECT_EQ(mode_of(track->overflow_file()), 0600u);
    EXPECT_EQ(log.count_containing("overflow cache full"), 0u);

    // The record past the cap drops the oldest at once; the file loses its
    // line by the next tick.
    report_many("o", 15, 16);
    EXPECT_EQ(track->overflow_count(), 15u);
    ASSERT_TRUE(run_until([&] { return events_in(track->overflow_file()) == names("o", 1, 16); }));
    EXPECT_EQ(log.count("track_service: overflow cache full, dropped 1 oldest event(s) to stay under 15"), 1u);

    // A file changed behind the service keeps as many of its newest lines
    // as the service counts records: three lines more lose the three oldest,
    // a bad line counting as a line, empty ones not.
    std::string text = "not json\n";
    for (const auto& n : names("h", 0, 8)) text += line_of(n);
    text += "\n\n";
    for (const auto& n : names("h", 8, 16)) text += line_of(n);
    ASSERT_TRUE(brenvik_test::write_text(track->overflow_file(), text));
    report_many("o", 16, 17);
    ASSERT_TRUE(run_until([&] { return events_in(track->overflow_file()) == names("h", 2, 16) + names("o", 16, 17); }));
    EXPECT_EQ(log.count("track_service: overflow cache full, dropped 3 oldest event(s) to stay under 15"), 1u);
    EXPECT_EQ(track->overflow_count(), 15u);
}

TEST_F(TrackServiceTest, AnOfflineBurstAppendsAndKeepsTheNewestRecords) {
    TrackSettings s = small_settings();
    s.overflow_cap = 100;
    // No tick in the burst: the file is trimmed by its own growth alone.
    s.tick = std::chrono::hours(1);
    s.backoff_first = s.backoff_max = std::chrono::hours(1);
    start(s);
    track->upload = [this](TrackUpload, TrackUploadDone done) {
        boost::asio::post(io, [done = std::move(done)] { done(TrackUploadResult{0, "connect: Network is unreachable"}); });
    };
    brenvik_test::FileWriteCounter counter;
    std::uint64_t record_bytes = 0;
    std::size_t longest_file = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "e" + std::to_string(i);
        record_bytes += BrenvikDaemon::report::compact_json(
                            track->build_event_record(event_in(name), "pc-1", json::object(), i, 1700000000000))
                            .size() +
                        1;
        track->report(event_in(name));
        // Each failed upload returns to the queue before the next event.
        io.restart();
        io.poll();
        if (i % 10 == 0) longest_file = std::max(longest_file, events_in(track->overflow_file()).size());
    }
    const std::uint64_t burst_bytes = counter.written_bytes();
    const std::uint64_t burst_syncs = counter.syncs();
    SCOPED_TRACE("records " + std::to_string(record_bytes) + " bytes, written " + std::to_string(burst_bytes));

    // Every record appended once, and the file rewritten about once per half
    // cap of records rather than once per record.
    EXPECT_LE(burst_bytes, 4 * record_bytes);
    EXPECT_LE(burst_syncs, 2u * (1000 / 50 + 2));
    EXPECT_LE(longest_file, 150u);

    // The first ten stay queued; of the other 990 the newest 100 are kept.
    EXPECT_EQ(events_of(track->queued()), names("e", 0, 10));
    EXPECT_EQ(track->overflow_count(), 100u);
    const auto in_file = events_in(track->overflow_file());
    ASSERT_GE(in_file.size(), 100u);
    EXPECT_EQ(std::vector<std::string>(in_file.end() - 100, in_file.end()), names("e", 900, 1000));
    track->shutdown();
    EXPECT_EQ(events_in(track->pending_file()), names("e", 0, 10) + names("e", 900, 1000));

    track.reset();
    start(s);
    EXPECT_EQ(events_of(track->queued()), names("e", 0, 10));
    EXPECT_EQ(events_in(track->overflow_file()), names("e", 900, 1000));
}

TEST_F(TrackServiceTest, ARefillSkipsRecordsTheCapDropped) {
    TrackSettings s = small_settings();
    s.queue_limit = 0;  // every record goes to the overflow file
    start(s);
    report_many("o", 0, 20);  // five past the cap, not yet far enough to trim
    EXPECT_EQ(track->overflow_count(), 15u);
    EXPECT_EQ(events_in(track->overflow_file()), names("o", 0, 20));
    // The tick refills the empty queue from the oldest records kept.
    ASSERT_TRUE(run_until([&] { return uploads.size() == 1; }));
    EXPECT_EQ(uploaded_events(0), names("o", 5, 9));
    EXPECT_EQ(events_in(track->overflow_file()), names("o", 9, 20));
    EXPECT_EQ(track->overflow_count(), 11u);
    EXPECT_EQ(log.count("track_service: overflow cache full, dropped 5 oldest event(s) to stay under 15"), 1u);
}

TEST_F(TrackServiceTest, AnAppendCutShortLeavesNoHalfLine) {
    TrackSettings s = small_settings();
    s.queue_limit = 0;
    start(s);
    report_many("o", 0, 2);
    const std::string before = brenvik_test::read_file(track->overflow_file());
    // A disk that fills up part way through the line.
    auto& ops = BrenvikDaemon::platform::file_ops();
    ops.write = [](int fd, const void* data, size_t size) -> ssize_t {
        if (size > 1) return BrenvikDaemon::platform::real_file_ops().write(fd, data, size / 2);
        errno = ENOSPC;
        return -1;
    };
    track->report(event_in("lost"));
    ops = BrenvikDaemon::platform::real_file_ops();
    EXPECT_EQ(log.count_containing("track_service: cannot write " + track->overflow_file().string()), 1u);
    EXPECT_EQ(brenvik_test::read_file(track->overflow_file()), before);
    EXPECT_EQ(track->overflow_count(), 2u);
    report_many("o", 2, 3);
    EXPECT_EQ(events_in(track->overflow_file()), names("o", 0, 3));
}

TEST_F(TrackServiceTest, RefillMovesTheOldestOverflowRecordsIntoAnEmptyQueue) {
    TrackSettings s = small_settings();
    s.queue_limit = 4;
    s.refill_size = 3;
    start(s);
    report_many("e", 0, 4);  // a full batch: in flight, the queue empty again
    report_many("q", 0, 4);
    report_many("o", 0, 5);
    // A record cut off by a crash mid-append, then a line that is no record:
    // the next append must not glue itself to the cut line.
    {
        std::ofstream out(track->overflow_file(), std::ios::app | std::ios::binary);
        out << "{\"event\":\"cu";
    }
    report_many("o", 5, 6);
    const std::vector<std::string> cut = names("o", 0, 5) + std::vector<std::string>{"<bad>", "o5"};
    EXPECT_EQ(events_in(track->overflow_file()), cut);
    ASSERT_EQ(uploads.size(), 1u);

    answer(200);  // the queue is not empty: no refill, the next batch at once
    ASSERT_TRUE(run_until([&] { return uploads.size() == 2; }));
    EXPECT_EQ(uploaded_events(1), names("q", 0, 4));
    EXPECT_EQ(track->overflow_count(), 6u);
    answer(200);
    EXPECT_EQ(events_of(track->queued()), names("o", 0, 3));
    EXPECT_EQ(events_in(track->overflow_file()), (std::vector<std::string>{"o3", "o4", "<bad>", "o5"}));
    EXPECT_EQ(track->overflow_count(), 4u);

    ASSERT_TRUE(run_until([&] { return uploads.size() == 3; }));
    answer(200);
    // The bad line is dropped where a refill meets it.
    EXPECT_EQ(events_of(track->queued()), (std::vector<std::string>{"o3", "o4", "o5"}));
    EXPECT_FALSE(fs::exists(track->overflow_file()));
    EXPECT_EQ(track->overflow_count(), 0u);
}

TEST_F(TrackServiceTest, ShutdownKeepsEveryUnsentRecordOldestFirst) {
    start();
    report_many("b", 0, 4);  // the batch in flight
    report_many("q", 0, 10);
    report_many("o", 0, 12);
    ASSERT_TRUE(track->upload_in_flight());
    track->shutdown();
    EXPECT_EQ(events_in(track->pending_file()), names("b", 0, 4) + names("q", 0, 10) + names("o", 0, 12));
    EXPECT_EQ(mode_of(track->pending_file()), 0600u);
    EXPECT_FALSE(fs::exists(track->overflow_file()));
    EXPECT_TRUE(track->stopped());

    // After shut-down: no second write, no reports, no requeue of the batch.
    fs::remove(track->pending_file());
    track->shutdown();
    track->report(event_in("late"));
    answer(500);
    EXPECT_EQ(track->queued_count(), 10u);
    EXPECT_FALSE(fs::exists(track->pending_file()));
    EXPECT_EQ(log.count_containing("send failed"), 0u);

    // Nothing unsent: no pending file at all.
    TrackService empty(io, "pc", dir / "empty", json::object(), small_settings());
    empty.shutdown();
    EXPECT_TRUE(fs::is_empty(dir / "empty"));
}

TEST_F(TrackServiceTest, AFailedPendingWriteLeavesTheOverflowFileAlone) {
    start();
    report_many("b", 0, 4);
    report_many("q", 0, 10);
    report_many("o", 0, 3);
    const std::string overflow_before = brenvik_test::read_file(track->overflow_file());
    // A folder where the pending file should go: the rename into place fails.
    fs::create_directories(track->pending_file() / "blocker");
    track->shutdown();
    EXPECT_EQ(log.count("track_service: cannot persist pending events on shutdown"), 1u);
    EXPECT_EQ(brenvik_test::read_file(track->overflow_file()), overflow_before);
    // No temporary file is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST_F(TrackServiceTest, StartUpLoadsBothSpillFilesAndSpillsBeyondTheQueue) {
    fs::create_directories(folder);
    std::string pending = "\n\nnot json\n";
    for (const auto& n : names("p", 0, 14)) pending += line_of(n);
    std::string overflow = "[1,2\n";
    for (const auto& n : names("o", 0, 3)) overflow += line_of(n);
    overflow += "42";  // a last line without "\n" that is valid JSON counts too
    ASSERT_TRUE(brenvik_test::write_text(folder / "pending_on_exit.jsonl", pending));
    ASSERT_TRUE(brenvik_test::write_text(folder / "overflow.jsonl", overflow));
    ASSERT_TRUE(brenvik_test::write_text(folder / "overflow.jsonl.tmp.3", "left by a crash"));

    start();
    EXPECT_EQ(events_of(track->queued()), names("p", 0, 10));
    const std::vector<std::string> spilled = names("p", 10, 14) + names("o", 0, 3) + std::vector<std::string>{"<none>"};
    EXPECT_EQ(events_in(track->overflow_file()), spilled);
    EXPECT_EQ(track->overflow_count(), 8u);
    EXPECT_FALSE(fs::exists(folder / "pending_on_exit.jsonl"));
    EXPECT_FALSE(fs::exists(folder / "overflow.jsonl.tmp.3"));
    EXPECT_EQ(log.count("track_service: loaded 10 pending event(s) into memory, 8 into overflow file from last run"),
              1u);
}

TEST_F(TrackServiceTest, ARestartPicksUpWhereShutdownLeftOff) {
    start();
    report_many("b", 0, 4);
    report_many("q", 0, 10);
    report_many("o", 0, 5);
    track->shutdown();
    track.reset();
    uploads.clear();
    pending_done.clear();

    start();
    EXPECT_EQ(events_of(track->queued()), names("b", 0, 4) + names("q", 0, 6));
    EXPECT_EQ(events_in(track->overflow_file()), names("q", 6, 10) + names("o", 0, 5));
    // A full queue at start uploads on the first tick.
    ASSERT_TRUE(run_until([&] { return uploads.size() == 1; }));
    EXPECT_EQ(uploaded_events(0), names("b", 0, 4));
}

TEST_F(TrackServiceTest, WithoutAnUploadTransportRecordsStayQueued) {
    start();
    track->upload = nullptr;
    report_many("e", 0, 4);
    ASSERT_TRUE(track->upload_in_flight());
    ASSERT_TRUE(run_until([&] { return !track->upload_in_flight(); }));
    EXPECT_EQ(events_of(track->queued()), names("e", 0, 4));
    EXPECT_EQ(log.count("track_service: send failed, status=0 error=no upload transport installed, requeue 4 event(s)"),
              1u);
}

TEST_F(TrackServiceTest, DamagedSpillFilesNeitherBlockNorCostValidRecords) {
    fs::create_directories(folder);
    // A FIFO would block a plain open until a writer came.
    ASSERT_EQ(::mkfifo((folder / "pending_on_exit.jsonl").c_str(), 0600), 0);
    {
        std::ofstream out(folder / "overflow.jsonl", std::ios::binary);
        out << line_of("before") << std::string(BrenvikDaemon::report::kMaxSpillLineBytes + 10, '[') << "\n"
            << std::string(600, '[') << std::string(600, ']') << "\n"  // nested deeper than any record
            << line_of("after");
    }
    start();
    EXPECT_EQ(events_of(track->queued()), (std::vector<std::string>{"before", "after"}));
    EXPECT_FALSE(fs::exists(folder / "pending_on_exit.jsonl"));
    EXPECT_FALSE(fs::exists(folder / "overflow.jsonl"));
}

TEST_F(TrackServiceTest, AnOverflowFileThatCannotBeOpenedLosesOnlyThatRecord) {
    TrackSettings s = small_settings();
    s.queue_limit = 0;
    start(s);
    fs::create_directories(track->overflow_file());
    track->report(event_in("lost"));
    EXPECT_EQ(log.count("track_service: cannot open overflow file " + track->overflow_file().string()), 1u);
    EXPECT_EQ(track->overflow_count(), 0u);
    EXPECT_EQ(track->queued_count(), 0u);
}

TEST_F(TrackServiceTest, SpillFilesThatAreLinksAreNeitherReadNorWritten) {
    // Links planted in the folder point at a file the service must not read
    // (its lines would be uploaded) nor append to.
    fs::create_directories(folder);
    const fs::path elsewhere = dir / "elsewhere.jsonl";
    const std::string secret = line_of("secret-1") + line_of("secret-2");
    ASSERT_TRUE(brenvik_test::write_text(elsewhere, secret));
    fs::create_symlink(elsewhere, folder / "pending_on_exit.jsonl");
    fs::create_symlink(elsewhere, folder / "overflow.jsonl");

    TrackSettings s = small_settings();
    s.queue_limit = 0;  // every record goes to the overflow file
    start(s);
    EXPECT_EQ(track->queued_count(), 0u);
    EXPECT_EQ(track->overflow_count(), 0u);
    // Start-up removes the links themselves; a link planted later is not
    // written through.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "overflow.jsonl")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "pending_on_exit.jsonl")));
    fs::create_symlink(elsewhere, folder / "overflow.jsonl");
    track->report(event_in("new"));
    EXPECT_EQ(log.count("track_service: cannot open overflow file " + track->overflow_file().string()), 1u);
    EXPECT_EQ(brenvik_test::read_file(elsewhere), secret);
}

TEST_F(TrackServiceTest, AFailedRewriteAtStartKeepsBothSpillFiles) {
    fs::create_directories(folder);
    std::string pending;
    for (const auto& n : names("p", 0, 14)) pending += line_of(n);
    std::string overflow;
    for (const auto& n : names("o", 0, 3)) overflow += line_of(n);
    ASSERT_TRUE(brenvik_test::write_text(folder / "pending_on_exit.jsonl", pending));
    ASSERT_TRUE(brenvik_test::write_text(folder / "overflow.jsonl", overflow));

    // The 14 + 3 records do not fit the queue of 10: the rest must be
    // rewritten into the overflow file, and that rewrite fails.
    auto& ops = BrenvikDaemon::platform::file_ops();
    const auto real = BrenvikDaemon::platform::real_file_ops();
    ops.rename = [](const char*, const char*) {
        errno = ENOSPC;
        return -1;
    };
    start();
    ops = real;
    EXPECT_EQ(brenvik_test::read_file(folder / "pending_on_exit.jsonl"), pending);
    EXPECT_EQ(brenvik_test::read_file(folder / "overflow.jsonl"), overflow);
    // Nothing is held twice: this run sends from the overflow file as it is.
    EXPECT_EQ(track->queued_count(), 0u);
    EXPECT_EQ(track->overflow_count(), 3u);

    // Shutdown keeps the old pending records ahead of this run's.
    report_many("n", 0, 2);
    track->shutdown();
    EXPECT_EQ(events_in(folder / "pending_on_exit.jsonl"), names("p", 0, 14) + names("n", 0, 2) + names("o", 0, 3));
    EXPECT_FALSE(fs::exists(folder / "overflow.jsonl"));
}

TEST_F(TrackServiceTest, LargeRecordsAreRefusedAndBytesBoundTheQueueAndTheOverflowFile) {
    const auto sized = [](const std::string& name, std::size_t filler) {
        TrackEventInput in = event_in(name);
        in.properties = {{"filler", std::string(filler, 'x')}};
        return in;
    };
    // One spill line of a record of about 1 KiB, as the service writes it.
    TrackService probe(io, "pc-1", dir / "probe", json::object());
    const std::size_t line =
        BrenvikDaemon::report::compact_json(probe.build_event_record(sized("o0", 700), "pc-1", json::object(), 0,
                                                                     1700000000000))
            .size() +
        1;
    TrackSettings s = small_settings();
    s.max_record_bytes = 2000;
    s.queue_bytes = 2 * line + line / 2;
    s.overflow_bytes = 4 * line + line / 2;
    s.batch_size = 100;  // no upload gets in the way
    start(s);

    std::string error;
    EXPECT_FALSE(track->report(sized("huge", 2000), error));
    EXPECT_EQ(error.rfind("report_event record of ", 0), 0u) << error;
    EXPECT_NE(error.find("exceeds the limit of 2000 bytes"), std::string::npos) << error;
    EXPECT_EQ(track->queued_count(), 0u);
    EXPECT_EQ(track->overflow_count(), 0u);

    // Two fit the queue's bytes, the rest spill.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(track->report(sized("q" + std::to_string(i), 700), error)) << error;
    EXPECT_EQ(track->queued_count(), 2u);
    EXPECT_LE(track->queued_bytes(), s.queue_bytes);
    EXPECT_EQ(track->queued().front()["properties"]["seq"], 0);  // the refused record took no number
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(track->report(sized("o" + std::to_string(i), 700), error)) << error;
    EXPECT_EQ(track->queued_count(), 2u);
    EXPECT_EQ(track->overflow_count(), 4u);

    // The fifth line passes the file's bytes: the oldest go, down to three
    // quarters of them, so the next appends do not pass them again at once.
    // The file follows by the next tick.
    EXPECT_TRUE(track->report(sized("o4", 700), error));
    EXPECT_EQ(track->overflow_count(), 3u);
    ASSERT_TRUE(run_until([&] { return events_in(track->overflow_file()) == names("o", 2, 5); }));
    EXPECT_EQ(track->overflow_bytes(), fs::file_size(track->overflow_file()));
    EXPECT_EQ(log.count("track_service: overflow cache full, dropped 2 oldest event(s) to stay under " +
                        std::to_string(s.overflow_bytes) + " bytes"),
              1u);
}
