// The data center's IPC actions and the snapshot replay, through a real IPC
// server, with a user record made the way a login makes it.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datacenter/cloud_fixtures.hpp"
#include "daemon/ipc_server_fixture.hpp"
#include "datacenter/data_center_store.hpp"
#include "datacenter_manager/data_center_manager.hpp"

using namespace std::chrono_literals;
using BrenvikDaemon::dc::UserReadKind;
using nlohmann::json;

namespace {

constexpr const char* kUser = "u-1";

class DataCenterActionsTest : public brenvik_test::IpcServerFixture {
protected:
    void SetUp() override {
        start();
        on_loop([this] {
            store = std::make_unique<BrenvikDaemon::DataCenterStore>(dir / "shadow");
            BrenvikDaemon::DataCenterTimings t;
            t.unix_now = [this] { return now_s.load(); };
            dcm = std::make_unique<BrenvikDaemon::DataCenterManager>(io, dispatcher, *store, t);
            dcm->register_actions(*server);
            server->add_route_subscribed_listener(
                [this](const std::shared_ptr<BrenvikDaemon::ClientSession>& session, const std::string& route_key) {
                    if (route_key.rfind("test-bind:", 0) == 0) session->user_id = route_key.substr(10);
                    dcm->replay_shadow_on_subscribe(session, route_key);
                });
            server->add_route_missed_listener(
                [this](const std::shared_ptr<BrenvikDaemon::ClientSession>& session, const std::string& route_key) {
                    dcm->replay_shadow_after_dropped_events(session, route_key);
                });
            BrenvikDaemon::dc::UserProfile profile;
            profile.name = "Ana Test";
            profile.email = "ana@example.invalid";
            BrenvikDaemon::dc::UserAuth auth;
            auth.login_token = "token-not-for-logs";
            auth.base_url = "https://api.example.invalid";
            dcm->set_user_auth(kUser, profile, auth);
            dcm->apply_user_read_result(kUser, brenvik_test::cloud_fixture("cloud_printer_list.json"),
                                        UserReadKind::PrinterList, json(), "");
            BrenvikDaemon::LanFetchResult r;
            r.ok = true;
            r.identity.model_id = "FX20";
            r.identity.device_name = "Shelf";
            dcm->on_lan_param_result("L-1", "127.0.0.9", r);
            dcm->on_lan_param_result("X", "127.0.0.10", r);
        });
    }

    void TearDown() override {
        on_loop([this] { dcm.reset(); });
    }

    std::unique_ptr<brenvik_test::IpcClient> session(bool bound) {
        auto c = client();
        if (bound) {
            // As the account manager binds a session: the user and its route.
            for (const std::string& key : {std::string("test-bind:") + kUser, std::string("user:") + kUser}) {
                auto reply = c->call("subscribe", {{"route_key", key}});
                EXPECT_TRUE(reply && (*reply)["error_code"] == 0);
            }
        }
        return c;
    }

    // On the loop: a frame far larger than the socket takes, so that the
    // writer stalls, then `during`, then deltas of the route past the write
    // queue's byte cap, so that the oldest events queued are dropped.
    void flood(const std::string& route, const std::function<void()>& during) {
        dispatcher.publish(route, "device_shadow_updated", {{"n", 0}, {"fill", std::string(4 << 20, 'x')}});
        during();
        const std::string fill(256 * 1024, 'd');
        for (int n = 1; n <= 200; ++n) dispatcher.publish(route, "device_shadow_updated", {{"n", n}, {"fill", fill}});
    }

    // A v2 box module read of the LAN printer: its boxes become these.
    void report_boxes(const std::string& device, const json& ids) {
        json boxes = json::array();
        for (const auto& id : ids) boxes.push_back({{"id", id}});
        ASSERT_TRUE(dcm->apply_v2_read_result(
            "", device, BrenvikDaemon::dc::BizSource::Lan,
            {{"params", {{"multiColorBox", {{"head_tools_model", 1}, {"multi_color_box", boxes}}}}}},
            BrenvikDaemon::dc::V2ReadKind::ModuleMap, ""));
    }

