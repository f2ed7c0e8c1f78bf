#include "ipc/asio_stream_transport.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <thread>

#include <boost/asio/local/connect_pair.hpp>
#include <gtest/gtest.h>

#include "support/ipc_client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace Brenvik::IPC;
using json = nlohmann::json;
using Socket = boost::asio::local::stream_protocol::socket;

constexpr const char* kOverflowWarning = "ipc: write queue overflow (256 frames, cap 256), dropping oldest pending frame";

std::string prefix(std::uint32_t length) {
    return {static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
            static_cast<char>((length >> 16) & 0xFF), static_cast<char>((length >> 24) & 0xFF)};
}

std::string frame_of(const std::string& body) { return prefix(static_cast<std::uint32_t>(body.size())) + body; }

std::string request_body(const std::string& id) {
    return R"({"action":"ping","payload":{},"request_id":")" + id + R"(","type":"request","version":1})";
}

// A transport over one end of a socketpair; the test plays the slicer on the
// other end, through the same event loop.
class TransportTest : public testing::Test {
protected:
    void SetUp() override { boost::asio::local::connect_pair(transport->socket(), peer); }

    void start() {
        transport->start_receive([this](IPCMessage&& m) { received.push_back(std::move(m)); },
                                 [this](const std::string& e) { errors.push_back(e); });
    }

    void peer_write(std::string bytes) {
        auto data = std::make_shared<std::string>(std::move(bytes));
        boost::asio::async_write(peer, boost::asio::buffer(*data),
                                 [data](const boost::system::error_code&, std::size_t) {});
    }

    // Reads whatever the transport sends until end of stream or error.
    void peer_read_all() {
        peer.async_read_some(boost::asio::buffer(chunk), [this](const boost::system::error_code& ec, std::size_t n) {
            if (ec) {
                peer_done = true;
                return;
            }
            peer_bytes.append(chunk.data(), n);
            peer_read_all();
        });
    }

    // Whole frames the peer has read so far, as parsed JSON bodies.
    const std::vector<json>& peer_frames() {
        while (peer_bytes.size() - parsed_to >= 4) {
            const auto length =
                decode_length_prefix(reinterpret_cast<const std::uint8_t*>(peer_bytes.data() + parsed_to));
            if (peer_bytes.size() - parsed_to - 4 < length) break;
            frames.push_back(json::parse(peer_bytes.substr(parsed_to + 4, length)));
            parsed_to += 4 + length;
        }
        return frames;
    }

    // A new transport and peer; the old transport is closed first so that
    // nothing of it reaches the shared records.
    void fresh() {
        transport->close();
        settle();
        transport = std::make_shared<UnixStreamTransport>(io);
        peer = Socket(io);
        SetUp();
        received.clear();
        errors.clear();
    }

    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            io.restart();  // a poll that ran out of work leaves the loop stopped
            io.run_one_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Lets everything already posted or ready run.
    void settle() {
        for (int i = 0; i < 5; ++i) {
            io.restart();
            io.poll();
        }
    }

    boost::asio::io_context io;
    std::shared_ptr<UnixStreamTransport> transport = std::make_shared<UnixStreamTransport>(io);
    Socket peer{io};
    std::vector<IPCMessage> received;
    std::vector<std::string> errors;
    std::array<char, 65536> chunk{};
    std::string peer_bytes;
    std::size_t parsed_to = 0;
    std::vector<json> frames;
    bool peer_done = false;
};

TEST_F(TransportTest, ReceivesFramesSplitAnywhereInOrder) {
    start();
    const std::string bytes = frame_of(request_body("a")) + frame_of(request_body("b")) + frame_of(request_body("c"));
    // Byte by byte through the header, then the rest in one go.
    for (std::size_t i = 0; i < 6; ++i) peer_write(bytes.substr(i, 1));
    peer_write(bytes.substr(6));
    ASSERT_TRUE(run_until([&] { return received.size() == 3; }));
    EXPECT_EQ(received[0].request_id, "a");
    EXPECT_EQ(received[1].request_id, "b");
    EXPECT_EQ(received[2].request_id, "c");
    EXPECT_EQ(received[0].action, "ping");
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(transport->is_open());
}

