#pragma once

// The real BrenvikDaemon executable as a child process, for end-to-end tests:
// its own HOME and XDG_RUNTIME_DIR in a temporary folder, no proxy
// variables, and a fresh network namespace with only loopback up, so that it
// can reach nothing but itself. Standard output and error go to files.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace brenvik_test {

class DaemonProcess {
public:
    // `root` holds "home", "run" and the captured output; it must outlive
    // the process object. Two objects on one root share home and runtime
    // folder (a second instance); give them different output names.
    explicit DaemonProcess(std::filesystem::path root, std::string output_name = "daemon");
    ~DaemonProcess();  // kills and reaps a daemon still running
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Extra variables for the daemon's environment ("NAME", "value"); one
    // replaces a variable of the same name the daemon would get otherwise.
    std::vector<std::pair<std::string, std::string>> extra_env;
    // The program to start; empty: the build's (daemon_executable()). A copy
    // elsewhere finds the files it looks up beside itself there.
    std::filesystem::path executable;

    bool start();
    bool running();
    // The exit status once it has ended within the time; -1 for a death by
    // signal; none when still running at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool send_signal(int signal_number);
    pid_t pid() const { return child; }
    // The process id of the latest start, also after it has ended.
    pid_t last_pid() const { return started_pid; }
    // Its resident memory (VmRSS) in KiB; 0 when it is not running.
    std::size_t resident_kib() const;

    std::filesystem::path home() const { return root / "home"; }
    std::filesystem::path runtime_dir() const { return root / "run"; }
    std::string socket_path() const { return (runtime_dir() / "brenvik_daemon.sock").string(); }
    std::filesystem::path lock_path() const { return runtime_dir() / "brenvik_daemon.lock"; }
    std::filesystem::path conf_path() const;
    std::filesystem::path log_folder() const { return conf_path().parent_path() / "log"; }

    // What the daemon wrote so far, over every start of this object.
    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    std::filesystem::path root;
    std::string output_name;
    pid_t child = -1;
    pid_t started_pid = -1;
};

// The daemon executable of this build.
std::filesystem::path daemon_executable();

// The lines of the numbered log file, or of the newest one when n < 0.
std::vector<std::string> log_lines(const std::filesystem::path& log_folder, int n = -1);
// The same lines without their time stamps: "[level] message".
std::vector<std::string> log_messages(const std::filesystem::path& log_folder, int n = -1);

}  // namespace brenvik_test
