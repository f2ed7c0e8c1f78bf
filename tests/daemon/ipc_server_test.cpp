#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/ipc_server.hpp"
#include "ipc/asio_stream_transport.hpp"
#include "ipc_server_fixture.hpp"

namespace brenvik_test {
namespace {

using nlohmann::json;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

using IpcServerTest = IpcServerFixture;

// A frame of several MiB takes the daemon a while to parse and answer in a
// sanitizer build on a busy machine; these waits are about the answer, not
// its speed.
constexpr std::chrono::milliseconds kLargeFrameWait = 60s;

std::string request_body(const std::string& action, const json& payload = json::object(),
                         const std::string& type = "request") {
    return json{{"version", 1}, {"type", type}, {"action", action}, {"request_id", "q"}, {"payload", payload}}
        .dump();
}

// Requests of the action "later", held unanswered (as a worker, a printer or
// the cloud would hold them) until the test answers them. Loop state: touch
// it on the loop.
struct LaterRequests {
    std::vector<std::pair<std::shared_ptr<BrenvikDaemon::ClientSession>, Brenvik::IPC::IPCMessage>> held;
    std::size_t most = 0;

    void serve(BrenvikDaemon::IPCServer& server) {
        server.register_action("later", [this](const auto& session, Brenvik::IPC::IPCMessage&& request) {
            held.emplace_back(session, std::move(request));
            most = std::max(most, held.size());
        });
    }
    // Each held request answered with its own payload.
    void answer_all() {
        for (const auto& [session, request] : held)
            session->transport->async_send(Brenvik::IPC::make_response(request, request.payload));
        held.clear();
    }
};

TEST_F(IpcServerTest, HandshakeRules) {
    start();
    auto c = client(false);

    expect_error(c->call("ping"), 6, "first request must be 'hello'");

    const struct {
        json payload;
    } kRefused[] = {{json::object()}, {{{"protocol_version", "1"}}}, {{{"protocol_version", 2}}},
                    {{{"protocol_version", nullptr}}}};
    for (const auto& r : kRefused) {
        SCOPED_TRACE(r.payload.dump());
        expect_error(c->call("hello", r.payload), 2, "daemon speaks protocol version 1");
    }
    EXPECT_EQ(logs.count("session 1: unsupported protocol version 0"), 3u);
    EXPECT_EQ(logs.count("session 1: unsupported protocol version 2"), 1u);

    // A slicer that sends a response gets nothing back, and the session stays.
    ASSERT_TRUE(c->send_frame(R"({"action":"ping","request_id":"r-1","type":"response","version":1})"));

    // A fraction is cut off, so 1.5 speaks version 1; the empty language is
    // logged as the default but stored as given.
    const auto hello = c->call("hello", {{"protocol_version", 1.5}, {"pid", 4242}, {"build_version", "b-1"}});
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["error_code"], 0);
    EXPECT_EQ((*hello)["payload"], (json{{"build_version", "9.8.7"}, {"client_id", 1}, {"protocol_version", 1}}));
    EXPECT_EQ(logs.count("session 1 handshake ok: pid 4242, build 'b-1', language '<default>'"), 1u);
    EXPECT_TRUE(c->others.empty()) << c->others.front().dump();
    EXPECT_EQ(logs.count("session 1: unexpected message type 'response', ignored"), 1u);

    expect_error(c->call("hello", {{"protocol_version", 1}}), 3, "unknown action 'hello'");
    EXPECT_EQ(on_loop([this] { return server->session_count(); }), 1u);

    // Ids count up per accepted connection.
    auto second = client();
    const auto again = second->call("hello", {{"protocol_version", 1}});
    expect_error(again, 3, "unknown action 'hello'");
    EXPECT_EQ(logs.count_containing("session 2 handshake ok: pid " + std::to_string(::getpid())), 1u);
}

TEST_F(IpcServerTest, BuiltinActionsAndTheirErrors) {
    start();
    auto c = client();

    const auto pong = c->call("ping", {{"anything", [] { return json::array({1, 2}); }()}});
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["payload"], (json{{"pong", true}}));
    EXPECT_EQ((*pong)["action"], "ping");

