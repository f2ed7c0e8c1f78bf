/*
 * Runs one attempt of an HTTP(S) request as a chain of asynchronous handlers on one io_context.
 * run picks the host or proxy to resolve, on_resolve connects, and on_connect either tunnels
 * through CONNECT, starts TLS or writes at once. The body goes whole or in chunks with progress,
 * and the response is read header first under a body cap. Each handler captures shared_from_this,
 * so the session lives while an operation is pending; work done on other threads holds it weakly
 * and comes back through the loop's LoopLink. Every outcome reaches finish, whose `finished` flag
 * lets the completion run once, while `resolved` and `waiting_for_file` settle races between a
 * timer and the answer it guards.
 */
#include "net/http_session.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/log/trivial.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "ipc/peer_text.hpp"

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace BrenvikDaemon {

namespace {

// Bounds the TLS close exchange after a response; the caller already has the response, so this
// only limits how long the socket lingers.
constexpr auto kTlsCloseTimeout = std::chrono::seconds(2);

// Ends the links of one loop when the loop shuts down.
class LoopLinkService : public asio::io_context::service {
public:
    // use_service creates one LoopLinkService per io_context on first use and finds it again by
    // this id.
    static asio::io_context::id id;
    explicit LoopLinkService(asio::io_context& io)
        : asio::io_context::service(io), link(std::make_shared<LoopLink>(io.get_executor())) {}
    // Shared so that handlers queued on worker threads keep the link itself alive after the
    // service is gone; only its open flag tells them the loop has shut down.
    const std::shared_ptr<LoopLink> link;

private:
    // Runs before the loop's queued handlers are destroyed: nothing posted
    // after it could ever run.
    void shutdown() override { link->close(); }
};

asio::io_context::id LoopLinkService::id;

// An address with a numeric port, as an endpoint; none for a name.
std::optional<tcp::endpoint> literal_endpoint(const std::string& host, const std::string& port) {
    boost::system::error_code not_an_address;
    const auto address = asio::ip::make_address(host, not_an_address);
    unsigned short number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (not_an_address || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
    return tcp::endpoint(address, number);
}

}  // namespace

ThreadPool& http_worker_pool() {
    // OpenSSL registers its clean-up at exit when first used; used first
    // here, it runs after the pool below has let its workers end.
    static const bool tls_library_ready = OPENSSL_init_ssl(0, nullptr) == 1;
    (void)tls_library_ready;
    static ThreadPool pool(kHttpWorkerThreads, "http_work");
    return pool;
}

// Checking and posting under the lock means that once close() has returned, no handler can reach
// the executor.
bool LoopLink::post(std::function<void()> handler) {
    std::lock_guard lock(mutex);
    if (!open) return false;
    asio::post(executor, std::move(handler));
    return true;
}

void LoopLink::close() {
    std::lock_guard lock(mutex);
    open = false;
}

std::shared_ptr<LoopLink> loop_link(asio::io_context& io) { return asio::use_service<LoopLinkService>(io).link; }

// The stream is built on *ssl_ctx, so ssl_ctx must stay declared before stream; nothing starts
// until run().
Session::Session(asio::io_context& io_in, std::shared_ptr<asio::ssl::context> ssl_ctx_in, HttpRequest request_in,
                 const UrlParts& url, std::optional<proxy_env::Endpoint> proxy_in, std::string proxy_credentials_in,
                 HostLookup lookup_in, Completion completion_in)
    : ssl_ctx(std::move(ssl_ctx_in)),
      io(io_in),
      lookup(std::move(lookup_in)),
      lookup_timer(io_in),
      stream(io_in, *ssl_ctx),
      file_timer(io_in),
      request(std::move(request_in)),
      tls(url.tls),
      host(url.host),
      port(url.port),
      target(url.target),
      proxy(std::move(proxy_in)),
      proxy_credentials(std::move(proxy_credentials_in)),
      completion(std::move(completion_in)) {}

std::string request_for_log(const HttpRequest& request) {
    return log_text(request.method) + " " + log_text(redact_url_for_log(request.url));
}

std::string Session::log_name() const { return request_for_log(request); }

// A tcp_stream expiry covers every pending operation on it, so each phase re-arms it and the
// timeout applies per phase; on expiry the operation fails and goes through fail as retryable.
void Session::arm_deadline() { tcp().expires_after(std::chrono::milliseconds(request.timeout_ms)); }

void Session::close_socket() {
    beast::error_code ignored;
    tcp().socket().close(ignored);
}

void Session::run() {
    // With a proxy the connection goes to the proxy, so its host and port are resolved; the target
    // host appears only in CONNECT or the request.
    const std::string& lookup_host = proxy ? proxy->host : host;
    const std::string& lookup_port = proxy ? proxy->port : port;
    if (const auto endpoint = literal_endpoint(lookup_host, lookup_port)) {
        // Nothing to look up.
        asio::post(io, [self = shared_from_this(), endpoint = *endpoint] { self->on_resolve({}, {endpoint}); });
        return;
    }
    look_up(lookup_host, lookup_port);
}

void Session::look_up(const std::string& name, const std::string& service) {
    lookup_timer.expires_after(std::chrono::milliseconds(request.timeout_ms));
    lookup_timer.async_wait([self = shared_from_this()](const beast::error_code& ec) {
        // Whichever of this timer and on_resolve runs first sets `resolved` and the other returns;
        // operation_aborted comes from the cancel in on_resolve.
        if (ec == asio::error::operation_aborted || self->resolved) return;
        self->resolved = true;
        self->fail_str("resolve: host name look-up timed out after " + std::to_string(self->request.timeout_ms) +
                           " ms",
                       true);
    });
    // The answer comes from another thread: it holds the session weakly, so
    // a look-up that outlives its request (or the loop) finds nothing to call.
    const std::weak_ptr<Session> weak = weak_from_this();
    // May run on any thread; it never touches the session, only posts through the link, and a
    // closed link drops the handler with its endpoints.
    HostLookupDone done = [link = loop_link(io), weak](beast::error_code ec, std::vector<tcp::endpoint> endpoints) {
        link->post([weak, ec, endpoints = std::move(endpoints)] {
            if (const auto self = weak.lock()) self->on_resolve(ec, endpoints);
        });
    };
    // A caller's look-up replaces the worker path entirely.
    if (lookup) return lookup(name, service, std::move(done));
    const bool queued = http_worker_pool().enqueue_([name, service, weak, done] {
        // A request that has ended meanwhile needs no answer.
        if (weak.expired()) return;
        beast::error_code ec;
        std::vector<tcp::endpoint> endpoints;
        try {
            // Synchronous on this worker: an asynchronous look-up would start
            // the network library's own resolver thread, which stays.
            asio::io_context scratch;
            tcp::resolver resolver(scratch);
            // Resolution failures come back in ec; the catch covers exceptions such as allocation
            // failure, reported as no_memory.
            for (const auto& entry : resolver.resolve(name, service, ec)) endpoints.push_back(entry.endpoint());
        } catch (const std::exception&) {
            ec = asio::error::no_memory;
        }
        done(ec, std::move(endpoints));
    });
    // A refused job still reports through done and the link, so the session fails on a later turn
    // of the loop, never inside run().
    if (!queued) done(asio::error::operation_aborted, {});
}

void Session::on_resolve(const beast::error_code& ec, const std::vector<tcp::endpoint>& endpoints) {
    if (resolved) return;
    resolved = true;
    lookup_timer.cancel();
    if (ec) return fail(ec, "resolve");
    // An empty answer without an error is treated as host_not_found.
    if (endpoints.empty()) return fail(asio::error::host_not_found, "resolve");
    arm_deadline();
    // Tries the endpoints in order until one accepts, under the deadline armed just before.
    tcp().async_connect(endpoints, [self = shared_from_this()](const beast::error_code& ec, const tcp::endpoint&) {
        self->on_connect(ec);
    });
}

void Session::on_connect(const beast::error_code& ec) {
    if (ec) return fail(ec, "connect");
    // Only TLS tunnels through CONNECT; a plain request through a proxy is written straight to the
    // proxy's connection.
    if (proxy && tls) return send_connect();
    if (tls) return start_tls();
    do_write();
}

void Session::send_connect() {
    // For example "example.org:443", used both as the CONNECT target and as Host.
    const std::string authority = host + ":" + port;
    connect_req = {};
    connect_req.method(http::verb::connect);
    connect_req.target(authority);
    connect_req.version(11);
    connect_req.set(http::field::host, authority);
    // Sent only when credentials were given; their text follows "Basic " as it stands.
    if (!proxy_credentials.empty()) connect_req.set(http::field::proxy_authorization, "Basic " + proxy_credentials);
    arm_deadline();
    http::async_write(stream.next_layer(), connect_req,
                      [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                          self->on_connect_written(ec);
                      });
}

void Session::on_connect_written(const beast::error_code& ec) {
    if (ec) return fail(ec, "proxy_connect_write");
    // A fresh parser each time, as a Beast parser reads one message only.
    connect_parser.emplace();
    // A CONNECT answer ends with its header, whatever its fields say.
    connect_parser->skip(true);
    arm_deadline();
    http::async_read(stream.next_layer(), read_buffer, *connect_parser,
                     [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                         self->on_connect_read(ec);
                     });
}

void Session::on_connect_read(const beast::error_code& ec) {
    if (ec) return fail(ec, "proxy_connect_read");
    const unsigned status = connect_parser->get().result_int();
    // For example a 407 gives "proxy CONNECT failed: HTTP 407", not retryable, since retrying the
    // same proxy answer would not help.
    if (status < 200 || status > 299) return fail_str("proxy CONNECT failed: HTTP " + std::to_string(status), false);
    // Whatever the proxy sent after its header is not from the server: it
    // must never be taken for part of the (TLS-protected) response.
    read_buffer.consume(read_buffer.size());
    start_tls();
}

void Session::start_tls() {
    tcp().expires_never();
    // Set before the handshake so that later writes, reads and graceful_shutdown go through the
    // TLS layer.
    tls_started = true;
    SSL* ssl = stream.native_handle();
    // SNI names the URL's host, even when the connection runs through a proxy tunnel.
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return fail_str("failed to set TLS SNI host", false);
    // The host name is checked only when the context verifies peers at all.
    if ((SSL_CTX_get_verify_mode(ssl_ctx->native_handle()) & SSL_VERIFY_PEER) != 0) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // "*" matches only a whole left-most label.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        boost::system::error_code not_an_address;
        asio::ip::make_address(host, not_an_address);
        // A literal address in the URL is matched against the certificate's IP entries, a name
        // against its DNS names.
        const int ok = not_an_address ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())
                                      : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        if (ok != 1) return fail_str("failed to set TLS host verification", false);
    }
    arm_deadline();
    stream.async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](const beast::error_code& ec) {
        if (ec) return self->fail(ec, "tls_handshake");
        self->do_write();
    });
}

