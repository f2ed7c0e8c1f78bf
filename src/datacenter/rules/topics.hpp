#pragma once

// The MQTT topics printers and the cloud publish on: second-generation (v2)
// topics, first-generation (v1) topics and the cloud's notify topics that
// announce a printer's change of protocol. Parsers never fail with an
// error: a topic that does not match gives a record whose `valid` is false,
// and its other members may then hold pieces of the topic.

#include <string>

namespace BrenvikDaemon::dc {

struct V2Topic {
    bool valid = false;
    bool is_up = false;  // "up" (printer to us); false for "down"
    std::string model;
    std::string device;
    std::string rest;  // after the device and an optional "public"; never empty when valid

    bool operator==(const V2Topic&) const = default;
};

struct V1Topic {
    bool valid = false;
    std::string model;
    std::string device;
    std::string module;  // empty when the topic ends at the device

    bool operator==(const V1Topic&) const = default;
};

struct NotifyTopic {
    bool valid = false;
    std::string model;
    std::string device;

    bool operator==(const NotifyTopic&) const = default;
};

V2Topic parse_v2_topic(const std::string& topic);
// A quick test without splitting: "/v2/up/" or "/v2/down/" anywhere, or a
// topic that starts with "v2/up/" or "v2/down/".
bool is_v2_topic(const std::string& topic);
NotifyTopic parse_notify_topic(const std::string& topic);
// "/notify/" anywhere or a leading "notify/", and a trailing "/changed".
bool is_notify_topic(const std::string& topic);
V1Topic parse_v1_topic(const std::string& topic);

// Subscription filters for one printer. The ids are joined in unchanged:
// check them with is_valid_topic_id first, since an id of "+" or "#" would
// widen the filter to other printers.
std::string make_v2_up_topic(const std::string& model_id, const std::string& device_id);
std::string make_notify_topic(const std::string& model_id, const std::string& device_id);
std::string make_v1_up_topic(const std::string& model_id, const std::string& device_id);

// Whether an id (from a printer, SSDP or the cloud) can stand as one topic
// level: not empty, at most kMaxNameBytes (peer_limits.hpp; a topic too long
// for its packet gets the client dropped), valid UTF-8 (brokers drop a
// client over anything else), and free of '/', the wildcards '+' and '#',
// NUL and control characters.
bool is_valid_topic_id(const std::string& id);

}  // namespace BrenvikDaemon::dc
