/*
 * Implements the fake printer's handshake. The constructor builds the per-k token, IV, "/info"
 * reply and control payload under the mutex, then hands answer() to an in-process HTTP server.
 * answer() copies the state and the intercept under that mutex, records every control POST's query
 * along with its signature check, and lets an installed intercept answer first. Otherwise it
 * serves "/info", the upload path or the encrypted control payload. handshake(), update(),
 * set_intercept() and ctrl_queries() share the one mutex, so tests can change the state between
 * fetches while server threads answer.
 */
#include "support/fake_printer.hpp"

#include <stdexcept>

#include <openssl/evp.h>

#include "support/lan_crypto.hpp"

namespace brenvik_test {

namespace {

using nlohmann::json;

// Returns the lower-case hex of the MD5 digest, two characters per byte with the high nibble
// first; answer() uses it to recompute the control request's sign.
std::string md5_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0f]);
    }
    return out;
}

// True only for exactly `length` characters, each 0-9 or A-F, so a did of 32 lower-case hex digits
// is refused.
bool is_upper_hex(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Drops the query: "/ctrl?ts=1" gives "/ctrl". A target with no '?' comes back whole, because find
// gives npos and substr then takes everything.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

ServerReply json_reply(int status, const json& body) {
    return ServerReply{HttpTestServer::response(status, body.dump(), {{"Content-Type", "application/json"}})};
}

}  // namespace

// Splits on '&' after the first '?' and splits each piece at its first '='. A piece without '='
// gets an empty value, and empty pieces are kept. "/c?a=1&&b" gives (a,1), ("",""), (b,"").
// Because the loop runs while pos <= size, "/c?" yields one ("","") pair.
std::vector<std::pair<std::string, std::string>> query_params(const std::string& target) {
    std::vector<std::pair<std::string, std::string>> params;
    const auto q = target.find('?');
    if (q == std::string::npos) return params;
    std::size_t pos = q + 1;
    while (pos <= target.size()) {
        std::size_t end = target.find('&', pos);
        if (end == std::string::npos) end = target.size();
        const std::string pair = target.substr(pos, end - pos);
        const auto eq = pair.find('=');
        params.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
        pos = end + 1;
    }
    return params;
}

FakePrinter::FakePrinter(int k, unsigned short port, const std::function<void(FakePrinterHandshake&)>& setup,
                         std::chrono::milliseconds read_pause)
    : address("127.0.0." + std::to_string(k)) {
    // A k outside 1..254 throws before the lock is taken or the server exists.
    if (k < 1 || k > 254) throw std::invalid_argument("a fake printer lives at 127.0.0.1 to 127.0.0.254");
    // Requests wait for the whole state: answer() takes this lock first.
    std::lock_guard lock(mutex);
    HttpTestServerOptions options;
    options.address = address;
    options.port = port;
    options.read_pause = read_pause;
    server = std::make_unique<HttpTestServer>([this](const RecordedRequest& r) { return answer(r); }, options);
    // The broker the payload names is plain MQTT on port 1883 at the printer's own address.
    broker = "mqtt://" + address + ":1883";
    const std::string id = std::to_string(k);
    // k is padded to two digits and the text is cut or padded with 'x' to 32 characters. For k=3
    // the 35-character text is cut to 32, so the first 16 characters, which are hashed for the
    // sign, are "FakePrinterTok03".
    state.token = "FakePrinterTok" + std::string(k < 10 ? "0" : "") + id + "-AesKey" + id + "-0123456789";
    state.token.resize(32, 'x');
    // For k=3 this is already exactly 16 characters, "iv-of-printer-03".
    state.iv = "iv-of-printer-" + std::string(k < 10 ? "0" : "") + id;
    state.iv.resize(16, 'v');
    state.upload_token = "upload-token-" + id;
    // ctrlInfoUrl is built once here from ctrl_path. A later update() that changes ctrl_path
    // leaves this URL unchanged unless info is edited too.
    state.info = {{"token", state.token},
                  {"ctrlInfoUrl", url(state.ctrl_path)},
                  {"usn", "uuid:fake-printer-" + id},
                  {"cn", "FAKE" + id},
                  {"deviceName", "Bench printer " + id},
                  {"modelId", "FX20"},
                  {"modelName", "Fox 20"},
                  {"deviceType", "printer"},
                  {"ip", address}};
    state.payload = {{"broker", broker},
                     {"deviceId", "FAKE-DEVICE-" + id},
                     {"username", "bench"},
                     {"password", "pw-" + id + "-not-for-logs"}};
    // setup edits the state directly while the lock taken above is still held, before any request
    // can read it.
    if (setup) setup(state);
}

