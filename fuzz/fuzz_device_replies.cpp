// Fuzzed printer replies through the LAN path completions and the skip
// report hook, and cloud replies through the cloud v1 completion: the first
// byte picks the path and its flags, the rest is the printer's message or
// the cloud's body. A completion answers once or parks a skip query (which
// a later report or a newer query answers); nothing escapes.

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
    const std::uint8_t mode = data[0];
    nlohmann::json reply = nlohmann::json::parse(data + 1, data + size, nullptr, false);
    // The cloud's body need not be JSON at all.
    if (reply.is_discarded() && (mode & 0x03) != 3) return 0;
    Brenvik::IPC::IPCMessage message;
    message.action = "service_call";
    message.request_id = "fuzz";
    BrenvikDaemon::DeviceService::DeviceRequest request{brenvik_fuzz::DeviceHarness::kV1, "daemon-1", "service_call",
                                                        nlohmann::json::object()};
    BrenvikDaemon::LanManagerDaemon::DownlinkReply outcome;
    outcome.ok = (mode & 0x04) == 0;
    outcome.code = outcome.ok ? Brenvik::IPC::ErrorCode::OK : static_cast<Brenvik::IPC::ErrorCode>(mode >> 4);
    outcome.message = outcome.ok ? "" : "failed";
    outcome.payload = reply;
    const std::uint64_t before = h.transport->answers;
    const std::size_t parked = h.service->pending_skip_count();
    try {
        switch (mode & 0x03) {
        case 0:
            request.device_id = brenvik_fuzz::DeviceHarness::kV2;
            h.service->on_v2_reply(h.session, message, request, std::chrono::steady_clock::now(), (mode & 0x08) != 0,
                                   std::move(outcome));
            break;
        case 1:
            h.service->on_v1_reply(h.session, message, request, "nonce", (mode & 0x08) != 0, std::move(outcome));
            break;
        case 2:
            h.service->on_v1_skip_report(brenvik_fuzz::DeviceHarness::kV1, reply);
            break;
        default: {
            static constexpr std::int32_t kStatuses[] = {200, 201, 204, 299, 300, 401, 500, 0};
            BrenvikDaemon::HttpResponse response;
            response.status = kStatuses[(mode >> 4) & 0x07];
            if (mode & 0x04) response.error = "connection reset";
            response.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
            request.action = (mode & 0x80) ? "shengwang_video_start_capture" : "service_call";
            h.service->on_v1_cloud_reply(h.session, message, request, 1236, (mode & 0x08) != 0,
                                         std::move(response));
            break;
        }
        }
    } catch (...) {
        std::abort();
    }
    const std::uint64_t answered = h.transport->answers - before;
    const std::size_t now_parked = h.service->pending_skip_count();
    // A completion answers, or parks the query (answering an older parked one).
    const auto balance = static_cast<std::int64_t>(answered) + static_cast<std::int64_t>(now_parked) -
                         static_cast<std::int64_t>(parked);
    if ((mode & 0x03) == 2 ? balance != 0 : balance != 1) std::abort();
    return 0;
}
