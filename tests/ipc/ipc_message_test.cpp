#include "ipc/ipc_message.hpp"

#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace Brenvik::IPC;
using json = nlohmann::json;

std::string body_of(const Frame& frame) { return std::string(frame.begin() + kFrameHeaderSize, frame.end()); }

std::string nested(std::size_t depth) {
    return R"({"action":"a","type":"event","payload":{"x":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}}";
}

TEST(IpcMessageDecode, RejectsBadBodiesWithTheirTexts) {
    const std::string type_error = "malformed message: [json.exception.type_error.302] type must be ";
    const struct {
        std::string body;
        std::string error;
    } kCases[] = {
        {"[]", "message body is not a valid json object"},
        {R"("request")", "message body is not a valid json object"},
        {R"({"type":"request","action":"ping")", "message body is not a valid json object"},
        {R"({"type":"request"} x)", "message body is not a valid json object"},
        {R"({/*c*/"type":"request","action":"a","request_id":"r"})", "message body is not a valid json object"},
        {"{\"type\":\"request\",\"action\":\"a\xff\",\"request_id\":\"r\"}",
         "message body is not a valid json object"},
        // Deeper than the nesting bound.
        {nested(kMaxBodyNesting), "message body is not a valid json object"},
        {"{}", "unknown message type ''"},
        {R"({"type":"Request","action":"a","request_id":"r"})", "unknown message type 'Request'"},
        {R"({"type":"request","request_id":"r"})", "message action is empty"},
        {R"({"type":"request","action":"","request_id":"r"})", "message action is empty"},
        {R"({"type":"request","action":"ping"})", "request/response without request_id"},
        {R"({"type":"response","action":"ping","request_id":""})", "request/response without request_id"},
        {R"({"version":"1","type":"request","action":"a","request_id":"r"})", type_error + "number, but is string"},
        {R"({"version":true,"type":"request","action":"a","request_id":"r"})", type_error + "number, but is boolean"},
        {R"({"version":null,"type":"request","action":"a","request_id":"r"})", type_error + "number, but is null"},
        {R"({"type":5,"action":"a","request_id":"r"})", type_error + "string, but is number"},
        {R"({"type":"request","action":["a"],"request_id":"r"})", type_error + "string, but is array"},
        {R"({"type":"request","action":"a","request_id":7})", type_error + "string, but is number"},
        {R"({"type":"event","action":"a","sequence":"9"})", type_error + "number, but is string"},
        {R"({"type":"response","action":"a","request_id":"r","error_code":{}})", type_error + "number, but is object"},
        {R"({"type":"response","action":"a","request_id":"r","error_message":null})", type_error + "string, but is null"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        IPCMessage m;
        std::string error = "stale";
        EXPECT_FALSE(decode_body(c.body.data(), c.body.size(), m, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(IpcMessageDecode, AcceptsAndConvertsMembers) {
    const struct {
        std::string body;
        IPCMessage expected;
    } kCases[] = {
        {R"({"type":"event","action":"lan_state","sequence":3.9,"payload":{"a":1}})",
         {0, "", MessageType::event, "lan_state", {{"a", 1}}, 3, ErrorCode::OK, ""}},
        {R"({"version":7,"type":"request","action":"ping","request_id":"r1","payload":[1]})",
         {7, "r1", MessageType::request, "ping", json::object(), 0, ErrorCode::OK, ""}},
        {R"({"version":1.5,"type":"request","action":"ping","request_id":"r1","payload":null,"extra":[]})",
         {1, "r1", MessageType::request, "ping", json::object(), 0, ErrorCode::OK, ""}},
        {R"({"type":"response","action":"x","request_id":"r","error_code":10,"error_message":"gone"})",
         {0, "r", MessageType::response, "x", json::object(), 0, ErrorCode::DEVICE_UNAVAILABLE, "gone"}},
        // Reals far outside the members' ranges are held, not undefined.
        {R"({"version":1e300,"type":"event","action":"e","sequence":-1e300})",
         {2147483647, "", MessageType::event, "e", json::object(), 0, ErrorCode::OK, ""}},
        {nested(kMaxBodyNesting - 2),
         {0, "", MessageType::event, "a", json::parse(nested(kMaxBodyNesting - 2))["payload"], 0, ErrorCode::OK, ""}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        IPCMessage m;
        std::string error = "stale";
        ASSERT_TRUE(decode_body(c.body.data(), c.body.size(), m, error)) << error;
        EXPECT_EQ(error, "");
        EXPECT_EQ(m, c.expected);
    }
}

TEST(IpcMessageEncode, WritesCompactSortedBodiesPerType) {
    IPCMessage request;
    request.request_id = "r1";
    request.action = "print_start";
    request.payload = {{"device_id", "d"}, {"name", "Würfel"}};
    request.sequence = 5;
    request.error_code = ErrorCode::TIMEOUT;
    request.error_message = "ignored";

    IPCMessage null_payload = make_event("e", json::object(), 9);
    null_payload.payload = nullptr;

    const struct {
        IPCMessage message;
        std::string body;
    } kCases[] = {
        {request,
         R"({"action":"print_start","payload":{"device_id":"d","name":"Würfel"},"request_id":"r1","type":"request","version":1})"},
        {make_response(request, {{"ok", true}}),
         R"({"action":"print_start","error_code":0,"payload":{"ok":true},"request_id":"r1","type":"response","version":1})"},
        {make_response(request, nullptr),
         R"({"action":"print_start","error_code":0,"payload":{},"request_id":"r1","type":"response","version":1})"},
        {make_error_response(request, ErrorCode::DEVICE_UNAVAILABLE, "offline"),
         R"({"action":"print_start","error_code":10,"error_message":"offline","payload":{},"request_id":"r1","type":"response","version":1})"},
        {make_event("lan_state", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}, 18446744073709551615ull),
         R"({"action":"lan_state","payload":{"a":{"b":3,"y":2},"z":1},"sequence":18446744073709551615,"type":"event","version":1})"},
        {null_payload, R"({"action":"e","payload":{},"sequence":9,"type":"event","version":1})"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        const Frame frame = encode_frame(c.message);
        ASSERT_GE(frame.size(), kFrameHeaderSize);
        EXPECT_EQ(body_of(frame), c.body);
        EXPECT_EQ(decode_length_prefix(frame.data()), c.body.size());
    }
}

TEST(IpcMessageEncode, LengthPrefixIsLittleEndian) {
    const std::uint8_t prefix[] = {0x01, 0x02, 0x03, 0x80};
    EXPECT_EQ(decode_length_prefix(prefix), 0x80030201u);

    IPCMessage big = make_event("e", {{"s", std::string(70000, 'a')}}, 1);
    const Frame frame = encode_frame(big);
    const std::size_t length = frame.size() - kFrameHeaderSize;
    EXPECT_EQ(frame[0], length & 0xFF);
    EXPECT_EQ(frame[1], (length >> 8) & 0xFF);
    EXPECT_EQ(frame[2], (length >> 16) & 0xFF);
    EXPECT_EQ(frame[3], 0);
}

TEST(IpcMessageEncode, InvalidUtf8ThrowsAndYieldsNoFrame) {
    const IPCMessage kBad[] = {
        make_event("e", {{"name", "a\xC3"}}, 1),
        make_event("e\xFF", json::object(), 1),
        make_error_response(make_request("a", json::object()), ErrorCode::INTERNAL_ERROR, "\x80"),
    };
    for (const auto& m : kBad) {
        std::optional<Frame> frame;
        EXPECT_THROW(frame = encode_frame(m), json::type_error);
        EXPECT_FALSE(frame);
    }
}

TEST(IpcMessageEncode, RoundTripsEveryKind) {
    const IPCMessage request = make_request("device_shadow_get", {{"device_id", "dev-1"}, {"n", -2}, {"f", 1.5}});
    const IPCMessage kMessages[] = {
        request,
        make_response(request, {{"list", {1, 2, 3}}, {"text", "日本"}}),
        make_error_response(request, ErrorCode::FILE_CHANGED, "changed on disk"),
        make_event("device_shadow_updated", {{"route_key", "dev:1:shadow"}}, 42),
    };
    for (const auto& m : kMessages) {
        const Frame frame = encode_frame(m);
        IPCMessage back;
        std::string error;
        ASSERT_TRUE(decode_body(frame.data() + kFrameHeaderSize, frame.size() - kFrameHeaderSize, back, error))
            << error;
        EXPECT_EQ(back, m);
    }
}

TEST(IpcMessageBuilders, FillEveryMember) {
    IPCMessage request;
    request.request_id = "rid";
    request.action = "act";
    request.version = 3;
    request.payload = {{"q", 1}};

    const IPCMessage made = make_request("ssdp_search", nullptr);
    EXPECT_EQ(made.version, 1);
    EXPECT_EQ(made.type, MessageType::request);
    EXPECT_EQ(made.request_id.size(), 36u);
    EXPECT_EQ(made.action, "ssdp_search");
    EXPECT_EQ(made.payload, json::object());

    const IPCMessage response = make_response(request, {{"r", 2}});
    EXPECT_EQ(response, (IPCMessage{1, "rid", MessageType::response, "act", {{"r", 2}}, 0, ErrorCode::OK, ""}));

    const IPCMessage error = make_error_response(request, ErrorCode::UNKNOWN_ACTION, "unknown action 'act'");
    EXPECT_EQ(error, (IPCMessage{1, "rid", MessageType::response, "act", json::object(), 0,
                                 ErrorCode::UNKNOWN_ACTION, "unknown action 'act'"}));

    const IPCMessage event = make_event("auth", nullptr, 7);
    EXPECT_EQ(event, (IPCMessage{1, "", MessageType::event, "auth", json::object(), 7, ErrorCode::OK, ""}));

    EXPECT_EQ(IPCMessage{}, (IPCMessage{1, "", MessageType::request, "", json::object(), 0, ErrorCode::OK, ""}));
}

TEST(IpcMessageTexts, CodesAndTypes) {
    const char* const kCodes[] = {"OK",
                                  "INVALID_MESSAGE",
                                  "UNSUPPORTED_VERSION",
                                  "UNKNOWN_ACTION",
                                  "NOT_CONNECTED",
                                  "TIMEOUT",
                                  "HANDSHAKE_REQUIRED",
                                  "INTERNAL_ERROR",
                                  "OWNERSHIP_REQUIRED",
                                  "ACCOUNT_CONFLICT",
                                  "DEVICE_UNAVAILABLE",
                                  "FILE_CHANGED"};
    for (int i = 0; i < 12; ++i) EXPECT_STREQ(to_string(static_cast<ErrorCode>(i)), kCodes[i]);
    EXPECT_STREQ(to_string(static_cast<ErrorCode>(12)), "UNKNOWN");
    EXPECT_STREQ(to_string(static_cast<ErrorCode>(-1)), "UNKNOWN");

    EXPECT_STREQ(to_string(MessageType::request), "request");
    EXPECT_STREQ(to_string(MessageType::response), "response");
    EXPECT_STREQ(to_string(MessageType::event), "event");
    EXPECT_STREQ(to_string(static_cast<MessageType>(9)), "request");

    MessageType t = MessageType::event;
    EXPECT_TRUE(message_type_from_string("response", t));
    EXPECT_EQ(t, MessageType::response);
    for (const char* text : {"Request", "", "event ", "EVENT"}) {
        EXPECT_FALSE(message_type_from_string(text, t)) << text;
        EXPECT_EQ(t, MessageType::response);
    }
}

TEST(IpcMessageIds, HaveTheVersion4Shape) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = generate_request_id();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(IpcMessageEndpoint, FollowsXdgRuntimeDir) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    const std::string fallback = "/tmp/brenvik_daemon_" + std::to_string(::getuid()) + ".sock";

    ::setenv("XDG_RUNTIME_DIR", "/run/user/5/", 1);
    EXPECT_EQ(default_endpoint(), "/run/user/5//brenvik_daemon.sock");
    ::setenv("XDG_RUNTIME_DIR", "", 1);
    EXPECT_EQ(default_endpoint(), fallback);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(default_endpoint(), fallback);

    if (restore) ::setenv("XDG_RUNTIME_DIR", restore->c_str(), 1);
}

}  // namespace