void Session::do_write() {
    arm_deadline();
    auto on_written = [self = shared_from_this()](const beast::error_code& ec, std::size_t) { self->on_write(ec); };
    if (request.progress) {
        // Streaming path: the body goes in pieces of at most upload_chunk_bytes (0 means
        // unlimited), the header first thanks to split(true), and progress is reported after each
        // piece.
        upload_serializer.emplace(req);
        upload_serializer->limit(request.upload_chunk_bytes == 0
                                     ? std::numeric_limits<std::size_t>::max()
                                     : static_cast<std::size_t>(request.upload_chunk_bytes));
        upload_serializer->split(true);
        // The second argument of every progress call.
        total_bytes = req.body().payload_size();
        auto on_header = [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
            if (ec) return self->on_write_some(ec, 0);
            self->write_some();
        };
        if (tls_started) http::async_write_header(stream, *upload_serializer, std::move(on_header));
        else http::async_write_header(stream.next_layer(), *upload_serializer, std::move(on_header));
        return;
    }
    if (tls_started) http::async_write(stream, req, std::move(on_written));
    else http::async_write(stream.next_layer(), req, std::move(on_written));
}

void Session::write_some() {
    auto on_step = [self = shared_from_this()](const beast::error_code& ec, std::size_t bytes) {
        self->on_write_some(ec, bytes);
    };
    if (tls_started) http::async_write_some(stream, *upload_serializer, std::move(on_step));
    else http::async_write_some(stream.next_layer(), *upload_serializer, std::move(on_step));
}