    const struct {
        const char* action;
        json payload;
        const char* error;
    } kRefused[] = {
        {"subscribe", json::object(), "subscribe requires a route_key"},
        {"subscribe", {{"route_key", 5}}, "subscribe requires a route_key"},
        {"subscribe", {{"route_key", ""}}, "subscribe requires a route_key"},
        {"unsubscribe", {{"route_key", nullptr}}, "unsubscribe requires a route_key"},
        {"report_event", {{"props", {{"a", 1}}}}, "report_event requires a non-empty 'event'"},
        {"report_event", {{"event", ""}}, "report_event requires a non-empty 'event'"},
        {"nothing_here", json::object(), "unknown action 'nothing_here'"},
    };
    for (const auto& r : kRefused) {
        SCOPED_TRACE(std::string(r.action) + " " + r.payload.dump());
        expect_error(c->call(r.action, r.payload), std::string(r.action) == "nothing_here" ? 3 : 1, r.error);
    }

    // Subscribing twice answers twice and runs the listeners twice, but the
    // dispatcher holds one subscription.
    int listener_calls = 0;
    on_loop([&] {
        server->add_route_subscribed_listener([&](const auto&, const std::string&) { ++listener_calls; });
    });
    for (int i = 0; i < 2; ++i) {
        const auto sub = c->call("subscribe", {{"route_key", "dev:X1:shadow"}});
        ASSERT_TRUE(sub);
        EXPECT_EQ((*sub)["payload"], (json{{"route_key", "dev:X1:shadow"}}));
    }
    EXPECT_EQ(on_loop([&] { return listener_calls; }), 2);

    clock_ns += (5900ms).count() * 1000000;
    auto other = client();
    const auto status = c->call("daemon_status", {{"ignored", true}});
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["payload"], (json{{"build_version", "9.8.7"},
                                          {"cloud_env", {{"env", "prod"}}},
                                          {"protocol_version", 1},
                                          {"session_count", 2},
                                          {"subscription_count", 1},
                                          {"uptime_seconds", 5}}));

    // Unsubscribing a key never held is answered the same and runs no listener.
    for (const char* key : {"dev:X1:shadow", "never"}) {
        const auto unsub = c->call("unsubscribe", {{"route_key", key}});
        ASSERT_TRUE(unsub);
        EXPECT_EQ((*unsub)["payload"], (json{{"route_key", key}}));
    }
    EXPECT_EQ(on_loop([&] { return dispatcher.subscription_count(); }), 0u);
    EXPECT_EQ(on_loop([&] { return listener_calls; }), 2);

    // Tracking keeps only "Global" events; the slicer is answered either way.
    const auto queued = [&] { return on_loop([&] { return track->queued_count(); }); };
    const std::size_t before = queued();
    for (const json& payload : {json{{"event", "slice_start"}, {"props", {{"language", "de"}}}, {"language", "fr"}},
                                json{{"event", "slice_start"}, {"region", "Global"}, {"ts", 1700000000000}}}) {
        const auto reply = c->call("report_event", payload);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["error_code"], 0);
        EXPECT_EQ((*reply)["payload"], json::object());
    }
    EXPECT_EQ(queued(), before + 1);
    EXPECT_EQ(logs.count("track_service: report event: slice_start"), 2u);
}

// An action name is the slicer's text: answers quote a part of it and never
// grow past the frame limit the slicer reads with.
TEST_F(IpcServerTest, AnswersToLongActionsStayWithinTheFrameLimit) {
    using Brenvik::IPC::kMaxFrameBodySize;
    start();
    auto early = client(false);
    auto c = client();
    const std::string quoted = "unknown action '" + std::string(256, 'a') + "...'";
    const struct {
        IpcClient* client;
        std::size_t length;
        int code;
        std::string message;
        bool echoed_whole;
    } kCases[] = {
        {c.get(), 4 * 1024 * 1024, 3, quoted, true},
        // Fills the request frame: echoed whole, the answer would not fit.
        {c.get(), kMaxFrameBodySize - 200, 3, quoted, false},
        // The short refusal leaves less room: 150 bytes short of the limit
        // still cannot be echoed whole.
        {early.get(), kMaxFrameBodySize - 150, 6, "first request must be 'hello'", false},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.length);
        const std::string action(k.length, 'a');
        const auto reply = k.client->call(action, json::object(), kLargeFrameWait);
        expect_error(reply, k.code, k.message);
        ASSERT_TRUE(reply);
        EXPECT_LE(k.client->raw_body().size(), kMaxFrameBodySize);
        EXPECT_EQ((*reply)["action"], k.echoed_whole ? action : std::string(256, 'a') + "...");
    }
    EXPECT_EQ(sessions(), 2u);
}

