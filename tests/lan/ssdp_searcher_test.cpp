// Discovery against an in-test responder, inside a fresh network namespace
// with bridges from the benchmarking range (198.18.0.0/15) as interfaces.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "daemon/ipc_server_fixture.hpp"
#include "lan/ssdp_engine.hpp"
#include "lan/ssdp_searcher.hpp"
#include "support/netns.hpp"
#include "support/ssdp_responder.hpp"

using namespace std::chrono_literals;
using BrenvikDaemon::SsdpSearcher;
using BrenvikDaemon::SsdpTimings;
using nlohmann::json;

namespace {

using Responder = brenvik_test::SsdpResponder;

std::string printer_reply(const std::string& cn, const std::string& ip, const std::string& ctrl = "wan",
                          const std::string& model = "20021") {
    return "HTTP/1.1 200 OK\r\nST: bk:3dprinter:fdm\r\nUSN: usn-" + cn + "\r\nLOCATION: http://" + ip +
           ":18910/info?cn=" + cn + "&modelId=" + model + "&ip=" + ip + "&ctrlType=" + ctrl + "\r\n\r\n";
}

json record(const std::string& cn, const std::string& ip, const std::string& ctrl = "wan",
            const std::string& model = "20021") {
    const std::string url = "http://" + ip + ":18910/info?cn=" + cn + "&modelId=" + model + "&ip=" + ip +
                            "&ctrlType=" + ctrl;
    return json{{"cn", ctrl == "lan" ? "usn-" + cn : cn}, {"model", model}, {"url", url}};
}

using brenvik_test::add_bridge;
using brenvik_test::in_netns_child;

class SsdpSearch : public brenvik_test::IpcServerFixture {
protected:
    void SetUp() override {
        BRENVIK_RUN_IN_FRESH_NETNS();
        ASSERT_TRUE(brenvik_test::sh("ip link set lo up"));
        in_child = true;
    }
    void TearDown() override {
        if (searcher) on_loop([this] { searcher.reset(); });
    }

    // Builds the searcher on the loop with a clock the test steps.
    void make_searcher(std::chrono::milliseconds refresh = 30000ms) {
        start();
        SsdpTimings t;
        t.refresh_every = refresh;
        t.periodic_count = 1;
        t.periodic_cycle = 200ms;
        t.now = [this] { return clock_base + std::chrono::nanoseconds(clock_ns.load()); };
        on_loop([&] {
            searcher = std::make_unique<SsdpSearcher>(io, dispatcher, t);
            searcher->register_actions(*server);
            searcher->start_periodic_refresh();
        });
    }

    json search(brenvik_test::IpcClient& c, const json& payload) {
        auto reply = c.call("ssdp_search", payload, 10s);
        EXPECT_TRUE(reply);
        if (!reply) return {};
        EXPECT_EQ((*reply)["error_code"], 0) << reply->dump();
        return (*reply)["payload"];
    }

    bool in_child = false;
    std::unique_ptr<SsdpSearcher> searcher;
};

}  // namespace

