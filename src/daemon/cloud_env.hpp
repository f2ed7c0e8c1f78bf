#pragma once

// Which of the maker's two clouds (production or test) the daemon talks to,
// and the built-in endpoints of each environment and region. One switch in
// the slicer's configuration moves every cloud URL, header and broker.

#include <filesystem>
#include <string>

namespace BrenvikDaemon::cloud_env {

enum class Env { prod = 0, test = 1 };
enum class Region { CN = 0, Global = 1 };

struct Endpoints {
    std::string api_base_url;     // https://<api host>/p/{p,t}/workbench/api, no trailing '/'
    std::string api_host;
    std::string mqtt_broker_uri;  // mqtts://<host>:8883 (prod) or mqtt://<host>:1883 (test)
    std::string xx_is_cn;         // "1" for CN, "0" for Global
};

extern const Endpoints kProdCN;
extern const Endpoints kTestCN;
extern const Endpoints kProdGlobal;
extern const Endpoints kTestGlobal;

const Endpoints& default_endpoints(Env env, Region region);

// Case-insensitive (ASCII), no trimming. Leaves `out` alone when not recognised.
bool parse_region(const std::string& text, Region& out);
Region parse_region_or(const std::string& text, Region fallback);

std::string to_string(Env env);
std::string to_string(Region region);

// Process-wide; written once by start-up before any other thread exists,
// read-only afterwards.
class Config {
public:
    static Config& instance();

    // Reads "app"."brenvik_test_env" from the slicer's configuration. On
    // false `env` keeps its value and `error` says why.
    bool load(const std::filesystem::path& path, std::string& error);
    Endpoints resolve(Region region) const;
    std::string describe() const;

    Env env = Env::prod;
};

}  // namespace BrenvikDaemon::cloud_env
