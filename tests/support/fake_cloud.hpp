#pragma once

// A fake of the maker's cloud REST API: the in-process HTTPS test server with
// a certificate from a CA made for the test, answering each path from
// scripted envelopes. Every request is checked on arrival: the signed "XX-"
// headers (the signature recomputed with this build's signing keys), no
// "XX-Token" on public calls and the expected one on signed calls, the
// content type of form and JSON bodies. A reply can be held back until the
// test opens its gate, to order replies against later requests.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/cloud_env.hpp"
#include "support/http_test_server.hpp"
#include "support/test_certs.hpp"

namespace brenvik_test {

struct CloudReply {
    int status = 200;
    std::string body;
    // Held until open_gate(gate); empty: answered at once.
    std::string gate;
    // Closes the connection unanswered.
    bool drop = false;
};

struct CloudRequest {
    std::string method;
    std::string path;    // the target's path after the base URL's path, query removed
    std::string query;   // after "?", empty when none
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
    // Form members of a form body, or query members of a GET, URL-decoded.
    std::map<std::string, std::string> form;
    std::vector<std::string> violations;  // what the checks found wrong
};

struct FakeCloudOptions {
    std::string address = "127.0.0.1";
    unsigned short port = 0;  // 0: a free one
    CertOptions names = loopback_names();
    // The path under which the API lives, as in the built-in base URLs.
    std::string base_path = "/p/t/workbench/api";
};

class FakeCloud {
public:
    // Writes the CA certificate into `folder` for the client to trust.
    explicit FakeCloud(const std::filesystem::path& folder, FakeCloudOptions options = {});
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    // "https://<address>:<port><base_path>".
    std::string base_url() const;
    unsigned short port() const { return server.port(); }
    std::string host() const { return options.address; }
    const std::filesystem::path& ca_file() const { return ca_path; }

    // The standing reply of a path ("/user/public/login", "v5/printer/list").
    void answer(const std::string& path, CloudReply reply);
    // One reply for the next request of the path, before the standing one.
    void answer_once(const std::string& path, CloudReply reply);
    void open_gate(const std::string& gate);
    // What a password login of the user reads: the login itself, then the
    // printer list (these printers), an empty message list and the store.
    void answer_account(const std::string& user_id, const std::string& token, const nlohmann::json& printers);
    // The token that signed calls must carry; empty: any non-empty one.
    void expect_token(const std::string& token);

    std::vector<CloudRequest> requests(const std::string& path = "") const;
    std::size_t count(const std::string& path) const;
    // Every check failure of every request so far.
    std::vector<std::string> violations() const;

    // {"code": code, "msg": msg, "data": data}, "data" left out when null.
    static std::string envelope(int code, const std::string& msg, const nlohmann::json& data = nullptr);
    // A successful login reply for the user.
    static std::string login_envelope(const std::string& user_id, const std::string& token,
                                      const nlohmann::json& user_extra = nlohmann::json::object());

    // A successful envelope whose "data" reads as a login, an OAuth token, a
    // command reply and a printer list, but nests arrays `depth` deep: valid
    // JSON that no reply of ours comes near.
    static std::string deep_envelope(std::size_t depth = 100000);

    // The paths of the public calls, which must go out without a token.
    static bool is_public(const std::string& path);

private:
    ServerReply serve(const RecordedRequest& request);

    FakeCloudOptions options;
    TestCa ca;
    std::filesystem::path ca_path;
    mutable std::mutex mutex;
    std::condition_variable gate_opened;
    bool stopping = false;
    std::set<std::string> open_gates;
    std::map<std::string, CloudReply> standing;
    std::map<std::string, std::deque<CloudReply>> once;
    std::string token;
    std::vector<CloudRequest> seen;
    HttpTestServer server;
};

// A fake cloud in place of a real API base URL "https://<host><path>": a
// private /etc/hosts (the test runs in a fresh network and mount namespace)
// sends the host to 127.0.0.5, where the cloud answers on 443 certified for
// that name; `extra_hosts` adds lines. Null with `error` set when the hosts
// file cannot be put in place.
std::unique_ptr<FakeCloud> fake_cloud_at(const std::filesystem::path& folder, const std::string& api_host,
                                         const std::string& api_base_url, std::string& error,
                                         const std::string& extra_hosts = "");

// The same under the API a daemon starts with when the slicer switches
// nothing: production, region CN.
inline std::unique_ptr<FakeCloud> fake_production_cloud(const std::filesystem::path& folder, std::string& error,
                                                        const std::string& extra_hosts = "") {
    namespace cloud_env = BrenvikDaemon::cloud_env;
    const auto& cn = cloud_env::default_endpoints(cloud_env::Env::prod, cloud_env::Region::CN);
    return fake_cloud_at(folder, cn.api_host, cn.api_base_url, error, extra_hosts);
}

// "a=1&b=%20" into its decoded members.
std::map<std::string, std::string> parse_form(const std::string& text);

}  // namespace brenvik_test