FakePrinter::~FakePrinter() { server->stop(); }

std::string FakePrinter::url(const std::string& path) const {
    return "http://" + address + ":" + std::to_string(port()) + path;
}

std::string FakePrinter::upload_url() const {
    const FakePrinterHandshake current = handshake();
    return url(current.upload_path) + "?s=" + current.upload_token;
}

FakePrinterHandshake FakePrinter::handshake() const {
    std::lock_guard lock(mutex);
    return state;
}

void FakePrinter::update(const std::function<void(FakePrinterHandshake&)>& change) {
    std::lock_guard lock(mutex);
    change(state);
}

void FakePrinter::set_intercept(Intercept replacement) {
    std::lock_guard lock(mutex);
    intercept = std::move(replacement);
}

std::string FakePrinter::encrypt(const std::string& plaintext) const {
    const FakePrinterHandshake current = handshake();
    return encrypt_ctrl_info(plaintext, current.token, current.iv);
}

std::string FakePrinter::ctrl_reply(const std::string& iv, const std::string& info) {
    return json{{"code", 0}, {"data", {{"token", iv}, {"info", info}}}}.dump();
}

std::vector<CtrlQuery> FakePrinter::ctrl_queries() const {
    std::lock_guard lock(mutex);
    return queries;
}

// The lock is released before the intercept runs, so a hook may call update() or set_intercept()
// without deadlocking.
ServerReply FakePrinter::answer(const RecordedRequest& request) {
    FakePrinterHandshake current;
    Intercept hook;
    {
        std::lock_guard lock(mutex);
        current = state;
        hook = intercept;
    }
    const std::string path = path_of(request.target);
    const bool is_info = request.method == "GET" && path == "/info";
    const bool is_ctrl = request.method == "POST" && path == current.ctrl_path;
    bool signature_ok = false;
    // Every POST to the control path is recorded, even when the intercept then answers it, so
    // tests see what the daemon signed.
    if (is_ctrl) {
        CtrlQuery query;
        query.target = request.target;
        // A later duplicate overwrites an earlier one, so the last ts, nonce, sign or did in the
        // query wins.
        for (const auto& [name, value] : query_params(request.target)) {
            if (name == "ts") query.ts = value;
            if (name == "nonce") query.nonce = value;
            if (name == "sign") query.sign = value;
            if (name == "did") query.did = value;
        }
        // The sign must equal md5_hex(md5_hex(first 16 token characters) + ts + nonce) exactly, so
        // an upper-case sign fails. An empty ts or nonce also fails.
        query.signature_ok = !query.ts.empty() && !query.nonce.empty() && is_upper_hex(query.did, 32) &&
                             query.sign == md5_hex(md5_hex(current.token.substr(0, 16)) + query.ts + query.nonce);
        signature_ok = query.signature_ok;
        std::lock_guard lock(mutex);
        queries.push_back(std::move(query));
    }
    // A reply from the hook replaces everything below, including the 404 and 401 answers.
    if (hook) {
        if (auto reply = hook(request)) return *reply;
    }
    if (is_info) return json_reply(200, current.info);
    // Only the Authorization header is checked here, not the "s" value in the URL.
    if (request.method == "POST" && path == current.upload_path) {
        if (request.header("Authorization") != "Bearer " + current.upload_token)
            return json_reply(401, {{"code", 401}, {"msg", "bad token"}});
        return json_reply(200, {{"code", 200}, {"msg", "ok"}});
    }
    // Anything other than /info, upload or control gets 404 before any signature check, so "bad
    // sign" only comes from the control path.
    if (!is_ctrl) return json_reply(404, {{"code", 404}, {"msg", "not found"}});
    if (!signature_ok) return json_reply(401, {{"code", 401}, {"msg", "bad sign"}});
    // The reply's "token" is the IV and its "info" is the payload encrypted with the token and IV;
    // the daemon must decrypt it to read broker, deviceId, username and password.
    return ServerReply{HttpTestServer::response(
        200, ctrl_reply(current.iv, encrypt_ctrl_info(current.payload.dump(), current.token, current.iv)),
        {{"Content-Type", "application/json"}})};
}

}  // namespace brenvik_test
