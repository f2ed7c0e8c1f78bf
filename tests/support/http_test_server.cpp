/*
 * Records and answers one HTTP request per connection. serve() wraps the socket in TLS when
 * configured, and read_request() parses the head with Beast, then streams the body through a fixed
 * buffer into an MD5 and a capped copy. The record is appended under the shared mutex, and the
 * script current at that moment picks the raw reply bytes. set_script() may swap scripts at any
 * time; each exchange uses the one it copied after reading.
 */
#include "support/http_test_server.hpp"

#include <strings.h>

#include <limits>
#include <memory>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <openssl/evp.h>

namespace brenvik_test {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

// Linear search in arrival order, so among duplicate fields the first wins. A missing field and an
// empty one both give "".
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return {};
}

// Tells an absent field from an empty one, which header() cannot.
bool RecordedRequest::has_header(const std::string& name) const {
    for (const auto& entry : headers)
        if (strcasecmp(entry.first.c_str(), name.c_str()) == 0) return true;
    return false;
}

struct HttpTestServer::State {
    HttpTestServerOptions options;
    std::unique_ptr<boost::asio::ssl::context> tls_ctx;
    mutable std::mutex mutex;
    Script script;
    std::vector<RecordedRequest> requests;
};

namespace {

// Finishes the context and hex-encodes the digest in lower case; the context takes no more updates
// afterwards.
std::string md5_hex(EVP_MD_CTX* ctx) {
    unsigned char digest[16];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
}

// Reads one request into `record`; false when the connection ended first.
template <typename Stream>
bool read_request(Stream& stream, const HttpTestServerOptions& options, RecordedRequest& record) {
    boost::beast::flat_buffer buffer;
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // none misbehaves in Boost 1.74
    // Header blocks up to 1 MiB are accepted, so tests can send oversized ones without the parse
    // failing early.
    parser.header_limit(1 << 20);
    boost::system::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    // A failed header read returns false with method and target empty, and the caller still
    // records that empty request.
    if (ec) return false;
    const auto& head = parser.get();
    record.method = std::string(head.method_string());
    record.target = std::string(head.target());
    for (const auto& field : head) record.headers.emplace_back(field.name_string(), field.value());

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr);
    std::vector<char> piece(options.read_piece);
    bool ok = true;
    // Each pass points the body at the whole piece; after the read, the unfilled size gives the
    // bytes that arrived. With read_piece 65536 and 1000 bytes left unfilled, got is 64536.
    // need_buffer only means the piece filled up.
    while (!parser.is_done()) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        http::read(stream, buffer, parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        const std::size_t got = piece.size() - parser.get().body().size;
        EVP_DigestUpdate(md5.get(), piece.data(), got);
        record.body_size += got;
        // room falls to 0 once keep_body_bytes are kept, while body_size and the MD5 still count
        // every byte. A 3 MiB body under the 1 MiB default keeps 1048576 bytes and reports
        // body_size 3145728.
        const std::uint64_t room =
            options.keep_body_bytes > record.body.size() ? options.keep_body_bytes - record.body.size() : 0;
        record.body.append(piece.data(), std::min<std::uint64_t>(room, got));
        // Bytes from a failing read are counted first, so a body cut mid-way shows what arrived
        // and complete stays false.
        if (ec) {
            ok = false;
            break;
        }
        if (options.read_pause.count() > 0) std::this_thread::sleep_for(options.read_pause);
    }
    // The digest is finished even for an incomplete body and covers only the bytes that arrived.
    record.body_md5 = md5_hex(md5.get());
    record.complete = ok;
    return ok;
}

}  // namespace

// The TLS context is loaded before the listener exists, so serve() never runs without it. Unusable
// PEM makes these asio calls throw out of the constructor.
HttpTestServer::HttpTestServer(Script script, HttpTestServerOptions options) : state(std::make_shared<State>()) {
    state->options = std::move(options);
    state->script = std::move(script);
    if (state->options.tls) {
        state->tls_ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        state->tls_ctx->use_certificate_chain(boost::asio::buffer(state->options.cert.cert_pem));
        state->tls_ctx->use_private_key(boost::asio::buffer(state->options.cert.key_pem),
                                        boost::asio::ssl::context::pem);
    }
    listener = std::make_unique<LoopbackListener>([this](tcp::socket& socket) { serve(socket); },
                                                  state->options.address, state->options.port);
}

HttpTestServer::~HttpTestServer() { listener->stop(); }

std::string HttpTestServer::url(const std::string& path) const {
    return std::string(state->options.tls ? "https" : "http") + "://" + state->options.address + ":" +
           std::to_string(port()) + path;
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
    std::lock_guard lock(state->mutex);
    return state->requests;
}

void HttpTestServer::set_script(Script script) {
    std::lock_guard lock(state->mutex);
    state->script = std::move(script);
}

void HttpTestServer::serve(tcp::socket& socket) {
    auto exchange = [&](auto& stream) {
        RecordedRequest record;
        const bool whole = read_request(stream, state->options, record);
        Script script;
        {
            std::lock_guard lock(state->mutex);
            // Even a request that ended early is recorded, so tests see partial uploads. The
            // script is copied so it runs without the lock.
            state->requests.push_back(record);
            script = state->script;
        }
        if (!whole) return;
        const ServerReply reply = script ? script(record) : ServerReply{response(200, "ok")};
        // When wait_for_stop reports true, the delayed reply is never written.
        if (reply.delay.count() > 0 && listener->wait_for_stop(reply.delay)) return;
        if (reply.hang) {
            // A hang lasts until the server stops or ten minutes pass, then the connection ends
            // without a reply.
            listener->wait_for_stop(std::chrono::minutes(10));
            return;
        }
        boost::system::error_code ec;
        // Write errors are ignored, since the client may already have gone.
        boost::asio::write(stream, boost::asio::buffer(reply.raw), ec);
    };
    if (!state->options.tls) {
        exchange(socket);
        boost::system::error_code ignored;
        // The half-close marks the end of the reply. The drain loop below then reads until the
        // client closes or an error occurs, using `ignored` as its stop flag; if the shutdown
        // itself fails, the loop is skipped.
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        // Let the client read to the end before the socket closes.
        char sink[4096];
        while (!ignored) socket.read_some(boost::asio::buffer(sink), ignored);
        return;
    }
    boost::asio::ssl::stream<tcp::socket&> tls_stream(socket, *state->tls_ctx);
    boost::system::error_code ec;
    // A failed TLS handshake ends the connection before anything is recorded.
    tls_stream.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return;
    exchange(tls_stream);
    // Sends the TLS close before the socket is closed; errors are ignored.
    tls_stream.shutdown(ec);
}

std::string HttpTestServer::response(int status, const std::string& body,
                                     const std::vector<std::pair<std::string, std::string>>& headers) {
    // The reason phrase is always "Test", and Content-Length comes from the body: response(404,
    // "no") writes "Content-Length: 2".
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return out + body;
}

// Chunk sizes are written in lower-case hex, so a 26-byte piece gets the size line "1a". The final
// "0" chunk ends the body, and an empty piece would end it at that point.
std::string HttpTestServer::chunked_response(int status, const std::vector<std::string>& pieces) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Test\r\nTransfer-Encoding: chunked\r\n"
                      "Connection: close\r\n\r\n";
    char size[32];
    for (const auto& piece : pieces) {
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

}  // namespace brenvik_test
