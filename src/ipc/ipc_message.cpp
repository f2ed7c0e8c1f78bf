/*
 * Builds IPC messages and turns them into frames and back. A frame is a four-byte little-endian
 * body length followed by a JSON object body. encode_frame writes the body member by member
 * straight into the frame. encode_for_peer replaces a response too large to send with a short
 * error response under the same request id. decode_body validates a received body in a fixed order
 * and reports the first problem as text instead of throwing. The transport calls
 * decode_length_prefix and decode_body on the read side and encode_for_peer on the write side.
 */
#include "ipc/ipc_message.hpp"

#include <cstdlib>
#include <exception>
#include <random>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "ipc/json_util.hpp"
#include "ipc/peer_text.hpp"

namespace Brenvik::IPC {

using json = nlohmann::json;

// The path is per user: with XDG_RUNTIME_DIR unset or empty and uid 1000, it is
// "/tmp/brenvik_daemon_1000.sock".
std::string default_endpoint() {
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir && *runtime_dir) return std::string(runtime_dir) + "/brenvik_daemon.sock";
    return "/tmp/brenvik_daemon_" + std::to_string(::getuid()) + ".sock";
}

// There is no default case. Values outside the enumerators, such as a peer's error_code cast in
// decode_body, reach "UNKNOWN".
const char* to_string(ErrorCode code) {
    switch (code) {
    case ErrorCode::OK: return "OK";
    case ErrorCode::INVALID_MESSAGE: return "INVALID_MESSAGE";
    case ErrorCode::UNSUPPORTED_VERSION: return "UNSUPPORTED_VERSION";
    case ErrorCode::UNKNOWN_ACTION: return "UNKNOWN_ACTION";
    case ErrorCode::NOT_CONNECTED: return "NOT_CONNECTED";
    case ErrorCode::TIMEOUT: return "TIMEOUT";
    case ErrorCode::HANDSHAKE_REQUIRED: return "HANDSHAKE_REQUIRED";
    case ErrorCode::INTERNAL_ERROR: return "INTERNAL_ERROR";
    case ErrorCode::OWNERSHIP_REQUIRED: return "OWNERSHIP_REQUIRED";
    case ErrorCode::ACCOUNT_CONFLICT: return "ACCOUNT_CONFLICT";
    case ErrorCode::DEVICE_UNAVAILABLE: return "DEVICE_UNAVAILABLE";
    case ErrorCode::FILE_CHANGED: return "FILE_CHANGED";
    }
    return "UNKNOWN";
}

// Every value other than response and event prints as "request".
const char* to_string(MessageType type) {
    switch (type) {
    case MessageType::response: return "response";
    case MessageType::event: return "event";
    default: return "request";
    }
}

// Matching is exact and case-sensitive. On false, out is left unchanged.
bool message_type_from_string(const std::string& text, MessageType& out) {
    if (text == "request") {
        out = MessageType::request;
    } else if (text == "response") {
        out = MessageType::response;
    } else if (text == "event") {
        out = MessageType::event;
    } else {
        return false;
    }
    return true;
}

// Fills the UUID version 4 pattern. The '4' stays fixed, 'y' becomes one of 8 to b, and rng() % 16
// is unbiased because 2^64 is a multiple of 16. The generator is thread_local, so threads never
// share its state.
std::string generate_request_id() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
    for (char& c : id) {
        if (c == 'x') c = kHex[rng() % 16];
        else if (c == 'y') c = kHex[8 + rng() % 4];
    }
    return id;
}

namespace {

// Only null becomes {}. An array or a number is passed through as it is.
json object_or_empty(json payload) {
    return payload.is_null() ? json::object() : std::move(payload);
}

}  // namespace

IPCMessage make_request(const std::string& action, json payload) {
    IPCMessage m;
    m.type = MessageType::request;
    m.request_id = generate_request_id();
    m.action = action;
    m.payload = object_or_empty(std::move(payload));
    return m;
}

// The request's id and action are copied so that the peer can match this response to its request.
IPCMessage make_response(const IPCMessage& request, json payload) {
    IPCMessage m;
    m.type = MessageType::response;
    m.request_id = request.request_id;
    m.action = request.action;
    m.payload = object_or_empty(std::move(payload));
    return m;
}

// No payload is set here. encode_frame writes {} for a null payload.
IPCMessage make_error_response(const IPCMessage& request, ErrorCode code, const std::string& message) {
    IPCMessage m;
    m.type = MessageType::response;
    m.request_id = request.request_id;
    m.action = request.action;
    m.error_code = code;
    m.error_message = message;
    return m;
}

// The sequence is serialized only for events.
IPCMessage make_event(const std::string& event, json payload, std::uint64_t sequence) {
    IPCMessage m;
    m.type = MessageType::event;
    m.action = event;
    m.payload = object_or_empty(std::move(payload));
    m.sequence = sequence;
    return m;
}

