// Any bytes as a frame body: decode_body must never crash or throw, and a
// message it accepts must encode and decode back to itself.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ipc/ipc_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Brenvik::IPC;
    IPCMessage message;
    std::string error;
    if (!decode_body(data, size, message, error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    const Frame frame = encode_frame(message);
    if (decode_length_prefix(frame.data()) != frame.size() - kFrameHeaderSize) std::abort();
    IPCMessage again;
    if (!decode_body(frame.data() + kFrameHeaderSize, frame.size() - kFrameHeaderSize, again, error)) std::abort();
    if (!(again == message)) std::abort();
    return 0;
}