TEST_F(SsdpSearch, FindsPrintersOnEveryUsableInterface) {
    if (!in_child) return;
    ASSERT_TRUE(add_bridge("br0", "198.18.0.1/24"));
    ASSERT_TRUE(add_bridge("br1", "198.18.1.1/24"));
    // Never searched: a link-local bridge and a point-to-point tun device.
    ASSERT_TRUE(add_bridge("br2", "169.254.3.1/16"));
    ASSERT_TRUE(brenvik_test::add_tun("tun0", "198.18.2.1/24"));

    const std::string bad_case = "HTTP/1.1 200 OK\r\nSt: bk:3dprinter:fdm\r\nLocation: http://198.18.0.9/\r\n\r\n";
    const std::string no_space = "HTTP/1.1 200 OK\r\nST:bk:3dprinter:fdm\r\nLOCATION: http://198.18.0.9/\r\n\r\n";
    const std::string not_found =
        "HTTP/1.1 404 Not Found\r\nST: bk:3dprinter:fdm\r\nLOCATION: http://198.18.0.9/\r\n\r\n";
    const std::string no_location = "HTTP/1.1 200 OK\r\nST: bk:3dprinter:fdm\r\nUSN: x\r\n\r\n";
    Responder responder({"198.18.0.1", "198.18.1.1", "169.254.3.1"}, [&](const std::string& from) {
        if (from == "198.18.0.1")
            return std::vector<std::string>{printer_reply("A", "198.18.0.5"), printer_reply("A", "198.18.0.5"),
                                            printer_reply("L", "198.18.0.6", "lan"), bad_case, no_space,
                                            not_found, no_location};
        if (from == "198.18.1.1")
            return std::vector<std::string>{printer_reply("B", "198.18.1.5"), printer_reply("A", "198.18.0.5")};
        return std::vector<std::string>{printer_reply("Z", "169.254.3.9")};
    });
    ASSERT_TRUE(responder.ok);
    make_searcher();
    auto c = client();
    ASSERT_TRUE(c->call("subscribe", {{"route_key", "ssdp"}}));

    const json answer = search(*c, {{"count", 1}, {"timeout_ms", 300}});
    EXPECT_EQ(answer["ret"], 0);
    EXPECT_EQ(answer["st"], "fdm");
    // One entry per key, in key order; nothing from the excluded interfaces.
    EXPECT_EQ(answer["devices"], (json::array({record("A", "198.18.0.5"), record("B", "198.18.1.5"),
                                               record("L", "198.18.0.6", "lan")})));
    const auto event = c->wait_event("device_discovered");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"]["devices"], answer["devices"]);

    // Exactly one byte-exact M-SEARCH per usable interface and cycle.
    const auto searches = responder.searches();
    EXPECT_EQ(searches.size(), 2u);
    for (const auto& s : searches) EXPECT_EQ(s, BrenvikDaemon::ssdp::make_msearch("fdm"));
    EXPECT_EQ(logs.count("ssdp: searching 2 iface(s): 198.18.0.1,198.18.1.1"), 1u);

    on_loop([&] {
        EXPECT_EQ(searcher->find_lan_device_by_ip("198.18.0.6"), record("L", "198.18.0.6", "lan"));
        EXPECT_FALSE(searcher->find_lan_device_by_ip("198.18.0.5"));  // ctrlType=wan
        EXPECT_FALSE(searcher->find_lan_device_by_ip(""));
    });

    // An IPC search replaces the cache; a request right after the answer
    // starts a new search rather than getting "ret" 1.
    responder.set_replies([](const std::string&) { return std::vector<std::string>{printer_reply("C", "198.18.0.7")}; });
    const json second = search(*c, {{"count", 1}, {"timeout_ms", 200}, {"st", "fdm"}});
    EXPECT_EQ(second["ret"], 0);
    EXPECT_EQ(second["devices"], json::array({record("C", "198.18.0.7")}));
}

TEST_F(SsdpSearch, ClampsJoinsAndAnswersBusyAndMissingInterfaces) {
    if (!in_child) return;
    make_searcher();
    auto c = client();
    // Only loopback: no usable interface, answered at once.
    json none = search(*c, {{"st", "sla"}, {"count", 1}});
    EXPECT_EQ(none, (json{{"ret", 2}, {"st", "sla"}, {"devices", json::array()}}));
    EXPECT_EQ(logs.count("ssdp: search_devices(st=sla) failed to start, ret 2"), 1u);

    ASSERT_TRUE(add_bridge("br0", "198.18.0.1/24"));
    Responder responder({"198.18.0.1"}, [](const std::string&) {
        return std::vector<std::string>{printer_reply("A", "198.18.0.5")};
    });
    // Two requests close together share one search; the huge values are
    // held at the limits.
    auto other = client();
    const auto first_id = c->send_request("ssdp_search", {{"st", "fdm"}, {"count", 1}, {"timeout_ms", 1e12}});
    ASSERT_TRUE(eventually([&] { return on_loop([&] { return searcher->busy(); }); }));
    const auto second_id = other->send_request("ssdp_search", {{"st", "other"}, {"count", -1}});
    EXPECT_EQ(logs.count("ssdp: ssdp_search timeout_ms 1000000000000 clamped to 10000"), 1u);
    on_loop([&] { searcher->stop(); });  // cancels: the search ends early
    const auto a = c->wait_response(first_id, 5s);
    const auto b = other->wait_response(second_id, 5s);
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)["payload"]["ret"], 0);
    EXPECT_EQ((*a)["payload"]["st"], "fdm");
    EXPECT_EQ((*b)["payload"], (*a)["payload"]);
    EXPECT_LE(responder.searches().size(), 1u);
    // Stopped for good: a later search sends nothing.
    const json after = search(*c, {{"count", 3}});
    EXPECT_EQ(after["ret"], 0);
    EXPECT_EQ(after["devices"], json::array());
    EXPECT_LE(responder.searches().size(), 1u);
}

