#pragma once

// Builders of first-generation business frames and a short way to apply one,
// for the v1 rule tests.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "datacenter/device_shadow.hpp"
#include "datacenter/rules/v1_dispatch.hpp"

namespace brenvik_test {

inline const char* const kV1Topic = "brenvik/brenvikCloud/v1/printer/public/K1-TEST/SN-V1-0001/report";

// {"type", "action", "data"} plus "state" when not empty; `data` is JSON text.
inline nlohmann::json v1_frame(const std::string& type, const std::string& action, const std::string& data = "{}",
                               const std::string& state = "") {
    nlohmann::json frame = {{"type", type}, {"action", action}, {"data", nlohmann::json::parse(data)}};
    if (!state.empty()) frame["state"] = state;
    return frame;
}

// A v1 LAN printer's shadow as the data center creates it.
inline BrenvikDaemon::dc::DeviceShadow v1_shadow() {
    BrenvikDaemon::dc::DeviceShadow s;
    s.identity.device_id = "SN-V1-0001";
    s.identity.model_id = "K1-TEST";
    s.identity.model_name = "K1 Test";
    s.source = "lan";
    s.protocol = "v1";
    return s;
}

// apply_v1_message over the LAN with both flags.
struct V1Result {
    bool changed = false;
    bool unbound = false;
    bool forward_raw = false;
};

inline V1Result apply_v1(BrenvikDaemon::dc::DeviceShadow& shadow, const nlohmann::json& frame,
                         std::uint64_t seq = 1, const std::string& topic = kV1Topic) {
    V1Result r;
    r.changed = BrenvikDaemon::dc::apply_v1_message(shadow, topic, frame, BrenvikDaemon::dc::BizSource::Lan, seq,
                                                    &r.unbound, &r.forward_raw);
    return r;
}

}  // namespace brenvik_test
