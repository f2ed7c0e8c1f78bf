#include "support/mosquitto_broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

namespace brenvik_test {

namespace {

constexpr const char* kMosquitto = "mosquitto";
constexpr const char* kMosquittoPasswd = "mosquitto_passwd";

bool can_connect(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        return false;
    }
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Starts a program with its output appended to `output` (or discarded).
// posix_spawn rather than fork: a forked child of a threaded process may
// hang before exec under ThreadSanitizer.
pid_t spawn(const std::vector<std::string>& args, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const char* target = output.empty() ? "/dev/null" : output.c_str();
    posix_spawn_file_actions_addopen(&actions, 1, target, O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child = -1;
    const int rc = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? child : -1;
}

// Runs a program to its end, output discarded; its exit status or -1.
int run(const std::vector<std::string>& args) {
    const pid_t child = spawn(args, "");
    if (child < 0) return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int pick_free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

MosquittoBroker::MosquittoBroker(BrokerOptions options) : opts(std::move(options)) {}

MosquittoBroker::~MosquittoBroker() { kill(); }

bool MosquittoBroker::write_config() {
    const auto folder = dir.path();
    if (!certs().write_to(folder)) {
        error = "cannot write the test certificates";
        return false;
    }
    const auto passwd = folder / "passwd";
    write_text(passwd, "");
    if (run({kMosquittoPasswd, "-b", passwd.string(), opts.user, opts.password}) != 0) {
        error = "mosquitto_passwd failed";
        return false;
    }
    ::chmod(passwd.c_str(), 0600);
    // "pattern" lines apply to every client, whatever its user name.
    write_text(folder / "acl", "pattern deny " + opts.denied_topic + "\npattern readwrite #\n");
    ::chmod((folder / "acl").c_str(), 0600);

    const std::string f = folder.string() + "/";
    std::string conf;
    // The broker refuses to run as root unless told which user to be.
    if (::geteuid() == 0) conf += "user root\n";
    // Keeping the client's user name on one listener needs settings per
    // listener: that listener lets in any name without a password file (the
    // certificate is still required), the others keep theirs.
    const bool per_listener = opts.mtls_keeps_user_name;
    const std::string passwords = "password_file " + f + "passwd\n";
    const std::string access = "allow_anonymous false\nacl_file " + f + "acl\n";
    conf += std::string("per_listener_settings ") + (per_listener ? "true\n" : "false\n") +
            "persistence false\n"
            "log_dest file " + f + "mosquitto.log\n"
            "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
            "max_keepalive 65535\n";
    if (!per_listener) conf += access + passwords;
    const std::string listener_access = per_listener ? access + passwords : "";
    const std::string at = " " + opts.address + "\n";
    conf += "listener " + std::to_string(ports[0]) + at + listener_access;
    conf += "listener " + std::to_string(ports[1]) + at + listener_access +
            "cafile " + f + "ca.pem\ncertfile " + f + "server.pem\nkeyfile " + f + "server.key\n";
    conf += "listener " + std::to_string(ports[2]) + at +
            (per_listener ? "allow_anonymous true\nacl_file " + f + "acl\n" : "") +
            "cafile " + f + "ca.pem\ncertfile " + f + "server.pem\nkeyfile " + f + "server.key\n"
            "require_certificate true\n";
    if (!per_listener) conf += "use_identity_as_username true\n";
    if (!write_text(folder / "mosquitto.conf", conf)) {
        error = "cannot write mosquitto.conf";
        return false;
    }
    return true;
}

bool MosquittoBroker::listening() const {
    for (int port : ports) {
        if (!can_connect(opts.address, port)) return false;
    }
    return true;
}

bool MosquittoBroker::start(std::chrono::milliseconds timeout) {
    if (pid > 0) return true;
    // Ports are chosen once, so that a restart comes back where clients
    // expect it; a first start that loses a port race tries new ones.
    const bool first = ports[0] == 0;
    for (int attempt = 0; attempt < (first ? 3 : 1); ++attempt) {
        if (first) {
            for (int& port : ports) port = pick_free_port();
            if (opts.mtls_port != 0) ports[2] = opts.mtls_port;
            if (!write_config()) return false;
        }
        const std::size_t runs_before = runs_logged();
        pid = spawn({kMosquitto, "-c", (dir.path() / "mosquitto.conf").string()},
                    (dir.path() / "mosquitto.out").string());
        if (pid < 0) {
            error = "cannot start mosquitto";
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            // A port that accepts may still be another process's, taken
            // between our pick and the broker's bind: the broker says it runs
            // only once every listener of its own is open.
            if (runs_logged() > runs_before && listening()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (pid > 0) kill();
    }
    error = "mosquitto did not come up:\n" + log();
    return false;
}

void MosquittoBroker::kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGCONT);  // a stopped broker must still die
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

bool MosquittoBroker::pause() { return pid > 0 && ::kill(pid, SIGSTOP) == 0; }
bool MosquittoBroker::resume() { return pid > 0 && ::kill(pid, SIGCONT) == 0; }

std::size_t MosquittoBroker::runs_logged() const {
    const std::string text = read_file(dir.path() / "mosquitto.log");
    std::size_t runs = 0;
    for (auto at = text.find(" running\n"); at != std::string::npos; at = text.find(" running\n", at + 1)) ++runs;
    return runs;
}

std::string MosquittoBroker::log() const {
    return read_file(dir.path() / "mosquitto.log") + read_file(dir.path() / "mosquitto.out");
}

}  // namespace brenvik_test
