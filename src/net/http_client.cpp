#include "net/http_client.hpp"

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/log/trivial.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "datacenter/security.hpp"
#include "ipc/peer_text.hpp"
#include "net/http_session.hpp"
#include "net/url_helpers.hpp"
#include "platform/trust_store.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace BrenvikDaemon {

namespace {

constexpr const char* kUserAgent = "BrenvikDaemon/Boost.Beast/352";
// The HTTP library keeps a field's name and its value each below 64 KiB and
// throws beyond; a request asking for more is refused before it starts.
constexpr std::size_t kMaxFieldBytes = 65533;

// CR and LF would end a field (or the request line) early and let the rest
// pass for fields of its own; NUL cuts the text for some servers.
bool has_break(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

// A field name as HTTP defines it: one or more token characters.
bool is_field_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxFieldBytes) return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        const bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Why the request cannot go out as asked; empty when it can.
std::string refusal(const HttpRequest& request, bool url_ok, const UrlParts& url) {
    if (!url_ok || has_break(request.url) || url.host.size() + url.port.size() + 1 > kMaxFieldBytes)
        return "invalid or unsupported url: " + log_text(redact_url_for_log(request.url));
    for (const auto& [name, value] : request.headers) {
        if (!is_field_name(name) || value.size() > kMaxFieldBytes || has_break(value))
            return "invalid request header: " + log_text(name);
    }
    return {};
}

std::string base64(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

std::shared_ptr<asio::ssl::context> make_tls_context(const std::string& extra_ca_file) {
    // tls_client: any TLS version, compression off.
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_verify_mode(asio::ssl::verify_peer);
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) BOOST_LOG_TRIVIAL(debug) << "http: set_default_verify_paths: " << ec.message();

    const int added = platform::add_trusted_root_certificates(SSL_CTX_get_cert_store(ctx->native_handle()));
    if (added > 0) BOOST_LOG_TRIVIAL(info) << "http: loaded " << added << " CA cert(s) from OS trust store";
    else BOOST_LOG_TRIVIAL(debug) << "http: no CA cert from OS trust store (relying on default verify paths)";

    if (!extra_ca_file.empty()) {
        ctx->load_verify_file(extra_ca_file, ec);
        if (ec) BOOST_LOG_TRIVIAL(warning) << "http: cannot load CA file " << extra_ca_file << ": " << ec.message();
        ERR_clear_error();
    }
    SSL_CTX_set_options(ctx->native_handle(), SSL_OP_ALL | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 |
                                                  SSL_OP_NO_TLSv1_1);
    return ctx;
}

// Loading the system's roots takes long (the whole bundle is parsed), so
// clients alive at the same time share one context per CA set: the daemon's
// clients load the roots once. A context lives as long as a client holds it,
// and the bundle's name is part of the key, so a changed SSL_CERT_FILE is
// seen by the next client that needs one after the last one went.
std::shared_ptr<asio::ssl::context> shared_tls_context(const std::string& extra_ca_file) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<asio::ssl::context>> contexts;
    const std::string key = platform::trusted_root_bundle_path() + '\n' + extra_ca_file;
    std::lock_guard lock(mutex);
    if (auto ctx = contexts[key].lock()) return ctx;
    auto ctx = make_tls_context(extra_ca_file);
    contexts[key] = ctx;
    return ctx;
}

// Plain-HTTP requests never hand-shake, yet their stream holds a TLS
// context: this one trusts no root at all, so it could never verify a peer.
// It costs no bundle read.
std::shared_ptr<asio::ssl::context> plain_http_context() {
    static const auto ctx = [] {
        auto made = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        made->set_verify_mode(asio::ssl::verify_peer);
        return made;
    }();
    return ctx;
}

