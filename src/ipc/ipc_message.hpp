#pragma once

// The one message kind of the local socket (request, response and event), its
// builders and its frame codec: a 4-byte little-endian body length followed by
// one compact JSON object with sorted keys.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Brenvik::IPC {

enum class MessageType : std::int32_t {
    request = 0,
    response = 1,
    event = 2,
};

enum class ErrorCode : std::int32_t {
    OK = 0,
    INVALID_MESSAGE = 1,
    UNSUPPORTED_VERSION = 2,
    UNKNOWN_ACTION = 3,
    NOT_CONNECTED = 4,
    TIMEOUT = 5,
    HANDSHAKE_REQUIRED = 6,
    INTERNAL_ERROR = 7,
    OWNERSHIP_REQUIRED = 8,
    ACCOUNT_CONFLICT = 9,
    DEVICE_UNAVAILABLE = 10,
    FILE_CHANGED = 11,
};

struct IPCMessage {
    std::int32_t version = 1;
    std::string request_id;
    MessageType type = MessageType::request;
    // For an event, the event name.
    std::string action;
    nlohmann::json payload = nlohmann::json::object();
    // Only events carry it on the wire.
    std::uint64_t sequence = 0;
    // Only responses carry these on the wire.
    ErrorCode error_code = ErrorCode::OK;
    std::string error_message;

    bool operator==(const IPCMessage&) const = default;
};

// One whole encoded frame, length prefix included.
using Frame = std::vector<std::uint8_t>;
// A frame encoded once and shared by every connection it goes out on.
using SharedFrame = std::shared_ptr<const Frame>;

inline constexpr std::size_t kFrameHeaderSize = 4;
// Bodies above this are refused by the reading side: caps what one peer can
// make us allocate.
inline constexpr std::uint32_t kMaxFrameBodySize = 8u * 1024u * 1024u;
// Deeper bodies are refused by decode_body: writing such a message out again
// (or freeing it on some library versions) recurses once per level.
inline constexpr std::size_t kMaxBodyNesting = 512;

// Deepest nesting of arrays and objects in a JSON text, stopping early once
// past `limit`. Cheap next to parsing; keeps deep texts away from recursive
// code (any peer's JSON, not only IPC bodies).
std::size_t nesting_depth(const std::uint8_t* data, std::size_t length, std::size_t limit);

std::string default_endpoint();

const char* to_string(ErrorCode code);
const char* to_string(MessageType type);
bool message_type_from_string(const std::string& text, MessageType& out);

std::string generate_request_id();

IPCMessage make_request(const std::string& action, nlohmann::json payload);
IPCMessage make_response(const IPCMessage& request, nlohmann::json payload);
IPCMessage make_error_response(const IPCMessage& request, ErrorCode code, const std::string& message);
IPCMessage make_event(const std::string& event, nlohmann::json payload, std::uint64_t sequence);

// Throws the JSON library's type error when a string is not valid UTF-8.
Frame encode_frame(const IPCMessage& message);
// encode_frame into shared bytes, for sending one message to many peers.
SharedFrame encode_shared_frame(const IPCMessage& message);

// Encodes a message for the socket. A response always fits a frame: one
// whose body would pass kMaxFrameBodySize goes out as the INTERNAL_ERROR
// response "response too large (<n> bytes)" for the same request id (n: the
// body it would have had), so that a request is answered however large its
// answer; `replaced_by`, when given, receives that stand-in. An event over
// the limit comes back over it; the sender drops it.
SharedFrame encode_for_peer(const IPCMessage& message, std::optional<IPCMessage>* replaced_by = nullptr);

// Room an answer needs beside the request id it echoes: the envelope, an
// error text and an echoed action cut to an excerpt.
inline constexpr std::size_t kAnswerRoom = 4096;
// Whether an answer echoing this request id fits in a frame. A request whose
// id does not leaves no way to answer it by its id; the server refuses it.
bool request_id_fits(const std::string& request_id);

std::uint32_t decode_length_prefix(const std::uint8_t* prefix);

// Never throws for bad input; on false `error` says why and `out` may be
// partly filled.
bool decode_body(const std::uint8_t* data, std::size_t length, IPCMessage& out, std::string& error);
inline bool decode_body(const char* data, std::size_t length, IPCMessage& out, std::string& error) {
    return decode_body(reinterpret_cast<const std::uint8_t*>(data), length, out, error);
}

}  // namespace Brenvik::IPC
