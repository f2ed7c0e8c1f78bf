#pragma once

// A real mosquitto broker for tests, started by the test itself on
// 127.0.0.1 (or another loopback address) with a generated configuration,
// at free ports:
//  - plain TCP, user name and password checked against a password file;
//  - TLS with the test CA's server certificate;
//  - TLS that requires a client certificate signed by the test CA (its
//    common name becomes the user name).
// One ACL for every client allows all topics but the denied one.
// The broker can be killed, restarted on the same ports, stopped and
// continued, so that tests can break a connection the way a network does.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace brenvik_test {

// A TCP port on 127.0.0.1 that was free a moment ago.
int pick_free_port();

struct BrokerOptions {
    std::string user = "tester";
    std::string password = "s3cret-pass";
    // Subscribing to and publishing on this filter is refused.
    std::string denied_topic = "denied/#";
    // The certificates of the TLS listeners; null: test_certs().
    const TestCerts* certs = nullptr;
    // A loopback address of its own, for a broker that stands for one printer.
    std::string address = "127.0.0.1";
    // A fixed port for the client-certificate listener (the port a build
    // uses, in a namespace of the test's own); 0: a free one.
    int mtls_port = 0;
    // The client-certificate listener keeps the user name the client sends
    // (the connect line of the log shows it) and checks no password, instead
    // of taking the certificate's common name.
    bool mtls_keeps_user_name = false;
};

class MosquittoBroker {
public:
    explicit MosquittoBroker(BrokerOptions options = {});
    ~MosquittoBroker();  // kills the broker
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts the broker and waits until every listener accepts; false (with
    // the broker's log in `last_error`) when it does not come up.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // SIGKILL, and waits for the process to end.
    void kill();
    // SIGSTOP / SIGCONT: the sockets stay open but nothing is answered.
    bool pause();
    bool resume();
    bool running() const { return pid > 0; }

    int plain_port() const { return ports[0]; }
    int tls_port() const { return ports[1]; }
    int mtls_port() const { return ports[2]; }
    std::string plain_uri() const { return "mqtt://" + opts.address + ":" + std::to_string(plain_port()); }
    std::string tls_uri() const { return "mqtts://" + opts.address + ":" + std::to_string(tls_port()); }
    std::string mtls_uri() const { return "mqtts://" + opts.address + ":" + std::to_string(mtls_port()); }

    const BrokerOptions& options() const { return opts; }
    const TestCerts& certs() const { return opts.certs ? *opts.certs : test_certs(); }
    std::filesystem::path folder() const { return dir.path(); }
    std::string log() const;
    const std::string& last_error() const { return error; }

private:
    bool write_config();
    bool listening() const;
    // How many times the broker has logged that it runs (every listener open).
    std::size_t runs_logged() const;

    BrokerOptions opts;
    TempDir dir;
    int ports[3] = {0, 0, 0};
    pid_t pid = -1;
    std::string error;
};

}  // namespace brenvik_test
