#pragma once

// The process log: every component writes through Boost.Log's trivial
// logger (BOOST_LOG_TRIVIAL); this sets up where the records go (a rotated
// file set beside the slicer's configuration and the console) and the one
// severity filter, which a slicer session may change at run time.

#include <atomic>
#include <filesystem>
#include <string>

#include <boost/log/trivial.hpp>

#include "ipc/ipc_message.hpp"

namespace BrenvikDaemon::logging {

using Severity = boost::log::trivial::severity_level;

// The lowest level the filter lets through; trace while no filter is set.
inline std::atomic<Severity> g_threshold{Severity::trace};

// One relaxed load: whether a record of `level` can reach a sink at all.
inline bool log_enabled(Severity level) { return level >= g_threshold.load(std::memory_order_relaxed); }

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
// No filter at all, as before init_logging (tests that read every record).
void reset_filter();

// The "set_log_level" action: validates the request, switches the filter and
// returns the response to send.
Brenvik::IPC::IPCMessage handle_set_log_level(const Brenvik::IPC::IPCMessage& request);

}  // namespace BrenvikDaemon::logging

// BOOST_LOG_TRIVIAL behind the level check: a record the filter would drop
// costs one load, where Boost.Log would still lock, build the record's
// attribute values and run the filter. Its stream arguments are evaluated
// only for a record that is kept.
#define BRENVIK_LOG(lvl)                                                                       \
    if (!::BrenvikDaemon::logging::log_enabled(::boost::log::trivial::lvl)) {                   \
    } else                                                                                     \
        BOOST_LOG_TRIVIAL(lvl)