namespace {

// The serializer's output, appended to the frame itself.
class FrameOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    // Appends each serialized byte directly to the frame vector, behind the bytes already written.
    explicit FrameOutput(Frame& frame) : frame(frame) {}
    void write_character(char c) override { frame.push_back(static_cast<std::uint8_t>(c)); }
    void write_characters(const char* s, std::size_t length) override {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(s);
        frame.insert(frame.end(), bytes, bytes + length);
    }

private:
    Frame& frame;
};

// Writes the body straight into the frame behind its length prefix: no text
// of the body or of any member is built on the side and copied in.
class BodyWriter {
public:
    // Uses the strict error handler, so invalid UTF-8 in any value makes the serializer throw
    // json::type_error.
    explicit BodyWriter(Frame& frame)
        : frame(frame), serializer(std::make_shared<FrameOutput>(frame), ' ', json::error_handler_t::strict) {}

    // Writes bytes with no escaping. It is used only for fixed key names, punctuation and decimal
    // numbers.
    void text(std::string_view raw) { frame.insert(frame.end(), raw.begin(), raw.end()); }
    void key(std::string_view name) {
        frame.push_back('"');
        text(name);
        text("\":");
    }
    // The compact form dump() gives; throws as it does for bad UTF-8.
    void value(const json& v) { serializer.dump(v, false, false, 0); }
    // Wrapping the string in json is what gets it quoted and escaped.
    void value(const std::string& s) { value(json(s)); }

private:
    Frame& frame;
    nlohmann::detail::serializer<json> serializer;
};

}  // namespace

Frame encode_frame(const IPCMessage& message) {
    // The envelope is written member by member, in the sorted key order a
    // JSON object would give, so that the payload is serialized in place
    // rather than copied into a new object first.
    Frame frame(kFrameHeaderSize);
    // The 160 bytes cover the fixed keys and numbers. A large payload grows the vector beyond this
    // reservation.
    frame.reserve(kFrameHeaderSize + 160 + message.action.size() + message.request_id.size() +
                  message.error_message.size());
    BodyWriter out(frame);
    out.text("{");
    out.key("action");
    out.value(message.action);
    // error_code appears only in responses, and error_message only when it is non-empty.
    if (message.type == MessageType::response) {
        out.text(",");
        out.key("error_code");
        out.text(std::to_string(static_cast<std::int32_t>(message.error_code)));
        if (!message.error_message.empty()) {
            out.text(",");
            out.key("error_message");
            out.value(message.error_message);
        }
    }
    out.text(",");
    out.key("payload");
    // Writes {} for a null payload, so a decoded body always has an object there.
    if (message.payload.is_null())
        out.text("{}");
    else
        out.value(message.payload);
    // request_id is left out when empty, as it is for events.
    if (!message.request_id.empty()) {
        out.text(",");
        out.key("request_id");
        out.value(message.request_id);
    }
    if (message.type == MessageType::event) {
        out.text(",");
        out.key("sequence");
        out.text(std::to_string(message.sequence));
    }
    out.text(",");
    out.key("type");
    // Written unescaped because to_string(MessageType) yields only plain words.
    out.text("\"");
    out.text(to_string(message.type));
    out.text("\"");
    out.text(",");
    out.key("version");
    out.text(std::to_string(message.version));
    out.text("}");

    // Example: a 300-byte body (0x012C) gives the prefix bytes 0x2C, 0x01, 0x00, 0x00.
    const auto length = static_cast<std::uint32_t>(frame.size() - kFrameHeaderSize);
    frame[0] = static_cast<std::uint8_t>(length);
    frame[1] = static_cast<std::uint8_t>(length >> 8);
    frame[2] = static_cast<std::uint8_t>(length >> 16);
    frame[3] = static_cast<std::uint8_t>(length >> 24);
    return frame;
}

// Shared and const, so every queue holding this frame uses one buffer.
SharedFrame encode_shared_frame(const IPCMessage& message) {
    return std::make_shared<const Frame>(encode_frame(message));
}

SharedFrame encode_for_peer(const IPCMessage& message, std::optional<IPCMessage>* replaced_by) {
    SharedFrame frame = encode_shared_frame(message);
    const auto over = [&] { return frame->size() - kFrameHeaderSize > kMaxFrameBodySize; };
    // Only responses are replaced. Oversized requests and events are returned as they are, and the
    // transport's enqueue refuses them.
    if (message.type != MessageType::response || !over()) return frame;
    // The slicer drops a connection over a larger frame; left unsent, the
    // request would wait for ever. Say why instead, by the same request id.
    IPCMessage stand_in = make_error_response(
        message, ErrorCode::INTERNAL_ERROR,
        "response too large (" + std::to_string(frame->size() - kFrameHeaderSize) + " bytes)");
    frame = encode_shared_frame(stand_in);
    if (over()) {
        stand_in.action = BrenvikDaemon::quote_excerpt(stand_in.action);
        frame = encode_shared_frame(stand_in);
    }
    if (over()) {
        // Only an id the server would have refused gets here; a cut id
        // matches nothing, but the frame still reaches the slicer whole.
        stand_in.request_id = BrenvikDaemon::quote_excerpt(stand_in.request_id);
        frame = encode_shared_frame(stand_in);
    }
    if (replaced_by) *replaced_by = std::move(stand_in);
    return frame;
}

