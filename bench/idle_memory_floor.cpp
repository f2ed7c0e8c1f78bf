// The memory floor of an idle daemon: a process linked against the daemon's
// libraries that does, with them alone, what the idle daemon has done once
// it settles, and nothing of its own:
//  - records go to a log file and to stderr through Boost.Log;
//  - one worker thread builds a TLS client context with the system's trusted
//    roots (as the start-up catalogue read does), and the context is dropped
//    again with the thread;
//  - an event loop serves a Unix socket in $XDG_RUNTIME_DIR and holds each
//    connection with a small read buffer, reading and dropping what comes.
// bench_ipc_sessions starts it beside the daemon and reads its memory the
// same way. It ends when its last connection closes.
// Run by hand it needs HOME and XDG_RUNTIME_DIR set to folders of its own.

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <MQTTAsync.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/console.hpp>
#include <boost/log/utility/setup/file.hpp>
#include <openssl/x509.h>

namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(Local::socket socket) : socket(std::move(socket)) {}

    void read(int& open) {
        socket.async_read_some(asio::buffer(buffer), [self = shared_from_this(), &open](auto ec, std::size_t) {
            if (ec) {
                --open;
                return;
            }
            self->read(open);
        });
    }

private:
    Local::socket socket;
    char buffer[512];
};

void accept(Local::acceptor& acceptor, int& open, bool& served) {
    acceptor.async_accept([&](auto ec, Local::socket socket) {
        if (ec) return;
        ++open;
        served = true;
        std::make_shared<Connection>(std::move(socket))->read(open);
        accept(acceptor, open, served);
    });
}

int trusted_roots_once() {
    int count = 0;
    std::thread worker([&count] {
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_verify_mode(asio::ssl::verify_peer);
        ctx.set_default_verify_paths();
        STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.native_handle()));
        count = sk_X509_OBJECT_num(objects);
    });
    worker.join();
    return count;
}

}  // namespace

int main() {
    const char* home = std::getenv("HOME");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (home == nullptr || runtime == nullptr) {
        std::cerr << "HOME and XDG_RUNTIME_DIR must be set\n";
        return 2;
    }
    namespace expr = boost::log::expressions;
    boost::log::add_common_attributes();
    const auto format = expr::stream << "[" << expr::attr<boost::posix_time::ptime>("TimeStamp") << "] ["
                                     << boost::log::trivial::severity << "] " << expr::smessage;
    boost::log::add_console_log(std::cerr, boost::log::keywords::format = format);
    boost::log::add_file_log(boost::log::keywords::file_name = std::string(home) + "/idle_floor_%N.log",
                             boost::log::keywords::auto_flush = true, boost::log::keywords::format = format);
    // Linked as the daemon links them, though an idle daemon does not call them.
    BOOST_LOG_TRIVIAL(info) << "idle floor starting, zlib " << zlibVersion() << ", "
                            << MQTTAsync_getVersionInfo()[0].value;

    asio::io_context io(1);
    // Never in place of a socket that is there already (a running daemon's).
    const std::string path = std::string(runtime) + "/brenvik_daemon.sock";
    if (std::filesystem::exists(path)) {
        std::cerr << path << " exists already\n";
        return 2;
    }
    Local::acceptor acceptor(io, Local::endpoint(path));
    BOOST_LOG_TRIVIAL(info) << "listening on " << path;
    BOOST_LOG_TRIVIAL(info) << "loaded " << trusted_roots_once() << " CA cert(s)";

    int open = 0;
    bool served = false;
    accept(acceptor, open, served);
    while (!served || open > 0) {
        if (io.run_one() == 0) break;
    }
    return 0;
}