// No request goes unanswered for the size of its answer: one too large for a
// frame is answered with an error by its request id, and a request id that
// leaves no room for any answer is refused with a cut of it.
TEST_F(IpcServerTest, RequestsWhoseAnswersDoNotFitAreStillAnswered) {
    using Brenvik::IPC::kMaxFrameBodySize;
    server = make_server(fast_timings());
    server->register_action("big", [](const auto& session, Brenvik::IPC::IPCMessage&& request) {
        const auto size = request.payload.value("size", std::size_t{0});
        session->transport->async_send(Brenvik::IPC::make_response(request, {{"fill", std::string(size, 'x')}}));
    });
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    run_loop();
    auto early = client(false);
    auto c = client();
    // A ping with an empty id; an id of the rest fills the request frame.
    const std::size_t bare =
        std::string(R"({"action":"ping","payload":{},"request_id":"","type":"request","version":1})").size();
    const std::size_t filling = kMaxFrameBodySize - bare;
    const struct {
        const char* name;
        IpcClient* client;
        std::string action;
        json payload;
        std::size_t id_length;  // 0: a usual one
        int code;
        std::string message;    // a prefix of it
        bool id_cut;
    } kCases[] = {
        {"ping filling the frame", c.get(), "ping", json::object(), filling, 1,
         "request_id too long (" + std::to_string(filling) + " bytes)", true},
        {"before hello, filling the frame", early.get(), "ping", json::object(), filling, 1,
         "request_id too long (" + std::to_string(filling) + " bytes)", true},
        {"ping with a long id that still fits", c.get(), "ping", json::object(),
         kMaxFrameBodySize - Brenvik::IPC::kAnswerRoom - 100, 0, "", false},
        {"an answer of 9 MiB", c.get(), "big", {{"size", 9 * 1024 * 1024}}, 0, 7, "response too large (", false},
        {"an answer of 15 MiB", c.get(), "big", {{"size", 15 * 1024 * 1024}}, 0, 7, "response too large (", false},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        const std::string id = k.id_length ? std::string(k.id_length, 'i') : std::string();
        const std::string sent = k.client->send_request(k.action, k.payload, id);
        ASSERT_FALSE(sent.empty());
        const auto reply = k.client->read_frame(kLargeFrameWait);
        ASSERT_TRUE(reply);
        EXPECT_LE(k.client->raw_body().size(), kMaxFrameBodySize);
        EXPECT_EQ((*reply)["type"], "response");
        EXPECT_EQ((*reply)["request_id"], k.id_cut ? sent.substr(0, 256) + "..." : sent);
        EXPECT_EQ((*reply)["action"], k.action);
        EXPECT_EQ((*reply)["error_code"], k.code);
        EXPECT_EQ(reply->value("error_message", "").rfind(k.message, 0), 0u) << reply->value("error_message", "");
    }
    // Both sessions go on.
    EXPECT_TRUE(c->call("ping"));
    EXPECT_EQ(sessions(), 2u);
}