    std::atomic<std::uint64_t> now_s{1765800000};
    std::unique_ptr<BrenvikDaemon::DataCenterStore> store;
    std::unique_ptr<BrenvikDaemon::DataCenterManager> dcm;
};

TEST_F(DataCenterActionsTest, Refusals) {
    auto unbound = session(false);
    auto bound = session(true);
    const struct {
        bool bound;
        const char* action;
        const char* payload;
        const char* error;
    } kCases[] = {
        {false, "user_profile_get", "{}", "not logged in"},
        {false, "user_messages_get", "{}", "not logged in"},
        {false, "user_storage_get", "{}", "not logged in"},
        {false, "user_message_info_fetch", "{}", "not logged in"},  // the login test comes first
        {false, "user_message_read_set", R"({"read_ids":["m-1"]})", "not logged in"},
        {false, "refresh_device_list", "{}", "not logged in"},
        {true, "user_message_info_fetch", "{}", "message_id required"},
        {true, "user_message_info_fetch", R"({"message_id":7})", "message_id required"},
        {true, "device_shadow_get", R"({"device_id":5})", "device_id required"},
        {false, "device_shadow_get", "[1]", "device_id required"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.payload);
        auto& s = c.bound ? *bound : *unbound;
        expect_error(s.call(c.action, json::parse(c.payload)), 1, c.error);
    }
    EXPECT_EQ(on_loop([this] { return dcm->focused_device(); }), "");
}

TEST_F(DataCenterActionsTest, UserReadsAndLists) {
    auto bound = session(true);
    auto unbound = session(false);

    auto profile = bound->call("user_profile_get");
    ASSERT_TRUE(profile);
    EXPECT_EQ((*profile)["payload"]["user_id"], kUser);
    EXPECT_EQ((*profile)["payload"]["profile"]["name"], "Ana Test");
    EXPECT_EQ((*profile)["payload"]["profile"]["id"], kUser);
    auto messages = bound->call("user_messages_get");
    ASSERT_TRUE(messages);
    EXPECT_TRUE((*messages)["payload"]["messages"].contains("unread_count_wan"));
    auto storage = bound->call("user_storage_get");
    ASSERT_TRUE(storage);
    EXPECT_EQ((*storage)["payload"]["storage"]["files"], json::array());

    for (auto* c : {bound.get(), unbound.get()}) {
        auto catalog = c->call("material_catalog_get");
        ASSERT_TRUE(catalog);
        EXPECT_EQ((*catalog)["payload"]["user_id"], c == bound.get() ? kUser : "");
        EXPECT_TRUE((*catalog)["payload"]["material_catalog"].contains("reason_list"));
    }

    const struct {
        bool bound;
        const char* source;
        std::vector<std::string> keys;
    } kLists[] = {
        {true, "", {"cloud", "lan", "user_id"}},
        {true, "cloud", {"cloud", "user_id"}},
        {true, "lan", {"lan", "user_id"}},
        {true, "LAN", {"user_id"}},
        {false, "", {"cloud", "lan", "user_id"}},
    };
    for (const auto& l : kLists) {
        SCOPED_TRACE(std::string(l.source) + (l.bound ? " bound" : " unbound"));
        auto reply = (l.bound ? bound : unbound)->call("device_list_get", {{"source", l.source}});
        ASSERT_TRUE(reply);
        const json& p = (*reply)["payload"];
        std::vector<std::string> keys;
        for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, l.keys);
        if (p.contains("cloud")) {
            std::vector<std::string> ids;
            for (const auto& e : p["cloud"]) ids.push_back(e["identity"]["device_id"]);
            // The cloud's list order, not the id order.
            EXPECT_EQ(ids, l.bound ? (std::vector<std::string>{"70001", "SN-TEST-0002"}) : std::vector<std::string>{});
        }
        if (p.contains("lan")) {
            ASSERT_EQ(p["lan"].size(), 2u);
            EXPECT_EQ(p["lan"][0]["identity"]["device_id"], "L-1");
            EXPECT_EQ(p["lan"][0]["identity"]["name"], "Shelf");
        }
    }
}

// "accepted" tells the slicer a request went to the cloud.
// The cloud list's "busy" stands in for a running state for a minute of our
// clock, not of the system's.
TEST_F(DataCenterActionsTest, TheListLatchRunsOnTheInjectedClock) {
    auto bound = session(true);
    auto is_printing = [&] {
        auto reply = bound->call("device_list_get", {{"source", "cloud"}});
        EXPECT_TRUE(reply);
        return (*reply)["payload"]["cloud"][0]["is_printing"].get<int>();
    };
    EXPECT_EQ(is_printing(), 2);
    now_s += 60;
    EXPECT_EQ(is_printing(), 2);
    now_s += 1;
    EXPECT_NE(is_printing(), 2);
}

