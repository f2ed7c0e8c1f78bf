/*
 * Scripts a fake cloud API on the HTTPS test server and checks each request it receives. Every
 * request goes through `serve`, which splits off the query and base path, lower-cases header
 * names, and checks the signed headers, token rules and body type. It records the request with its
 * violations under the mutex, then picks the first queued one-shot reply of the path, else the
 * standing one, else a 404 envelope. A reply with a gate blocks the server's handler thread on the
 * condition variable until `open_gate` or destruction. `fake_cloud_at` puts the fake in place of a
 * real API host through a private hosts file.
 */
#include "support/fake_cloud.hpp"

#include <cctype>
#include <utility>

#include "net/signing.hpp"
#include "support/analytics_body.hpp"
#include "support/netns.hpp"

namespace brenvik_test {

using nlohmann::json;

namespace {

// Malformed escapes stay as they came.
std::string url_decode(const std::string& text) {
    std::string out;
    // When `percent_decode` reports failure, the raw text is returned.
    return percent_decode(text, out) ? out : text;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The lower-case header names every request must carry; they are compared against the lower-cased
// stored names.
const char* const kSignedHeaders[] = {"xx-timestamp", "xx-nonce",       "xx-signature", "xx-version",
                                      "xx-is-cn",     "xx-device-type", "xx-language"};

}  // namespace

// Splits on '&', then on the first '='. "a=1&b=%20&c" gives {a: "1", b: " ", c: ""}. A repeated
// name keeps its last value, an empty segment adds an empty name, and a trailing '&' ends the
// loop.
std::map<std::string, std::string> parse_form(const std::string& text) {
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('&', pos);
        if (end == std::string::npos) end = text.size();
        const std::string pair = text.substr(pos, end - pos);
        const std::size_t equals = pair.find('=');
        if (equals == std::string::npos)
            out[url_decode(pair)] = "";
        else
            out[url_decode(pair.substr(0, equals))] = url_decode(pair.substr(equals + 1));
        pos = end + 1;
    }
    return out;
}

// `server` is declared last, so it is built after `options`, `ca` and the other state its handler
// uses, and it is destroyed first.
FakeCloud::FakeCloud(const std::filesystem::path& folder, FakeCloudOptions opts)
    : options(std::move(opts)),
      ca_path(ca.write_cert(folder / "fake_cloud_ca.pem")),
      server([this](const RecordedRequest& request) { return serve(request); },
             HttpTestServerOptions{.tls = true, .cert = ca.issue(options.names), .address = options.address, .port = options.port}) {}

FakeCloud::~FakeCloud() {
    {
        std::lock_guard lock(mutex);
        // Set under the lock so a gated handler's wait predicate sees it.
        stopping = true;
    }
    gate_opened.notify_all();
    // Handlers woken above return a dropped connection, so stopping the server does not wait on a
    // gate.
    server.stop();
}

std::string FakeCloud::base_url() const {
    return "https://" + options.address + ":" + std::to_string(server.port()) + options.base_path;
}

void FakeCloud::answer(const std::string& path, CloudReply reply) {
    std::lock_guard lock(mutex);
    // "v5/printer/list" and "/v5/printer/list" name the same entry.
    standing[path.front() == '/' ? path : "/" + path] = std::move(reply);
}

void FakeCloud::answer_once(const std::string& path, CloudReply reply) {
    std::lock_guard lock(mutex);
    // Queued first in, first out; each one is used by a single request.
    once[path.front() == '/' ? path : "/" + path].push_back(std::move(reply));
}

void FakeCloud::open_gate(const std::string& gate) {
    {
        std::lock_guard lock(mutex);
        open_gates.insert(gate);
    }
    gate_opened.notify_all();
}

void FakeCloud::expect_token(const std::string& value) {
    std::lock_guard lock(mutex);
    token = value;
}

std::vector<CloudRequest> FakeCloud::requests(const std::string& path) const {
    std::lock_guard lock(mutex);
    // An empty path gives all requests in arrival order.
    if (path.empty()) return seen;
    const std::string key = path.front() == '/' ? path : "/" + path;
    std::vector<CloudRequest> out;
    for (const auto& r : seen)
        if (r.path == key) out.push_back(r);
    return out;
}

std::size_t FakeCloud::count(const std::string& path) const { return requests(path).size(); }

std::vector<std::string> FakeCloud::violations() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& r : seen)
        for (const auto& v : r.violations) out.push_back(r.method + " " + r.path + ": " + v);
    return out;
}

