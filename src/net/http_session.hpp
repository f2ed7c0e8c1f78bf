#pragma once

// One attempt of one HTTP(S) request, from the host-name look-up to the
// closed connection: connect, tunnel through a proxy for TLS, handshake with
// host-name verification, write (whole, or streamed with progress), read
// under a body cap. Every phase runs under its own deadline; the completion
// is called exactly once, from a handler of the loop, never from run().

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/optional.hpp>

#include "daemon/proxy_env.hpp"
#include "daemon/thread_pool.hpp"
#include "net/http_client.hpp"
#include "net/http_types.hpp"
#include "net/stream_body.hpp"
#include "net/url_helpers.hpp"

namespace BrenvikDaemon {

// Method and URL as every log line of a request names them: the URL's query
// values redacted, both escaped.
std::string request_for_log(const HttpRequest& request);

// The blocking work of HTTP requests (host-name look-ups, reading the
// system's root certificates), kept off every loop. Its threads start on
// demand and end when idle. One per process, never destroyed before exit: a
// look-up stuck in the system's resolver holds one of its workers until the
// resolver gives up, never a loop or a client. Look-ups and root loads
// waiting at once rarely exceed a few.
inline constexpr int kHttpWorkerThreads = 4;
ThreadPool& http_worker_pool();

// Hands work from other threads to one loop for as long as that loop lives:
// the link closes when the loop shuts down (before its handlers go), and
// whatever comes later is dropped on the thread that brought it. So what a
// worker sends must hold loop objects only weakly.
class LoopLink {
public:
    explicit LoopLink(boost::asio::io_context::executor_type executor) : executor(executor) {}
    // Any thread. False once the loop has shut down; the handler is dropped.
    bool post(std::function<void()> handler);
    void close();

private:
    std::mutex mutex;
    bool open = true;
    boost::asio::io_context::executor_type executor;
};

// The link of `io`, made with its first use; loop thread.
std::shared_ptr<LoopLink> loop_link(boost::asio::io_context& io);

class Session : public std::enable_shared_from_this<Session> {
public:
    using Completion = std::function<void(HttpResponse response, bool retryable)>;

    // An empty `lookup` takes the system's resolver on http_worker_pool().
    Session(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> ssl_ctx, HttpRequest request,
            const UrlParts& url, std::optional<proxy_env::Endpoint> proxy, std::string proxy_credentials,
            HostLookup lookup, Completion completion);

    // The request message; the runner fills it before run().
    boost::beast::http::request<StreamBody>& message() { return req; }
    void run();

private:
    using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

    void look_up(const std::string& name, const std::string& service);
    void on_resolve(const boost::beast::error_code& ec, const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);
    void on_connect(const boost::beast::error_code& ec);
    void send_connect();
    void on_connect_written(const boost::beast::error_code& ec);
    void on_connect_read(const boost::beast::error_code& ec);
    void start_tls();
    void do_write();
    void write_some();
    void on_write_some(const boost::beast::error_code& ec, std::size_t bytes);
    void wait_for_file();
    void on_file_ready();
    void on_write(const boost::beast::error_code& ec);
    void do_read();
    void on_read_header(const boost::beast::error_code& ec);
    void on_read(const boost::beast::error_code& ec);
    void graceful_shutdown();

    void fail(const boost::beast::error_code& ec, const char* phase);
    void fail_str(const std::string& text, bool retryable);
    void finish(HttpResponse response, bool retryable);

    boost::beast::tcp_stream& tcp() { return boost::beast::get_lowest_layer(stream); }
    void arm_deadline();
    void close_socket();
    std::string log_name() const;

    // Held for the life of the session, so a client destroyed meanwhile
    // cannot pull the context out from under a running handshake.
    std::shared_ptr<boost::asio::ssl::context> ssl_ctx;
    boost::asio::io_context& io;
    HostLookup lookup;
    // The look-up's deadline: the look-up itself runs off the loop and
    // cannot be cancelled.
    boost::asio::steady_timer lookup_timer;
    bool resolved = false;
    // The TCP stream sits inside the TLS stream even for plain requests; a
    // plain request simply never handshakes and writes on next_layer().
    TlsStream stream;
    bool tls_started = false;
    boost::beast::flat_buffer read_buffer;
    boost::beast::http::request<boost::beast::http::empty_body> connect_req;
    boost::optional<boost::beast::http::response_parser<boost::beast::http::empty_body>> connect_parser;
    boost::beast::http::request<StreamBody> req;
    boost::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> response_parser;
    boost::optional<boost::beast::http::serializer<true, StreamBody>> upload_serializer;
    // The deadline of each wait for a piece of the body's file read off the
    // loop; its handler is what holds the session while it waits.
    boost::asio::steady_timer file_timer;
    bool waiting_for_file = false;
    std::uint64_t sent_bytes = 0;
    std::uint64_t total_bytes = 0;
    HttpRequest request;
    bool tls;
    std::string host;
    std::string port;
    std::string target;
    std::optional<proxy_env::Endpoint> proxy;
    std::string proxy_credentials;
    Completion completion;
    bool finished = false;
};

}  // namespace BrenvikDaemon