TEST_F(DataCenterActionsTest, CloudRequestsAreAcceptedOnlyWhenSent) {
    auto bound = session(true);
    struct Call {
        std::string what, user, arg, language;
    };
    std::vector<Call> calls;
    auto accepted = [&](const char* action, const json& payload) {
        auto reply = bound->call(action, payload);
        EXPECT_TRUE(reply && (*reply)["error_code"] == 0);
        EXPECT_EQ((*reply)["payload"]["user_id"], kUser);
        return (*reply)["payload"].value("accepted", false);
    };

    // No cloud user API attached: nothing can be sent.
    EXPECT_FALSE(accepted("user_message_info_fetch", {{"message_id", "m-1"}}));
    EXPECT_FALSE(accepted("user_message_read_set", {{"read_ids", {"m-1"}}}));
    EXPECT_FALSE(accepted("refresh_device_list", json::object()));

    bool api_sends = true;
    on_loop([&] {
        dcm->user_api.fetch_message_info = [&](const std::string& u, const std::string& m, const std::string& lang) {
            calls.push_back({"info", u, m, lang});
            return api_sends;
        };
        dcm->user_api.mark_message_read = [&](const std::string& u, const json& ids, const std::string& lang) {
            calls.push_back({"read", u, ids.dump(), lang});
            return api_sends;
        };
        dcm->user_api.fetch_printer_list = [&](const std::string& u, const std::string& lang) {
            calls.push_back({"list", u, "", lang});
            return api_sends;
        };
    });
    EXPECT_TRUE(accepted("user_message_info_fetch", {{"message_id", "m-1"}}));
    EXPECT_TRUE(accepted("user_message_read_set", {{"read_ids", {"m-1", "m-2"}}}));
    EXPECT_TRUE(accepted("user_message_read_set", {{"read_ids", 5}}));
    EXPECT_TRUE(accepted("user_message_read_set", json::object()));
    EXPECT_TRUE(accepted("refresh_device_list", json::object()));
    // The API declines (no base URL, say): not accepted.
    api_sends = false;
    EXPECT_FALSE(accepted("user_message_info_fetch", {{"message_id", "m-2"}}));
    api_sends = true;

    // A logged-out user's record still answers, but nothing is sent.
    on_loop([this] { dcm->mark_user_logged_out(kUser); });
    const std::size_t before = calls.size();
    EXPECT_FALSE(accepted("user_message_info_fetch", {{"message_id", "m-3"}}));
    EXPECT_FALSE(accepted("user_message_read_set", json::object()));
    EXPECT_FALSE(accepted("refresh_device_list", json::object()));
    EXPECT_EQ(calls.size(), before);
    auto profile = bound->call("user_profile_get");
    ASSERT_TRUE(profile);
    EXPECT_EQ((*profile)["payload"]["profile"]["name"], "Ana Test");

    const std::vector<std::string> seen = [&] {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.what + " " + c.user + " " + c.arg + " " + c.language);
        return out;
    }();
    EXPECT_EQ(seen, (std::vector<std::string>{"info u-1 m-1 en", R"(read u-1 ["m-1","m-2"] en)",
                                              R"(read u-1 "all" en)", R"(read u-1 "all" en)", "list u-1  en",
                                              "info u-1 m-2 en"}));
}

