/*
 * Builds four fixed endpoint sets, production and test for China and for global, from host names
 * defined at build time, and picks one by environment and region. Config::load only ever changes
 * the environment, which it reads from the slicer's legacy configuration. resolve combines that
 * environment with the region the caller passes.
 */
#include "daemon/cloud_env.hpp"

#include <nlohmann/json.hpp>

#include "platform/legacy_conf.hpp"

// The host names come from the build configuration (CMake cache variables).
#ifndef BRENVIK_API_HOST_PROD_CN
#error "BRENVIK_API_HOST_PROD_CN must be defined by the build"
#endif

namespace BrenvikDaemon::cloud_env {

namespace {

Endpoints make_endpoints(Env env, const char* api_host, const char* broker_host,
                         const char* is_cn) {
    const bool prod = env == Env::prod;
    return Endpoints{
        std::string("https://") + api_host + (prod ? "/p/p/workbench/api" : "/p/t/workbench/api"),
        api_host,
        std::string(prod ? "mqtts://" : "mqtt://") + broker_host + (prod ? ":8883" : ":1883"),
        is_cn};
}

}  // namespace

const Endpoints kProdCN =
    make_endpoints(Env::prod, BRENVIK_API_HOST_PROD_CN, BRENVIK_MQTT_HOST_PROD_CN, "1");
const Endpoints kTestCN =
    make_endpoints(Env::test, BRENVIK_API_HOST_TEST_CN, BRENVIK_MQTT_HOST_TEST_CN, "1");
const Endpoints kProdGlobal =
    make_endpoints(Env::prod, BRENVIK_API_HOST_PROD_GLOBAL, BRENVIK_MQTT_HOST_PROD_GLOBAL, "0");
const Endpoints kTestGlobal =
    make_endpoints(Env::test, BRENVIK_API_HOST_TEST_GLOBAL, BRENVIK_MQTT_HOST_TEST_GLOBAL, "0");

const Endpoints& default_endpoints(Env env, Region region) {
    // Any region other than Global falls to CN, and any env other than test falls to prod.
    if (env == Env::test) return region == Region::Global ? kTestGlobal : kTestCN;
    return region == Region::Global ? kProdGlobal : kProdCN;
}

bool parse_region(const std::string& text, Region& out) {
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "cn" || lower == "china" || lower == "domestic") {
        out = Region::CN;
        return true;
    }
    if (lower == "global" || lower == "intl" || lower == "overseas" || lower == "international") {
        out = Region::Global;
        return true;
    }
    return false;
}

Region parse_region_or(const std::string& text, Region fallback) {
    Region region = fallback;
    // The result is ignored: unknown text such as 'eu' leaves region at the fallback.
    parse_region(text, region);
    return region;
}

std::string to_string(Env env) { return env == Env::test ? "test" : "prod"; }

std::string to_string(Region region) { return region == Region::Global ? "Global" : "CN"; }

Config& Config::instance() {
    // Created on the first call; later calls return the same object.
    static Config config;
    return config;
}

bool Config::load(const std::filesystem::path& path, std::string& error) {
    error.clear();
    nlohmann::json conf;
    // Code 0 means the file was parsed. Codes 1 and 2, and any other code, map to "not found",
    // "cannot open" and "corrupt", and each of them returns false.
    switch (load_legacy_conf_json(path, conf)) {
    case 0:
        break;
    case 1:
        error = "legacy conf not found, using built-in defaults: " + path.string();
        return false;
    case 2:
        error = "cannot open " + path.string();
        return false;
    default:
        error = "corrupt legacy conf " + path.string();
        return false;
    }
    auto app = conf.find("app");
    if (app == conf.end() || !app->is_object()) {
        error = "no 'app' group in " + path.string();
        return false;
    }
    auto flag = app->find("brenvik_test_env");
    // The flag must be a JSON boolean; a string "true" or a number 1 is refused, not coerced.
    if (flag == app->end() || !flag->is_boolean()) {
        error = "missing/invalid 'app.brenvik_test_env' in " + path.string();
        return false;
    }
    env = flag->get<bool>() ? Env::test : Env::prod;
    return true;
}

// Returns a copy of the chosen constant.
Endpoints Config::resolve(Region region) const { return default_endpoints(env, region); }

std::string Config::describe() const { return "env=" + to_string(env); }

}  // namespace BrenvikDaemon::cloud_env