// One per request: makes attempts until one is final, then calls back once.
class RequestRunner : public std::enable_shared_from_this<RequestRunner> {
public:
    RequestRunner(asio::io_context& io, std::shared_ptr<asio::ssl::context> ssl_ctx, HttpRequest request,
                  UrlParts url, std::optional<proxy_env::Endpoint> proxy, std::string proxy_credentials,
                  HttpClient::Callback callback, std::function<std::uint32_t()> random)
        : io(io),
          ssl_ctx(std::move(ssl_ctx)),
          request(std::move(request)),
          url(std::move(url)),
          proxy(std::move(proxy)),
          proxy_credentials(std::move(proxy_credentials)),
          callback(std::move(callback)),
          random(std::move(random)),
          retry_timer(io) {
        const bool idempotent = this->request.method == "GET" || this->request.method == "HEAD";
        retry_limit = this->request.max_retries >= 0 ? this->request.max_retries : (idempotent ? 2 : 0);
    }

    void attempt();

private:
    std::shared_ptr<Session> make_session();
    void on_result(HttpResponse response, bool retryable);

    asio::io_context& io;
    std::shared_ptr<asio::ssl::context> ssl_ctx;
    HttpRequest request;
    UrlParts url;
    std::optional<proxy_env::Endpoint> proxy;
    std::string proxy_credentials;
    HttpClient::Callback callback;
    std::function<std::uint32_t()> random;
    asio::steady_timer retry_timer;
    std::int32_t retry_limit = 0;
    std::int32_t attempts = 0;
    bool delivered = false;
};

void RequestRunner::attempt() {
    std::shared_ptr<Session> session;
    try {
        session = make_session();
        session->run();
    } catch (const std::exception& e) {
        // Nothing throws out to the caller or into the loop: the request
        // ends here, reported from the loop like any failure.
        HttpResponse response;
        response.error = std::string("request not sent: ") + e.what();
        BOOST_LOG_TRIVIAL(warning) << "http: " << request_for_log(request) << " failed: " << response.error;
        asio::post(io, [self = shared_from_this(), response = std::move(response)]() mutable {
            self->on_result(std::move(response), false);
        });
    }
}

std::shared_ptr<Session> RequestRunner::make_session() {
    auto session = std::make_shared<Session>(
        io, ssl_ctx, request, url, proxy, proxy_credentials,
        [self = shared_from_this()](HttpResponse response, bool retryable) {
            self->on_result(std::move(response), retryable);
        });
    auto& req = session->message();
    const http::verb verb = http::string_to_verb(request.method);
    req.method(verb == http::verb::unknown ? http::verb::get : verb);
    req.version(11);
    const bool absolute_form = proxy && !url.tls;
    req.target(absolute_form ? "http://" + url.host + (url.port == "80" ? "" : ":" + url.port) + url.target
                             : url.target);

    const bool default_port = url.port == (url.tls ? "443" : "80");
    req.set(http::field::host, default_port ? url.host : url.host + ":" + url.port);
    req.set(http::field::user_agent, kUserAgent);
    if (absolute_form && !proxy_credentials.empty())
        req.set(http::field::proxy_authorization, "Basic " + proxy_credentials);
    for (const auto& [name, value] : request.headers) req.set(name, value);
    req.set(http::field::connection, "close");

    auto& body = req.body();
    if (request.file_body) {
        body.prefix = request.file_body->prefix;
        body.path = request.file_body->path;
        body.size = request.file_body->size;
        body.suffix = request.file_body->suffix;
        body.mtime = request.file_body->mtime;
        body.offload = request.file_body->offload;
        if (request.upload_chunk_bytes != 0) body.chunk_bytes = request.upload_chunk_bytes;
    } else {
        body.data = request.body;
    }
    const std::uint64_t payload = body.payload_size();
    req.chunked(false);
    if (payload != 0 || verb == http::verb::post || verb == http::verb::put || verb == http::verb::options)
        req.content_length(payload);
    else
        req.erase(http::field::content_length);
    return session;
}

void RequestRunner::on_result(HttpResponse response, bool retryable) {
    const std::int32_t n = attempts++;
    if (response.status == 0 && retryable && !response.error.empty() && n < retry_limit) {
        const std::int64_t delay = retry_delay_ms(request, n, random ? random() : 0);
        BOOST_LOG_TRIVIAL(info) << "http: retry #" << attempts << " in " << delay << "ms "
                                << request_for_log(request);
        retry_timer.expires_after(std::chrono::milliseconds(delay));
        retry_timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec == asio::error::operation_aborted) return;
            self->attempt();
        });
        return;
    }
    if (delivered) return;
    delivered = true;
    auto done = std::move(callback);
    callback = nullptr;
    if (done) done(std::move(response));
}

}  // namespace