TEST_F(TransportTest, FrameLengthLimits) {
    // A body of exactly the largest size: an object padded with spaces.
    std::string largest = request_body("big");
    largest.append(kMaxFrameBodySize - largest.size(), ' ');
    const struct {
        std::string bytes;
        const char* error;  // null: the frame is read
        std::size_t delivered = 0;
    } kCases[] = {
        {prefix(0), "invalid frame size 0"},
        {prefix(1) + "{", "decode: message body is not a valid json object"},
        {frame_of(largest), nullptr},
        {prefix(8388609), "invalid frame size 8388609"},
        {prefix(0xFFFFFFFF), "invalid frame size 4294967295"},
        // Frames that arrived with the bad one are still handed on, in order.
        {frame_of(request_body("a")) + frame_of(request_body("b")) + prefix(0), "invalid frame size 0", 2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.error ? c.error : "largest");
        fresh();
        start();
        peer_write(c.bytes);
        if (c.error) {
            ASSERT_TRUE(run_until([&] { return !errors.empty(); }));
            settle();
            EXPECT_EQ(errors, std::vector<std::string>{c.error});
            EXPECT_EQ(received.size(), c.delivered);
            EXPECT_FALSE(transport->is_open());
            // Nothing is answered: the peer sees the end of the stream only.
            peer_read_all();
            ASSERT_TRUE(run_until([&] { return peer_done; }));
            EXPECT_EQ(peer_bytes, "");
            peer_bytes.clear();
            peer_done = false;
        } else {
            ASSERT_TRUE(run_until([&] { return !received.empty(); }));
            EXPECT_EQ(received[0].request_id, "big");
            EXPECT_TRUE(errors.empty());
        }
    }
}

// Memory follows the bytes that arrive, not the length a peer announces: a
// peer that sends only the header of a large frame costs little.
TEST_F(TransportTest, AnnouncedLengthReservesNoMemory) {
    start();
    std::string body = request_body("late");
    body.append(kMaxFrameBodySize - body.size(), ' ');
    const std::string bytes = frame_of(body);
    peer_write(bytes.substr(0, 100));
    settle();
    EXPECT_LT(transport->receive_buffer_capacity(), 1024u * 1024u);
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(errors.empty());

    // The rest completes the frame as usual.
    peer_write(bytes.substr(100));
    ASSERT_TRUE(run_until([&] { return !received.empty(); }));
    EXPECT_EQ(received[0].request_id, "late");
    EXPECT_TRUE(errors.empty());
}

// An idle connection holds a small receive buffer: a large frame grows it
// while its bytes arrive, and it drops back once the frame is taken.
TEST_F(TransportTest, ReceiveBufferFollowsTheFrameAndShrinksBack) {
    constexpr std::size_t kIdleMost = 4096;
    start();
    settle();
    EXPECT_LE(transport->receive_buffer_capacity(), kIdleMost);

    std::string body = request_body("large");
    body.append(1024 * 1024 - body.size(), ' ');
    const std::string bytes = frame_of(body);
    peer_write(bytes.substr(0, bytes.size() / 2));
    ASSERT_TRUE(run_until([&] { return transport->receive_buffer_capacity() >= bytes.size() / 2; }));
    EXPECT_TRUE(received.empty());
    // The rest, with small frames behind it in the same write.
    peer_write(bytes.substr(bytes.size() / 2) + frame_of(request_body("a")) + frame_of(request_body("b")));
    ASSERT_TRUE(run_until([&] { return received.size() == 3; }));
    EXPECT_EQ(received[0].request_id, "large");
    EXPECT_EQ(received[2].request_id, "b");
    settle();
    EXPECT_LE(transport->receive_buffer_capacity(), kIdleMost);

    // Small frames split across reads still come out whole.
    std::string burst;
    for (int n = 0; n < 200; ++n) burst += frame_of(request_body("s" + std::to_string(n)));
    for (std::size_t at = 0; at < burst.size(); at += 1000) peer_write(burst.substr(at, 1000));
    ASSERT_TRUE(run_until([&] { return received.size() == 203; }));
    for (int n = 0; n < 200; ++n) EXPECT_EQ(received[3 + n].request_id, "s" + std::to_string(n));
    settle();
    EXPECT_LE(transport->receive_buffer_capacity(), kIdleMost);
    EXPECT_TRUE(errors.empty());
}

TEST_F(TransportTest, EndOfStreamIsReportedOnceWithItsStep) {
    const struct {
        std::string bytes;
        std::string error;
    } kCases[] = {
        {"", "read header: End of file"},
        {frame_of(request_body("x")), "read header: End of file"},
        {prefix(10).substr(0, 2), "read header: End of file"},
        {prefix(10) + "{\"a\"", "read body: End of file"},
        {frame_of(R"({"type":"request"})"), "decode: message action is empty"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.error);
        fresh();
        start();
        peer_write(c.bytes);
        settle();
        peer.close();
        ASSERT_TRUE(run_until([&] { return !errors.empty(); }));
        settle();
        EXPECT_EQ(errors, std::vector<std::string>{c.error});
        EXPECT_FALSE(transport->is_open());
    }
}

