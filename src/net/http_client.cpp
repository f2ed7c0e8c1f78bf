#include "net/http_client.hpp"

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/log/trivial.hpp>
#include <openssl/crypto.h>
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
    // First: the platform reads no bundle again that these paths loaded.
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

// Clients alive at the same time share one TLS context per CA set: reading
// the system's roots takes long (the bundle is parsed whole), so a context is
// built once, on a worker while the loops go on, and the requests that need it
// meanwhile wait for it. A context lives as long as a client or a request
// holds it, and the bundle's name is part of the key, so a changed
// SSL_CERT_FILE is seen by the next client that needs one after the last one
// went.
class TlsContexts {
public:
    using Context = std::shared_ptr<asio::ssl::context>;
    // Called once, on a worker: the context, or none and why.
    using Ready = std::function<void(Context ctx, const std::string& error)>;

    // The live context of this CA set; otherwise none, and `ready` is
    // called once the one being built is done.
    Context get_or_wait(const std::string& extra_ca_file, Ready ready) {
        const std::string key = platform::trusted_root_bundle_path() + '\n' + extra_ca_file;
        std::lock_guard lock(mutex);
        Entry& entry = entries[key];
        if (auto ctx = entry.ctx.lock()) return ctx;
        entry.waiting.push_back(std::move(ready));
        if (entry.waiting.size() == 1 &&
            !http_worker_pool().enqueue_([this, key, extra_ca_file] { build(key, extra_ca_file); })) {
            auto waiting = std::move(entry.waiting);
            entry.waiting.clear();
            for (auto& r : waiting) r(nullptr, "no worker thread to load the TLS roots");
        }
        return nullptr;
    }

private:
    struct Entry {
        std::weak_ptr<asio::ssl::context> ctx;
        std::vector<Ready> waiting;  // a build runs while this is not empty
    };

    void build(const std::string& key, const std::string& extra_ca_file) {
        Context ctx;
        std::string error;
        try {
            ctx = make_tls_context(extra_ca_file);
        } catch (const std::exception& e) {
            error = e.what();
        }
        std::vector<Ready> waiting;
        {
            std::lock_guard lock(mutex);
            Entry& entry = entries[key];
            entry.ctx = ctx;
            waiting.swap(entry.waiting);
        }
        for (auto& r : waiting) r(ctx, error);
        waiting.clear();
        ctx.reset();
        // OpenSSL keeps state per thread (random generators, the error
        // queue), freed when the thread ends; a worker may still be alive
        // when the process ends, after OpenSSL's own clean-up.
        OPENSSL_thread_stop();
    }

    std::mutex mutex;
    std::map<std::string, Entry> entries;
};

// Never destroyed: a worker may still be building when the process ends.
TlsContexts& tls_contexts() {
    static auto* contexts = new TlsContexts;
    return *contexts;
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

}  // namespace

// A client's TLS context, once it has one. Outside the unnamed namespace:
// the client's Impl, a class every file may name, holds one.
struct HttpClientTls {
    std::shared_ptr<asio::ssl::context> ctx;
};

namespace {

// One per request: makes attempts until one is final, then calls back once.
class RequestRunner : public std::enable_shared_from_this<RequestRunner> {
public:
    RequestRunner(asio::io_context& io, std::shared_ptr<asio::ssl::context> ssl_ctx, HttpRequest request,
                  UrlParts url, std::optional<proxy_env::Endpoint> proxy, std::string proxy_credentials,
                  HttpClient::Callback callback, std::function<std::uint32_t()> random, HostLookup lookup)
        : io(io),
          ssl_ctx(std::move(ssl_ctx)),
          request(std::move(request)),
          url(std::move(url)),
          proxy(std::move(proxy)),
          proxy_credentials(std::move(proxy_credentials)),
          callback(std::move(callback)),
          random(std::move(random)),
          lookup(std::move(lookup)),
          retry_timer(io) {
        const bool idempotent = this->request.method == "GET" || this->request.method == "HEAD";
        retry_limit = this->request.max_retries >= 0 ? this->request.max_retries : (idempotent ? 2 : 0);
    }