void Session::on_write_some(const beast::error_code& ec, std::size_t bytes) {
    // The body's file is read off the loop and its next piece is not in yet.
    if (ec == http::error::need_buffer) return wait_for_file();
    if (ec) {
        // The body's source_changed flag tells a changed file apart from a network error: that
        // failure is not retryable and is marked on the response.
        if (req.body().source_changed) {
            BOOST_LOG_TRIVIAL(warning) << "http: " << log_name() << " aborted: source file changed during upload";
            HttpResponse response;
            response.error = "source file changed during upload";
            response.source_changed = true;
            finish(std::move(response), false);
            close_socket();
            return;
        }
        return fail(ec, "write");
    }
    sent_bytes += bytes;
    if (request.progress) request.progress(sent_bytes, total_bytes);
    // A finished serializer joins the whole-write path, so reading starts the same way.
    if (upload_serializer->is_done()) return on_write({});
    write_some();
}

void Session::wait_for_file() {
    // No socket operation runs while the file is read, so the write deadline
    // cannot fire: a read that never returns (a hung network mount) is
    // bounded here. The worker holds the session only weakly and reaches the
    // loop through its link: a read that returns after the session or the
    // loop has gone finds nothing to call.
    waiting_for_file = true;
    // A file body has its own read timeout; otherwise the request's timeout bounds each wait.
    const std::int32_t timeout_ms = request.file_body ? request.file_body->read_timeout_ms : request.timeout_ms;
    file_timer.expires_after(std::chrono::milliseconds(timeout_ms));
    file_timer.async_wait([self = shared_from_this(), timeout_ms](const beast::error_code& ec) {
        // on_file_ready clears waiting_for_file first when the data wins, so a late timer only
        // returns.
        if (ec == asio::error::operation_aborted || !self->waiting_for_file) return;
        self->waiting_for_file = false;
        self->fail_str("file read: timed out after " + std::to_string(timeout_ms) + " ms", false);
    });
    req.body().when_ready([link = loop_link(io), weak = weak_from_this()] {
        link->post([weak] {
            if (const auto self = weak.lock()) self->on_file_ready();
        });
    });
}