TEST_F(TransportTest, SendsEncodedFramesInOrder) {
    start();
    peer_read_all();
    transport->async_send(make_event("one", {{"n", 1}}, 1));
    transport->async_send_frame(encode_shared_frame(make_event("two", {{"n", 2}}, 2)));
    transport->async_send(make_response(make_request("ping", nullptr), {{"pong", true}}));
    ASSERT_TRUE(run_until([&] { return peer_frames().size() == 3; }));
    EXPECT_EQ(frames[0]["action"], "one");
    EXPECT_EQ(frames[1]["action"], "two");
    EXPECT_EQ(frames[2]["payload"], json({{"pong", true}}));
    const Frame first = encode_frame(make_event("one", {{"n", 1}}, 1));
    EXPECT_EQ(peer_bytes.substr(0, first.size()), std::string(first.begin(), first.end()));
}

// On an idle connection a frame reaches the socket inside the send itself,
// with nothing left queued; frames sent later in the same turn wait, and
// leave together after it.
TEST_F(TransportTest, AnIdleConnectionWritesAtOnceAndTheRestOfTheTurnTogether) {
    start();
    const Frame one = encode_frame(make_event("one", {{"n", 1}}, 1));
    std::size_t queued_after_one = 99;
    std::size_t peer_has_after_one = 0;
    std::size_t queued_after_three = 99;
    boost::asio::post(io, [&] {
        transport->async_send(make_event("one", {{"n", 1}}, 1));
        queued_after_one = transport->queued_frames();
        peer_has_after_one = peer.available();
        transport->async_send(make_event("two", {{"n", 2}}, 2));
        transport->async_send(make_event("three", {{"n", 3}}, 3));
        queued_after_three = transport->queued_frames();
    });
    settle();
    EXPECT_EQ(queued_after_one, 0u);
    EXPECT_EQ(peer_has_after_one, one.size());
    EXPECT_EQ(queued_after_three, 2u);
    peer_read_all();
    ASSERT_TRUE(run_until([&] { return peer_frames().size() == 3; }));
    EXPECT_EQ(frames[0]["action"], "one");
    EXPECT_EQ(frames[1]["action"], "two");
    EXPECT_EQ(frames[2]["action"], "three");
    EXPECT_EQ(transport->queued_frames(), 0u);
    EXPECT_TRUE(errors.empty());
}

// Frames sent on the loop while a write is in flight leave together in one
// gather write, whole and in order, also when the socket takes only part of
// it at a time and when one of them is larger than the socket buffer.
TEST_F(TransportTest, QueuedFramesLeaveInOneGatherWrite) {
    start();
    const std::string mib(1024 * 1024, 'x');
    boost::asio::post(io, [&] {
        transport->async_send(make_event("first", {{"fill", mib}}, 0));
        for (std::uint64_t n = 1; n <= 150; ++n) {
            if (n == 70) {
                transport->async_send(make_event("large", {{"fill", std::string(3 * mib.size(), 'y')}}, n));
                continue;
            }
            if (n % 10 == 0) {
                transport->async_send(make_response(make_request("ping", nullptr), {{"n", n}}));
                continue;
            }
            transport->async_send(make_event("small", {{"n", n}}, n));
        }
    });
    settle();
    // The first frame is still being written: the socket holds far less.
    EXPECT_EQ(transport->frames_in_flight(), 1u);
    EXPECT_EQ(transport->queued_frames(), 151u);

    std::size_t most_in_flight = 0;
    peer_read_all();
    ASSERT_TRUE(run_until([&] {
        most_in_flight = std::max(most_in_flight, transport->frames_in_flight());
        return peer_frames().size() == 151;
    }));
    EXPECT_EQ(most_in_flight, 64u);
    EXPECT_EQ(frames[0]["action"], "first");
    EXPECT_EQ(frames[0]["payload"]["fill"], mib);
    for (std::uint64_t n = 1; n <= 150; ++n) {
        SCOPED_TRACE(n);
        const json& f = frames[n];
        if (n == 70) {
            EXPECT_EQ(f["action"], "large");
            EXPECT_EQ(f["payload"]["fill"].get_ref<const std::string&>().size(), 3 * mib.size());
        } else if (n % 10 == 0) {
            EXPECT_EQ(f["type"], "response");
            EXPECT_EQ(f["payload"]["n"], n);
        } else {
            EXPECT_EQ(f["sequence"], n);
        }
    }
    EXPECT_EQ(parsed_to, peer_bytes.size());
    EXPECT_EQ(transport->queued_frames(), 0u);
    EXPECT_EQ(transport->queued_bytes(), 0u);
    EXPECT_TRUE(errors.empty());
}