TEST_F(DataCenterActionsTest, ShadowGetFocusesAndWakesTheCloudLink) {
    auto bound = session(true);
    std::vector<std::string> connects;
    on_loop([&] {
        dcm->cloud_sessions.is_account_connected = [](const std::string&) { return false; };
        dcm->cloud_sessions.attempt_connect = [&](const std::string& u) { connects.push_back(u); };
    });

    auto reply = bound->call("device_shadow_get", {{"device_id", "SN-TEST-0002"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"]["found"], true);
    EXPECT_EQ((*reply)["payload"]["device"]["source"], "cloud");
    EXPECT_EQ((*reply)["payload"]["device"]["identity"]["name"], "Garage");
    EXPECT_EQ(on_loop([&] { return connects; }), std::vector<std::string>{kUser});

    // A LAN printer answers with its LAN shadow and touches no cloud link.
    reply = bound->call("device_shadow_get", {{"device_id", "L-1"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"]["device"]["source"], "lan");
    EXPECT_EQ(on_loop([&] { return connects.size(); }), 1u);

    reply = bound->call("device_shadow_get", {{"device_id", "nope"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"], (json{{"device_id", "nope"}, {"found", false}}));
    EXPECT_EQ(on_loop([this] { return dcm->focused_device(); }), "nope");
    EXPECT_EQ(logs.count_containing("device nope not found"), 1u);

    // Unbound sessions do not see cloud printers.
    auto unbound = session(false);
    reply = unbound->call("device_shadow_get", {{"device_id", "SN-TEST-0002"}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["payload"]["found"], false);
}

TEST_F(DataCenterActionsTest, ReplayOnSubscribe) {
    auto unbound = session(false);
    // Route keys that name no device, and a cloud printer this session may
    // not see, get nothing; the first event that arrives is the LAN printer's.
    for (const char* key : {"dev::shadow", "dev:SN-TEST-0002:shadow", "dev:L-1:shadowx", "lan_printers"}) {
        auto reply = unbound->call("subscribe", {{"route_key", key}});
        ASSERT_TRUE(reply && (*reply)["error_code"] == 0);
    }
    auto reply = unbound->call("subscribe", {{"route_key", "dev:X:shadow"}});
    ASSERT_TRUE(reply && (*reply)["error_code"] == 0);
    auto first = unbound->wait_event("device_shadow_updated");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["payload"]["device_id"], "X");
    EXPECT_EQ((*first)["payload"]["route_key"], "dev:X:shadow");
    EXPECT_EQ((*first)["payload"]["is_full_snapshot"], true);

    auto bound = session(true);
    const std::uint64_t seq = on_loop([this] { return dispatcher.sequence; });
    reply = bound->call("subscribe", {{"route_key", "dev:SN-TEST-0002:shadow"}});
    ASSERT_TRUE(reply && (*reply)["error_code"] == 0);
    auto cloud = bound->wait_event("device_shadow_updated");
    ASSERT_TRUE(cloud);
    EXPECT_EQ((*cloud)["payload"]["source"], "cloud");
    EXPECT_EQ((*cloud)["sequence"], seq + 1);
    // The replay went to the new subscriber only; the unbound session, on the
    // same route, got nothing more.
    EXPECT_FALSE(unbound->read_frame(100ms));
}

TEST_F(DataCenterActionsTest, UnbindAndProtocolNotices) {
    auto bound = session(true);
    std::vector<std::string> resyncs;
    on_loop([&] { dcm->cloud_devices_changed_hook = [&](const std::string& u) { resyncs.push_back(u); }; });

    // The cloud says the printer switched to v2 (as text), then to 3 (ignored).
    on_loop([this] {
        dcm->on_protocol_changed(kUser, "SN-TEST-0002", json::parse(R"({"params":{"protocol":{"version":"2"}}})"));
        dcm->on_protocol_changed(kUser, "SN-TEST-0002", json::parse(R"({"params":{"protocol":{"version":3}}})"));
    });
    EXPECT_EQ(on_loop([this] { return dcm->locate_device("SN-TEST-0002").protocol; }), "v2");
    EXPECT_EQ(on_loop([&] { return resyncs; }), std::vector<std::string>{kUser});

    // Unbinding from the LAN is refused; from the cloud it removes the printer.
    on_loop([this] {
        dcm->handle_device_unbind("", "L-1", BrenvikDaemon::dc::BizSource::Lan);
        dcm->handle_device_unbind("", "SN-TEST-0002", BrenvikDaemon::dc::BizSource::Cloud);
    });
    auto changed = bound->wait_event("cloud_device_list_changed");
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["payload"]["user_id"], kUser);
    EXPECT_FALSE(on_loop([this] { return dcm->locate_device("SN-TEST-0002").found; }));
    EXPECT_TRUE(on_loop([this] { return dcm->locate_device("L-1").found; }));
    EXPECT_EQ(logs.count_containing("data_center: cloud device SN-TEST-0002 unbound and removed from user u-1 "
                                    "(entries erased=1)"),
              1u);
    auto list = bound->call("device_list_get", {{"source", "cloud"}});
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["payload"]["cloud"].size(), 1u);
}

// Answers too large for a frame still arrive: as they are once stored texts
// are cut to size, as an error by their request id while they are not.
TEST_F(DataCenterActionsTest, AnswersTooLargeForAFrameStillArrive) {
    on_loop([this] {
        BrenvikDaemon::LanFetchResult r;
        r.ok = true;
        r.identity.model_id = "FX20";
        r.identity.device_name = std::string(9 * 1024 * 1024, 'n');
        dcm->on_lan_param_result("L-BIG", "127.0.0.11", r);
    });
    auto c = session(false);
    const struct {
        const char* action;
        json payload;
    } kCases[] = {
        {"device_list_get", json::object()},
        {"device_list_get", {{"source", "lan"}}},
        {"device_shadow_get", {{"device_id", "L-BIG"}}},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(std::string(k.action) + " " + k.payload.dump());
        const auto reply = c->call(k.action, k.payload, 20s);
        ASSERT_TRUE(reply);
        EXPECT_LE(c->raw_body().size(), Brenvik::IPC::kMaxFrameBodySize);
        if ((*reply)["error_code"] != 0) {
            EXPECT_EQ((*reply)["error_code"], 7);
            EXPECT_EQ(reply->value("error_message", "").rfind("response too large (", 0), 0u) << reply->dump();
        }
    }
    const auto cloud = c->call("device_list_get", {{"source", "cloud"}});
    ASSERT_TRUE(cloud);
    EXPECT_EQ((*cloud)["error_code"], 0);
}

// A slicer that fell behind lost deltas of a printer it watches: once it
// reads again, the printer's whole shadow follows the deltas it kept.
TEST_F(DataCenterActionsTest, DroppedDeltasAreFollowedByAFullSnapshot) {
    auto c = session(false);
    ASSERT_TRUE(c->call("subscribe", {{"route_key", "dev:X:shadow"}}));
    const auto first = c->wait_event("device_shadow_updated");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["payload"]["is_full_snapshot"], true);

    on_loop([&] { flood("dev:X:shadow", [] {}); });
    std::vector<int> deltas;
    std::optional<json> snapshot;
    while (!snapshot) {
        auto frame = c->read_frame(10s);
        ASSERT_TRUE(frame);
        if ((*frame)["payload"].value("is_full_snapshot", false))
            snapshot = std::move(frame);
        else
            deltas.push_back((*frame)["payload"]["n"]);
    }
    // Which frame is on its way when the burst starts depends on whether the
    // loop has seen the last write finish: only the order, a gap and the last
    // delta are certain.
    ASSERT_FALSE(deltas.empty());
    EXPECT_TRUE(std::is_sorted(deltas.begin(), deltas.end()));
    EXPECT_LT(deltas.size(), 201u) << "no delta was dropped";
    EXPECT_EQ(deltas.back(), 200);
    EXPECT_EQ((*snapshot)["payload"]["device_id"], "X");
    EXPECT_EQ((*snapshot)["payload"]["route_key"], "dev:X:shadow");
    EXPECT_GT((*snapshot)["sequence"], 201);
    // A printer without boxes needs no clear frame: that snapshot was all.
    c->events.clear();
    ASSERT_TRUE(c->call("ping"));
    EXPECT_TRUE(c->events.empty()) << ::testing::PrintToString(c->events);
}

// A box removed while the slicer was behind, its clear frame among the
// dropped deltas: the replay that follows empties the box list first, as the
// delta path does, or the slicer would keep the removed box beside the
// snapshot's.
TEST_F(DataCenterActionsTest, ABoxRemovedAmongDroppedDeltasIsClearedBeforeTheSnapshot) {
    on_loop([&] { report_boxes("X", {0, 1, 2}); });
    auto c = session(false);
    ASSERT_TRUE(c->call("subscribe", {{"route_key", "dev:X:shadow"}}));
    const auto first = c->wait_event("device_shadow_updated");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["payload"]["changed_fields"]["multiColorBox"]["multi_color_box"].size(), 3u);

    on_loop([&] { flood("dev:X:shadow", [&] { report_boxes("X", {0}); }); });
    std::vector<json> snapshots;
    std::vector<std::uint64_t> sequences;
    while (snapshots.size() < 2) {
        auto frame = c->read_frame(10s);
        ASSERT_TRUE(frame);
        const json& payload = (*frame)["payload"];
        if (payload.value("is_full_snapshot", false)) {
            snapshots.push_back(payload);
            sequences.push_back((*frame)["sequence"]);
            continue;
        }
        // The clear frame and the delta of the removal must be among the
        // dropped ones, or this test proves nothing.
        ASSERT_TRUE(payload.contains("n")) << "the removal reached the slicer: " << payload.dump().substr(0, 300);
    }
    for (const json& s : snapshots) {
        EXPECT_EQ(s["device_id"], "X");
        EXPECT_EQ(s["route_key"], "dev:X:shadow");
    }
    EXPECT_EQ(snapshots[0]["changed_fields"]["multiColorBox"]["multi_color_box"], json::array());
    const json& left = snapshots[1]["changed_fields"]["multiColorBox"]["multi_color_box"];
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["id"], 0);
    EXPECT_EQ(sequences[1], sequences[0] + 1);
    // The rest of the clear frame is the shadow as it is.
    json rest = snapshots[0]["changed_fields"];
    json whole = snapshots[1]["changed_fields"];
    rest.erase("multiColorBox");
    whole.erase("multiColorBox");
    EXPECT_EQ(rest, whole);
}

}  // namespace