// A slicer that stops reading: an answer queued before a burst of events
// still arrives once it reads again, the events held for it stay within the
// byte cap, and a device shadow whose deltas it missed is replayed whole.
TEST_F(IpcServerTest, StalledReaderGetsItsAnswerThenAFreshSnapshot) {
    server = make_server(fast_timings());
    std::weak_ptr<BrenvikDaemon::ClientSession> watched;
    std::vector<std::string> replays;
    const auto replay = [&](const std::shared_ptr<BrenvikDaemon::ClientSession>& session, const std::string& key) {
        replays.push_back(key);
        watched = session;
        session->deliver_event("device_shadow_updated", {{"is_full_snapshot", true}, {"route_key", key}},
                               ++dispatcher.sequence);
    };
    server->add_route_subscribed_listener(replay);
    server->add_route_missed_listener(replay);
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    run_loop();
    auto c = client();
    for (const char* key : {"dev:P1:shadow", "lan:P1:msg"}) {
        ASSERT_TRUE(c->call("subscribe", {{"route_key", key}}));
        ASSERT_TRUE(c->wait_event("device_shadow_updated"));
    }
    const auto queue = [&] {
        return on_loop([&] {
            const auto t = std::dynamic_pointer_cast<Brenvik::IPC::UnixStreamTransport>(watched.lock()->transport);
            return std::pair{t->queued_frames(), t->queued_bytes()};
        });
    };

    // Far more than the socket takes: its write stays in flight.
    on_loop([&] { dispatcher.publish("lan:P1:msg", "lan_message", {{"fill", std::string(4 * 1024 * 1024, 'x')}}); });
    const std::string ping = c->send_request("ping");
    ASSERT_TRUE(eventually([&] { return queue().first == 2; }));
    // 200 deltas of 256 KiB, 50 MiB in all, with messages of another route.
    const std::string fill(256 * 1024, 'd');
    on_loop([&] {
        for (int n = 1; n <= 200; ++n) {
            dispatcher.publish("dev:P1:shadow", "device_shadow_updated", {{"n", n}, {"fill", fill}});
            if (n % 10 == 0) dispatcher.publish("lan:P1:msg", "lan_message", {{"n", n}});
        }
    });
    EXPECT_LE(queue().second, Brenvik::IPC::kWriteQueueByteCap);
    EXPECT_GT(logs.count_containing("ipc: write queue overflow ("), 0u);

    const auto pong = c->wait_response(ping, 10s);
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["payload"], (json{{"pong", true}}));
    std::vector<int> deltas;
    std::optional<json> snapshot;
    while (!snapshot) {
        auto frame = c->read_frame(10s);
        ASSERT_TRUE(frame);
        if ((*frame)["action"] != "device_shadow_updated") continue;
        if ((*frame)["payload"].value("is_full_snapshot", false))
            snapshot = std::move(frame);
        else
            deltas.push_back((*frame)["payload"]["n"]);
    }
    ASSERT_FALSE(deltas.empty());
    EXPECT_GT(deltas.front(), 1);
    EXPECT_EQ(deltas.back(), 200);
    EXPECT_TRUE(std::is_sorted(deltas.begin(), deltas.end()));
    EXPECT_EQ((*snapshot)["payload"]["route_key"], "dev:P1:shadow");
    // Messages of other routes are news, not state: none is replayed.
    EXPECT_EQ(on_loop([&] { return replays; }),
              (std::vector<std::string>{"dev:P1:shadow", "lan:P1:msg", "dev:P1:shadow"}));
    EXPECT_TRUE(c->call("ping"));
}

// Requests whose answers come later (a worker, a printer, the cloud) count
// like answers already queued: a session that pipelines them without reading
// has at most the queue's cap of them taken, and gets every answer once it
// reads.
TEST_F(IpcServerTest, DeferredRequestsOfASessionThatDoesNotReadAreBounded) {
    server = make_server(fast_timings());
    LaterRequests parked;
    parked.serve(*server);
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    run_loop();
    auto c = client();
    constexpr std::size_t kRequests = 600;
    std::vector<std::string> requests;
    for (std::size_t n = 0; n < kRequests; ++n) requests.push_back(request_body("later", {{"n", n}}));
    ASSERT_TRUE(c->send_frames(requests));
    const auto paused = [&] {
        return on_loop([&] {
            return !parked.held.empty() &&
                   std::dynamic_pointer_cast<Brenvik::IPC::UnixStreamTransport>(parked.held.front().first->transport)
                       ->reading_paused();
        });
    };
    ASSERT_TRUE(eventually(paused));
    EXPECT_EQ(on_loop([&] { return parked.held.size(); }), Brenvik::IPC::kWriteQueueCap);

    std::vector<std::size_t> answered;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (answered.size() < kRequests && std::chrono::steady_clock::now() < deadline) {
        on_loop([&] { parked.answer_all(); });
        while (const auto frame = c->read_frame(20ms)) answered.push_back((*frame)["payload"]["n"]);
    }
    ASSERT_EQ(answered.size(), kRequests);
    for (std::size_t n = 0; n < kRequests; ++n) EXPECT_EQ(answered[n], n);
    EXPECT_EQ(on_loop([&] { return parked.most; }), Brenvik::IPC::kWriteQueueCap);
    EXPECT_TRUE(c->call("ping"));
}