    void attempt();
    // Attempts once the shared TLS context of this CA set is there, which
    // `hold` (the client's) keeps then; fails when none comes within the
    // request's deadline.
    void attempt_with_tls(const std::string& extra_ca_file, const std::shared_ptr<HttpClientTls>& hold);

private:
    std::shared_ptr<Session> make_session();
    void on_tls_context(std::shared_ptr<asio::ssl::context> ctx, const std::string& error);
    void not_sent(const std::string& error);
    void on_result(HttpResponse response, bool retryable);

    asio::io_context& io;
    std::shared_ptr<asio::ssl::context> ssl_ctx;
    HttpRequest request;
    UrlParts url;
    std::optional<proxy_env::Endpoint> proxy;
    std::string proxy_credentials;
    HttpClient::Callback callback;
    std::function<std::uint32_t()> random;
    HostLookup lookup;
    // Between attempts the wait before a retry; before the first HTTPS
    // attempt the deadline of the wait for the TLS context.
    asio::steady_timer retry_timer;
    std::int32_t retry_limit = 0;
    std::int32_t attempts = 0;
    bool waiting_for_tls = false;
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
        not_sent(e.what());
    }
}

void RequestRunner::not_sent(const std::string& error) {
    HttpResponse response;
    response.error = "request not sent: " + error;
    BOOST_LOG_TRIVIAL(warning) << "http: " << request_for_log(request) << " failed: " << response.error;
    asio::post(io, [self = shared_from_this(), response = std::move(response)]() mutable {
        self->on_result(std::move(response), false);
    });
}

void RequestRunner::attempt_with_tls(const std::string& extra_ca_file, const std::shared_ptr<HttpClientTls>& hold) {
    // Comes on a worker: the runner and the client's hold are taken weakly
    // there and only used on the loop.
    auto ready = [link = loop_link(io), self = weak_from_this(), hold = std::weak_ptr<HttpClientTls>(hold)](
                     std::shared_ptr<asio::ssl::context> ctx, const std::string& error) {
        link->post([self, hold, ctx = std::move(ctx), error] {
            if (const auto held = hold.lock(); held && !held->ctx) held->ctx = ctx;
            if (const auto runner = self.lock()) runner->on_tls_context(ctx, error);
        });
    };
    if (auto ctx = tls_contexts().get_or_wait(extra_ca_file, std::move(ready))) {
        hold->ctx = ctx;
        ssl_ctx = std::move(ctx);
        return attempt();
    }
    // Keeps the runner alive while it waits.
    waiting_for_tls = true;
    retry_timer.expires_after(std::chrono::milliseconds(request.timeout_ms));
    retry_timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        self->on_tls_context(nullptr, "TLS context not ready after " + std::to_string(self->request.timeout_ms) + " ms");
    });
}

void RequestRunner::on_tls_context(std::shared_ptr<asio::ssl::context> ctx, const std::string& error) {
    if (!waiting_for_tls) return;
    waiting_for_tls = false;
    retry_timer.cancel();
    if (!ctx) return not_sent(error);
    ssl_ctx = std::move(ctx);
    attempt();
}

std::shared_ptr<Session> RequestRunner::make_session() {
    auto session = std::make_shared<Session>(
        io, ssl_ctx, request, url, proxy, proxy_credentials, lookup,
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

    asio::io_context& io;
    HttpClientSettings settings;
    // Filled by the client's first HTTPS request once the context is built,
    // not at start-up: reading the system's roots would delay everything.
    const std::shared_ptr<HttpClientTls> tls = std::make_shared<HttpClientTls>();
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
    const bool tls = url.tls;
    auto runner = std::make_shared<RequestRunner>(impl->io, tls ? impl->tls->ctx : plain_http_context(),
                                                  std::move(request), std::move(url), std::move(proxy),
                                                  std::move(proxy_credentials), std::move(callback),
                                                  std::move(random), impl->settings.lookup);
    if (tls && !impl->tls->ctx) return runner->attempt_with_tls(impl->settings.extra_ca_file, impl->tls);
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