// Three checks, cheapest first. Ids short enough to fit even at six escaped bytes per byte pass
// without serializing. Ids whose raw size plus kAnswerRoom already exceeds the limit fail, since
// escaping never shrinks text. Only the ids in between are serialized and measured, without their
// two quotes. For example, a"b quotes to 6 bytes, so it counts as 4.
bool request_id_fits(const std::string& request_id) {
    // Escaping writes at most six bytes for one: most ids need no look.
    if (request_id.size() <= (kMaxFrameBodySize - kAnswerRoom) / 6) return true;
    if (request_id.size() + kAnswerRoom > kMaxFrameBodySize) return false;
    const std::size_t quoted = json(request_id).dump(-1, ' ', false, json::error_handler_t::replace).size();
    return quoted - 2 + kAnswerRoom <= kMaxFrameBodySize;
}

// The inverse of the four byte writes at the end of encode_frame.
std::uint32_t decode_length_prefix(const std::uint8_t* prefix) {
    return static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
           static_cast<std::uint32_t>(prefix[2]) << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
}

// Counts bracket depth outside strings. A backslash skips the next byte, so an escaped quote does
// not end a string. Closers at depth 0 are ignored. Example: {"a":[1,{"b":"[["}]} gives 3, because
// the brackets inside "[[" are not counted.
std::size_t nesting_depth(const std::uint8_t* data, std::size_t length, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t c = data[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // deepest changes only on a new maximum. The scan stops as soon as that exceeds limit,
            // so limit 2 returns 3 at the third opener without reading the rest.
            if (++depth > deepest && (deepest = depth) > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

namespace {

// Throws the library's own type_error 302, the one its conversions raise for a mismatch, so
// callers handle a single kind of error.
[[noreturn]] void wrong_kind(const char* wanted, const json& value) {
    throw json::type_error::create(302, std::string("type must be ") + wanted + ", but is " + value.type_name(),
                                   &value);
}

// A present member of the wrong kind throws; a missing one leaves `out` alone.
void read_string(const json& body, const char* key, std::string& out) {
    const auto it = body.find(key);
    if (it == body.end()) return;
    if (!it->is_string()) wrong_kind("string", *it);
    out = it->get_ref<const std::string&>();
}

// A missing member reads as 0. A boolean is not a number here and throws.
template <typename T>
T read_number(const json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end()) return T{};
    if (!it->is_number()) wrong_kind("number", *it);
    return BrenvikDaemon::detail::json_number_to<T>(*it);
}

}  // namespace

// Checks run in a fixed order: version, then type, action and request_id. The first failure is
// returned with out partly overwritten. An unparsable body and a non-object body give the same
// message.
bool decode_body(const std::uint8_t* data, std::size_t length, IPCMessage& out, std::string& error) {
    error.clear();
    static constexpr const char* kNotAnObject = "message body is not a valid json object";
    json body = BrenvikDaemon::parse_peer_json(std::string_view(reinterpret_cast<const char*>(data), length));
    if (!body.is_object()) {
        error = kNotAnObject;
        return false;
    }
    try {
        out.version = read_number<std::int32_t>(body, "version");
        std::string type_text;
        read_string(body, "type", type_text);
        // A missing type leaves type_text empty, which is reported as unknown message type ''.
        if (!message_type_from_string(type_text, out.type)) {
            error = "unknown message type '" + type_text + "'";
            return false;
        }
        out.action.clear();
        read_string(body, "action", out.action);
        if (out.action.empty()) {
            error = "message action is empty";
            return false;
        }
        out.request_id.clear();
        read_string(body, "request_id", out.request_id);
        // Events alone may come without a request_id.
        if (out.type != MessageType::event && out.request_id.empty()) {
            error = "request/response without request_id";
            return false;
        }
        const auto payload = body.find("payload");
        // A payload that is missing or not an object becomes {} rather than an error.
        if (payload != body.end() && payload->is_object())
            out.payload = std::move(*payload);
        else
            out.payload = json::object();
        out.sequence = read_number<std::uint64_t>(body, "sequence");
        // Any int32 is accepted. A value that matches no enumerator prints as "UNKNOWN".
        out.error_code = static_cast<ErrorCode>(read_number<std::int32_t>(body, "error_code"));
        out.error_message.clear();
        read_string(body, "error_message", out.error_message);
    } catch (const std::exception& e) {
        error = std::string("malformed message: ") + e.what();
        return false;
    }
    return true;
}

}  // namespace Brenvik::IPC
