// Fuzzed cloud answers through the cloud v2 path's completion: the first byte
// picks the HTTP status, the transport outcome, the row's shaper and the
// extruder-read flag; the rest is the reply body as the cloud sent it (not
// necessarily JSON). Every answer is answered exactly once; nothing escapes.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "device/cloud_v2_requests.hpp"
#include "device_harness.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    brenvik_fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static brenvik_fuzz::DeviceHarness h;
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    static const int kStatuses[] = {200, 204, 299, 0, 301, 401, 500, 199};
    BrenvikDaemon::HttpResponse response;
    response.status = kStatuses[mode & 0x07];
    if (mode & 0x08) response.error = "connection reset";
    response.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);

    BrenvikDaemon::DeviceService::CloudV2Reply context;
    context.session = h.session;
    context.message.action = "service_call";
    context.message.request_id = "fuzz";
    context.device_id = brenvik_fuzz::DeviceHarness::kV2;
    context.action = "service_call";
    context.path = "/v5/devices/axis/call";
    context.shape = (mode & 0x10) ? &BrenvikDaemon::shape_cloud_v2_dedicated_response
                                  : &BrenvikDaemon::shape_cloud_v2_service_call_response;
    context.extrude_read = (mode & 0x20) != 0;
    context.user_id = "fuzz-user";
    const std::uint64_t before = h.transport->answers;
    try {
        h.service->on_v2_cloud_reply(context, response);
    } catch (...) {
        std::abort();
    }
    if (h.transport->answers != before + 1) std::abort();
    return 0;
}
