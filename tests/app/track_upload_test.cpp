// The tracking service uploading through the daemon's HTTP client to a fake
// analytics endpoint over HTTPS on loopback.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/track_upload.hpp"
#include "net/http_client.hpp"
#include "report/track_service.hpp"
#include "support/analytics_endpoint.hpp"
#include "support/log_capture.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"

using BrenvikDaemon::report::TrackEventInput;
using BrenvikDaemon::report::TrackService;
using BrenvikDaemon::report::TrackSettings;
using nlohmann::json;
using ms = std::chrono::milliseconds;

namespace {

// Shared by the service and by build_event_record, so expected and sent records carry the same
// common properties.
const json kCommon = {{"client_type", "slicer"}, {"$os", "Linux"}, {"arch", "x64"}};

// Events differ only in time and plate number. The non-ASCII name must come through the upload
// unchanged for the batch comparison to pass.
TrackEventInput event_in(int i) {
    TrackEventInput in;
    in.event = "slice_start";
    in.region = "Global";
    in.user_id = "u-77";
    in.time = 1700000000000 + i;
    in.instance_id = "slicer-session-1";
    in.properties = {{"plate", i}, {"name", "Zoë"}};
    return in;
}

// Trusts the fake endpoint's CA file so HTTPS to loopback verifies.
BrenvikDaemon::HttpClientSettings trusting(const std::filesystem::path& ca_file) {
    BrenvikDaemon::HttpClientSettings settings;
    settings.extra_ca_file = ca_file.string();
    return settings;
}

class TrackUploadTest : public ::testing::Test {
protected:
    // A 50 ms tick, with back-off starting at 20 ms and capped at 80 ms, keeps retries short.
    // test_cloud switches the target project from "production" to "default", as the tests check.
    TrackSettings settings(bool test_cloud = false) {
        TrackSettings s;
        s.analytics_host = endpoint.host();
        s.test_cloud = test_cloud;
        s.tick = ms(50);
        s.backoff_first = ms(20);
        s.backoff_max = ms(80);
        return s;
    }

    // Replaces any earlier service. A new one over the same track folder takes up what the old one
    // left, which the shutdown test relies on. Uploads go over HTTP through client.
    TrackService& start(TrackSettings s) {
        track = std::make_unique<TrackService>(io, "pc-1", dir / "track", kCommon, std::move(s));
        track->upload = BrenvikDaemon::app::http_track_uploader(io, client);
        return *track;
    }

    // The record the service must have built for event i, sequence number seq.
    json expected_record(int i, std::uint64_t seq) const {
        // Built with the service's own builder, so the tests check batching, sequence numbers and
        // transport rather than record layout.
        return track->build_event_record(event_in(i), "pc-1", kCommon, seq, 0);
    }
    // Sequence numbers count up from first_seq. For example, expected_batch(30, 31, 30) is one
    // record, for event 30 with sequence 30.
    json expected_batch(int from, int to, std::uint64_t first_seq) const {
        json batch = json::array();
        for (int i = from; i < to; ++i) batch.push_back(expected_record(i, first_seq + (i - from)));
        return batch;
    }

    brenvik_test::TempDir dir;
    brenvik_test::AnalyticsEndpoint endpoint{dir.path()};
    boost::asio::io_context io;
    // Declared after endpoint because it needs the endpoint's CA file.
    BrenvikDaemon::HttpClient client{io, trusting(endpoint.ca_file())};
    std::unique_ptr<TrackService> track;
    brenvik_test::LogCapture log;
};

}  // namespace

TEST_F(TrackUploadTest, AFullBatchIsPostedAtOnceAsACompressedForm) {
    start(settings());
    // Thirty reports make a full batch, which starts an upload right away without waiting for the
    // tick.
    for (int i = 0; i < 30; ++i) track->report(event_in(i));
    ASSERT_TRUE(track->upload_in_flight());
    ASSERT_TRUE(brenvik_test::run_until(io, [&] { return !track->upload_in_flight(); }));

    const auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/sa?project=production");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(endpoint.batches()[0], expected_batch(0, 30, 0));
    EXPECT_EQ(track->queued_count(), 0u);
    EXPECT_EQ(log.count("track_service: send success"), 1u);
}

