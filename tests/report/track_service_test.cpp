#include "report/track_service.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using BrenvikDaemon::report::TrackEventInput;
using BrenvikDaemon::report::TrackService;

namespace {

TrackEventInput event_in(const char* name, std::optional<std::string> region) {
    TrackEventInput in;
    in.event = name;
    in.region = std::move(region);
    return in;
}

}  // namespace

TEST(TrackService, InstanceIdIsRandomV4Uuid) {
    brenvik_test::TempDir dir;
    boost::asio::io_context io;
    TrackService a(io, "pc", dir / "track", nlohmann::json::object());
    TrackService b(io, "pc", dir / "track", nlohmann::json::object());
    const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(a.instance_id, v4)) << a.instance_id;
    EXPECT_NE(a.instance_id, b.instance_id);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "track"));
}

TEST(TrackService, KeepsOnlyNamedGlobalEvents) {
    brenvik_test::TempDir dir;
    boost::asio::io_context io;
    TrackService track(io, "pc", dir.path(), nlohmann::json::object());
    const struct {
        const char* name;
        std::optional<std::string> region;
        bool kept;
    } kCases[] = {{"open", std::string("Global"), true},
                  {"open", std::nullopt, false},
                  {"open", std::string("CN"), false},
                  {"open", std::string("global"), false},
                  {"open", std::string(""), false},
                  {"", std::string("Global"), false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.region.value_or("<none>"));
        auto before = track.queued_count();
        track.report(event_in(c.name, c.region));
        EXPECT_EQ(track.queued_count(), before + (c.kept ? 1 : 0));
    }
}

TEST(TrackService, QueueIsBoundedAndShutdownActsOnce) {
    brenvik_test::TempDir dir;
    boost::asio::io_context io;
    TrackService track(io, "pc", dir.path(), nlohmann::json::object());
    for (std::size_t i = 0; i < BrenvikDaemon::report::kTrackQueueLimit + 20; ++i) {
        track.report(event_in("e", std::string("Global")));
    }
    EXPECT_EQ(track.queued_count(), BrenvikDaemon::report::kTrackQueueLimit);

    track.shutdown();
    EXPECT_TRUE(track.stopped());
    track.shutdown();
    track.report(event_in("late", std::string("Global")));
    EXPECT_EQ(track.queued_count(), 0u);
}

TEST(TrackService, CommonPropertiesHaveTheirKeys) {
    auto props = BrenvikDaemon::report::default_common_properties();
    for (const char* key : {"client_type", "$os", "arch", "$os_version", "$timezone_offset",
                            "business_domain", "sub_domain"}) {
        EXPECT_TRUE(props.contains(key)) << key;
    }
    EXPECT_EQ(props["client_type"], "slicer");
    EXPECT_TRUE(std::regex_match(props["$timezone_offset"].get<std::string>(),
                                 std::regex("[+-][0-9]{4}")));
}