TEST_F(SsdpSearch, DestroyedDuringASearchLeavesNothingToRun) {
    if (!in_child) return;
    ASSERT_TRUE(add_bridge("br0", "198.18.0.1/24"));
    Responder responder({"198.18.0.1"}, [](const std::string&) {
        return std::vector<std::string>{printer_reply("A", "198.18.0.5")};
    });
    make_searcher();
    auto c = client();
    c->send_request("ssdp_search", {{"count", 2}, {"timeout_ms", 2000}});
    ASSERT_TRUE(eventually([&] { return !responder.searches().empty(); }, 5000ms));
    // The destructor waits for the search, whose finished report is posted
    // behind it; the loop then runs it after the searcher is gone.
    on_loop([this] { searcher.reset(); });
    on_loop([] {});
}

TEST_F(SsdpSearch, PeriodicSearchesMergeAgeOutAndPublishOnlyChanges) {
    if (!in_child) return;
    ASSERT_TRUE(add_bridge("br0", "198.18.0.1/24"));
    Responder responder({"198.18.0.1"}, [](const std::string&) {
        return std::vector<std::string>{printer_reply("A", "198.18.0.5"), printer_reply("B", "198.18.0.6")};
    });
    // Short refresh and search times, so searches follow each other quickly.
    make_searcher(20ms);
    auto c = client();
    ASSERT_TRUE(c->call("subscribe", {{"route_key", "ssdp"}}));
    auto first = c->wait_event("device_discovered", 15s);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["payload"]["devices"], json::array({record("A", "198.18.0.5"), record("B", "198.18.0.6")}));

    // Unchanged results publish nothing; a printer gone for more than 120 s
    // is aged out, which publishes.
    responder.set_replies([](const std::string&) { return std::vector<std::string>{printer_reply("A", "198.18.0.5")}; });
    ASSERT_TRUE(eventually([&] { return logs.count_containing("0 changed") > 0; }, 15000ms));
    EXPECT_FALSE(c->wait_event("device_discovered", 10ms));
    clock_ns += std::chrono::nanoseconds(121s).count();
    auto aged = c->wait_event("device_discovered", 15s);
    ASSERT_TRUE(aged);
    EXPECT_EQ((*aged)["payload"]["devices"], json::array({record("A", "198.18.0.5")}));
}

namespace {

bool has_cn(const json& devices, const std::string& cn) {
    for (const auto& d : devices) {
        if (d.value("cn", "") == cn) return true;
    }
    return false;
}

}  // namespace

