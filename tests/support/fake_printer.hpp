#pragma once

// A LAN printer as the daemon meets it, alone on 127.0.0.K: the handshake
// ("/info" and the control URL) on an in-process HTTP server at a free port.
// The control request's signed query is checked the way a real printer
// checks it, and the link parameters go back encrypted with the printer's
// token and IV. The MQTT broker that a printer runs is FakeLanPrinter's
// (fake_lan_printer.hpp): `broker_url` is what this payload names for it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_server.hpp"

namespace brenvik_test {

// What the printer answers; tests change it between fetches with `update`.
struct FakePrinterHandshake {
    std::string token;            // "/info" token; characters 16 to 31 are the AES key
    std::string iv;               // the control reply's "token": the AES IV
    nlohmann::json info;          // the whole "/info" reply
    nlohmann::json payload;       // the plaintext control payload
    std::string ctrl_path = "/ctrl";  // where the control request is served
    std::string upload_path = "/upload";  // where print files are posted
    std::string upload_token;            // the "s" query value the upload URL carries
};

// One control request as the printer read its query.
struct CtrlQuery {
    std::string target;
    std::string ts;
    std::string nonce;
    std::string sign;
    std::string did;
    bool signature_ok = false;  // sign == md5(md5(token[0:16]) + ts + nonce), did 32 upper-case hex
};

class FakePrinter {
public:
    // A reply in place of the printer's own, for broken and slow printers;
    // nullopt lets the printer answer.
    using Intercept = std::function<std::optional<ServerReply>(const RecordedRequest&)>;

    // k: the last byte of the printer's address 127.0.0.k (1 to 254); port 0
    // takes a free one (the printer's real port 18910 only inside a test's
    // own network namespace). `setup` changes the handshake before the
    // first request can be answered. `read_pause`: a slow printer, pausing
    // after each body piece it reads.
    explicit FakePrinter(int k, unsigned short port = 0,
                         const std::function<void(FakePrinterHandshake&)>& setup = {},
                         std::chrono::milliseconds read_pause = std::chrono::milliseconds(0));
    ~FakePrinter();
    FakePrinter(const FakePrinter&) = delete;
    FakePrinter& operator=(const FakePrinter&) = delete;

    const std::string& ip() const { return address; }
    unsigned short port() const { return server->port(); }
    // "http://<ip>:<port>" followed by path.
    std::string url(const std::string& path) const;
    const std::string& broker_url() const { return broker; }
    // The file upload URL the printer reports in its status: the upload path
    // with the access token as the query key "s". A POST there that brings
    // "Authorization: Bearer <token>" is answered {"code":200,"msg":"ok"}.
    std::string upload_url() const;

    FakePrinterHandshake handshake() const;
    void update(const std::function<void(FakePrinterHandshake&)>& change);
    void set_intercept(Intercept intercept);

    // The "info" text of the control reply for this plaintext, with the
    // current token and IV.
    std::string encrypt(const std::string& plaintext) const;
    // {"code":0,"data":{"token":iv,"info":info}}: the control reply body.
    static std::string ctrl_reply(const std::string& iv, const std::string& info);

    std::vector<RecordedRequest> requests() const { return server->requests(); }
    std::vector<CtrlQuery> ctrl_queries() const;

private:
    ServerReply answer(const RecordedRequest& request);

    std::string address;
    std::string broker;
    mutable std::mutex mutex;
    FakePrinterHandshake state;
    Intercept intercept;
    std::vector<CtrlQuery> queries;
    std::unique_ptr<HttpTestServer> server;
};

// The query parameters of a request target, in order; later duplicates kept.
std::vector<std::pair<std::string, std::string>> query_params(const std::string& target);

}  // namespace brenvik_test
