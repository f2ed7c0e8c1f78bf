/*
 * Configures Boost.Log for the daemon: a size-rotated file sink in a checked folder, an optional
 * console sink on std::clog, and one severity filter shared by both. init_logging installs an
 * exception suppressor before adding any sink, adds the sinks, registers the common attributes
 * once per process and sets the level to info. set_level keeps g_threshold and the core filter in
 * step, so current_level reports what the filter enforces. handle_set_log_level lets a request
 * change that level at run time. remove_all_sinks flushes the core before detaching the sinks.
 */
#include "daemon/logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/make_shared.hpp>

#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"
#include "platform/legacy_conf.hpp"

namespace BrenvikDaemon::logging {

namespace blog = boost::log;
namespace expr = boost::log::expressions;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;

namespace {

// Used by both sinks: a timestamp with microseconds, the severity, then the message; TimeStamp
// comes from the common attributes that init_logging registers.
auto record_format() {
    return expr::stream << "["
                        << expr::format_date_time<boost::posix_time::ptime>(
                               "TimeStamp", "%Y-%m-%d %H:%M:%S.%f")
                        << "] [" << blog::trivial::severity << "] " << expr::smessage;
}

// Empty when the folder can hold the log files, else the reason.
std::string check_folder(const std::filesystem::path& folder) {
    // A failed create is not reported by itself, since the folder may already exist; is_directory
    // decides, and its own error, if any, gives the reason.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec)) {
        return ec ? ec.message() : std::string("not a folder");
    }
    // Creating files inside the folder needs both write and search permission on it.
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        return std::error_code(errno, std::generic_category()).message();
    }
    return {};
}

// A file written this recently may be the open log of another daemon on the
// same home folder (one started with a runtime folder, one without).
constexpr std::chrono::minutes kPruneQuietTime{1};

// The collector trims only when it takes a rotated file, and a daemon that
// ends at once never hands its file over; without this each start would add
// a file for good. Keeps the newest `keep` numbered files, and any file
// written in the last minute.
void prune_old_files(const std::filesystem::path& folder, std::size_t keep) {
    struct LogFile {
        unsigned long long number;
        std::filesystem::path path;
        bool recent;
        bool operator<(const LogFile& other) const { return number < other.number; }
    };
    std::vector<LogFile> numbered;
    std::error_code ec;
    // On an unreadable folder the iterator starts at end and nothing is pruned.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        static const std::string prefix = "brenvik_daemon_";
        static const std::string suffix = ".log";
        // Requires at least one character between prefix and suffix, so "brenvik_daemon_.log" is
        // skipped.
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
            !name.ends_with(suffix)) {
            continue;
        }
        const std::string digits =
            name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        // At most 18 digits keeps the value below 10^18, so stoull cannot overflow or throw.
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 18) {
            continue;
        }
        if (!entry.is_regular_file(ec)) continue;
        const auto written = entry.last_write_time(ec);
        // A file whose write time cannot be read counts as recent and is kept.
        const bool recent = ec || std::filesystem::file_time_type::clock::now() - written < kPruneQuietTime;
        numbered.push_back({std::stoull(digits), entry.path(), recent});
    }
    if (numbered.size() <= keep) return;
    // Ascending by number: with 7 files and keep 5, i takes 0 and 1, so the two lowest-numbered
    // files go unless recent; a recent one is kept and not replaced by another.
    std::sort(numbered.begin(), numbered.end());
    for (std::size_t i = 0; i + keep < numbered.size(); ++i) {
        if (!numbered[i].recent) std::filesystem::remove(numbered[i].path, ec);
    }
}

