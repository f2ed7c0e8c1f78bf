/*
 * Tests the cloud environment settings: which region names `parse_region` accepts, the shape of
 * the four built-in endpoint records, and how `Config` picks prod or test from the slicer's conf
 * file. The region cases show that matching ignores case but not surrounding spaces. The endpoint
 * cases derive each URL from its host and environment. The load cases pair each broken file with
 * its exact error text and show that a failed load leaves `env` as it was.
 */
#include "daemon/cloud_env.hpp"

#include <set>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace BrenvikDaemon::cloud_env;

TEST(CloudEnv, RegionNames) {
    const struct {
        const char* text;
        bool recognised;
        Region region;
    } kCases[] = {{"CN", true, Region::CN},          {"China", true, Region::CN},
                  {"DOMESTIC", true, Region::CN},    {"Intl", true, Region::Global},
                  {"International", true, Region::Global}, {"overseas", true, Region::Global},
                  {"GLOBAL", true, Region::Global},  {" cn", false, Region::CN},
                  {"us", false, Region::CN},         {"", false, Region::CN}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // `out` starts as the opposite of the expected result: for a recognised CN name it starts
        // as Global and must be overwritten, while for an unrecognised name it starts as CN and
        // must stay CN, which shows that a failed parse leaves `out` alone.
        Region out = Region::Global;
        if (!c.recognised) out = Region::CN;
        EXPECT_EQ(parse_region(c.text, out), c.recognised);
        EXPECT_EQ(out, c.region);
    }
    // Unknown names fall back to the given default, while "intl" in any case maps to Global
    // whatever the default is.
    EXPECT_EQ(parse_region_or("eu", Region::CN), Region::CN);
    EXPECT_EQ(parse_region_or("eu", Region::Global), Region::Global);
    EXPECT_EQ(parse_region_or("intl", Region::CN), Region::Global);
    EXPECT_EQ(to_string(Region::Global), "Global");
    EXPECT_EQ(to_string(Region::CN), "CN");
}

TEST(CloudEnv, EndpointTableShape) {
    const struct {
        Env env;
        Region region;
        const Endpoints* record;
    } kCases[] = {{Env::prod, Region::CN, &kProdCN},
                  {Env::test, Region::CN, &kTestCN},
                  {Env::prod, Region::Global, &kProdGlobal},
                  {Env::test, Region::Global, &kTestGlobal}};
    std::set<std::string> hosts;
    for (const auto& c : kCases) {
        SCOPED_TRACE(to_string(c.env) + "/" + to_string(c.region));
        const Endpoints& e = default_endpoints(c.env, c.region);
        // Each env/region pair must resolve to its own static record, compared by address rather
        // than by content.
        EXPECT_EQ(&e, c.record);
        const bool prod = c.env == Env::prod;
        // The API URL is always https on the record's host; the environment only picks the path,
        // `/p/p/...` for prod and `/p/t/...` for test.
        EXPECT_EQ(e.api_base_url, "https://" + e.api_host +
                                      (prod ? "/p/p/workbench/api" : "/p/t/workbench/api"));
        const std::string scheme = prod ? "mqtts://" : "mqtt://";
        const std::string port = prod ? ":8883" : ":1883";
        ASSERT_EQ(e.mqtt_broker_uri.rfind(scheme, 0), 0u) << e.mqtt_broker_uri;
        EXPECT_EQ(e.mqtt_broker_uri.substr(e.mqtt_broker_uri.size() - port.size()), port);
        std::string broker_host = e.mqtt_broker_uri.substr(
            scheme.size(), e.mqtt_broker_uri.size() - scheme.size() - port.size());
        EXPECT_EQ(broker_host.find('/'), std::string::npos);
        EXPECT_EQ(e.xx_is_cn, c.region == Region::CN ? "1" : "0");
        hosts.insert(e.api_host);
        hosts.insert(broker_host);
    }
    // Four API hosts and four broker hosts, with no host shared between any two records.
    EXPECT_EQ(hosts.size(), 8u);  // all eight hosts differ
}

TEST(CloudEnv, LoadFromSlicerConfiguration) {
    brenvik_test::TempDir dir;
    const auto path = dir / "Tessalin.conf";
    const std::string p = path.string();
    // Trailing text after a complete object is accepted, and only a JSON boolean counts as a valid
    // `brenvik_test_env`; the string "true" and the number 1 are both rejected.
    const struct {
        const char* text;  // nullptr: no file
        bool ok;
        Env env;
        std::string error;
    } kCases[] = {
        {R"({"app":{"brenvik_test_env":true}} trailing)", true, Env::test, ""},
        {R"({"app":{"brenvik_test_env":false}})", true, Env::prod, ""},
        {nullptr, false, Env::prod, "legacy conf not found, using built-in defaults: " + p},
        {"no closing brace {", false, Env::prod, "corrupt legacy conf " + p},
        {R"({"other":{}})", false, Env::prod, "no 'app' group in " + p},
        {R"({"app":[]})", false, Env::prod, "no 'app' group in " + p},
        {R"({"app":{"brenvik_test_env":"true"}})", false, Env::prod,
         "missing/invalid 'app.brenvik_test_env' in " + p},
        {R"({"app":{"brenvik_test_env":1}})", false, Env::prod,
         "missing/invalid 'app.brenvik_test_env' in " + p},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text ? c.text : "<no file>");
        // Removed before every case so the no-file case starts without a file and each written
        // case starts from an empty one.
        std::filesystem::remove(path);
        if (c.text) {
            ASSERT_TRUE(brenvik_test::write_text(path, c.text));
        }
        Config config;
        // A fresh Config describes itself as prod before anything is loaded.
        EXPECT_EQ(config.describe(), "env=prod");
        // Preset to "stale" so every case shows that `load` overwrites the error, setting it to
        // empty on success.
        std::string error = "stale";
        EXPECT_EQ(config.load(path, error), c.ok);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(config.env, c.env);
    }

    // A failed load keeps what an earlier one set.
    ASSERT_TRUE(brenvik_test::write_text(path, R"({"app":{"brenvik_test_env":true}})"));
    Config config;
    std::string error;
    ASSERT_TRUE(config.load(path, error));
    ASSERT_TRUE(brenvik_test::write_text(path, "{}"));
    EXPECT_FALSE(config.load(path, error));
    EXPECT_EQ(config.env, Env::test);
    EXPECT_EQ(config.describe(), "env=test");
    // With the test environment kept, Global resolves to the test endpoints: plain mqtt on 1883
    // and the `/p/t/` API path.
    Endpoints global = config.resolve(Region::Global);
    EXPECT_EQ(global.mqtt_broker_uri.rfind("mqtt://", 0), 0u);
    EXPECT_EQ(global.mqtt_broker_uri.substr(global.mqtt_broker_uri.size() - 5), ":1883");
    EXPECT_TRUE(global.api_base_url.ends_with("/p/t/workbench/api"));
}
