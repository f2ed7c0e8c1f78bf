/*
 * Tests how tracking records are built and sent: record fields and property merging, the region
 * and login rules for identities, event time, UTC offset text, default common properties, the
 * upload body encoding, URL encoding and reading the PC id from the slicer configuration. The
 * fixture owns a TrackService with a stubbed login look-up and calls its build_event_record with a
 * fixed PC id, common properties and sequence number. The free functions are tested directly
 * without a service.
 */
#include "report/track_record.hpp"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ipc/url_encode.hpp"
#include "report/track_service.hpp"
#include "support/analytics_body.hpp"
#include "support/env_override.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using BrenvikDaemon::report::LoginContacts;
using BrenvikDaemon::report::TrackEventInput;
using BrenvikDaemon::report::TrackService;
using nlohmann::json;

namespace {

// Current system time in milliseconds since the epoch; tests take it before and after a build to
// bound a record's "time" when none was given.
std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Seven common properties, with the same keys default_common_properties is checked for below;
// passed both to the service's constructor and to every build.
const json kCommon = {{"client_type", "slicer"},   {"$os", "Linux"},           {"arch", "x64"},
                      {"$os_version", "6.1.0"},    {"$timezone_offset", "+0100"}, {"business_domain", "slicer_fdm"},
                      {"sub_domain", "fdm"}};

// The service only for its login look-up; its folder is a fresh one.
struct RecordFixture : ::testing::Test {
    // Only "u1" is logged in, with a mobile number first and an email second; any other user gets
    // nullopt, so its identities hold the PC id alone.
    RecordFixture() : track(io, "pc9", dir / "track", kCommon) {
        track.login_contacts = [](const std::string& user_id) -> std::optional<LoginContacts> {
            if (user_id != "u1") return std::nullopt;
            return LoginContacts{"+4915550001", "ada@example.test"};
        };
    }
    // Sequence number 7 by default, so tests can tell the service's "seq" from one planted in the
    // input properties.
    json build(const TrackEventInput& in, std::uint64_t seq = 7) {
        return track.build_event_record(in, "pc9", kCommon, seq, wall_ms());
    }
    brenvik_test::TempDir dir;
    boost::asio::io_context io;
    TrackService track;
};

// A time of 0 asks the service for the current time, as EventTimeOrNow shows.
TrackEventInput input(std::optional<std::string> user, std::optional<std::string> region, json props = json::object(),
                      std::int64_t time = 0) {
    TrackEventInput in;
    in.event = "slice_start";
    in.user_id = std::move(user);
    in.region = std::move(region);
    in.properties = std::move(props);
    in.time = time;
    return in;
}

}  // namespace

TEST_F(RecordFixture, RecordOfALoggedInGlobalUser) {
    const std::int64_t before = wall_ms();
    TrackEventInput in = input("u1", "Global");
    in.instance_id = "inst-1";
    in.app_version = "2.4.0";
    in.current_mode = "prepare";
    const json record = build(in);
    // Expected properties are the common ones plus the service's own keys; "$is_login_id" is true
    // because a user id is given.
    json expected_props = kCommon;
    expected_props.update(json{{"pc_id", "pc9"},
                               {"seq", 7},
                               {"instance_id", "inst-1"},
                               {"$app_version", "2.4.0"},
                               {"current_mode", "prepare"},
                               {"region", "Global"},
                               {"is_overseas_version", "1"},
                               {"$is_login_id", true}});
    EXPECT_EQ(record["properties"], expected_props);
    // Outside region "CN" the login identity is the email; "CN" would pick the mobile number
    // instead.
    EXPECT_EQ(record["identities"], (json{{"identity_pc_id", "pc9"}, {"$identity_login_id", "ada@example.test"}}));
    // distinct_id is the user id and PC id joined by "|"; with no user it starts with "|".
    EXPECT_EQ(record["distinct_id"], "u1|pc9");
    EXPECT_EQ(record["type"], "track");
    EXPECT_EQ(record["event"], "slice_start");
    EXPECT_GE(record["time"].get<std::int64_t>(), before);
    EXPECT_LE(record["time"].get<std::int64_t>(), wall_ms());
    // Sorted keys: the wire order of every record.
    EXPECT_EQ(record.dump().substr(0, 16), R"({"distinct_id":")");
}