// Sent on the loop right after close(): the close has not run yet, the frame
// must not go out all the same.
TEST_F(TransportTest, NothingSentOnTheLoopAfterClose) {
    start();
    boost::asio::post(io, [&] {
        transport->async_send(make_event("before", json::object(), 1));
        transport->close();
        transport->async_send(make_event("after", json::object(), 2));
    });
    peer_read_all();
    ASSERT_TRUE(run_until([&] { return peer_done; }));
    ASSERT_EQ(peer_frames().size(), 1u);
    EXPECT_EQ(frames[0]["action"], "before");
    EXPECT_TRUE(errors.empty());
}

// The slicer reads with the same limit and would drop the connection over a
// larger frame: such an event is not sent, and the connection goes on.
TEST_F(TransportTest, EventOverTheLimitIsNotSent) {
    brenvik_test::LogCapture log;
    start();
    peer_read_all();
    transport->async_send(make_event("huge", {{"fill", std::string(kMaxFrameBodySize, 'x')}}, 1));
    transport->async_send(make_event("after", json::object(), 2));
    ASSERT_TRUE(run_until([&] { return peer_frames().size() == 1; }));
    settle();
    EXPECT_EQ(frames[0]["action"], "after");
    EXPECT_EQ(log.count_containing("ipc: dropping an outgoing frame of "), 1u);
    EXPECT_TRUE(transport->is_open());
}

// A response that does not fit a frame is still answered, by its request id.
TEST_F(TransportTest, ResponseOverTheLimitBecomesAnError) {
    start();
    peer_read_all();
    IPCMessage request = make_request("device_list_get", nullptr);
    // The size of a response whose "fill" is empty, to fill to the byte.
    const std::size_t bare = encode_frame(make_response(request, {{"fill", ""}})).size() - kFrameHeaderSize;
    IPCMessage long_id = request;
    long_id.request_id = std::string(kMaxFrameBodySize - 100, 'i');
    IPCMessage long_action = request;
    long_action.action = std::string(kMaxFrameBodySize - 100, 'a');
    const struct {
        const char* name;
        IPCMessage request;
        std::size_t fill;
        std::string error;  // empty: sent as it is
        std::string request_id;
        std::string action;
    } kCases[] = {
        {"exactly the limit", request, kMaxFrameBodySize - bare, "", request.request_id, request.action},
        {"one byte over", request, kMaxFrameBodySize - bare + 1, "response too large (8388609 bytes)",
         request.request_id, request.action},
        // A cloud reply may be twice the frame.
        {"12 MiB", request, 12 * 1024 * 1024, "response too large (" + std::to_string(12 * 1024 * 1024 + bare) + " bytes)",
         request.request_id, request.action},
        {"long action", long_action, 0, "response too large (" + std::to_string(bare + kMaxFrameBodySize - 100 - 15) + " bytes)",
         request.request_id, std::string(256, 'a') + "..."},
        {"long id", long_id, 0, "response too large (" + std::to_string(bare + kMaxFrameBodySize - 100 - 36) + " bytes)",
         std::string(256, 'i') + "...", request.action},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = peer_frames().size();
        transport->async_send(make_response(c.request, {{"fill", std::string(c.fill, 'x')}}));
        ASSERT_TRUE(run_until([&] { return peer_frames().size() == before + 1; }));
        const json& reply = frames.back();
        EXPECT_EQ(reply["type"], "response");
        EXPECT_EQ(reply["request_id"], c.request_id);
        EXPECT_EQ(reply["action"], c.action);
        if (c.error.empty()) {
            EXPECT_EQ(reply["error_code"], 0);
            EXPECT_EQ(reply["payload"]["fill"].get_ref<const std::string&>().size(), c.fill);
        } else {
            EXPECT_EQ(reply["error_code"], static_cast<int>(ErrorCode::INTERNAL_ERROR));
            EXPECT_EQ(reply["error_message"], c.error);
            EXPECT_EQ(reply["payload"], json::object());
        }
    }
    // Each frame within the limit, the connection still up.
    std::size_t at = 0;
    while (at < peer_bytes.size()) {
        const auto length = decode_length_prefix(reinterpret_cast<const std::uint8_t*>(peer_bytes.data() + at));
        EXPECT_LE(length, kMaxFrameBodySize);
        at += 4 + length;
    }
    EXPECT_TRUE(transport->is_open());
    EXPECT_TRUE(errors.empty());
}