std::string FakeCloud::envelope(int code, const std::string& msg, const json& data) {
    json body{{"code", code}, {"msg", msg}};
    if (!data.is_null()) body["data"] = data;
    return body.dump();
}

std::string FakeCloud::login_envelope(const std::string& user_id, const std::string& token, const json& user_extra) {
    json user{{"id", user_id}, {"user_nickname", "nick-" + user_id}, {"user_login", "login-" + user_id},
              {"casdoor_user_token", "casdoor-" + user_id}};
    // Keys in `user_extra` replace the defaults of the same name.
    if (user_extra.is_object()) user.update(user_extra);
    return envelope(1, "ok", json{{"token", token}, {"user", user}});
}

std::string FakeCloud::deep_envelope(std::size_t depth) {
    // Depth 3 gives "[[[]]]", placed as both "user.deep" and "printers".
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    return R"({"code":1,"msg":"ok","msg_id":"m-deep","data":{"token":"tok-deep","access_token":"from-deep",)"
           R"("msg_id":"m-deep","params":{"x":1},"user":{"id":"9009","deep":)" +
           deep + R"(},"printers":)" + deep + "}}";
}

bool FakeCloud::is_public(const std::string& path) {
    // The forwarded calls that may go out before a login, too.
    return path.find("/public/") != std::string::npos || path.rfind("/user/captcha/", 0) == 0 ||
           path == "/v3/lan_network/index" || path == "/v3/engine/getLatestVersion" ||
           path == "/user/verification_code/newSend" || path == "/portal/index/get_version";
}

