/*
 * Runs the daemon as a forked child and follows it to its end. The constructor makes the home and
 * runtime folders under `root`, and `start` forks with an environment built from scratch, standard
 * input from /dev/null, and standard output and error appended to files under `root`. Normally the
 * child is `unshare -n` with loopback brought up before it execs the daemon. `wait_exit` polls
 * with a non-blocking waitpid and resets `child` to -1 once the child is reaped, so after that
 * `running`, `send_signal` and the destructor do nothing, while `last_pid` keeps the id. Free
 * functions read the numbered log files.
 */
#include "support/daemon_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/netns.hpp"

namespace brenvik_test {

// The executable the test build made (a compile definition of the support
// library); ctest also passes the build folder in the environment.
std::filesystem::path daemon_executable() {
    // The environment wins over the compiled-in folder; an unset or empty value falls back to it.
    if (const char* dir = std::getenv("BRENVIK_BUILD_DIR"); dir != nullptr && *dir != '\0') {
        return std::filesystem::path(dir) / "BrenvikDaemon";
    }
    return BRENVIK_BUILD_DIR "/BrenvikDaemon";
}

DaemonProcess::DaemonProcess(std::filesystem::path root, std::string output_name)
    : root(std::move(root)), output_name(std::move(output_name)) {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(runtime_dir());
    // Owner-only access for the runtime folder, as the XDG base directory rules ask of
    // XDG_RUNTIME_DIR.
    std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
}

DaemonProcess::~DaemonProcess() {
    // `running` reaps a child that has already ended, so only a live one is killed; the blocking
    // waitpid then reaps it.
    if (child > 0 && running()) {
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
}

std::filesystem::path DaemonProcess::conf_path() const {
    return home() / "Library" / "Application Support" / "Tessalin" / "Tessalin.conf";
}

bool DaemonProcess::start() {
    const std::string binary = (executable.empty() ? daemon_executable() : executable).string();
    // Nothing of the test's own environment passes through except the sanitizer settings below.
    std::vector<std::string> env = {"HOME=" + home().string(),
                                    "XDG_RUNTIME_DIR=" + runtime_dir().string(),
                                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    // Sanitizer settings of the test run apply to the daemon too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    // An extra variable replaces one of the same name.
    for (const auto& [name, value] : extra_env) {
        const std::string prefix = name + "=";
        // `rfind(prefix, 0) == 0` is a starts-with test. For example, {"PATH", "/x"} drops
        // "PATH=/usr/sbin:..." and appends "PATH=/x". An earlier extra entry of the same name is
        // dropped too, so the last one wins.
        std::erase_if(env, [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
        env.push_back(prefix + value);
    }
#ifndef BRENVIK_TEST_SETTINGS
    // Reports a test failure but still starts the daemon.
    for (const auto& [name, value] : extra_env) {
        for (const char* test_setting :
             {"BRENVIK_LAN_FETCH_PORT", "BRENVIK_LEASE_HOLD_MS", "BRENVIK_IDLE_EXIT_MS", "BRENVIK_LAN_TIME_PERCENT"}) {
            if (name == test_setting) {
                ADD_FAILURE() << name << " is ignored by this daemon: configure with -DBRENVIK_TEST_SETTINGS=ON";
            }
        }
    }
#endif

    // A test already running in its own namespace (with its peers) starts
    // the daemon beside them.
    std::vector<std::string> args = {"unshare", "-n", "sh", "-c",
                                     "ip link set lo up && exec \"$0\"", binary};
    // Inside `sh -c`, "$0" is the binary passed after the script, and `exec` replaces the shell,
    // so the daemon keeps the child's pid.
    if (in_netns_child()) args = {binary};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out_path = (root / (output_name + ".stdout")).string();
    const std::string err_path = (root / (output_name + ".stderr")).string();
    child = ::fork();
    if (child < 0) return false;
    // Kept for `last_pid` after `child` is reset.
    started_pid = child;
    if (child == 0) {
        // Opened in the child after fork; O_APPEND keeps the output of every start in one file.
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int in = ::open("/dev/null", O_RDONLY);
        // A child that cannot set up exits with 127, which `wait_exit` then returns, while the
        // parent has already returned true.
        if (out < 0 || err < 0 || in < 0) _exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::chdir(root.c_str());
        ::execvpe(argv[0], argv.data(), envp.data());
        // Reached only when exec fails.
        _exit(127);
    }
    // True means the fork succeeded, not that the daemon came up.
    return true;
}

bool DaemonProcess::running() {
    if (child <= 0) return false;
    // A zero timeout is a single poll. If the child has ended, this reaps it and discards its
    // status, so a later `wait_exit` returns none.
    return !wait_exit(std::chrono::milliseconds(0)).has_value();
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (child <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            child = -1;
            // Death by signal gives -1.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // A waitpid error ends the wait like the deadline does; otherwise it polls every 2 ms.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool DaemonProcess::send_signal(int signal_number) {
    return child > 0 && ::kill(child, signal_number) == 0;
}

std::size_t DaemonProcess::resident_kib() const {
    if (child <= 0) return 0;
    std::istringstream status(read_file("/proc/" + std::to_string(child) + "/status"));
    for (std::string line; std::getline(status, line);) {
        // A line such as "VmRSS:   12345 kB": strtoull skips the spaces and stops at " kB", giving
        // 12345.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

std::string DaemonProcess::stdout_text() const { return read_file(root / (output_name + ".stdout")); }
std::string DaemonProcess::stderr_text() const { return read_file(root / (output_name + ".stderr")); }

std::vector<std::string> log_lines(const std::filesystem::path& log_folder, int n) {
    // For a negative n, n becomes the highest number among "brenvik_daemon_<n>.log". atoi reads
    // from after the 15-character prefix up to ".log", so "brenvik_daemon_3.log" gives 3. The
    // error code makes a missing folder yield no entries instead of throwing.
    if (n < 0) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(log_folder, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("brenvik_daemon_") && name.ends_with(".log")) {
                n = std::max(n, std::atoi(name.c_str() + 15));
            }
        }
        // No matching file: no lines.
        if (n < 0) return {};
    }
    std::istringstream in(read_file(log_folder / ("brenvik_daemon_" + std::to_string(n) + ".log")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> log_messages(const std::filesystem::path& log_folder, int n) {
    std::vector<std::string> out;
    for (const auto& line : log_lines(log_folder, n)) {
        // Cuts through "] [" but keeps the second "[": "[t] [info] started" becomes "[info]
        // started". Lines without it are kept whole.
        auto pos = line.find("] [");
        out.push_back(pos == std::string::npos ? line : line.substr(pos + 2));
    }
    return out;
}

}  // namespace brenvik_test