TEST_F(SsdpSearch, DiscoveryStormIsCappedAndEndsInSlices) {
    if (!in_child) return;
    ASSERT_TRUE(add_bridge("br0", "198.18.0.1/24"));
    Responder responder({"198.18.0.1"}, {});
    ASSERT_TRUE(responder.ok);
    make_searcher();
    constexpr std::size_t kNames = 3 * SsdpSearcher::kMaxDevices;
    std::atomic<bool> stop_storm{false};
    // One device under ever new names after the real printer and a name
    // that is not UTF-8; paced by what the searcher has taken in, so that
    // few of them are dropped by the kernel whatever the machine's speed.
    responder.set_stream([&](const std::string&, const Responder::Send& send) {
        send(printer_reply("REAL", "198.18.0.5", "lan"));
        send(printer_reply("LATIN\xe9", "198.18.0.8"));
        for (std::size_t i = 0; i < kNames && !stop_storm; ++i) {
            send(printer_reply("STORM" + std::to_string(i), "198.18.0.66"));
            if (i % 64 != 63) continue;
            const auto give_up = std::chrono::steady_clock::now() + 200ms;
            while (searcher->reports_seen() + 128 < i && !stop_storm && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(1ms);
        }
    });
    auto c = client();
    auto pinging = client();
    ASSERT_TRUE(c->call("subscribe", {{"route_key", "ssdp"}}));
    // A handler posted after the first step of the search's end must run
    // before the next step: the loop serves others in between.
    std::size_t steps = 0;
    std::optional<std::pair<std::size_t, bool>> between;  // steps taken, still finishing
    on_loop([&] {
        searcher->on_finish_step = [&] {
            if (++steps != 1) return;
            boost::asio::post(io, [&] { between.emplace(steps, searcher->finishing()); });
        };
    });

    const auto id = c->send_request("ssdp_search", {{"count", 1}, {"timeout_ms", 2000}});
    const auto reply = c->wait_response(id, 20s);
    stop_storm = true;
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["error_code"], 0) << (*reply).value("error_message", "");
    const json& devices = (*reply)["payload"]["devices"];
    EXPECT_EQ(devices.size(), SsdpSearcher::kMaxDevices);
    EXPECT_TRUE(has_cn(devices, "usn-REAL"));
    EXPECT_TRUE(has_cn(devices, "LATIN\xef\xbf\xbd"));  // its bad byte replaced
    EXPECT_EQ(logs.count("ssdp: more than 1000 devices answered this search; new ones are ignored"), 1u);
    const auto event = c->wait_event("device_discovered", 10s);
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"]["devices"], devices);
    EXPECT_TRUE(pinging->call("ping"));

    on_loop([&] {
        ASSERT_TRUE(between);
        EXPECT_EQ(between->first, 1u);
        EXPECT_TRUE(between->second);
        // Ten merge slices, the summary, the answer and the event at least.
        EXPECT_GE(steps, 12u);
        EXPECT_FALSE(searcher->finishing());
        // What the storm made us hold: no more distinct findings than the
        // cap, a bounded queue of datagrams, a cache at the cap.
        EXPECT_LE(searcher->findings_peak(), SsdpSearcher::kMaxDevices);
        EXPECT_LE(searcher->engine_queued_peak(), BrenvikDaemon::ssdp::kMaxQueuedDatagrams);
        EXPECT_EQ(searcher->cached_devices().size(), SsdpSearcher::kMaxDevices);
        EXPECT_EQ(searcher->find_lan_device_by_ip("198.18.0.5"), record("REAL", "198.18.0.5", "lan"));
        searcher->on_finish_step = nullptr;
    });
}

TEST_F(SsdpSearch, FullCacheKeepsItsPrintersUntilTheyAgeOut) {
    if (!in_child) return;
    ASSERT_TRUE(add_bridge("br0", "198.18.0.1/24"));
    make_searcher();
    // A periodic search of no cycle ends at once; the findings are added on
    // the loop before its end can run there.
    auto periodic_search = [&](const json& printer, const std::string& storm) {
        on_loop([&] {
            ASSERT_EQ(searcher->start_search("fdm", 0, 0, true), 0);
            searcher->add_finding(printer);
            for (std::size_t i = 0; i < SsdpSearcher::kMaxDevices + 500; ++i)
                searcher->add_finding(record(storm + std::to_string(i), "198.18.0.66"));
        });
        ASSERT_TRUE(eventually([&] { return on_loop([&] { return !searcher->busy(); }); }));
    };
    auto cached = [&] { return on_loop([&] { return searcher->cached_devices(); }); };
    const json printer = record("REAL", "198.18.0.5", "lan");
    const std::string warning = "ssdp: more than 1000 devices answered this search; new ones are ignored";

    periodic_search(printer, "A");
    json devices = cached();
    EXPECT_EQ(devices.size(), SsdpSearcher::kMaxDevices);
    EXPECT_TRUE(has_cn(devices, "usn-REAL"));
    EXPECT_EQ(logs.count(warning), 1u);

    // Full: new names wait, the known printer is refreshed in place.
    const json moved = record("REAL", "198.18.0.5", "lan", "20022");
    periodic_search(moved, "B");
    devices = cached();
    EXPECT_EQ(devices.size(), SsdpSearcher::kMaxDevices);
    EXPECT_FALSE(has_cn(devices, "B0"));
    EXPECT_EQ(on_loop([&] { return searcher->find_lan_device_by_ip("198.18.0.5"); }), moved);
    EXPECT_EQ(logs.count(warning), 2u);  // once per search

    // Names not heard for longer than the age-out make room.
    clock_ns += std::chrono::nanoseconds(121s).count();
    periodic_search(moved, "C");
    devices = cached();
    EXPECT_EQ(devices.size(), SsdpSearcher::kMaxDevices);
    EXPECT_TRUE(has_cn(devices, "usn-REAL"));
    EXPECT_TRUE(has_cn(devices, "C0"));
    EXPECT_FALSE(has_cn(devices, "A0"));
}