void Session::on_file_ready() {
    // A notice arriving after the file timer has already failed the session is ignored.
    if (!waiting_for_file) return;
    waiting_for_file = false;
    file_timer.cancel();
    write_some();
}

void Session::on_write(const beast::error_code& ec) {
    if (ec) return fail(ec, "write");
    arm_deadline();
    do_read();
}

void Session::do_read() {
    // A new parser for each read, because an interim answer leads to a second read.
    response_parser.emplace();
    // Boost 1.74's parser takes a limit of none as exceeded by any declared
    // length: "no limit" is the largest one instead.
    response_parser->body_limit(request.max_response_bytes == 0 ? std::numeric_limits<std::uint64_t>::max()
                                                                : request.max_response_bytes);
    // A HEAD answer may declare a Content-Length without sending a body, so the parser stops after
    // the header.
    if (req.method() == http::verb::head) response_parser->skip(true);
    // Header first: Boost 1.74's eager parse loses the body-limit error of a
    // Content-Length that arrives together with body bytes.
    auto on_header = [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
        self->on_read_header(ec);
    };
    if (tls_started) http::async_read_header(stream, read_buffer, *response_parser, std::move(on_header));
    else http::async_read_header(stream.next_layer(), read_buffer, *response_parser, std::move(on_header));
}

void Session::on_read_header(const beast::error_code& ec) {
    if (ec) return on_read(ec);
    // Done after the header, e.g. for HEAD, or for a Content-Length of 0.
    if (response_parser->is_done()) return on_read({});
    const auto length = response_parser->content_length();
    // A declared length over the cap fails before any body is read, e.g. cap 1000 and
    // Content-Length 5000; a body without a length is stopped by the parser's own limit while
    // reading.
    if (request.max_response_bytes != 0 && length && *length > request.max_response_bytes)
        return on_read(http::error::body_limit);
    auto on_done = [self = shared_from_this()](const beast::error_code& ec, std::size_t) { self->on_read(ec); };
    if (tls_started) http::async_read(stream, read_buffer, *response_parser, std::move(on_done));
    else http::async_read(stream.next_layer(), read_buffer, *response_parser, std::move(on_done));
}

void Session::on_read(const beast::error_code& ec) {
    // Not retryable: the same request would meet the same cap.
    if (ec == http::error::body_limit) {
        return fail_str("response exceeded max_response_bytes (" + std::to_string(request.max_response_bytes) + ")",
                        false);
    }
    if (ec) return fail(ec, "read");
    auto& message = response_parser->get();
    const unsigned status = message.result_int();
    // An interim answer (100 Continue, 102, 103 Early Hints) precedes the
    // real one; read on under the same deadline. 101 is final.
    if (status >= 100 && status < 200 && status != 101) return do_read();

    HttpResponse response;
    response.status = static_cast<std::int32_t>(status);
    for (const auto& field : message) {
        // Each field is assigned by name, so when a name repeats, the last value is kept.
        response.headers[std::string(field.name_string())] = std::string(field.value());
    }
    response.body = std::move(message.body());
    // The response is delivered before the connection closes, so the caller does not wait for the
    // close.
    finish(std::move(response), false);
    graceful_shutdown();
}

void Session::graceful_shutdown() {
    if (tls_started) {
        // The shutdown handler ignores errors but holds the session until the close ends or the
        // timeout cuts it off.
        tcp().expires_after(kTlsCloseTimeout);
        stream.async_shutdown([self = shared_from_this()](const beast::error_code&) {});
        return;
    }
    beast::error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
}

void Session::fail(const beast::error_code& ec, const char* phase) {
    // Network and library errors are retryable; fail_str's other callers decide for themselves.
    fail_str(std::string(phase) + ": " + ec.message(), true);
}

void Session::fail_str(const std::string& text, bool retryable) {
    BOOST_LOG_TRIVIAL(warning) << "http: " << log_name() << " failed: " << text;
    HttpResponse response;
    response.error = text;
    finish(std::move(response), retryable);
    // Closing after finish cancels pending operations, whose handlers then reach finish and return
    // there.
    close_socket();
}

void Session::finish(HttpResponse response, bool retryable) {
    // Several paths can end one session, e.g. a look-up timeout followed by a late answer, or a
    // read failing after a timer has closed the socket.
    if (finished) return;
    finished = true;
    // `finished` is set first, so a call back into finish from inside done returns at once.
    auto done = std::move(completion);
    completion = nullptr;
    if (done) done(std::move(response), retryable);
}

}  // namespace BrenvikDaemon
