#include "report/track_service.hpp"

#include <gtest/gtest.h>

#include "support/env_override.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using BrenvikDaemon::report::TrackEventInput;
using BrenvikDaemon::report::TrackService;

namespace {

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
    EXPECT_TRUE(is_v4_uuid(a.instance_id)) << a.instance_id;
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
    const std::size_t limit = BrenvikDaemon::report::kTrackQueueLimit;
    for (std::size_t i = 0; i < limit + 20; ++i) {
        track.report(event_in(std::string("e").append(std::to_string(i)).c_str(), std::string("Global")));
    }
    // The queue keeps the oldest records in order; later ones are the overflow.
    ASSERT_EQ(track.queued_count(), limit);
    EXPECT_EQ(track.queued().front()["event"], "e0");
    EXPECT_EQ(track.queued().back()["event"], "e" + std::to_string(limit - 1));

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
    const std::string offset = props["$timezone_offset"].get<std::string>();
    ASSERT_EQ(offset.size(), 5u) << offset;
    EXPECT_TRUE(offset[0] == '+' || offset[0] == '-') << offset;
    EXPECT_EQ(offset.find_first_not_of("0123456789", 1), std::string::npos) << offset;
}

TEST(TrackService, PcIdFromSlicerConfiguration) {
    brenvik_test::TempDir dir;
    brenvik_test::EnvOverride home("HOME", dir.path().string());
    const auto conf = dir / "Library" / "Application Support" / "Tessalin" / "Tessalin.conf";
    const std::string p = conf.string();
    const struct {
        const char* text;  // nullptr: no file
        const char* pc_id;
        std::string warning;
    } kCases[] = {
        {R"({"app":{"pc_device_id":"PC-42"}})", "PC-42", ""},
        {R"({"app":{"pc_device_id":""}})", "", ""},
        {nullptr, "", "resolve_pcid_from_legacy_conf failed: legacy conf not found"},
        {"no brace", "", "resolve_pcid_from_legacy_conf failed: corrupt legacy conf " + p},
        {R"({"apps":{}})", "", "resolve_pcid_from_legacy_conf failed: no 'app' group in " + p},
        {R"({"app":{"pc_device_id":12}})", "",
         "resolve_pcid_from_legacy_conf failed: missing/invalid 'app.pc_device_id' in " + p},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text ? c.text : "<no file>");
        std::filesystem::remove(conf);
        if (c.text) {
            std::filesystem::create_directories(conf.parent_path());
            ASSERT_TRUE(brenvik_test::write_text(conf, c.text));
        }
        brenvik_test::LogCapture log;
        EXPECT_EQ(BrenvikDaemon::report::resolve_pcid_from_legacy_conf(), c.pc_id);
        if (c.warning.empty()) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.warning});
        }
    }
}