TEST_F(SsdpSearch, ParkedRequestsKeepOnlyWhatTheAnswerNeeds) {
    if (!in_child) return;
    ASSERT_TRUE(add_bridge("br0", "198.18.0.1/24"));
    Responder responder({"198.18.0.1"}, [](const std::string&) {
        return std::vector<std::string>{printer_reply("A", "198.18.0.5")};
    });
    make_searcher();
    auto c = client();
    auto other = client();
    std::vector<std::string> ids{c->send_request("ssdp_search", {{"count", 1}, {"timeout_ms", 10000}})};
    ASSERT_TRUE(eventually([&] { return on_loop([&] { return searcher->busy(); }); }));
    // Padded requests while the search runs: the first ones a session may
    // park wait, the rest are refused at once, and so is an id too long.
    const std::string pad(256 * 1024, 'p');
    for (std::size_t i = 1; i < SsdpSearcher::kMaxParkedPerSession + 8; ++i)
        ids.push_back(c->send_request("ssdp_search", {{"pad", pad}}));
    const auto long_id = other->send_request("ssdp_search", {}, std::string(70 * 1024, 'i'));
    const auto other_id = other->send_request("ssdp_search", {{"pad", pad}});
    const std::string refusal = "too many ssdp_search requests waiting for this session";
    for (std::size_t i = SsdpSearcher::kMaxParkedPerSession; i < ids.size(); ++i) {
        const auto refused = c->wait_response(ids[i], 10s);
        ASSERT_TRUE(refused);
        EXPECT_EQ((*refused)["error_code"], 7);
        EXPECT_EQ((*refused)["error_message"], refusal);
    }
    const auto refused_id = other->wait_response(long_id, 10s);
    ASSERT_TRUE(refused_id);
    EXPECT_EQ((*refused_id)["error_message"], refusal);
    ASSERT_TRUE(eventually([&] { return on_loop([&] { return searcher->parked_requests(); }) == 17u; }));
    // The payloads are gone: only ids and sessions are held.
    EXPECT_LT(on_loop([&] { return searcher->parked_bytes(); }), 17u * 1024u);

    on_loop([&] { searcher->stop(); });  // ends the search early
    for (std::size_t i = 0; i < SsdpSearcher::kMaxParkedPerSession; ++i) {
        const auto answer = c->wait_response(ids[i], 10s);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["error_code"], 0);
        EXPECT_EQ((*answer)["payload"]["ret"], 0);
    }
    const auto answer = other->wait_response(other_id, 10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["error_code"], 0);
}

namespace {

struct EngineReports {
    std::mutex mutex;
    int printers = 0;
    int finished = 0;
};

template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void count_reports(void* context, const char*, const char*, const char*, unsigned char finished) {
    auto* r = static_cast<EngineReports*>(context);
    std::lock_guard lock(r->mutex);
    (finished ? r->finished : r->printers)++;
}

}  // namespace