// Every request gets exactly one answer, and only requests get one: whatever
// a session sends, what it still waits for goes back to nothing, or reading
// would stop for good once the cap is reached. "unanswered" counts the
// session's own request too.
TEST_F(IpcServerTest, EveryKindOfFrameLeavesNothingUnanswered) {
    server = make_server(fast_timings());
    server->register_action("unanswered", [](const auto& session, Brenvik::IPC::IPCMessage&& request) {
        const auto t = std::dynamic_pointer_cast<Brenvik::IPC::UnixStreamTransport>(session->transport);
        session->transport->async_send(
            Brenvik::IPC::make_response(request, {{"unanswered", t->unanswered_requests()}}));
    });
    server->register_action("boom", [](const auto&, auto&&) -> void { throw std::runtime_error("kaboom"); });
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    run_loop();
    const auto body = [](const char* type, const char* action) { return request_body(action, json::object(), type); };
    const struct {
        const char* name;
        bool hello;
        std::string frame;
        bool answered;
    } kCases[] = {
        {"ping", true, body("request", "ping"), true},
        {"unknown action", true, body("request", "no_such_action"), true},
        {"handler that throws", true, body("request", "boom"), true},
        {"subscribe without a key", true, body("request", "subscribe"), true},
        {"request before hello", false, body("request", "ping"), true},
        {"event from the slicer", true, body("event", "lan_report"), false},
        {"response from the slicer", true, body("response", "ping"), false},
    };
    // More than the cap of each: a count that leaked for every one would
    // stop reading before the last.
    constexpr std::size_t kFrames = Brenvik::IPC::kWriteQueueCap + 44;
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        auto c = client(k.hello);
        ASSERT_TRUE(c->send_frames(std::vector<std::string>(kFrames, k.frame)));
        if (!k.hello) ASSERT_TRUE(c->hello());
        const auto reply = c->call("unanswered");
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["payload"], (json{{"unanswered", 1}}));
        EXPECT_EQ(c->others.size(), k.answered ? kFrames : 0u);
    }
}

// A session that leaves with requests still waiting: reading it has stopped,
// so the first late answer finds it gone; the rest go nowhere, and nothing
// keeps its connection alive.
TEST_F(IpcServerTest, SessionClosedWithRequestsWaitingIsReleased) {
    server = make_server(fast_timings());
    LaterRequests parked;
    parked.serve(*server);
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    run_loop();
    auto c = client();
    ASSERT_TRUE(c->send_frames(std::vector<std::string>(2 * Brenvik::IPC::kWriteQueueCap, request_body("later"))));
    const auto held = [&] { return on_loop([&] { return parked.held.size(); }); };
    ASSERT_TRUE(eventually([&] { return held() == Brenvik::IPC::kWriteQueueCap; }));
    const std::weak_ptr<Brenvik::IPC::IPCTransport> transport =
        on_loop([&] { return std::weak_ptr<Brenvik::IPC::IPCTransport>(parked.held.front().first->transport); });
    c->close();
    on_loop([&] { parked.answer_all(); });
    ASSERT_TRUE(eventually([&] { return sessions() == 0; }));
    EXPECT_TRUE(eventually([&] { return on_loop([&] { return transport.expired(); }); }));
}

// How a session's upload ended is its only report of it: kept like an
// answer while the events of a slicer that stopped reading overflow.
TEST_F(IpcServerTest, KeptEventOutlastsAnOverflowOfEvents) {
    server = make_server(fast_timings());
    std::shared_ptr<BrenvikDaemon::ClientSession> watched;
    server->register_action("whoami", [&](const auto& session, Brenvik::IPC::IPCMessage&& request) {
        watched = session;
        session->transport->async_send(Brenvik::IPC::make_response(request, json::object()));
    });
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    run_loop();
    auto c = client();
    ASSERT_TRUE(c->call("whoami"));
    ASSERT_TRUE(c->call("subscribe", {{"route_key", "lan:P1"}}));
    on_loop([&] {
        // Far more than the socket takes: its write stays in flight.
        dispatcher.publish("lan:P1", "lan_message", {{"fill", std::string(4 * 1024 * 1024, 'x')}});
        for (int n = 1; n <= 3 * static_cast<int>(Brenvik::IPC::kWriteQueueCap); ++n) {
            dispatcher.publish("lan:P1", "lan_message", {{"n", n}});
            if (n == 10)
                watched->deliver_kept_event(
                    "upload_progress",
                    {{"route_key", "lan:P1"}, {"task_id", "t1"}, {"percent", 100}, {"state", "done"}},
                    ++dispatcher.sequence);
        }
    });
    EXPECT_GT(logs.count_containing("ipc: write queue overflow ("), 0u);
    const auto done = c->wait_event("upload_progress", 30s);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["payload"]["state"], "done");
    EXPECT_EQ((*done)["payload"]["task_id"], "t1");
    // The newest events still arrive.
    const int last = 3 * static_cast<int>(Brenvik::IPC::kWriteQueueCap);
    EXPECT_TRUE(c->wait_until([&] { return !c->events.empty() && c->events.back()["payload"].value("n", 0) == last; }));
    on_loop([&] { watched.reset(); });
}