TEST_F(TransportTest, StalledReaderDropsTheOldestWaitingFrameOnly) {
    brenvik_test::LogCapture log;
    start();
    // Far larger than the socket buffer: its write stays in flight while the
    // peer does not read.
    transport->async_send(make_event("big", {{"fill", std::string(4 * 1024 * 1024, 'x')}}, 0));
    for (std::uint64_t n = 1; n <= 256; ++n) transport->async_send(make_event("small", json::object(), n));
    settle();
    EXPECT_EQ(transport->queued_frames(), kWriteQueueCap);
    EXPECT_EQ(log.count(kOverflowWarning), 1u);

    peer_read_all();
    ASSERT_TRUE(run_until([&] { return peer_frames().size() == 256; }));
    EXPECT_EQ(frames[0]["action"], "big");
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i]["sequence"], i + 1) << i;
    EXPECT_EQ(log.count(kOverflowWarning), 1u);
    EXPECT_TRUE(errors.empty());
}

// An answer queued behind a write in flight outlives any burst of events:
// only events are dropped, oldest first, and the routes they were on are
// reported once the queue has room again.
TEST_F(TransportTest, StalledReaderKeepsAnswersAndReportsDroppedRoutes) {
    brenvik_test::LogCapture log;
    std::vector<std::vector<std::string>> dropped;
    transport->set_dropped_handler([&](std::vector<std::string> routes) { dropped.push_back(std::move(routes)); });
    start();
    transport->async_send(make_event("big", {{"fill", std::string(4 * 1024 * 1024, 'x')}, {"route_key", "ssdp"}}, 0));
    IPCMessage ping = make_request("ping", nullptr);
    transport->async_send(make_response(ping, {{"pong", true}}));
    for (std::uint64_t n = 1; n <= 600; ++n) {
        const std::string route = n % 2 ? "dev:A:shadow" : "lan:A:msg";
        if (n % 3)
            transport->async_send(make_event("e", {{"route_key", route}}, n));
        else
            transport->async_send_event_frame(encode_shared_frame(make_event("e", {{"route_key", route}}, n)), route);
    }
    settle();
    EXPECT_EQ(transport->queued_frames(), kWriteQueueCap);
    // The big frame in flight, the answer and the last 254 events.
    EXPECT_EQ(log.count(kOverflowWarning), 600u - 254u);
    EXPECT_TRUE(dropped.empty());

    peer_read_all();
    ASSERT_TRUE(run_until([&] { return peer_frames().size() == 256; }));
    EXPECT_EQ(frames[0]["action"], "big");
    EXPECT_EQ(frames[1]["type"], "response");
    EXPECT_EQ(frames[1]["request_id"], ping.request_id);
    for (std::size_t i = 2; i < frames.size(); ++i) EXPECT_EQ(frames[i]["sequence"], 600 - 255 + i) << i;
    ASSERT_TRUE(run_until([&] { return !dropped.empty(); }));
    EXPECT_EQ(dropped, (std::vector<std::vector<std::string>>{{"dev:A:shadow", "lan:A:msg"}}));
    EXPECT_TRUE(errors.empty());
}

// Frames of 1 MiB: the frame count alone would let 256 MiB wait.
TEST_F(TransportTest, StalledReaderHoldsAtMostTheByteCap) {
    brenvik_test::LogCapture log;
    start();
    const std::string mib(1024 * 1024, 'x');
    for (std::uint64_t n = 1; n <= 60; ++n) transport->async_send(make_event("e", {{"fill", mib}}, n));
    settle();
    EXPECT_LE(transport->queued_bytes(), kWriteQueueByteCap);
    EXPECT_GE(transport->queued_bytes(), kWriteQueueByteCap - 2 * mib.size());
    EXPECT_GT(log.count_containing("ipc: write queue overflow ("), 0u);

    peer_read_all();
    ASSERT_TRUE(run_until([&] { return !peer_frames().empty() && frames.back()["sequence"] == 60; },
                          std::chrono::seconds(30)));
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_LT(frames[i - 1]["sequence"], frames[i]["sequence"]);
    EXPECT_LT(frames.size(), 40u);
    EXPECT_TRUE(errors.empty());
}

