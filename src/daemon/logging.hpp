#pragma once

// The process log: every component writes through Boost.Log's trivial
// logger (BOOST_LOG_TRIVIAL); this sets up where the records go (a rotated
// file set beside the slicer's configuration and the console) and the one
// severity filter, which a slicer session may change at run time.

#include <filesystem>
#include <string>

#include <boost/log/trivial.hpp>

#include "ipc/ipc_message.hpp"

namespace BrenvikDaemon::logging {

using Severity = boost::log::trivial::severity_level;

struct LogSettings {
    // Folder of the rotated files; empty: console only.
    std::filesystem::path folder;
    bool console = true;
    std::uintmax_t rotation_size = 10u * 1024u * 1024u;
    std::size_t max_files = 5;
};

// "log" beside the slicer's configuration file.
std::filesystem::path default_log_folder();

// Adds the sinks to Boost.Log's global core and sets the filter to info.
// Never throws: when the folder cannot be created or written the file sink is
// left out, the reason is written to standard error and false is returned.
bool init_logging(const LogSettings& settings);

// Removes every sink again (tests that set logging up in-process).
void remove_all_sinks();

// Exact, case-sensitive level names: trace, debug, info, warning, error, fatal.
bool parse_level(const std::string& text, Severity& out);
void set_level(Severity level);
Severity current_level();

// The "set_log_level" action: validates the request, switches the filter and
// returns the response to send.
Brenvik::IPC::IPCMessage handle_set_log_level(const Brenvik::IPC::IPCMessage& request);

}  // namespace BrenvikDaemon::logging
