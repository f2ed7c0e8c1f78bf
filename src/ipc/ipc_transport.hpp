#pragma once

// The framed-message connection of one IPC peer, as the server and its
// sessions see it.

#include <functional>
#include <string>

#include "ipc/ipc_message.hpp"

namespace Brenvik::IPC {

class IPCTransport {
public:
    using MessageHandler = std::function<void(IPCMessage&&)>;
    using ErrorHandler = std::function<void(const std::string&)>;

    virtual ~IPCTransport() = default;
    virtual bool is_open() const = 0;
    // Encodes in the caller's context; an encoding failure is thrown there.
    virtual void async_send(const IPCMessage& message) = 0;
    // Called once. on_error gets the connection's one failure text.
    virtual void start_receive(MessageHandler on_message, ErrorHandler on_error) = 0;
    // Never reports through on_error.
    virtual void close() = 0;
    // Sends a frame made by encode_frame, shared with other connections, so
    // that one event fanned out to many sessions is encoded once. A transport
    // that cannot take bytes decodes them and sends the message.
    virtual void async_send_frame(SharedFrame frame) {
        if (!frame || frame->size() < kFrameHeaderSize) return;
        IPCMessage message;
        std::string error;
        if (decode_body(frame->data() + kFrameHeaderSize, frame->size() - kFrameHeaderSize, message, error))
            async_send(message);
    }
};

}  // namespace Brenvik::IPC