bool add_file_sink(const LogSettings& settings, std::string& error) {
    error = check_folder(settings.folder);
    if (!error.empty()) return false;
    try {
        // %N is the file counter; rotation_size starts a new file and auto_flush writes each
        // record at once.
        auto backend = boost::make_shared<sinks::text_file_backend>(
            keywords::file_name = (settings.folder / "brenvik_daemon_%N.log").string(),
            keywords::rotation_size = settings.rotation_size,
            keywords::auto_flush = true);
        // The collector limits by file count only: unbounded total size and no free-space floor.
        backend->set_file_collector(sinks::file::make_collector(
            keywords::target = settings.folder.string(),
            keywords::max_size = std::numeric_limits<std::uintmax_t>::max(),
            keywords::min_free_space = 0,
            keywords::max_files = settings.max_files));
        prune_old_files(settings.folder, settings.max_files);
        // Continue numbering after the highest file already there, so each
        // start writes a file of its own.
        backend->scan_for_files(sinks::file::scan_matching, true);

        auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_file_backend>>(backend);
        sink->set_formatter(record_format());
        blog::core::get()->add_sink(sink);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

void add_console_sink() {
    auto backend = boost::make_shared<sinks::text_ostream_backend>();
    // null_deleter because std::clog is a static stream that must never be deleted.
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
    backend->auto_flush(true);
    auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>(backend);
    sink->set_formatter(record_format());
    blog::core::get()->add_sink(sink);
}

}  // namespace

std::filesystem::path default_log_folder() { return legacy_conf_path().parent_path() / "log"; }

bool init_logging(const LogSettings& settings) {
    auto core = blog::core::get();
    // A sink that fails later (disk full, folder removed) must not throw
    // into whichever component happened to log.
    core->set_exception_handler(blog::make_exception_suppressor());

    bool file_ok = true;
    // An empty folder means console-only logging, and file_ok stays true.
    if (!settings.folder.empty()) {
        std::string error;
        file_ok = add_file_sink(settings, error);
        if (!file_ok) {
            std::cerr << "BrenvikDaemon: cannot write log files in " << settings.folder
                      << " (" << error << "), logging to the console only" << std::endl;
        }
    }
    if (settings.console) add_console_sink();

    // A second init_logging call, e.g. after remove_all_sinks, must not register the attributes
    // twice.
    static std::once_flag attributes_once;
    std::call_once(attributes_once, [] { blog::add_common_attributes(); });
    // Each init resets the threshold to info, whatever level was set before.
    set_level(Severity::info);
    return file_ok;
}

void remove_all_sinks() {
    auto core = blog::core::get();
    core->flush();
    core->remove_all_sinks();
}

// Match is exact and case-sensitive: "Info" returns false and leaves out untouched.
bool parse_level(const std::string& text, Severity& out) {
    static const struct {
        const char* name;
        Severity level;
    } kLevels[] = {{"trace", Severity::trace}, {"debug", Severity::debug},
                   {"info", Severity::info},   {"warning", Severity::warning},
                   {"error", Severity::error}, {"fatal", Severity::fatal}};
    for (const auto& l : kLevels) {
        if (text == l.name) {
            out = l.level;
            return true;
        }
    }
    return false;
}

void set_level(Severity level) {
    // Cached so current_level can answer without asking the logging core.
    g_threshold = level;
    blog::core::get()->set_filter(blog::trivial::severity >= level);
}

Severity current_level() { return g_threshold; }

void reset_filter() {
    // Trace is the lowest severity, matching the removed filter, which lets every record through.
    g_threshold = Severity::trace;
    blog::core::get()->reset_filter();
}

Brenvik::IPC::IPCMessage handle_set_log_level(const Brenvik::IPC::IPCMessage& request) {
    using Brenvik::IPC::ErrorCode;
    const std::string level_text = json_get_string(request.payload, "level", "");
    // A missing and an empty "level" are both refused.
    if (level_text.empty()) {
        return Brenvik::IPC::make_error_response(request, ErrorCode::INVALID_MESSAGE,
                                                 "level required");
    }
    Severity level;
    if (!parse_level(level_text, level)) {
        // The peer's text is echoed only as an excerpt, so an oversized value cannot swell the
        // error answer.
        return Brenvik::IPC::make_error_response(request, ErrorCode::INVALID_MESSAGE,
                                                 "invalid level: " + quote_excerpt(level_text));
    }
    // Written under the old filter on purpose: it shows only when the old
    // level lets info through.
    BOOST_LOG_TRIVIAL(info) << "daemon log level: switching filter to '" << level_text << "'";
    set_level(level);
    // The answer repeats the level name as the peer spelled it, which parse_level accepted
    // exactly.
    return Brenvik::IPC::make_response(request, nlohmann::json{{"level", level_text}});
}

}  // namespace BrenvikDaemon::logging