// A peer that sends requests but takes no answers is not read either once
// its answers fill the caps; every answer arrives once it reads.
TEST_F(TransportTest, PeerThatTakesNoAnswersIsNotReadOn) {
    const std::string kib(1024, 'x');
    transport->start_receive(
        [&](IPCMessage&& m) {
            received.push_back(m);
            transport->async_send(make_response(m, {{"fill", kib}}));
        },
        [this](const std::string& e) { errors.push_back(e); });
    // Far more answers than the socket and the queue take together.
    constexpr int kRequests = 1000;
    std::string requests;
    for (int n = 0; n < kRequests; ++n) requests += frame_of(request_body("r" + std::to_string(n)));
    peer_write(requests);
    ASSERT_TRUE(run_until([&] { return transport->reading_paused(); }));
    settle();
    EXPECT_LT(received.size(), static_cast<std::size_t>(kRequests));
    EXPECT_LE(transport->queued_frames(), kWriteQueueCap);

    peer_read_all();
    ASSERT_TRUE(run_until([&] { return peer_frames().size() == kRequests; }, std::chrono::seconds(30)));
    for (int n = 0; n < kRequests; ++n) EXPECT_EQ(frames[n]["request_id"], "r" + std::to_string(n));
    EXPECT_EQ(received.size(), static_cast<std::size_t>(kRequests));
    EXPECT_TRUE(errors.empty());
}

// A peer that pipelines requests whose answers come later (a worker, a
// printer, the cloud) and reads nothing: what waits for an answer counts
// like a queued answer, so at most the cap of them is taken; every one is
// answered once the peer reads, in order.
TEST_F(TransportTest, PipelinedDeferredRequestsAreTakenOnlyUpToTheCap) {
    std::vector<IPCMessage> parked;
    std::size_t most_parked = 0;
    transport->start_receive(
        [&](IPCMessage&& m) {
            parked.push_back(std::move(m));
            most_parked = std::max(most_parked, parked.size());
        },
        [this](const std::string& e) { errors.push_back(e); });
    // Answers far larger than the socket takes while the peer does not read.
    const std::string fill(4096, 'x');
    const auto answer_parked = [&] {
        for (const IPCMessage& m : parked) transport->async_send(make_response(m, {{"fill", fill}}));
        parked.clear();
    };
    constexpr int kRequests = 700;
    std::string requests;
    for (int n = 0; n < kRequests; ++n) requests += frame_of(request_body("r" + std::to_string(n)));
    peer_write(requests);
    ASSERT_TRUE(run_until([&] { return transport->reading_paused(); }));
    settle();
    EXPECT_EQ(parked.size(), kWriteQueueCap);
    EXPECT_EQ(transport->unanswered_requests(), kWriteQueueCap);

    // Answered but not taken: the answers hold reading back now.
    answer_parked();
    settle();
    EXPECT_TRUE(transport->reading_paused());
    EXPECT_EQ(transport->unanswered_requests(), 0u);
    EXPECT_TRUE(parked.empty());

    peer_read_all();
    ASSERT_TRUE(run_until(
        [&] {
            answer_parked();
            return peer_frames().size() == kRequests;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(most_parked, kWriteQueueCap);
    for (int n = 0; n < kRequests; ++n) EXPECT_EQ(frames[n]["request_id"], "r" + std::to_string(n));
    EXPECT_EQ(transport->unanswered_requests(), 0u);
    EXPECT_FALSE(transport->reading_paused());
    EXPECT_TRUE(errors.empty());
}

// Only requests are answered: events and responses a peer sends owe it
// nothing, and an answer settles its own request, whatever the order. A count
// that kept any of them would stop reading for good after the cap.
TEST_F(TransportTest, OnlyRequestsWaitForAnswers) {
    std::vector<IPCMessage> parked;
    transport->start_receive(
        [&](IPCMessage&& m) {
            if (m.type != MessageType::request) return;
            // "slow" waits; everything else is answered at once, the
            // refusals as encoded frames like the server's.
            if (m.action == "slow")
                parked.push_back(std::move(m));
            else if (m.action == "refused")
                transport->async_send_frame(
                    encode_shared_frame(make_error_response(m, ErrorCode::UNKNOWN_ACTION, "unknown action")));
            else
                transport->async_send(make_response(m, json::object()));
        },
        [this](const std::string& e) { errors.push_back(e); });
    peer_read_all();
    std::string burst;
    for (int n = 0; n < 3 * static_cast<int>(kWriteQueueCap); ++n) {
        const std::string id = "x" + std::to_string(n);
        burst += frame_of(R"({"action":"lan_report","payload":{},"sequence":1,"type":"event","version":1})");
        burst += frame_of(R"({"action":"ping","error_code":0,"payload":{},"request_id":")" + id +
                          R"(","type":"response","version":1})");
        burst += frame_of(R"({"action":"refused","payload":{},"request_id":")" + id +
                          R"(","type":"request","version":1})");
        if (n % 8 == 0)
            burst += frame_of(R"({"action":"slow","payload":{},"request_id":"s)" + std::to_string(n) +
                              R"(","type":"request","version":1})");
    }
    burst += frame_of(request_body("last"));
    peer_write(burst);
    ASSERT_TRUE(run_until([&] { return !peer_frames().empty() && frames.back()["request_id"] == "last"; }));
    // The slow ones still wait, each counted once, whichever order their
    // answers come in.
    EXPECT_EQ(parked.size(), 3 * kWriteQueueCap / 8);
    EXPECT_EQ(transport->unanswered_requests(), parked.size());
    for (std::size_t i = 1; i < parked.size(); i += 2) transport->async_send(make_response(parked[i], json::object()));
    settle();
    EXPECT_EQ(transport->unanswered_requests(), parked.size() / 2);
    for (std::size_t i = 0; i < parked.size(); i += 2) transport->async_send(make_response(parked[i], json::object()));
    settle();
    EXPECT_EQ(transport->unanswered_requests(), 0u);
    EXPECT_FALSE(transport->reading_paused());
    EXPECT_TRUE(errors.empty());
}