TEST_F(RecordFixture, RegionUserAndPropertyRules) {
    // Each case checks only the property keys it lists, so unrelated keys are not asserted.
    const struct {
        const char* what;
        TrackEventInput in;
        json props;       // members the record's properties must hold (null: must be absent)
        json identities;  // the whole identities object
        const char* distinct_id;
    } kCases[] = {
        {"global without user", input(std::nullopt, "Global"),
         {{"$is_login_id", false}, {"is_overseas_version", "1"}}, {{"identity_pc_id", "pc9"}}, "|pc9"},
        {"empty user", input("", "Global"), {{"$is_login_id", false}}, {{"identity_pc_id", "pc9"}}, "|pc9"},
        {"lower-case cn is overseas", input("u1", "cn"), {{"is_overseas_version", "1"}},
         {{"identity_pc_id", "pc9"}, {"$identity_login_id", "ada@example.test"}}, "u1|pc9"},
        {"CN takes the mobile", input("u1", "CN"), {{"is_overseas_version", "0"}, {"$is_login_id", true}},
         {{"identity_pc_id", "pc9"}, {"$identity_login_id", "+4915550001"}}, "u1|pc9"},
        {"user not logged in", input("u2", "Global"), {{"$is_login_id", true}}, {{"identity_pc_id", "pc9"}}, "u2|pc9"},
        {"no region: none of its keys", input("u1", std::nullopt),
         {{"region", nullptr}, {"is_overseas_version", nullptr}, {"$is_login_id", nullptr}},
         {{"identity_pc_id", "pc9"}}, "u1|pc9"},
        {"null removes, service keys win, nested objects merge",
         input("u1", "Global",
               {{"arch", nullptr}, {"seq", 99}, {"pc_id", "fake"}, {"region", "CN"}, {"extra", {{"a", 1}}}}),
         {{"arch", nullptr}, {"seq", 7}, {"pc_id", "pc9"}, {"region", "Global"}, {"extra", {{"a", 1}}}},
         {{"identity_pc_id", "pc9"}, {"$identity_login_id", "ada@example.test"}}, "u1|pc9"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const json record = build(c.in);
        for (const auto& [key, value] : c.props.items()) {
            // A null expected value means the key must be missing from the record, not present as
            // null.
            if (value.is_null()) {
                EXPECT_FALSE(record["properties"].contains(key)) << key;
            } else {
                EXPECT_EQ(record["properties"][key], value) << key;
            }
        }
        EXPECT_EQ(record["identities"], c.identities);
        EXPECT_EQ(record["distinct_id"], c.distinct_id);
    }

    // Nested merge: "drop" set to null removes that inner key, "add" is added and "keep" stays,
    // giving {"keep":1,"add":3}.
    json common = kCommon;
    common["nested"] = {{"keep", 1}, {"drop", 2}};
    const json merged = BrenvikDaemon::report::build_record_properties(
        input("u1", "Global", {{"nested", {{"drop", nullptr}, {"add", 3}}}}), "pc9", common, 0);
    EXPECT_EQ(merged["nested"], (json{{"keep", 1}, {"add", 3}}));
}

TEST_F(RecordFixture, EventTimeOrNow) {
    // Positive times are kept exactly, even 1 ms.
    for (const std::int64_t time : {std::int64_t{1700000000123}, std::int64_t{1}}) {
        EXPECT_EQ(build(input("u1", "Global", json::object(), time))["time"], time);
    }
    // Zero and negative times are replaced by the current time, so only a lower bound can be
    // checked.
    for (const std::int64_t time : {std::int64_t{0}, std::int64_t{-5}}) {
        const std::int64_t before = wall_ms();
        EXPECT_GE(build(input("u1", "Global", json::object(), time))["time"].get<std::int64_t>(), before);
    }
}

// Minutes east of UTC become sign and HHMM; -210 is 3 h 30 min west, so "-0330".
TEST(TrackRecord, UtcOffsetText) {
    const struct {
        long minutes;
        const char* text;
    } kCases[] = {{0, "+0000"}, {-210, "-0330"}, {480, "+0800"}, {345, "+0545"}, {-720, "-1200"}, {840, "+1400"}};
    for (const auto& c : kCases) EXPECT_EQ(BrenvikDaemon::report::format_utc_offset(c.minutes), c.text);
}

// The offset depends on the host's time zone, so only its shape is checked: a sign and four
// digits.
TEST(TrackRecord, CommonPropertiesHaveTheirKeys) {
    const auto props = BrenvikDaemon::report::default_common_properties();
    EXPECT_EQ(props.size(), 7u);
    for (const char* key :
         {"client_type", "$os", "arch", "$os_version", "$timezone_offset", "business_domain", "sub_domain"}) {
        EXPECT_TRUE(props.contains(key)) << key;
    }
    EXPECT_EQ(props["client_type"], "slicer");
    EXPECT_EQ(props["business_domain"], "slicer_fdm");
    EXPECT_EQ(props["sub_domain"], "fdm");
    const std::string offset = props["$timezone_offset"].get<std::string>();
    ASSERT_EQ(offset.size(), 5u) << offset;
    EXPECT_TRUE(offset[0] == '+' || offset[0] == '-') << offset;
    EXPECT_EQ(offset.find_first_not_of("0123456789", 1), std::string::npos) << offset;
}

TEST(TrackRecord, UploadBodyDecodesToTheRecordsExactly) {
    using BrenvikDaemon::report::encode_request_body;
    // No records give an empty body rather than an empty field.
    EXPECT_EQ(encode_request_body({}), "");

    const std::vector<json> records = {
        {{"event", "open"}, {"properties", {{"name", "Zoë 造形"}, {"n", 1}}}},
        {{"event", "close"}, {"time", 1700000000123}},
    };
    const std::string body = encode_request_body(records);
    ASSERT_EQ(body.rfind("data_list=H4sI", 0), 0u) << body;
    ASSERT_GE(body.size(), 7u);
    EXPECT_EQ(body.substr(body.size() - 7), "&gzip=1");
    // The field lies between "data_list=" (10 characters) and "&gzip=1" (7), hence size minus 17;
    // URL encoding must have escaped every "+", "/", "=" and "&".
    const std::string field = body.substr(10, body.size() - 17);
    EXPECT_EQ(field.find_first_of("+/=&"), std::string::npos) << field;

    std::string text;
    std::string error;
    ASSERT_TRUE(brenvik_test::decode_analytics_text(body, text, error)) << error;
    // Decoded text is compact JSON with sorted keys ("n" before "name") and non-ASCII text kept as
    // raw UTF-8.
    EXPECT_EQ(text, R"([{"event":"open","properties":{"n":1,"name":"Zoë 造形"}},{"event":"close","time":1700000000123}])");

    // A large batch goes through more than one round of the compressor.
    std::vector<json> big;
    // Thirty records of 4000 padding bytes each, about 120 KB before compression.
    for (int i = 0; i < 30; ++i) big.push_back({{"i", i}, {"pad", std::string(4000, static_cast<char>('a' + i % 26))}});
    EXPECT_EQ(brenvik_test::decode_analytics_body(encode_request_body(big)), json(big));
}

// Letters, digits and "-._~" pass through; every other byte becomes "%" and two upper-case hex
// digits, NUL included.
TEST(TrackRecord, UrlEncodingKeepsOnlyUnreservedBytes) {
    const struct {
        std::string in;
        const char* out;
    } kCases[] = {{"AZaz09-._~", "AZaz09-._~"},
                  {"a+b/c=", "a%2Bb%2Fc%3D"},
                  {"%& ", "%25%26%20"},
                  {std::string("\x00\xff", 2), "%00%FF"}};
    for (const auto& c : kCases) EXPECT_EQ(BrenvikDaemon::url_encode(c.in), c.out);
    // Standard base64 alphabet with "=" padding; these two bytes yield both "+" and "/", which is
    // why the body field needs URL encoding.
    EXPECT_EQ(BrenvikDaemon::report::base64_encode("\xfb\xff"), "+/8=");
}

TEST(TrackRecord, PcIdFromSlicerConfiguration) {
    brenvik_test::TempDir dir;
    // HOME points at the temp folder so the configuration path below is the one looked up.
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
        // Removed before each case so the no-file case sees no file left by the one before it.
        std::filesystem::remove(conf);
        if (c.text) {
            std::filesystem::create_directories(conf.parent_path());
            ASSERT_TRUE(brenvik_test::write_text(conf, c.text));
        }
        // A fresh capture per case: success and an empty id log nothing, and each failure logs
        // exactly one warning line.
        brenvik_test::LogCapture log;
        EXPECT_EQ(BrenvikDaemon::report::resolve_pcid_from_legacy_conf(), c.pc_id);
        if (c.warning.empty()) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.warning});
        }
    }
}
