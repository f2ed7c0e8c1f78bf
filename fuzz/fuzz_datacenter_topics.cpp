// Arbitrary text through the topic parsers; and, for two ids that pass the
// id check, the filters built from them parse back to the same ids.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "datacenter/rules/topics.hpp"

using namespace BrenvikDaemon::dc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string topic(reinterpret_cast<const char*>(data), size);
    const V2Topic v2 = parse_v2_topic(topic);
    if (v2.valid && v2.rest.empty()) std::abort();
    (void)is_v2_topic(topic);
    (void)parse_notify_topic(topic);
    (void)is_notify_topic(topic);
    (void)parse_v1_topic(topic);

    // "<model>\n<device>" for the round trip.
    const auto cut = topic.find('\n');
    if (cut == std::string::npos) return 0;
    const std::string model = topic.substr(0, cut);
    const std::string device = topic.substr(cut + 1);
    if (!is_valid_topic_id(model) || !is_valid_topic_id(device)) return 0;

    const std::string v2_filter = make_v2_up_topic(model, device);
    if (!is_v2_topic(v2_filter) || parse_v2_topic(v2_filter) != V2Topic{true, true, model, device, "#"}) std::abort();
    const std::string notify = make_notify_topic(model, device);
    if (!is_notify_topic(notify) || parse_notify_topic(notify) != NotifyTopic{true, model, device}) std::abort();
    if (parse_v1_topic(make_v1_up_topic(model, device)) != V1Topic{true, model, device, "#"}) std::abort();
    return 0;
}
