/*
 * A test HTTP proxy on a loopback listener. Test threads write the mode, credentials and routed
 * names into the shared State under its mutex; serve runs for each accepted connection and copies
 * them once. It then reads one request with Beast and records it. Depending on the mode it closes,
 * stalls, sends the raw reply, or demands credentials. Otherwise it forwards to a loopback
 * upstream, as a tunnel for CONNECT or as a rewritten absolute-form request, and leaves the
 * listener to pump bytes both ways.
 */
#include "support/connect_proxy.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/evp.h>

namespace brenvik_test {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

// Every field is guarded by mutex; requests grows by one record per request read.
struct ConnectProxy::State {
    mutable std::mutex mutex;
    Mode mode = Mode::forward;
    std::string raw;
    std::string credentials;
    std::vector<std::string> loopback_names;
    std::vector<ProxyRecord> requests;
};

namespace {

std::string base64(const std::string& text) {
    // The size is four characters per three bytes, rounded up, plus the NUL that EVP_EncodeBlock
    // writes; for 7 bytes that is 12 + 1.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // n excludes the NUL, so the resize strips it.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// "127.0.0.1:8080" or "localhost:8080"; loopback only.
bool split_loopback(const std::string& authority, const std::vector<std::string>& routed, std::string& host,
                    std::string& port) {
    // The last colon splits off the port.
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string::npos) return false;
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (std::find(routed.begin(), routed.end(), host) != routed.end()) host = "127.0.0.1";
    return host == "localhost" || host.starts_with("127.");
}

}  // namespace

ConnectProxy::ConnectProxy() : state(std::make_shared<State>()) {
    listener = std::make_unique<LoopbackListener>([this](tcp::socket& socket) { serve(socket); });
}

// The listener is stopped first, which also wakes any stalled serve waiting on it.
ConnectProxy::~ConnectProxy() { listener->stop(); }

std::vector<ProxyRecord> ConnectProxy::requests() const {
    std::lock_guard lock(state->mutex);
    return state->requests;
}

void ConnectProxy::set_mode(Mode mode, std::string raw) {
    std::lock_guard lock(state->mutex);
    state->mode = mode;
    state->raw = std::move(raw);
}

void ConnectProxy::require_credentials(std::string user_colon_password) {
    std::lock_guard lock(state->mutex);
    state->credentials = std::move(user_colon_password);
}

void ConnectProxy::route_to_loopback(std::string host_name) {
    std::lock_guard lock(state->mutex);
    state->loopback_names.push_back(std::move(host_name));
}

// Settings are copied once, so a change affects only connections accepted afterwards.
void ConnectProxy::serve(tcp::socket& socket) {
    Mode mode;
    std::string raw;
    std::string credentials;
    std::vector<std::string> routed;
    {
        std::lock_guard lock(state->mutex);
        mode = state->mode;
        raw = state->raw;
        credentials = state->credentials;
        routed = state->loopback_names;
    }
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // none misbehaves in Boost 1.74
    boost::system::error_code ec;
    // The read may pull bytes past the request into buffer; the tunnel branch forwards them.
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    auto request = parser.release();
    ProxyRecord record;
    record.method = std::string(request.method_string());
    record.target = std::string(request.target());
    record.proxy_authorization = std::string(request[http::field::proxy_authorization]);
    for (const auto& field : request) record.headers.emplace_back(field.name_string(), field.value());
    {
        std::lock_guard lock(state->mutex);
        state->requests.push_back(record);
    }

    auto answer = [&](const std::string& text) { boost::asio::write(socket, boost::asio::buffer(text), ec); };
    // close records the request and then drops the socket without a reply.
    if (mode == Mode::close) return;
    if (mode == Mode::stall) {
        // stall holds the connection open until the listener stops or ten minutes pass.
        listener->wait_for_stop(std::chrono::minutes(10));
        return;
    }
    if (mode == Mode::answer) return answer(raw);
    // The header must match "Basic " plus the Base64 of user:password exactly; empty credentials
    // skip the check.
    if (!credentials.empty() && record.proxy_authorization != "Basic " + base64(credentials)) {
        return answer("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                      "Content-Length: 0\r\n\r\n");
    }

    const bool tunnel = request.method() == http::verb::connect;
    std::string authority = record.target;
    std::string path;
    if (!tunnel) {
        if (!authority.starts_with("http://")) return answer("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        authority.erase(0, 7);
        const std::size_t slash = authority.find('/');
        path = slash == std::string::npos ? "/" : authority.substr(slash);
        authority = authority.substr(0, slash);
        // A target without a port defaults to 80.
        if (authority.find(':') == std::string::npos) authority += ":80";
    }
    std::string host;
    std::string port;
    if (!split_loopback(authority, routed, host, port)) return answer("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    tcp::resolver resolver(socket.get_executor());
    tcp::socket upstream(socket.get_executor());
    boost::asio::connect(upstream, resolver.resolve(host, port, ec), ec);
    if (ec) return answer("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");

    if (tunnel) {
        // raw, when set, replaces the standard tunnel reply.
        answer(raw.empty() ? "HTTP/1.1 200 Connection established\r\n\r\n" : raw);
        if (buffer.size() > 0) boost::asio::write(upstream, buffer.data(), ec);
    } else {
        // Origin form upstream, as a real proxy does; its own field stays here.
        request.target(path);
        request.erase(http::field::proxy_authorization);
        http::write(upstream, request, ec);
    }
    if (ec) return;
    // Both native sockets go to the listener's pump, which relays bytes between client and
    // upstream.
    listener->pump(socket.native_handle(), upstream.native_handle());
}

}  // namespace brenvik_test
