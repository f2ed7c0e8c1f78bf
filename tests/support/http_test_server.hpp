#pragma once

// An in-process HTTP or HTTPS server on 127.0.0.1 (or the loopback address
// in its options) at a free port, each
// connection on a thread of its own. Every request is recorded (method,
// target, header fields in order, body size and MD5, the body itself up to
// a limit); a per-test script decides the raw bytes that go back, so tests
// can answer with any status, chunked bodies, oversized header blocks,
// interim 1xx answers, a close in the middle of a body, or never answer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_listener.hpp"
#include "support/test_certs.hpp"

namespace brenvik_test {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::string body;                // the first keep_body_bytes bytes
    std::uint64_t body_size = 0;     // every body byte received
    std::string body_md5;            // lower-case hex MD5 of all body bytes
    bool complete = false;           // the whole request arrived

    // The first field of that name (ASCII case-insensitive); empty when none.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

struct ServerReply {
    std::string raw;                      // written back as it stands
    std::chrono::milliseconds delay{0};   // wait before writing
    bool hang = false;                    // never answer (until the server stops)
};

struct HttpTestServerOptions {
    bool tls = false;
    TestCert cert;                             // the server's certificate when tls
    std::uint64_t keep_body_bytes = 1 << 20;   // recorded body bytes per request
    std::chrono::milliseconds read_pause{0};   // pause after each body piece read
    std::size_t read_piece = 65536;            // body bytes per read
    std::string address = "127.0.0.1";         // a loopback address to listen on
    unsigned short port = 0;                   // 0: a free port
};

class HttpTestServer {
public:
    using Script = std::function<ServerReply(const RecordedRequest&)>;

    // Without a script every request gets 200 with the body "ok".
    explicit HttpTestServer(Script script = {}, HttpTestServerOptions options = {});
    ~HttpTestServer();

    unsigned short port() const { return listener->port(); }
    // "http(s)://<address>:<port>" followed by path.
    std::string url(const std::string& path = "/") const;
    std::vector<RecordedRequest> requests() const;
    int connections() const { return listener->connections(); }
    void set_script(Script script);
    void stop() { listener->stop(); }

    // A whole response with Content-Length and "Connection: close".
    static std::string response(int status, const std::string& body = "",
                                const std::vector<std::pair<std::string, std::string>>& headers = {});
    // A response with "Transfer-Encoding: chunked", one chunk per piece.
    static std::string chunked_response(int status, const std::vector<std::string>& pieces);

private:
    struct State;
    void serve(boost::asio::ip::tcp::socket& socket);

    std::shared_ptr<State> state;
    std::unique_ptr<LoopbackListener> listener;
};

}  // namespace brenvik_test
