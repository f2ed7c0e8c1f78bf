#include "daemon/logging.hpp"

#include <chrono>
#include <iostream>
#include <set>
#include <sstream>

#include <boost/log/attributes/value_extraction.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace BrenvikDaemon::logging;
using Brenvik::IPC::ErrorCode;

namespace {

// Logging is process-wide: each test sets it up on its own folder and takes
// the sinks away again.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override { set_level(Severity::info); }
    void TearDown() override {
        remove_all_sinks();
        set_level(Severity::info);
    }

    std::vector<std::string> lines_of(const std::filesystem::path& file) {
        boost::log::core::get()->flush();
        std::vector<std::string> lines;
        std::istringstream in(brenvik_test::read_file(file));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    brenvik_test::TempDir dir;
};

Brenvik::IPC::IPCMessage set_level_request(nlohmann::json payload) {
    return Brenvik::IPC::make_request("set_log_level", std::move(payload));
}

}  // namespace

TEST_F(LoggingTest, RecordFormatAndNumberingAfterExistingFiles) {
    const auto folder = dir / "log";
    std::filesystem::create_directories(folder);
    for (int n = 0; n <= 3; ++n) {
        brenvik_test::write_text(folder / ("brenvik_daemon_" + std::to_string(n) + ".log"), "old\n");
    }
    ASSERT_TRUE(init_logging({.folder = folder, .console = false}));
    BOOST_LOG_TRIVIAL(info) << "lan: hello";
    BOOST_LOG_TRIVIAL(debug) << "dropped at info";
    BOOST_LOG_TRIVIAL(warning) << "cloud: careful";

    auto lines = lines_of(folder / "brenvik_daemon_4.log");
    ASSERT_EQ(lines.size(), 2u);
    // "[YYYY-MM-DD HH:MM:SS.ffffff] "
    const std::string shape = "[dddd-dd-dd dd:dd:dd.dddddd] ";
    ASSERT_GT(lines[0].size(), shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd') {
            EXPECT_TRUE(lines[0][i] >= '0' && lines[0][i] <= '9') << lines[0];
        } else {
            EXPECT_EQ(lines[0][i], shape[i]) << lines[0];
        }
    }
    EXPECT_TRUE(lines[0].ends_with("] [info] lan: hello")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("] [warning] cloud: careful")) << lines[1];
    EXPECT_EQ(brenvik_test::read_file(folder / "brenvik_daemon_0.log"), "old\n");
}

TEST_F(LoggingTest, StartTrimsFilesOfEarlierRunsToTheNewestFive) {
    const auto folder = dir / "log";
    std::filesystem::create_directories(folder);
    const auto two_minutes_ago = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
    for (int n = 0; n <= 11; ++n) {
        const auto file = folder / ("brenvik_daemon_" + std::to_string(n) + ".log");
        brenvik_test::write_text(file, "old\n");
        // Number 3 was written just now: perhaps the open file of another
        // daemon on the same home folder, so it stays.
        if (n != 3) std::filesystem::last_write_time(file, two_minutes_ago);
    }
    brenvik_test::write_text(folder / "notes.txt", "kept\n");
    ASSERT_TRUE(init_logging({.folder = folder, .console = false}));
    BOOST_LOG_TRIVIAL(info) << "new run";
    boost::log::core::get()->flush();

    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"brenvik_daemon_3.log", "brenvik_daemon_7.log", "brenvik_daemon_8.log",
                                            "brenvik_daemon_9.log", "brenvik_daemon_10.log",
                                            "brenvik_daemon_11.log", "brenvik_daemon_12.log",
                                            "notes.txt"}));
}

TEST_F(LoggingTest, RotationKeepsAtMostMaxFiles) {
    const auto folder = dir / "log";
    ASSERT_TRUE(init_logging({.folder = folder, .console = false, .rotation_size = 256, .max_files = 2}));
    for (int i = 0; i < 100; ++i) BOOST_LOG_TRIVIAL(info) << "record number " << i;
    boost::log::core::get()->flush();

    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        (void)entry;
        ++count;
    }
    // The collected files plus the one being written.
    EXPECT_LE(count, 3u);
    EXPECT_GE(count, 2u);
}