// A handler that never answers breaks the rule that every request is
// answered; its requests stop holding reading back after a while, with a
// warning, rather than stopping the session for good.
TEST_F(TransportTest, RequestsNeverAnsweredStopCountingAfterTheLimit) {
    brenvik_test::LogCapture log;
    // Long enough that the cap is reached before the first request stops
    // counting, however slowly a busy machine reads them.
    transport->set_unanswered_limit(std::chrono::seconds(2));
    start();
    constexpr std::size_t kRequests = 300;
    std::string requests;
    for (std::size_t n = 0; n < kRequests; ++n) requests += frame_of(request_body("r" + std::to_string(n)));
    peer_write(requests);
    ASSERT_TRUE(run_until([&] { return transport->reading_paused(); }));
    EXPECT_EQ(received.size(), kWriteQueueCap);
    EXPECT_EQ(log.count_containing("no longer hold reading back"), 0u);
    ASSERT_TRUE(run_until([&] { return received.size() == kRequests; }));
    EXPECT_GT(log.count_containing_at("request(s) unanswered for", boost::log::trivial::warning), 0u);
    EXPECT_TRUE(errors.empty());
}

// The last word of a job a session started (how its upload ended) outlasts
// an overflow as an answer does, and counts with the answers: past the cap
// of them the peer is not read on.
TEST_F(TransportTest, KeptEventsAreNeverDroppedAndCountAsAnswers) {
    brenvik_test::LogCapture log;
    transport->start_receive(
        [&](IPCMessage&& m) {
            received.push_back(m);
            transport->async_send(make_response(m, json::object()));
        },
        [this](const std::string& e) { errors.push_back(e); });
    // Far more than the socket takes: its write stays in flight.
    transport->async_send(make_event("big", {{"fill", std::string(4 * 1024 * 1024, 'x')}, {"route_key", "lan:A"}}, 0));
    constexpr std::uint64_t kKept = 300;
    for (std::uint64_t n = 1; n <= 2 * kKept; ++n) {
        const IPCMessage event = make_event("upload_progress", {{"route_key", "lan:A"}, {"n", n}}, n);
        if (n % 2 == 0)
            transport->async_send_kept(event);
        else
            transport->async_send(event);
    }
    settle();
    EXPECT_GT(log.count(kOverflowWarning), 0u);
    EXPECT_EQ(transport->queued_frames(), 1 + kKept);
    peer_write(frame_of(request_body("after")));
    ASSERT_TRUE(run_until([&] { return transport->reading_paused(); }));
    EXPECT_TRUE(received.empty());

    peer_read_all();
    ASSERT_TRUE(run_until([&] { return !peer_frames().empty() && frames.back()["request_id"] == "after"; },
                          std::chrono::seconds(30)));
    std::vector<std::uint64_t> kept;
    for (const json& f : frames)
        if (f["action"] == "upload_progress") kept.push_back(f["payload"]["n"]);
    ASSERT_EQ(kept.size(), kKept);
    for (std::uint64_t i = 0; i < kKept; ++i) EXPECT_EQ(kept[i], 2 * (i + 1)) << i;
    EXPECT_TRUE(errors.empty());
}