// Peer texts reach the log escaped: a line break cannot forge a line.
TEST_F(IpcServerTest, PeerTextsAreLoggedEscaped) {
    start();
    IpcClient c;
    ASSERT_TRUE(c.connect(path));
    ASSERT_TRUE(c.hello("b-1\n[2026-01-01 00:00:00.000000] [error] forged", std::string("de\0x", 4)));
    ASSERT_TRUE(c.call("subscribe", {{"route_key", "dev:\r\nX"}}));
    EXPECT_EQ(logs.count("session 1 handshake ok: pid " + std::to_string(::getpid()) +
                         ", build 'b-1\\n[2026-01-01 00:00:00.000000] [error] forged', language 'de\\x00x'"),
              1u);
    EXPECT_EQ(logs.count("dispatcher: client 1 subscribed to 'dev:\\r\\nX'"), 1u);
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find_first_of(std::string("\n\r\0", 3)), std::string::npos) << line;
    }
}

TEST_F(IpcServerTest, RegisteredActionsRunAfterBuiltinsAndSurviveExceptions) {
    server = make_server(fast_timings());
    std::vector<std::string> calls;
    std::shared_ptr<BrenvikDaemon::ClientSession> parked_session;
    Brenvik::IPC::IPCMessage parked_request;
    server->register_action("ping", [&](const auto&, auto&&) { calls.push_back("ping handler"); });
    server->register_action("echo", [&](const auto&, auto&&) { calls.push_back("first echo"); });
    server->register_action("echo", [&](const auto& session, Brenvik::IPC::IPCMessage&& request) {
        calls.push_back("second echo");
        // Answered later, from another completion, with its own copies.
        parked_session = session;
        parked_request = std::move(request);
        boost::asio::post(io, [&] {
            parked_session->transport->async_send(Brenvik::IPC::make_response(parked_request, parked_request.payload));
        });
    });
    server->register_action("boom", [&](const auto&, auto&&) -> void { throw std::runtime_error("kaboom"); });
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    run_loop();

    auto c = client();
    const auto pong = c->call("ping");
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["payload"], (json{{"pong", true}}));

    const auto echo = c->call("echo", {{"x", 1}});
    ASSERT_TRUE(echo);
    EXPECT_EQ((*echo)["payload"], (json{{"x", 1}}));

    expect_error(c->call("boom"), 7, "kaboom");
    EXPECT_EQ(logs.count("unhandled exception in event loop: kaboom"), 1u);
    // The connection is still read after the exception.
    const auto after = c->call("ping");
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["error_code"], 0);
    EXPECT_EQ(on_loop([&] { return calls; }), (std::vector<std::string>{"second echo"}));
    on_loop([&] { parked_session.reset(); });
}

