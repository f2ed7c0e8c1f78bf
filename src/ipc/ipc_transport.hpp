#pragma once

// The framed-message connection of one IPC peer, as the server and its
// sessions see it.

#include <functional>
#include <string>
#include <vector>

#include "ipc/ipc_message.hpp"

namespace Brenvik::IPC {

class IPCTransport {
public:
    using MessageHandler = std::function<void(IPCMessage&&)>;
    using ErrorHandler = std::function<void(const std::string&)>;
    // Gets the route keys of the events a slow reader missed, each once.
    using DroppedHandler = std::function<void(std::vector<std::string> route_keys)>;

    virtual ~IPCTransport() = default;
    virtual bool is_open() const = 0;
    // Encodes in the caller's context; an encoding failure is thrown there.
    // A response too large for a frame goes out as an error response for
    // the same request id (encode_for_peer).
    virtual void async_send(const IPCMessage& message) = 0;
    // Called once. on_error gets the connection's one failure text.
    virtual void start_receive(MessageHandler on_message, ErrorHandler on_error) = 0;
    // Never reports through on_error.
    virtual void close() = 0;
    // Sends a frame made by encode_frame that must arrive (a response). A
    // transport that cannot take bytes decodes them and sends the message.
    virtual void async_send_frame(SharedFrame frame) {
        if (!frame || frame->size() < kFrameHeaderSize) return;
        IPCMessage message;
        std::string error;
        if (decode_body(frame->data() + kFrameHeaderSize, frame->size() - kFrameHeaderSize, message, error))
            async_send(message);
    }
    // An event encoded once and shared with other connections. Unlike a
    // response it may be dropped for a reader that falls too far behind;
    // `route_key` then reaches the dropped handler.
    virtual void async_send_event_frame(SharedFrame frame, const std::string& route_key) {
        (void)route_key;
        async_send_frame(std::move(frame));
    }
    // An event the peer must not miss, as the only report of how something
    // it started ended: kept like a response, never dropped for a slow
    // reader and counted with the responses.
    virtual void async_send_kept(const IPCMessage& message) { async_send(message); }
    // Whether reading waits for answers still being worked out rather than
    // for the peer to take the ones queued: what the peer sent meanwhile
    // (its pings) is there, we are not reading it. Asked on the loop.
    virtual bool awaiting_answers() const { return false; }
    // Called on the loop once the write queue has room again after it
    // dropped events. Released, like the receive handlers, when the
    // connection ends.
    virtual void set_dropped_handler(DroppedHandler handler) { (void)handler; }
};

}  // namespace Brenvik::IPC