class HttpClient::Impl {
public:
    Impl(asio::io_context& io, HttpClientSettings settings) : io(io), settings(std::move(settings)) {}

    // Built when the client's first HTTPS request needs it, not at start-up:
    // reading the system's roots would delay everything before it.
    const std::shared_ptr<asio::ssl::context>& tls_context() {
        if (!tls_ctx) tls_ctx = shared_tls_context(settings.extra_ca_file);
        return tls_ctx;
    }

    asio::io_context& io;
    HttpClientSettings settings;

private:
    std::shared_ptr<asio::ssl::context> tls_ctx;
};

HttpClient::HttpClient(asio::io_context& io, HttpClientSettings settings)
    : impl(std::make_unique<Impl>(io, std::move(settings))) {}

HttpClient::~HttpClient() = default;

void HttpClient::async_request(HttpRequest request, Callback callback) {
    // Built only when the record passes the severity filter.
    const auto logged_headers = [&request] {
        nlohmann::json headers = nlohmann::json::object();
        for (const auto& [name, value] : request.headers) headers[name] = value;
        return dc::security::redact_for_log(headers).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    BOOST_LOG_TRIVIAL(debug) << "http: " << request_for_log(request) << " headers=" << logged_headers();

    UrlParts url;
    const bool url_ok = split_url(request.url, url);
    if (std::string refused = refusal(request, url_ok, url); !refused.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "http: " << request_for_log(request) << " failed: " << refused;
        HttpResponse response;
        response.error = std::move(refused);
        asio::post(impl->io, [callback = std::move(callback), response = std::move(response)]() mutable {
            if (callback) callback(std::move(response));
        });
        return;
    }

    std::optional<proxy_env::Endpoint> proxy = impl->settings.proxy_for ? impl->settings.proxy_for(url.host, url.tls)
                                                                        : proxy_env::resolve(url.host, url.tls);
    std::string proxy_credentials;
    if (proxy) {
        if (!proxy->credentials.empty()) proxy_credentials = base64(proxy->credentials);
        BOOST_LOG_TRIVIAL(debug) << "http: via proxy " << proxy->host << ":" << proxy->port;
    }
    std::function<std::uint32_t()> random = impl->settings.random;
    if (!random) random = [] { return static_cast<std::uint32_t>(std::rand()); };
    auto runner = std::make_shared<RequestRunner>(impl->io, url.tls ? impl->tls_context() : plain_http_context(), std::move(request), std::move(url),
                                                  std::move(proxy), std::move(proxy_credentials),
                                                  std::move(callback), std::move(random));
    runner->attempt();
}

void HttpClient::async_get(const std::string& url, HttpHeaders headers, Callback callback) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = std::move(headers);
    request.headers["Content-Type"] = "application/json";
    async_request(std::move(request), std::move(callback));
}

void HttpClient::async_post_json(const std::string& url, const nlohmann::json& body, HttpHeaders headers,
                                 Callback callback) {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = std::move(headers);
    request.headers["Content-Type"] = "application/json";
    request.body = body.dump();
    async_request(std::move(request), std::move(callback));
}

std::int64_t retry_delay_ms(const HttpRequest& request, int n, std::uint32_t random) {
    const std::int64_t base = request.retry_base_ms;
    const std::int64_t cap = request.retry_max_ms;
    // Past 2^31 the doubling would overflow; the cap has long been reached.
    const std::int64_t grown = n >= 31 ? (base > 0 ? cap : base) : base * (std::int64_t{1} << n);
    std::int64_t delay = std::min(grown, cap);
    if (request.retry_jitter_ms >= 1) delay += random % (static_cast<std::uint32_t>(request.retry_jitter_ms) + 1);
    return delay;
}

}  // namespace BrenvikDaemon