TEST_F(IpcServerTest, SubscribeResponsePrecedesReplayAndEventsFanOut) {
    server = make_server(fast_timings());
    std::vector<std::string> order;
    server->add_route_subscribed_listener([&](const auto& session, const std::string& key) {
        order.push_back("first " + key);
        session->deliver_event("replay", {{"route_key", key}}, ++dispatcher.sequence);
    });
    server->add_route_subscribed_listener([&](const auto&, const std::string& key) { order.push_back("second " + key); });
    server->subscribe_guard = [](const BrenvikDaemon::ClientSession& session, const std::string& key,
                                 std::string& refusal) {
        if (key != "closed") return true;
        refusal = "closed to client " + std::to_string(session.id);
        return false;
    };
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    run_loop();

    auto a = client();
    auto b = client();
    const std::string id = a->send_request("subscribe", {{"route_key", "ssdp"}});
    const auto first = a->read_frame();
    const auto second = a->read_frame();
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["type"], "response");
    EXPECT_EQ((*first)["request_id"], id);
    EXPECT_EQ((*second)["type"], "event");
    EXPECT_EQ((*second)["action"], "replay");
    EXPECT_EQ((*second)["sequence"], 1);
    EXPECT_EQ(on_loop([&] { return order; }), (std::vector<std::string>{"first ssdp", "second ssdp"}));
    ASSERT_TRUE(b->call("subscribe", {{"route_key", "ssdp"}}));
    ASSERT_TRUE(b->wait_event("replay"));

    // Both sessions get the same frame, numbered once.
    EXPECT_EQ(on_loop([&] { return dispatcher.publish("ssdp", "device_discovered", {{"devices", json::array()}}); }),
              2u);
    for (auto* c : {a.get(), b.get()}) {
        const auto event = c->wait_event("device_discovered");
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)["sequence"], 3);
        EXPECT_EQ((*event)["payload"], (json{{"devices", json::array()}, {"route_key", "ssdp"}}));
        EXPECT_FALSE(event->contains("request_id"));
    }

    // A key the guard refuses is neither taken nor shown to the listeners.
    expect_error(a->call("subscribe", {{"route_key", "closed"}}), 8, "closed to client 1");
    EXPECT_EQ(on_loop([&] { return order.size(); }), 4u);
    EXPECT_EQ(on_loop([&] { return dispatcher.subscription_count(); }), 2u);

    // A session that leaves is removed from the dispatcher.
    a.reset();
    ASSERT_TRUE(eventually([&] { return sessions() == 1; }));
    EXPECT_EQ(on_loop([&] { return dispatcher.subscription_count(); }), 1u);
}