ServerReply FakeCloud::serve(const RecordedRequest& request) {
    CloudRequest seen_request;
    seen_request.method = request.method;
    std::string target = request.target;
    if (const auto q = target.find('?'); q != std::string::npos) {
        seen_request.query = target.substr(q + 1);
        target.resize(q);
    }
    auto& violations = seen_request.violations;
    // A target outside the base path is kept whole as the path, so it matches no scripted path.
    if (target.rfind(options.base_path, 0) == 0)
        target = target.substr(options.base_path.size());
    else
        violations.push_back("target outside the API base path: " + request.target);
    if (target.find("//") != std::string::npos) violations.push_back("double slash in " + target);
    seen_request.path = target;
    seen_request.body = request.body;
    // `emplace` keeps the first value of a repeated header name.
    for (const auto& [name, value] : request.headers) seen_request.headers.emplace(lower(name), value);
    const auto header = [&](const char* name) {
        const auto it = seen_request.headers.find(name);
        return it == seen_request.headers.end() ? std::string() : it->second;
    };

    for (const char* name : kSignedHeaders)
        if (!seen_request.headers.count(name)) violations.push_back(std::string("missing header ") + name);
    const auto& keys = BrenvikDaemon::sign::default_signing_keys();
    // The signature is the MD5 hex of a, timestamp, version, b, nonce and a again; a missing
    // header counts as an empty string.
    const std::string expected = BrenvikDaemon::sign::md5_hex(keys.a + header("xx-timestamp") + header("xx-version") +
                                                              keys.b + header("xx-nonce") + keys.a);
    if (header("xx-signature") != expected) violations.push_back("bad XX-Signature");
    // Only the length is checked: 36 is the 8-4-4-4-12 hex form with its four hyphens.
    if (header("xx-nonce").size() != 36) violations.push_back("XX-Nonce is not a UUID text");
    if (header("xx-device-type") != "pcf") violations.push_back("XX-Device-Type is not pcf");

    // An exact match, so a value with "; charset=..." does not count as a form.
    const bool is_form = lower(header("content-type")) == "application/x-www-form-urlencoded";
    // A GET's members come from its query; a GET body is not read.
    if (request.method == "GET")
        seen_request.form = parse_form(seen_request.query);
    else if (is_form)
        seen_request.form = parse_form(request.body);
    else if (lower(header("content-type")) == "application/json" && !json::accept(request.body))
        violations.push_back("JSON body does not parse");

    CloudReply reply{404, envelope(404, "no such path")};
    {
        std::lock_guard lock(mutex);
        // Under the lock because `token` can change through `expect_token`.
        if (is_public(target)) {
            if (seen_request.headers.count("xx-token")) violations.push_back("XX-Token on a public call");
        } else if (!seen_request.headers.count("xx-token") || header("xx-token").empty()) {
            violations.push_back("no XX-Token on a signed call");
        } else if (!token.empty() && header("xx-token") != token) {
            violations.push_back("XX-Token is not the expected token");
        }
        const bool wants_form = target == "/user/public/login" || target == "/v3/public/loginWithAccessToken" ||
                                target == "/user/public/register";
        if (wants_form && !is_form) violations.push_back("form call without the form content type");
        seen.push_back(seen_request);
        // A path whose one-shot queue is used up falls back to the standing reply.
        if (auto it = once.find(target); it != once.end() && !it->second.empty()) {
            reply = std::move(it->second.front());
            it->second.pop_front();
        } else if (auto st = standing.find(target); st != standing.end()) {
            reply = st->second;
        }
    }
    if (!reply.gate.empty()) {
        std::unique_lock lock(mutex);
        // The predicate guards against spurious wakeups; the lock is released while waiting, so
        // other requests go on.
        gate_opened.wait(lock, [&] { return stopping || open_gates.count(reply.gate) > 0; });
        if (stopping) return ServerReply{"", std::chrono::milliseconds(0), false};
    }
    if (reply.drop) return ServerReply{"", std::chrono::milliseconds(0), false};
    // Replies are always labelled JSON, whatever the body.
    return ServerReply{HttpTestServer::response(reply.status, reply.body, {{"Content-Type", "application/json"}})};
}

void FakeCloud::answer_account(const std::string& user_id, const std::string& token, const nlohmann::json& printers) {
    answer("/user/public/login", {200, login_envelope(user_id, token)});
    answer("v5/printer/list", {200, envelope(1, "ok", {{"printers", printers}})});
    answer("farm/message/list", {200, envelope(1, "ok", {{"list", nlohmann::json::array()}})});
    answer("work/index/getUserStore", {200, envelope(1, "ok", {{"total", 10}})});
}

std::unique_ptr<FakeCloud> fake_cloud_at(const std::filesystem::path& folder, const std::string& api_host,
                                         const std::string& api_base_url, std::string& error,
                                         const std::string& extra_hosts) {
    FakeCloudOptions options;
    options.address = "127.0.0.5";
    // Fixed address and port, so the real base URL, which carries no port, reaches the fake; the
    // certificate names `api_host`.
    options.port = 443;
    options.names.dns_names = {api_host};
    const std::string authority = "https://" + api_host;
    if (api_base_url.rfind(authority, 0) != 0) {
        error = api_base_url + " is not under " + authority;
        return nullptr;
    }
    options.base_path = api_base_url.substr(authority.size());
    if (!mount_private_hosts(folder, "127.0.0.1 localhost\n" + options.address + " " + api_host + "\n" + extra_hosts,
                             error))
        return nullptr;
    return std::make_unique<FakeCloud>(folder, options);
}

}  // namespace brenvik_test
