#pragma once

// An event sink for fuzz harnesses: counts what it is given, so that the
// routing to subscribed sessions runs in full.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/event_dispatcher.hpp"

struct CountingSink : BrenvikDaemon::IEventSink {
    std::uint64_t sink_id() const override { return 1; }
    void deliver_event(const std::string&, const nlohmann::json&, std::uint64_t) override { ++events; }
    std::uint64_t events = 0;
};
