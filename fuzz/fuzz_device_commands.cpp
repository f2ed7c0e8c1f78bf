// Fuzzed device commands through the service's IPC handler: the first byte
// picks one of the fourteen actions and the device, the rest is the request
// payload. Every request is answered exactly once (refused, built and
// refused by the link, or an upload answered once its file is checked);
// nothing escapes.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device_harness.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    brenvik_fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static brenvik_fuzz::DeviceHarness h;
    if (size < 1) return 0;
    const std::string action = BrenvikDaemon::kDeviceCommandActions[data[0] % 14];
    nlohmann::json payload = nlohmann::json::parse(data + 1, data + size, nullptr, false);
    if (payload.is_discarded()) return 0;
    // Aim most inputs at a known device so that the builders run.
    if (payload.is_object() && (data[0] & 0x80) == 0)
        payload["device_id"] = (data[0] & 0x40) ? brenvik_fuzz::DeviceHarness::kV1 : brenvik_fuzz::DeviceHarness::kV2;
    Brenvik::IPC::IPCMessage request;
    request.type = Brenvik::IPC::MessageType::request;
    request.action = action;
    request.request_id = "fuzz";
    request.payload = std::move(payload);
    const std::uint64_t before = h.transport->answers;
    try {
        h.service->handle_device_command(h.session, std::move(request), action);
        h.io.poll();
        h.io.restart();
        // An upload checks its file on a worker and answers once that is back.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (h.transport->answers == before && std::chrono::steady_clock::now() < deadline) {
            h.io.run_one_for(std::chrono::milliseconds(10));
            h.io.restart();
        }
    } catch (...) {
        std::abort();
    }
    if (h.transport->answers != before + 1) std::abort();
    return 0;
}