TEST_F(IpcServerTest, PeerDisconnectRemovesSessionOnce) {
    start();
    std::vector<std::uint64_t> closed;
    on_loop([&] { server->add_session_closed_listener([&](std::uint64_t id) { closed.push_back(id); }); });
    auto c = client();
    c->close();
    ASSERT_TRUE(eventually([&] { return sessions() == 0; }));
    EXPECT_EQ(logs.count("session 1 (pid " + std::to_string(::getpid()) + ") disconnected: read header: End of file"),
              1u);
    EXPECT_EQ(logs.count("session 1 removed (0 active)"), 1u);
    EXPECT_EQ(logs.count("No more client exist"), 1u);
    EXPECT_EQ(idle_exits.load(), 1);
    on_loop([&] { server->on_session_closed(1); });
    EXPECT_EQ(on_loop([&] { return closed; }), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(logs.count("track_service: report event: IPCClientConnected"), 1u);
    EXPECT_EQ(logs.count("track_service: report event: IPCClientDisconnected"), 1u);
}

TEST_F(IpcServerTest, SilentSessionsAreDroppedAtTheLimit) {
    start();
    auto silent = client();
    auto never_hello = client(false);
    auto pinging = client();
    ASSERT_TRUE(eventually([&] { return sessions() == 3; }));

    advance_and_sweep(8s);
    ASSERT_TRUE(pinging->call("ping"));
    advance_and_sweep(7001ms - 1ns);
    EXPECT_EQ(sessions(), 3u);

    // Exactly 15.001 s of silence counts.
    advance_and_sweep(1ns);
    EXPECT_TRUE(silent->wait_closed());
    EXPECT_TRUE(never_hello->wait_closed());
    EXPECT_EQ(sessions(), 1u);
    EXPECT_EQ(logs.count("session 1 timed out (no heartbeat), dropping"), 1u);
    EXPECT_EQ(logs.count("session 2 timed out (no heartbeat), dropping"), 1u);
    EXPECT_EQ(logs.count_containing("closing transport explicitly"), 2u);
    // Only the session that said hello is reported as gone.
    EXPECT_EQ(logs.count("track_service: report event: IPCClientDisconnected"), 1u);
    EXPECT_EQ(idle_exits.load(), 0);
    ASSERT_TRUE(pinging->call("ping"));
}

// A session we do not read because its answers are still being worked out
// is not silent: its pings wait in the socket. Once its answers are out and
// it is read again, silence counts from then.
TEST_F(IpcServerTest, SessionWaitingForItsAnswersIsNotSilent) {
    server = make_server(fast_timings());
    LaterRequests parked;
    parked.serve(*server);
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    run_loop();
    auto waiting = client();
    auto silent = client();
    const std::vector<std::string> requests(Brenvik::IPC::kWriteQueueCap + 1, request_body("later"));
    ASSERT_TRUE(waiting->send_frames(requests));
    const auto held = [&] { return on_loop([&] { return parked.held.size(); }); };
    ASSERT_TRUE(eventually([&] { return held() == Brenvik::IPC::kWriteQueueCap; }));
    const std::string ping = waiting->send_request("ping");

    advance_and_sweep(8s);
    advance_and_sweep(8s);
    EXPECT_TRUE(silent->wait_closed());
    EXPECT_EQ(sessions(), 1u);

    on_loop([&] { parked.answer_all(); });
    // The request past the cap, then the ping that waited behind it.
    ASSERT_TRUE(eventually([&] { return held() == 1; }));
    ASSERT_TRUE(waiting->wait_response(ping));
    on_loop([&] { parked.held.clear(); });
    advance_and_sweep(8s);
    advance_and_sweep(8s);
    EXPECT_TRUE(waiting->wait_closed());
    EXPECT_EQ(logs.count("session 1 timed out (no heartbeat), dropping"), 1u);
}

TEST_F(IpcServerTest, TickGapResetsSilenceInsteadOfDropping) {
    start();
    auto c = client();

    advance_and_sweep(60s);
    EXPECT_EQ(logs.count("housekeeping: tick gap 60000ms (expected ~2ms), daemon was likely frozen"), 1u);
    EXPECT_EQ(sessions(), 1u);

    // Exactly 10.001 s counts as a gap; a nanosecond less does not.
    advance_and_sweep(10001ms);
    EXPECT_EQ(logs.count("housekeeping: tick gap 10001ms (expected ~2ms), daemon was likely frozen"), 1u);
    advance_and_sweep(10001ms - 1ns);
    EXPECT_EQ(logs.count_containing("housekeeping: tick gap"), 2u);
    EXPECT_EQ(sessions(), 1u);

    // Silence counts again from the gap: 10.000999999 + 5.000000001 s.
    advance_and_sweep(5000ms + 1ns);
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(sessions(), 0u);
}

TEST_F(IpcServerTest, IdleExitWithoutAnyClient) {
    auto t = fast_timings();
    t.idle_exit_after = 20ms;
    start(std::move(t));
    ASSERT_TRUE(eventually([&] { return idle_exits.load() == 1; }));
    EXPECT_EQ(logs.count("no active client, exiting in 0 s unless one connects"), 1u);
    EXPECT_EQ(logs.count("idle linger elapsed, shutting down"), 1u);
}

TEST_F(IpcServerTest, IdleExitWhenTheLastClientLeaves) {
    auto t = fast_timings();
    t.idle_exit_after = 300ms;
    server = make_server(std::move(t));
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    // Connected before the loop runs, so the accept beats the timer.
    IpcClient c;
    ASSERT_TRUE(c.connect(path));
    run_loop();
    ASSERT_TRUE(c.hello());
    EXPECT_TRUE(eventually([&] { return logs.count("idle exit timer cancelled or aborted (Operation canceled)") == 1; }));
    EXPECT_EQ(idle_exits.load(), 0);
    c.close();
    ASSERT_TRUE(eventually([&] { return idle_exits.load() == 1; }));
    EXPECT_EQ(logs.count("No more client exist"), 1u);
    EXPECT_EQ(logs.count("idle linger elapsed, shutting down"), 0u);
}

TEST_F(IpcServerTest, StopClosesEverySessionOnceInIdOrder) {
    start();
    std::vector<std::string> calls;
    on_loop([&] {
        server->add_session_closed_listener([&](std::uint64_t id) { calls.push_back("A" + std::to_string(id)); });
        server->add_session_closed_listener([&](std::uint64_t id) { calls.push_back("B" + std::to_string(id)); });
    });
    auto a = client();
    auto b = client();
    ASSERT_TRUE(std::filesystem::exists(path));

    on_loop([&] {
        server->stop();
        server->stop();
    });
    EXPECT_EQ(on_loop([&] { return calls; }), (std::vector<std::string>{"A1", "B1", "A2", "B2"}));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(a->wait_closed());
    EXPECT_TRUE(b->wait_closed());
    EXPECT_EQ(sessions(), 0u);
    EXPECT_EQ(idle_exits.load(), 1);
    EXPECT_EQ(logs.count_containing("closing transport explicitly"), 2u);
    // Nothing is accepted any more.
    IpcClient late;
    EXPECT_FALSE(late.connect(path, 50ms));
}

}  // namespace
}  // namespace brenvik_test
