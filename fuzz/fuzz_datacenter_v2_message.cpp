// v2 printer messages into a filled shadow: arbitrary topic tails and
// payloads, and valid messages with one member swapped to another JSON kind
// (the first two bytes pick the kind and the member). Nothing may throw,
// biz_seq never goes down, and the shadow and the tracker's event always
// serialise strictly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/log/core.hpp>
#include <nlohmann/json.hpp>

#include "../tests/support/filled_shadow.hpp"
#include "datacenter/rules/shadow_tracker.hpp"
#include "datacenter/rules/v2_dispatch.hpp"

namespace {

using nlohmann::json;
using namespace BrenvikDaemon::dc;

json value_of_kind(std::uint8_t kind) {
    switch (kind % 12) {
    case 0: return nullptr;
    case 1: return true;
    case 2: return -1;
    case 3: return 0;
    case 4: return 1.5e300;
    case 5: return std::uint64_t{18446744073709551615u};
    case 6: return "";
    case 7: return "12abc";
    case 8: return json::array();
    case 9: return json::object();
    case 10: return json::array({1, "x", nullptr});
    default: return json{{"id", 1}, {"status", "x"}};
    }
}

// Replaces the `index`-th value of the payload (breadth first) by a value
// of another kind.
void swap_member(json& payload, std::uint8_t kind, std::uint8_t index) {
    std::vector<json*> nodes{&payload};
    for (std::size_t i = 0; i < nodes.size() && nodes.size() <= index; ++i) {
        if (!nodes[i]->is_structured()) continue;
        for (auto& child : *nodes[i]) nodes.push_back(&child);
    }
    if (index < nodes.size()) *nodes[index] = value_of_kind(kind);
}

void dump_strict(const json& j) { (void)j.dump(-1, ' ', false, json::error_handler_t::strict); }

void run(const std::string& topic, const json& payload, std::uint64_t seq) {
    static const DeviceShadow base = brenvik_test::filled_shadow();
    DeviceShadow s = base;
    DeviceShadowTracker tracker;
    tracker.snapshot(s);

    bool unbound = false;
    bool forward_raw = false;
    const std::uint64_t before = s.biz_seq;
    const bool changed = apply_v2_message(s, topic, payload, BizSource::Lan, seq, &unbound, &forward_raw);
    if (s.biz_seq < before || (changed && s.biz_seq < seq)) std::abort();
    if (unbound && changed) std::abort();

    // The same message again with an older sequence number, flags unwanted.
    const std::uint64_t after_first = s.biz_seq;
    (void)apply_v2_message(s, topic, payload, BizSource::Cloud, seq / 2, nullptr, nullptr);
    if (s.biz_seq < after_first) std::abort();

    json shadow_json;
    to_json(shadow_json, s);
    dump_strict(shadow_json);
    dump_strict(tracker.get_delta(s));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    boost::log::core::get()->set_logging_enabled(false);
    return 0;
}

// Two bytes (kind to swap in, 0 for none; member index), the topic tail up
// to the first line feed (a whole topic when it names "v2/"), then the
// payload. A payload that is no JSON goes in as a string.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t kind = data[0];
    const std::uint8_t index = data[1];
    const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const auto cut = rest.find('\n');
    const std::string tail = rest.substr(0, cut);
    const std::string body = cut == std::string::npos ? std::string() : rest.substr(cut + 1);

    const std::string topic =
        tail.find("v2/") != std::string::npos ? tail : "v2/up/K2-TEST/SN-TEST-0042/" + tail;
    json payload = json::parse(body, nullptr, false);
    if (payload.is_discarded()) payload = body;
    if (kind != 0) swap_member(payload, kind, index);
    try {
        run(topic, payload, 1000 + (std::uint64_t{kind} << 8) + index);
    } catch (...) {
        std::abort();
    }
    return 0;
}