TEST(SsdpEngineRun, OneSearchAtATimeAndCancelForGood) {
    BRENVIK_RUN_IN_FRESH_NETNS();
    using BrenvikDaemon::ssdp::SsdpEngine;
    EngineReports reports;
    auto finished = [&] {
        std::lock_guard lock(reports.mutex);
        return reports.finished;
    };
    {
        SsdpEngine engine;
        EXPECT_EQ(engine.search_devices("fdm", 1, 50, &reports, &count_reports), SsdpEngine::kNoInterface);
    }
    // Replies to our own address travel over loopback.
    ASSERT_TRUE(brenvik_test::sh("ip link set lo up"));
    ASSERT_TRUE(add_bridge("br0", "198.18.0.1/24"));
    Responder responder({"198.18.0.1"}, [](const std::string&) {
        return std::vector<std::string>{printer_reply("A", "198.18.0.5")};
    });
    SsdpEngine engine;
    // Zero cycles: nothing sent, still one finished report.
    ASSERT_EQ(engine.search_devices("fdm", 0, 50, &reports, &count_reports), SsdpEngine::kStarted);
    ASSERT_TRUE(wait_for([&] { return finished() == 1 && !engine.running(); }));
    EXPECT_TRUE(responder.searches().empty());

    ASSERT_EQ(engine.search_devices("fdm", 2, 150, &reports, &count_reports), SsdpEngine::kStarted);
    EXPECT_EQ(engine.search_devices("fdm", 1, 50, &reports, &count_reports), SsdpEngine::kBusy);
    ASSERT_TRUE(wait_for([&] { return finished() == 2 && !engine.running(); }));
    EXPECT_EQ(reports.printers, 2);  // one per cycle; the engine keeps duplicates
    EXPECT_EQ(responder.searches().size(), 2u);

    engine.wait_search_devices();
    ASSERT_EQ(engine.search_devices("fdm", 5, 2000, &reports, &count_reports), SsdpEngine::kStarted);
    ASSERT_TRUE(wait_for([&] { return finished() == 3; }, 1000ms));
    EXPECT_EQ(responder.searches().size(), 2u);
}

namespace {

struct BlockedParsers {
    std::atomic<bool> release{false};
    std::atomic<int> printers{0};
    std::atomic<int> finished{0};
};

// Holds every parser until released, so received datagrams can only queue.
void block_reports(void* context, const char*, const char*, const char*, unsigned char finished) {
    auto* r = static_cast<BlockedParsers*>(context);
    if (finished) {
        ++r->finished;
        return;
    }
    while (!r->release) std::this_thread::sleep_for(1ms);
    ++r->printers;
}

}  // namespace

TEST(SsdpEngineRun, DatagramsWaitingForParsersAreBounded) {
    BRENVIK_RUN_IN_FRESH_NETNS();
    using BrenvikDaemon::ssdp::kMaxQueuedDatagrams;
    using BrenvikDaemon::ssdp::SsdpEngine;
    ASSERT_TRUE(brenvik_test::sh("ip link set lo up"));
    ASSERT_TRUE(add_bridge("br0", "198.18.0.1/24"));
    Responder responder({"198.18.0.1"}, {});
    std::atomic<bool> sent_all{false};
    // The engine listens for one cycle from its M-SEARCH, which came before this.
    std::atomic<std::int64_t> listening_ends{0};
    constexpr auto kCycle = 500ms;
    responder.set_stream([&](const std::string&, const Responder::Send& send) {
        listening_ends = (std::chrono::steady_clock::now() + kCycle).time_since_epoch().count();
        for (int i = 0; i < 2000; ++i) {
            send(printer_reply("S" + std::to_string(i), "198.18.0.66"));
            if (i % 64 == 63) std::this_thread::sleep_for(1ms);
        }
        sent_all = true;
    });
    BlockedParsers reports;
    SsdpEngine engine;
    ASSERT_EQ(engine.search_devices("fdm", 1, static_cast<unsigned>(kCycle.count()), &reports, &block_reports),
              SsdpEngine::kStarted);
    ASSERT_TRUE(wait_for([&] { return sent_all.load(); }));
    // Past the cycle nothing more is received; only then may parsing go on.
    const auto margin = std::chrono::steady_clock::duration(50ms).count();
    ASSERT_TRUE(wait_for(
        [&] { return std::chrono::steady_clock::now().time_since_epoch().count() > listening_ends.load() + margin; }));
    reports.release = true;
    ASSERT_TRUE(wait_for([&] { return reports.finished == 1; }));
    EXPECT_EQ(engine.queued_peak(), kMaxQueuedDatagrams);
    EXPECT_EQ(reports.printers, static_cast<int>(kMaxQueuedDatagrams));
}