TEST_F(LoggingTest, UnusableFolderLeavesConsoleOnly) {
    // Standard error and the console sink's stream, caught for the test.
    struct Caught {
        explicit Caught(std::ostream& stream) : stream(stream), old(stream.rdbuf(text.rdbuf())) {}
        ~Caught() { stream.rdbuf(old); }
        std::ostream& stream;
        std::ostringstream text;
        std::streambuf* old;
    };
    ASSERT_TRUE(brenvik_test::write_text(dir / "not_a_folder", "x"));
    const auto folder = dir / "not_a_folder" / "log";
    Caught err(std::cerr);
    Caught console(std::clog);
    EXPECT_FALSE(init_logging({.folder = folder, .console = true}));
    BOOST_LOG_TRIVIAL(error) << "still fine";
    boost::log::core::get()->flush();
    remove_all_sinks();

    EXPECT_EQ(err.text.str(), "BrenvikDaemon: cannot write log files in \"" + folder.string() +
                                  "\" (Not a directory), logging to the console only\n");
    EXPECT_TRUE(console.text.str().ends_with("] [error] still fine\n")) << console.text.str();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(LoggingTest, SetLogLevelAction) {
    const struct {
        nlohmann::json payload;
        ErrorCode code;
        std::string message;
    } kRefused[] = {{nlohmann::json::object(), ErrorCode::INVALID_MESSAGE, "level required"},
                    {{{"level", 3}}, ErrorCode::INVALID_MESSAGE, "level required"},
                    {{{"level", ""}}, ErrorCode::INVALID_MESSAGE, "level required"},
                    {{{"level", "INFO"}}, ErrorCode::INVALID_MESSAGE, "invalid level: INFO"},
                    {{{"level", "warn"}}, ErrorCode::INVALID_MESSAGE, "invalid level: warn"},
                    {{{"level", std::string(300, 'x')}}, ErrorCode::INVALID_MESSAGE,
                     "invalid level: " + std::string(256, 'x') + "..."}};
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.payload.dump());
        auto response = handle_set_log_level(set_level_request(c.payload));
        EXPECT_EQ(response.type, Brenvik::IPC::MessageType::response);
        EXPECT_EQ(response.error_code, c.code);
        EXPECT_EQ(response.error_message, c.message);
        EXPECT_EQ(current_level(), Severity::info);
    }
    for (const char* name : {"trace", "debug", "info", "warning", "error", "fatal"}) {
        SCOPED_TRACE(name);
        auto request = set_level_request({{"level", name}});
        auto response = handle_set_log_level(request);
        EXPECT_EQ(response.error_code, ErrorCode::OK);
        EXPECT_EQ(response.request_id, request.request_id);
        EXPECT_EQ(response.payload, (nlohmann::json{{"level", name}}));
    }
}

TEST_F(LoggingTest, SwitchLineShowsOnlyUnderTheOldFilter) {
    const auto folder = dir / "log";
    ASSERT_TRUE(init_logging({.folder = folder, .console = false}));
    handle_set_log_level(set_level_request({{"level", "debug"}}));
    BOOST_LOG_TRIVIAL(debug) << "debug now visible";
    handle_set_log_level(set_level_request({{"level", "error"}}));
    BOOST_LOG_TRIVIAL(warning) << "warning hidden";
    handle_set_log_level(set_level_request({{"level", "info"}}));
    BOOST_LOG_TRIVIAL(info) << "info again";

    auto lines = lines_of(folder / "brenvik_daemon_0.log");
    std::vector<std::string> messages;
    for (const auto& line : lines) messages.push_back(line.substr(line.find("] [") + 3));
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "info] daemon log level: switching filter to 'debug'",
                            "debug] debug now visible",
                            "info] daemon log level: switching filter to 'error'",
                            "info] info again"}));
}

// A record below the level never reaches Boost.Log: neither the core's filter
// runs nor are its stream arguments evaluated.
TEST_F(LoggingTest, FilteredRecordCostsTheLevelCheckOnly) {
    brenvik_test::LogCapture log;
    int filter_runs = 0;
    int evaluated = 0;
    const auto argument = [&] {
        ++evaluated;
        return "argument";
    };
    const auto log_at_every_level = [&] {
        BRENVIK_LOG(trace) << "trace " << argument();
        BRENVIK_LOG(debug) << "debug " << argument();
        BRENVIK_LOG(info) << "info " << argument();
        // No braces: the macro takes no else of its caller.
        if (evaluated < 0)
            BRENVIK_LOG(info) << "never";
        else
            BRENVIK_LOG(warning) << "warning " << argument();
    };
    const struct {
        Severity level;
        int kept;
    } kCases[] = {{Severity::trace, 4}, {Severity::debug, 3}, {Severity::info, 2}, {Severity::error, 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.kept);
        set_level(c.level);
        // Counts what reaches the core; keeps the same records set_level would.
        boost::log::core::get()->set_filter([&, level = c.level](const boost::log::attribute_value_set& values) {
            ++filter_runs;
            const auto severity = boost::log::extract<Severity>("Severity", values);
            return severity && *severity >= level;
        });
        filter_runs = 0;
        evaluated = 0;
        log_at_every_level();
        EXPECT_EQ(filter_runs, c.kept);
        EXPECT_EQ(evaluated, c.kept);
    }
    EXPECT_EQ(log.count("warning argument"), 3u);
    EXPECT_EQ(log.count("trace argument"), 1u);
    EXPECT_EQ(log.count("never"), 0u);

    // No filter at all, as tests reading every record have it.
    reset_filter();
    evaluated = 0;
    log_at_every_level();
    EXPECT_EQ(evaluated, 4);
}