TEST_F(TransportTest, CloseReportsNothingAndSendsNothingMore) {
    brenvik_test::LogCapture log;
    start();
    // A write and a read outstanding when close runs.
    transport->async_send(make_event("big", {{"fill", std::string(2 * 1024 * 1024, 'x')}}, 0));
    settle();
    transport->close();
    transport->async_send(make_event("late", json::object(), 1));
    peer_read_all();
    ASSERT_TRUE(run_until([&] { return peer_done; }));
    settle();
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(transport->is_open());
    EXPECT_EQ(peer_bytes.find("late"), std::string::npos);
    // Sending after close is silent and changes nothing.
    for (int i = 0; i < 300; ++i) transport->async_send(make_event("later", json::object(), 2));
    settle();
    EXPECT_EQ(log.count_containing("ipc: "), 0u);
    EXPECT_TRUE(errors.empty());
}

TEST_F(TransportTest, HandlerThatClosesGetsNoFurtherMessage) {
    transport->start_receive(
        [this](IPCMessage&& m) {
            received.push_back(std::move(m));
            transport->close();
        },
        [this](const std::string& e) { errors.push_back(e); });
    peer_write(frame_of(request_body("a")) + frame_of(request_body("b")));
    ASSERT_TRUE(run_until([&] { return !transport->is_open(); }));
    settle();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].request_id, "a");
    EXPECT_TRUE(errors.empty());
}

TEST_F(TransportTest, ThrowingHandlerStopsReadingButKeepsTheSocket) {
    transport->start_receive([](IPCMessage&&) { throw std::runtime_error("handler failed"); },
                             [this](const std::string& e) { errors.push_back(e); });
    peer_write(frame_of(request_body("a")) + frame_of(request_body("b")));
    EXPECT_THROW(run_until([] { return false; }, std::chrono::seconds(2)), std::runtime_error);
    settle();
    EXPECT_TRUE(transport->is_open());
    EXPECT_TRUE(errors.empty());
}

TEST_F(TransportTest, ReleasesHandlersOnceTheConnectionHasEnded) {
    // The handlers hold their owner, as a session's do; after the end the
    // transport must not keep it alive.
    for (const bool by_close : {true, false}) {
        SCOPED_TRACE(by_close ? "close" : "failure");
        fresh();
        auto owner = std::make_shared<int>(0);
        std::weak_ptr<int> watch = owner;
        transport->start_receive([owner](IPCMessage&&) {}, [owner](const std::string&) {});
        owner.reset();
        settle();
        EXPECT_FALSE(watch.expired());
        if (by_close)
            transport->close();
        else
            peer.close();
        settle();
        EXPECT_TRUE(watch.expired());
    }
}

// The slicer side as the test client plays it, over a socket on a temp path,
// with the loop on its own thread as in the daemon.
TEST(TransportOverUnixSocket, AnswersTheTestClient) {
    brenvik_test::TempDir dir;
    const std::string path = (dir.path() / "d.sock").string();
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::acceptor acceptor(io, boost::asio::local::stream_protocol::endpoint(path));
    auto transport = std::make_shared<UnixStreamTransport>(io);
    std::string failure;
    acceptor.async_accept(transport->socket(), [&](const boost::system::error_code& ec) {
        ASSERT_FALSE(ec);
        std::weak_ptr<UnixStreamTransport> weak = transport;
        transport->start_receive(
            [weak](IPCMessage&& m) {
                const auto t = weak.lock();
                // An event first, then the answer: the client must keep the event.
                t->async_send(make_event("lan_state", {{"state", "up"}}, 1));
                t->async_send(make_response(m, {{"echo", m.payload}}));
            },
            [&failure](const std::string& e) { failure = e; });
    });
    // Joined on every way out: the client, destroyed first, ends the connection.
    std::jthread loop([&] { io.run(); });

    brenvik_test::IpcClient client;
    ASSERT_TRUE(client.connect(path));
    const auto reply = client.call("device_shadow_get", {{"device_id", "D1"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["type"], "response");
    EXPECT_EQ((*reply)["error_code"], 0);
    EXPECT_EQ((*reply)["payload"], json({{"echo", {{"device_id", "D1"}}}}));
    const auto event = client.wait_event("lan_state");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["sequence"], 1);

    // A zero length ends the connection without a reply.
    ASSERT_TRUE(client.send_raw(std::string(4, '\0')));
    EXPECT_TRUE(client.wait_closed());
    loop.join();
    EXPECT_EQ(failure, "invalid frame size 0");
    EXPECT_TRUE(client.others.empty());
}

TEST(TransportOwnership, NeedsASharedOwner) {
    boost::asio::io_context io;
    UnixStreamTransport unowned(io);
    EXPECT_THROW(unowned.close(), std::bad_weak_ptr);
    EXPECT_THROW(unowned.async_send(IPCMessage{}), std::bad_weak_ptr);
}

}  // namespace
