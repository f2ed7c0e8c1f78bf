#pragma once

// Collects the messages of every Boost.Log record (trivial logger included)
// while the object lives, so tests can check log lines byte for byte.
// Header-only: the Boost.Log library comes with the code under test.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

namespace brenvik_test {

class LogCapture {
public:
    LogCapture() : backend(boost::make_shared<Backend>()), sink(boost::make_shared<Sink>(backend)) {
        boost::log::core::get()->add_sink(sink);
    }
    ~LogCapture() { boost::log::core::get()->remove_sink(sink); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(backend->mutex);
        return backend->messages;
    }
    // How many captured messages equal `text` exactly.
    std::size_t count(const std::string& text) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
    }
    // How many captured messages contain `part`.
    std::size_t count_containing(const std::string& part) const {
        const auto all = lines();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    // How many captured messages of exactly this severity contain `part`.
    std::size_t count_containing_at(const std::string& part, boost::log::trivial::severity_level level) const {
        std::lock_guard lock(backend->mutex);
        std::size_t n = 0;
        for (std::size_t i = 0; i < backend->messages.size(); ++i) {
            if (backend->levels[i] == level && backend->messages[i].find(part) != std::string::npos) ++n;
        }
        return n;
    }
    // When each captured message containing `part` was logged, in order.
    std::vector<std::chrono::steady_clock::time_point> times_containing(const std::string& part) const {
        std::lock_guard lock(backend->mutex);
        std::vector<std::chrono::steady_clock::time_point> out;
        for (std::size_t i = 0; i < backend->messages.size(); ++i) {
            if (backend->messages[i].find(part) != std::string::npos) out.push_back(backend->times[i]);
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(backend->mutex);
        backend->messages.clear();
        backend->times.clear();
        backend->levels.clear();
    }

private:
    struct Backend : boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
        void consume(const boost::log::record_view& record) {
            const auto message = record[boost::log::expressions::smessage];
            std::lock_guard lock(mutex);
            messages.push_back(message ? message.get() : std::string());
            times.push_back(std::chrono::steady_clock::now());
            const auto level = boost::log::extract<boost::log::trivial::severity_level>("Severity", record);
            levels.push_back(level ? level.get() : boost::log::trivial::info);
        }
        mutable std::mutex mutex;
        std::vector<std::string> messages;
        std::vector<std::chrono::steady_clock::time_point> times;
        std::vector<boost::log::trivial::severity_level> levels;
    };
    using Sink = boost::log::sinks::synchronous_sink<Backend>;

    boost::shared_ptr<Backend> backend;
    boost::shared_ptr<Sink> sink;
};

// While the object lives, a log record whose message contains `part` throws
// std::runtime_error out of the logging call: a fault injected at a chosen
// line of the code under test.
class LogFault {
public:
    explicit LogFault(std::string part)
        : sink(boost::make_shared<Sink>(boost::make_shared<Backend>(std::move(part)))) {
        boost::log::core::get()->add_sink(sink);
    }
    ~LogFault() { boost::log::core::get()->remove_sink(sink); }
    LogFault(const LogFault&) = delete;
    LogFault& operator=(const LogFault&) = delete;

private:
    struct Backend : boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
        explicit Backend(std::string p) : part(std::move(p)) {}
        void consume(const boost::log::record_view& record) {
            const auto message = record[boost::log::expressions::smessage];
            if (message && message.get().find(part) != std::string::npos) {
                throw std::runtime_error("injected log fault");
            }
        }
        std::string part;
    };
    using Sink = boost::log::sinks::synchronous_sink<Backend>;

    boost::shared_ptr<Sink> sink;
};

}  // namespace brenvik_test
