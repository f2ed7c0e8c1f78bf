// Arbitrary topics and business frames through apply_v1_message into a
// filled shadow, then the change tracker. Nothing may throw, biz_seq never
// goes down, and the shadow and every event must serialise strictly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/log/core.hpp>
#include <nlohmann/json.hpp>

#include "../tests/support/filled_shadow.hpp"
#include "datacenter/rules/shadow_tracker.hpp"
#include "datacenter/rules/v1_dispatch.hpp"

namespace {

using nlohmann::json;
using namespace BrenvikDaemon::dc;

void dump_strict(const json& value) { (void)value.dump(-1, ' ', false, json::error_handler_t::strict); }

void run(std::uint8_t flags, const std::string& topic, const json& frame) {
    static const DeviceShadow base = brenvik_test::filled_shadow();
    DeviceShadow s = base;
    if (flags & 1) s.protocol = "v1";
    if (flags & 2) s.source = "cloud";
    const BizSource source = (flags & 4) ? BizSource::Cloud : BizSource::Lan;
    // Around the stored 1200, so that lower sequence numbers come too.
    const std::uint64_t seq = 1100 + (flags >> 3) * 8;

    DeviceShadowTracker tracker;
    tracker.snapshot(s);

    bool unbound = false;
    bool forward = false;
    const std::uint64_t before = s.biz_seq;
    const bool changed = apply_v1_message(s, topic, frame, source, seq, &unbound, &forward);
    if (s.biz_seq < before || (changed && s.biz_seq < seq)) std::abort();
    if (changed && unbound) std::abort();
    // The same frame again, late: still never backwards.
    const std::uint64_t after = s.biz_seq;
    (void)apply_v1_message(s, topic, frame, source, seq / 2, nullptr, nullptr);
    if (s.biz_seq < after) std::abort();

    dump_strict(tracker.get_delta(s));
    dump_strict(DeviceShadowTracker::make_full_snapshot_event(s));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}

// One flag byte (bit 0: a v1 shadow, bit 1: a cloud shadow, bit 2: cloud
// source, the rest: the sequence number), the topic up to the first line
// feed, then the frame's JSON.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto cut = rest.find('\n');
    if (cut == std::string::npos) return 0;
    const json frame = json::parse(rest.begin() + static_cast<std::ptrdiff_t>(cut) + 1, rest.end(), nullptr, false);
    if (frame.is_discarded()) return 0;
    try {
        run(data[0], rest.substr(0, cut), frame);
    } catch (...) {
        std::abort();
    }
    return 0;
}