// Three events are not a full batch, so nothing is sent until the tick.
TEST_F(TrackUploadTest, TheTickSendsAPartialBatchToTheTestProject) {
    start(settings(/*test_cloud=*/true));
    for (int i = 0; i < 3; ++i) track->report(event_in(i));
    EXPECT_FALSE(track->upload_in_flight());
    ASSERT_TRUE(brenvik_test::run_until(io, [&] { return endpoint.requests().size() == 1 && !track->upload_in_flight(); }));
    EXPECT_EQ(endpoint.requests()[0].target, "/sa?project=default");
    EXPECT_EQ(endpoint.batches()[0], expected_batch(0, 3, 0));
}

TEST_F(TrackUploadTest, AFailingEndpointGetsTheSameRecordsAgainAfterTheBackOff) {
    start(settings());
    // No answer at all: the client tries three times, then the batch goes back.
    endpoint.answer_with(0);
    for (int i = 0; i < 30; ++i) track->report(event_in(i));
    ASSERT_TRUE(brenvik_test::run_until(io, [&] { return !track->upload_in_flight(); }));
    EXPECT_EQ(endpoint.requests().size(), 3u);
    EXPECT_EQ(track->queued_count(), 30u);
    // The first failure sets the back-off to its first value of 20 ms.
    EXPECT_EQ(track->current_backoff(), ms(20));
    EXPECT_EQ(log.count_containing("track_service: send failed, status=0 error="), 1u);

    // An error status is not retried by the client.
    endpoint.answer_with(503);
    ASSERT_TRUE(brenvik_test::run_until(io, [&] { return endpoint.requests().size() == 4 && !track->upload_in_flight(); }));
    // One more failure doubles the back-off from 20 to 40 ms.
    EXPECT_EQ(track->current_backoff(), ms(40));
    EXPECT_EQ(log.count("track_service: send failed, status=503 error=, requeue 30 event(s)"), 1u);

    endpoint.answer_with(200);
    ASSERT_TRUE(brenvik_test::run_until(io, [&] { return track->queued_count() == 0 && !track->upload_in_flight(); }));
    const auto batches = endpoint.batches();
    // Three unanswered tries, one 503 and one success make five posts, all with the same 30
    // records and sequences 0 to 29. Success resets the back-off to 0.
    ASSERT_EQ(batches.size(), 5u);
    for (const auto& batch : batches) EXPECT_EQ(batch, expected_batch(0, 30, 0));
    EXPECT_EQ(track->current_backoff(), ms(0));
}

TEST_F(TrackUploadTest, ShutdownDuringAnUploadKeepsItsBatch) {
    start(settings());
    endpoint.answer_after(ms(300));
    // 31 events: the first 30 go out together and the 31st stays queued while the reply is held
    // back 300 ms.
    for (int i = 0; i < 31; ++i) track->report(event_in(i));
    ASSERT_TRUE(brenvik_test::run_until(io, [&] { return endpoint.requests().size() == 1; }));
    ASSERT_TRUE(track->upload_in_flight());
    track->shutdown();
    // The answer still comes and changes nothing.
    ASSERT_TRUE(brenvik_test::run_until(io, [&] { return !track->upload_in_flight(); }));
    // Only the event that was never sent is counted as queued while the batch is in flight, and
    // the late answer after shutdown records no success.
    EXPECT_EQ(track->queued_count(), 1u);
    EXPECT_EQ(log.count("track_service: send success"), 0u);

    track.reset();
    start(settings());
    // The new service finds all 31 events, so the batch in flight at shutdown was kept.
    EXPECT_EQ(track->queued_count(), 31u);
    endpoint.answer_after(ms(0));
    ASSERT_TRUE(brenvik_test::run_until(io, [&] { return track->queued_count() == 0 && !track->upload_in_flight(); }));
    const auto batches = endpoint.batches();
    // batches[0] is the post answered after shutdown. The resends keep their sequence numbers: 30
    // records from 0, then one record with 30.
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[1], expected_batch(0, 30, 0));
    EXPECT_EQ(batches[2], expected_batch(30, 31, 30));
}
