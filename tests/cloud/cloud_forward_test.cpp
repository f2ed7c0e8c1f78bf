#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud/cloud_forward.hpp"
#include "cloud_forward_fixture.hpp"
#include "net/url_helpers.hpp"

namespace brenvik_test {
namespace {

using Brenvik::IPC::ErrorCode;
using BrenvikDaemon::dc::BizSource;
using BrenvikDaemon::dc::V2ReadKind;
using nlohmann::json;

class CloudForwardTest : public CloudForwardFixture {
protected:
    CloudRequest last(const std::string& path) {
        const auto all = cloud.requests(path);
        return all.empty() ? CloudRequest{} : all.back();
    }
    std::unique_ptr<MemorySession> logged_in(const std::string& language = "") {
        auto s = session(language);
        log_in(*s);
        cloud.expect_token("tok-1001");
        // The login's own reads are done before the test's calls.
        EXPECT_TRUE(run_until([&] {
            return cloud.count("v5/printer/list") && cloud.count("farm/message/list") &&
                   cloud.count("work/index/getUserStore");
        }));
        settle();
        return s;
    }
    static bool logged_out_event(const MemorySession& s) {
        for (const auto& e : s.events("login_state_changed"))
            if (e.payload.value("logged_out", false)) return true;
        return false;
    }
};

TEST(CloudForwardRules, EnvelopeCodeReadsIntegersAndDecimalTexts) {
    const struct { json reply; int code; } kCases[] = {
        {{{"code", 1}}, 1},
        {{{"code", 10001}}, 10001},
        {{{"code", -7}}, -7},
        {{{"code", "10001"}}, 10001},
        {{{"code", "  +12abc"}}, 12},
        {{{"code", "\t-3"}}, -3},
        {{{"code", "abc"}}, 0},
        {{{"code", ""}}, 0},
        {{{"code", "-"}}, 0},
        {{{"code", 10001.0}}, 0},
        {{{"code", nullptr}}, 0},
        {{{"code", true}}, 0},
        {{{"code", json::array({1})}}, 0},
        {{{"code", json::object()}}, 0},
        {{{"msg", "no code"}}, 0},
        {json::array({1}), 0},
        {"code", 0},
        // Beyond int: no code at all, never cut down to a known one.
        {{{"code", 4294977297LL}}, 0},
        {{{"code", 18446744073709551615ULL}}, 0},
        {{{"code", "4294967297"}}, 0},
        {{{"code", "99999999999999999999999"}}, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.reply.dump());
        EXPECT_EQ(BrenvikDaemon::envelope_code(c.reply), c.code);
    }
}

TEST(CloudForwardRules, PublicPairsFormContentAndOrigins) {
    using BrenvikDaemon::is_public_rest_request;
    EXPECT_TRUE(is_public_rest_request("GET", "/v3/engine/getLatestVersion"));
    EXPECT_TRUE(is_public_rest_request("GET", "v3/engine/getLatestVersion"));
    EXPECT_TRUE(is_public_rest_request("POST", "/user/public/check_nickname"));
    EXPECT_TRUE(is_public_rest_request("POST", "user/verification_code/newSend"));
    EXPECT_TRUE(is_public_rest_request("POST", "/user/public/passwordReset"));
    EXPECT_TRUE(is_public_rest_request("POST", "/portal/index/get_version"));
    EXPECT_FALSE(is_public_rest_request("get", "/v3/engine/getLatestVersion"));
    EXPECT_FALSE(is_public_rest_request("POST", "/v3/engine/getLatestVersion"));
    EXPECT_FALSE(is_public_rest_request("GET", "/v3/engine/getLatestVersion?x=1"));
    EXPECT_FALSE(is_public_rest_request("GET", "//v3/engine/getLatestVersion"));
    EXPECT_FALSE(is_public_rest_request("POST", "/user/public/login"));

    EXPECT_TRUE(BrenvikDaemon::is_form_urlencoded("application/x-www-form-urlencoded"));
    EXPECT_TRUE(BrenvikDaemon::is_form_urlencoded("application/x-www-form-urlencoded; charset=UTF-8"));
    EXPECT_FALSE(BrenvikDaemon::is_form_urlencoded("application/X-WWW-FORM-URLENCODED"));
    EXPECT_FALSE(BrenvikDaemon::is_form_urlencoded("application/json"));

    const struct { const char* a; const char* b; bool same; } kOrigins[] = {
        {"https://api.example.test/p/t/api", "https://api.example.test/other", true},
        {"https://api.example.test:443/x", "https://api.example.test", true},
        {"https://API.Example.TEST/x", "https://api.example.test/y", true},
        {"http://api.example.test:80", "http://api.example.test/", true},
        {"http://api.example.test/p", "https://api.example.test/p", false},
        {"https://api.example.test:8443/p", "https://api.example.test/p", false},
        {"https://api.example.test.evil.test/p", "https://api.example.test/p", false},
        {"https://api.example.test@evil.test/p", "https://api.example.test/p", false},
        {"https://api.example.test:443@evil.test/p", "https://api.example.test/p", false},
        {"ftp://api.example.test/p", "ftp://api.example.test/p", false},
        {"", "https://api.example.test/p", false},
    };
    for (const auto& c : kOrigins) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(BrenvikDaemon::same_origin(c.a, c.b), c.same);
    }
}

TEST_F(CloudForwardTest, RefusalsAnswerAtOnceWithoutTraffic) {
    auto s = session();
    const struct { json payload; const char* error; } kCases[] = {
        {json::array(), "payload must be an object"},
        {{{"method", "GET"}}, "path is required"},
        {{{"method", "GET"}, {"path", 5}}, "path is required"},
        {{{"method", "GET"}, {"path", "v5/printer/list"}}, "base_url (or logged-in user auth) and path are required"},
        {{{"method", "get"}, {"path", "/v3/engine/getLatestVersion"}},
         "base_url (or logged-in user auth) and path are required"},
        {{{"method", "GET"}, {"path", "/v3/engine/getLatestVersion?x=1"}},
         "base_url (or logged-in user auth) and path are required"},
        // POST is the default method, and this public pair is a GET.
        {{{"path", "/v3/engine/getLatestVersion"}}, "base_url (or logged-in user auth) and path are required"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.payload.dump());
        const auto reply = s->call("cloud_rest", c.payload);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->error_code, ErrorCode::INVALID_MESSAGE);
        EXPECT_EQ(reply->error_message, c.error);
        EXPECT_EQ(reply->payload, json::object());
    }
    // A catalogue call without a login has no base URL either.
    for (const char* action : {"cloud_printer_home", "cloud_project_delete", "cloud_file_folder_create"}) {
        const auto reply = s->call(action, {{"printer_id", 5}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->error_message, "base_url (or logged-in user auth) and path are required");
    }
    settle();
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CloudForwardTest, ThePublicPairsGoToTheRegionsBaseWithoutAToken) {
    auto s = session("de");
    const struct { const char* method; const char* path; const char* region; const char* is_cn; } kCases[] = {
        {"GET", "/v3/engine/getLatestVersion", nullptr, "1"},
        {"POST", "/user/public/check_nickname", "global", "0"},
        {"POST", "user/verification_code/newSend", "INTL", "0"},
        {"POST", "/user/public/passwordReset", "nowhere", "1"},
        {"POST", "/portal/index/get_version", "cn", "1"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        json payload{{"method", c.method}, {"path", c.path}, {"body", {{"nickname", "maker"}}}};
        if (c.region) payload["region"] = c.region;
        const auto reply = forward(*s, "cloud_rest", payload);
        EXPECT_EQ(reply.error_code, ErrorCode::OK);
        EXPECT_EQ(reply.payload["http_status"], 404);  // the fake knows no such call
        const std::string bare = c.path[0] == '/' ? c.path : std::string("/") + c.path;
        CloudRequest sent = last(bare);
        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.headers.count("xx-token"), 0u);
        EXPECT_EQ(sent.headers["xx-is-cn"], c.is_cn);
        EXPECT_EQ(sent.headers["xx-language"], "de");
    }
    EXPECT_EQ(cloud.requests().size(), 5u);
}

TEST_F(CloudForwardTest, TheAccountsOwnOriginGetsSignedHeadersAndCallerHeadersWin) {
    cloud.answer("v5/printer/status/list",
                 {200, R"({"code":1,"msg":"ok","data":{"list":[1]},"pageData":{"total":9},"extra":1})"});
    auto s = logged_in("fr");
    // Without "base_url", the account's own; the same origin written
    // otherwise is still its own.
    for (const std::string& base : {std::string(), cloud.base_url() + "/", "https://127.0.0.1:" +
                                                                              std::to_string(cloud.port()) +
                                                                              "/p/t/workbench/api"}) {
        SCOPED_TRACE(base);
        json payload{{"method", "GET"},
                     {"path", "/v5/printer/status/list"},
                     {"query", {{"a", "x y"}, {"n", 1}, {"skip", nullptr}, {"ids", {3, 4}}}},
                     {"headers", {{"XX-LANGUAGE", "sv"}, {"X-Int", 7}, {"X-Bool", true}, {"X-Float", 1.5}}}};
        if (!base.empty()) payload["base_url"] = base;
        const auto reply = forward(*s, "cloud_rest", payload);
        EXPECT_EQ(reply.payload, (json{{"transport_ok", true}, {"http_status", 200}, {"code", 1}, {"msg", "ok"},
                                       {"data", {{"list", {1}}}}, {"pageData", {{"total", 9}}}}));
        CloudRequest sent = last("v5/printer/status/list");
        EXPECT_EQ(sent.headers["xx-token"], "tok-1001");
        EXPECT_EQ(sent.headers["xx-language"], "sv");
        EXPECT_EQ(sent.headers["x-int"], "7");
        EXPECT_EQ(sent.headers["x-bool"], "true");
        EXPECT_EQ(sent.headers.count("x-float"), 0u);
        EXPECT_EQ(sent.headers.count("content-type"), 0u);
        EXPECT_EQ(sent.query, "a=x%20y&ids=3&ids=4&n=1");
    }

    // A caller's token header, in any letter case, replaces the signed one;
    // a query given as text is appended as it stands.
    cloud.expect_token("");
    forward(*s, "cloud_rest", {{"method", "GET"}, {"path", "v5/printer/status/list"}, {"query", "?raw=1&b=2"},
                                 {"headers", {{"xx-token", "callers-own"}}}});
    EXPECT_EQ(last("v5/printer/status/list").headers["xx-token"], "callers-own");
    EXPECT_EQ(last("v5/printer/status/list").query, "raw=1&b=2");
}

TEST_F(CloudForwardTest, BodiesAreSentAsTextFormOrJson) {
    // Body shapes need no cloud behind them: the foreign origin records them.
    auto s = session();
    const struct { json payload; bool has_body; const char* body; const char* content_type; } kCases[] = {
        {{{"body", ""}}, true, "", "application/json"},
        {{{"body", "raw text"}, {"content_type", "text/plain"}}, true, "raw text", "text/plain"},
        {{{"body", json::object()}}, false, "", ""},
        {{{"body", json::array({1})}}, false, "", ""},
        {{{"body", 5}}, false, "", ""},
        {{{"body", nullptr}}, false, "", ""},
        {{{"body", {{"b", 1}, {"a", "x y"}, {"c", nullptr}}}, {"content_type", "application/x-www-form-urlencoded"}},
         true, "a=x%20y&b=1", "application/x-www-form-urlencoded"},
        {{{"body", {{"k", {1, 2}}}}, {"content_type", "application/x-www-form-urlencoded; charset=UTF-8"}},
         true, "k=%5B1%2C2%5D", "application/x-www-form-urlencoded; charset=UTF-8"},
        {{{"body", {{"name", "Drucker \xC3\xA9"}, {"n", 2}}}}, true, "{\"n\":2,\"name\":\"Drucker \xC3\xA9\"}",
         "application/json"},
        {{{"body", {{"a", 1}}}, {"headers", {{"content-TYPE", "application/vnd.test"}}}}, true, "{\"a\":1}",
         "application/vnd.test"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.payload.dump());
        json payload = c.payload;
        payload["base_url"] = foreign_base();
        payload["path"] = "/echo";
        const auto before = foreign.requests().size();
        EXPECT_EQ(forward(*s, "cloud_rest", payload).payload["http_status"], 200);
        const auto seen = foreign.requests();
        ASSERT_EQ(seen.size(), before + 1);
        const RecordedRequest& r = seen.back();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/p/t/workbench/api/echo");
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.has_header("Content-Type"), c.has_body);
        if (c.has_body) EXPECT_EQ(r.header("Content-Type"), c.content_type);
        EXPECT_FALSE(r.has_header("XX-Signature"));
    }
}

TEST_F(CloudForwardTest, AForeignOriginNeverSeesTheTokenAndChangesNothing) {
    auto s = logged_in();
    foreign_answers(401, R"({"code":10001,"msg":"who are you","data":{"params":{"x":1}}})");
    HttpTestServer plain;  // the same host over "http", another port
    plain.set_script([](const RecordedRequest&) {
        return ServerReply{HttpTestServer::response(401, R"({"code":"10001"})")};
    });
    for (const std::string& base : {foreign_base(), plain.url("/p/t/workbench/api")}) {
        SCOPED_TRACE(base);
        const auto reply = forward(*s, "device_v2_read",
                                   {{"method", "POST"}, {"path", "/v5/devices/DEV-1/property/read"}, {"base_url", base},
                                    {"device_id", "DEV-1"}, {"body", {{"keys", {"x"}}}}});
        EXPECT_EQ(reply.payload["http_status"], 401);
        EXPECT_EQ(reply.payload["transport_ok"], true);
        EXPECT_EQ(BrenvikDaemon::envelope_code(reply.payload), 10001);
        forward(*s, "cloud_rest", {{"method", "POST"}, {"path", "/api/work/printer/Info"}, {"base_url", base},
                                   {"body", {{"id", 42}, {"name", "Elsewhere"}}}});
        forward(*s, "cloud_printer_home", {{"printer_id", 5}, {"base_url", base}});
    }
    std::vector<RecordedRequest> seen = foreign.requests();
    const auto plain_seen = plain.requests();
    seen.insert(seen.end(), plain_seen.begin(), plain_seen.end());
    ASSERT_EQ(seen.size(), 6u);
    for (const auto& r : seen) {
        SCOPED_TRACE(r.target);
        EXPECT_FALSE(r.has_header("XX-Token"));
        EXPECT_FALSE(r.has_header("XX-Signature"));
        for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find("tok-1001"), std::string::npos) << name;
        EXPECT_EQ(r.body.find("tok-1001"), std::string::npos);
    }
    EXPECT_EQ(seen[2].target, "/p/t/workbench/api/v5/printer/home?printer_id=5");
    EXPECT_EQ(bound_user(*s), "1001");
    EXPECT_FALSE(logged_out_event(*s));
    EXPECT_TRUE(write_backs.empty());
    EXPECT_TRUE(renames.empty());
    EXPECT_TRUE(refreshes.empty());
    EXPECT_EQ(logs.count_containing("stale 401"), 0u);
}

TEST_F(CloudForwardTest, ARejectedCurrentTokenLogsTheAccountOut) {
    const struct { int status; const char* body; bool logout; } kCases[] = {
        {401, "not json", true},
        {200, R"({"code":"10001","msg":"x"})", true},
        {403, R"({"code":10001})", true},
        {200, R"({"code":10001.0})", false},
        {200, R"({"code":"1001"})", false},
        {500, R"({"code":500})", false},
    };
    auto s = session();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        if (bound_user(*s).empty()) log_in(*s);
        s->transport->sent.clear();
        cloud.answer_once("v5/printer/status/list", {c.status, c.body});
        const auto reply = forward(*s, "cloud_printer_status_list", json::object());
        EXPECT_EQ(reply.payload["http_status"], c.status);
        EXPECT_EQ(bound_user(*s).empty(), c.logout);
        EXPECT_EQ(logged_out_event(*s), c.logout);
        EXPECT_EQ(data.shadow.users.at("1001").auth.logged_in, !c.logout);
    }
    EXPECT_EQ(logs.count("account: cloud auth failed (HTTP 401 / code 10001), forcing logout (user=1001)"), 3u);
}

TEST_F(CloudForwardTest, ARejectionOfAnOlderTokenIsIgnored) {
    auto s = logged_in();
    cloud.answer_once("v5/printer/status/list", {401, R"({"code":10001})", "late"});
    const std::string id = s->send("cloud_printer_status_list", json::object());
    ASSERT_TRUE(run_until([&] { return cloud.count("v5/printer/status/list") == 1; }));
    // The account logs out and in again under a new token meanwhile.
    ASSERT_TRUE(s->call("logout"));
    cloud.answer("/user/public/login", {200, FakeCloud::login_envelope("1001", "tok-newer")});
    cloud.expect_token("");
    log_in(*s);
    cloud.open_gate("late");
    ASSERT_TRUE(run_until([&] { return s->answer(id).has_value(); }));
    EXPECT_EQ(s->answer(id)->payload["http_status"], 401);
    EXPECT_EQ(bound_user(*s), "1001");
    EXPECT_EQ(data.shadow.users.at("1001").auth.login_token, "tok-newer");
    EXPECT_EQ(logs.count("account: stale 401 ignored, token already refreshed/cleared (user=1001)"), 1u);
}

TEST_F(CloudForwardTest, ReadsWriteTheirReplyBackByKind) {
    cloud.answer("v5/devices/DEV-1/property/read", {200, R"({"code":1,"data":{"params":{"fan":{"speed":3}}}})"});
    auto s = logged_in();
    const json base{{"method", "POST"}, {"path", "v5/devices/DEV-1/property/read"}, {"device_id", "DEV-1"},
                    {"module", "fan"}, {"body", {{"keys", {"fan"}}}}};
    const struct { const char* action; json extra; bool written; BizSource source; V2ReadKind kind; } kCases[] = {
        {"device_v2_read", json::object(), true, BizSource::Cloud, V2ReadKind::OneModule},
        {"device_v2_read", {{"read_kind", "batch"}, {"source", "lan"}}, true, BizSource::Lan, V2ReadKind::ModuleMap},
        {"device_v2_read", {{"read_kind", "shadow"}, {"source", "LAN"}}, true, BizSource::Cloud,
         V2ReadKind::ShadowState},
        {"device_v2_read", {{"read_kind", "BATCH"}}, true, BizSource::Cloud, V2ReadKind::OneModule},
        {"device_v2_read", {{"device_id", ""}}, false, {}, {}},
        {"device_v2_call", json::object(), false, {}, {}},
        {"device_v2_set", {{"write_back", true}}, false, {}, {}},
        {"cloud_rest", json::object(), false, {}, {}},
        {"cloud_rest", {{"write_back", "true"}}, false, {}, {}},
        {"cloud_rest", {{"write_back", true}, {"read_kind", "batch"}}, true, BizSource::Cloud,
         V2ReadKind::ModuleMap},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.action) + " " + c.extra.dump());
        write_backs.clear();
        json payload = base;
        payload.update(c.extra);
        EXPECT_EQ(forward(*s, c.action, payload).payload["code"], 1);
        ASSERT_EQ(write_backs.size(), c.written ? 1u : 0u);
        if (!c.written) continue;
        EXPECT_EQ(write_backs[0].user_id, "1001");
        EXPECT_EQ(write_backs[0].device_id, "DEV-1");
        EXPECT_EQ(write_backs[0].source, c.source);
        EXPECT_EQ(write_backs[0].kind, c.kind);
        EXPECT_EQ(write_backs[0].module, "fan");
        EXPECT_EQ(write_backs[0].reply, (json{{"params", {{"fan", {{"speed", 3}}}}}}));
    }

    // Replies that carry nothing to write back.
    const struct { int status; const char* body; } kUnwritten[] = {
        {500, R"({"code":1,"data":{"params":{}}})"},
        {200, R"({"code":1,"data":[1]})"},
        {200, R"({"code":1})"},
        {200, "[]"},
    };
    write_backs.clear();
    for (const auto& c : kUnwritten) {
        cloud.answer_once("v5/devices/DEV-1/property/read", {c.status, c.body});
        forward(*s, "device_v2_read", base);
    }
    EXPECT_TRUE(write_backs.empty());

    // A catalogue call keeps "device_id" among the cloud parameters.
    cloud.answer("v5/printer/home", {200, R"({"code":1,"data":{"params":{}}})"});
    forward(*s, "cloud_printer_home", {{"printer_id", 5}, {"device_id", "DEV-1"}, {"write_back", true}});
    EXPECT_TRUE(write_backs.empty());
    EXPECT_EQ(last("v5/printer/home").query, "device_id=DEV-1&printer_id=5");
}

TEST_F(CloudForwardTest, ASuccessfulRenameRenamesAndRefreshesTheList) {
    auto s = logged_in("it");
    const struct { json body; const char* reply; int status; const char* method; bool renamed; std::int64_t id;
                   const char* name; } kCases[] = {
        {{{"id", 42}, {"name", "A"}}, R"({"code":1,"data":null})", 200, "POST", true, 42, "A"},
        {{{"id", 42.9}, {"name", "A"}}, R"({"code":"1","data":{"id":43,"name":"B"}})", 200, "POST", true, 43, "B"},
        {{{"id", 42}, {"name", "A"}}, R"({"code":1,"data":{"id":0,"name":7}})", 200, "POST", true, 42, "A"},
        {{{"id", "42"}, {"name", 5}}, R"({"code":1})", 200, "POST", true, 0, ""},
        {{{"id", 42}, {"name", "A"}}, R"({"code":2,"data":null})", 200, "POST", false, 0, ""},
        {{{"id", 42}, {"name", "A"}}, R"({"code":1})", 500, "POST", false, 0, ""},
        {{{"id", 42}, {"name", "A"}}, R"({"code":1})", 200, "PUT", false, 0, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body.dump() + " " + c.reply);
        renames.clear();
        refreshes.clear();
        cloud.answer_once("/api/work/printer/Info", {c.status, c.reply});
        forward(*s, "cloud_rest", {{"method", c.method}, {"path", "/api/work/printer/Info"}, {"body", c.body}});
        ASSERT_EQ(renames.size(), c.renamed ? 1u : 0u);
        EXPECT_EQ(refreshes.size(), c.renamed ? 1u : 0u);
        if (!c.renamed) continue;
        EXPECT_EQ(renames[0].user_id, "1001");
        EXPECT_EQ(renames[0].printer_id, c.id);
        EXPECT_EQ(renames[0].name, c.name);
        EXPECT_EQ(refreshes[0], "1001/it");
    }
    EXPECT_EQ(logs.count("[rename-diag] rename-reply printer_id=42 reply_name=\"A\" body_name=\"A\" data=null"), 1u);
}

TEST_F(CloudForwardTest, EveryCatalogueRowSendsItsMethodPathAndParameters) {
    auto s = logged_in();
    const json params{{"k", "v w"}, {"n", 1}};
    // What the cloud must see for each action, written out on its own.
    const struct {
        const char* action;
        const char* method;
        const char* path;
        bool in_query;  // else a JSON body
    } kCatalogue[] = {
        {"cloud_file_folder_create", "POST", "/v5/cloud-file/folder/create", true},
        {"cloud_file_folder_delete", "POST", "/v5/cloud-file/folder/delete", true},
        {"cloud_file_folder_rename", "POST", "/v5/cloud-file/folder/rename", true},
        {"cloud_file_folder_list", "GET", "/v5/cloud-file/folder/list", true},
        {"cloud_file_item_move", "POST", "/v5/cloud-file/item/move", false},
        {"cloud_printer_status_list", "GET", "/v5/printer/status/list", true},
        {"cloud_printer_list", "GET", "/v5/printer/list", true},
        {"cloud_printer_home", "GET", "/v5/printer/home", true},
        {"cloud_printer_material_shelves", "GET", "/v5/printer/material/shelves", true},
        {"cloud_printer_protocol_version", "GET", "/v5/printer/protocolVersion", true},
        {"cloud_printer_settings_options", "GET", "/v5/printer/settings/options", true},
        {"cloud_printer_settings_get_option", "POST", "/v5/printer/settings/getOption", false},
        {"cloud_printer_properties_query", "POST", "/v5/printer/properties/query", false},
        {"cloud_printer_thumbnail_list", "POST", "/v5/printer/file/thumbnail/list", false},
        {"cloud_device_get_print_option", "GET", "/v2/device/getPrintOption", true},
        {"cloud_project_info", "GET", "/v5/project/info", true},
        {"cloud_project_list", "GET", "/v5/project/list", true},
        {"cloud_project_source", "GET", "/v5/project/source", true},
        {"cloud_project_delete", "POST", "/v5/project/delete", false},
        {"cloud_project_history_detail", "GET", "/v5/project/printHistory/detail", true},
        {"cloud_alarm_message_batch_set_read", "POST", "/v5/alarm_message/batchSetRead", false},
        {"cloud_mqtt_status_report", "POST", "/v5/mqtt/status/report", false},
    };
    for (const auto& row : kCatalogue) {
        SCOPED_TRACE(row.action);
        cloud.answer(row.path, {200, R"({"code":1,"msg":"ok","data":{}})"});
        const std::size_t before = cloud.count(row.path);
        const auto reply = forward(*s, row.action, params);
        EXPECT_EQ(reply.error_code, ErrorCode::OK);
        EXPECT_EQ(reply.payload["code"], 1);
        ASSERT_EQ(cloud.count(row.path), before + 1);
        CloudRequest sent = last(row.path);
        EXPECT_EQ(sent.method, row.method);
        EXPECT_EQ(sent.headers["xx-token"], "tok-1001");
        EXPECT_EQ(sent.query, row.in_query ? "k=v%20w&n=1" : "");
        EXPECT_EQ(sent.body, row.in_query ? "" : R"({"k":"v w","n":1})");
        if (!row.in_query) EXPECT_EQ(sent.headers["content-type"], "application/json");
    }
    // No row more than these.
    EXPECT_EQ(BrenvikDaemon::kCloudApiCatalogSpecs.size(), std::size(kCatalogue));
    // The three folder writes are POSTs with their parameters in the query.
    EXPECT_EQ(last("/v5/cloud-file/folder/create").method, "POST");

    // Parameters that are not an object, or an empty object, send none.
    forward(*s, "cloud_printer_list", json::array({1}));
    EXPECT_EQ(last("/v5/printer/list").query, "");
    forward(*s, "cloud_project_delete", {{"ids", {1, 2}}});
    EXPECT_EQ(last("/v5/project/delete").body, R"({"ids":[1,2]})");
    forward(*s, "cloud_file_folder_create", {{"name", "X"}, {"parent_id", 0}});
    EXPECT_EQ(last("/v5/cloud-file/folder/create").query, "name=X&parent_id=0");
    EXPECT_EQ(last("/v5/cloud-file/folder/create").body, "");
}

TEST(CloudCatalogPayload, ControlMembersAreLiftedAndTheRowWins) {
    const auto& home = BrenvikDaemon::kCloudApiCatalogSpecs[7];
    ASSERT_STREQ(home.action, "cloud_printer_home");
    const auto& del = BrenvikDaemon::kCloudApiCatalogSpecs[18];
    ASSERT_STREQ(del.action, "cloud_project_delete");
    const struct { const BrenvikDaemon::CloudApiEndpointSpec* spec; json params; json expected; } kCases[] = {
        {&home, {{"printer_id", 5}, {"headers", {{"X-A", "1"}}}, {"base_url", "https://b.test"}},
         {{"method", "GET"}, {"path", "/v5/printer/home"}, {"query", {{"printer_id", 5}}},
          {"headers", {{"X-A", "1"}}}, {"base_url", "https://b.test"}}},
        {&home, "text", {{"method", "GET"}, {"path", "/v5/printer/home"}, {"query", json::object()}}},
        {&del, {{"method", "GET"}, {"path", "/x"}, {"write_back", "yes"}, {"region", "global"},
                {"content_type", "text/plain"}},
         {{"method", "POST"}, {"path", "/v5/project/delete"}, {"write_back", "yes"},
          {"body", {{"method", "GET"}, {"path", "/x"}, {"region", "global"}, {"content_type", "text/plain"}}}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.params.dump());
        EXPECT_EQ(BrenvikDaemon::build_catalog_forward_payload(*c.spec, c.params), c.expected);
    }
}

TEST_F(CloudForwardTest, RepliesAreShapedAsTheyCame) {
    auto s = logged_in();
    const struct { CloudReply reply; json expected; } kCases[] = {
        {{404, "<html>nope</html>"}, {{"transport_ok", true}, {"http_status", 404}}},
        {{200, "[1,2]"}, {{"transport_ok", true}, {"http_status", 200}}},
        {{200, R"({"msg":5})"}, {{"transport_ok", true}, {"http_status", 200}, {"code", 0}, {"msg", ""}}},
        {{200, R"({"code":null,"data":null})"},
         {{"transport_ok", true}, {"http_status", 200}, {"code", 0}, {"msg", ""}, {"data", nullptr}}},
        {{500, R"({"code":"7","msg":"busy","data":[1]})"},
         {{"transport_ok", true}, {"http_status", 500}, {"code", "7"}, {"msg", "busy"}, {"data", {1}}}},
        {{200, std::string(600, '[') + std::string(600, ']')}, {{"transport_ok", true}, {"http_status", 200}}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.reply.body.substr(0, 40));
        cloud.answer_once("v5/project/list", c.reply);
        EXPECT_EQ(forward(*s, "cloud_project_list", json::object()).payload, c.expected);
    }
    // No HTTP answer at all.
    // A POST is never retried, so the dropped connection is the answer.
    cloud.answer_once("v5/project/delete", CloudReply{200, "", "", true});
    const auto dropped = forward(*s, "cloud_project_delete", {{"ids", {1}}});
    EXPECT_EQ(dropped.payload["transport_ok"], false);
    EXPECT_EQ(dropped.payload["http_status"], 0);
    EXPECT_FALSE(dropped.payload.value("error", "").empty());
    EXPECT_FALSE(dropped.payload.contains("code"));
}

TEST_F(CloudForwardTest, LoggedLinesCarryNoTokensOrPasswords) {
    cloud.answer("v5/cloud-file/item/move", {200, R"({"code":1,"msg":"moved","data":{"token":"srv-secret"}})"});
    cloud.answer("v2/device/getPrintOption", {200, R"({"code":1,"data":{"access_token":"srv-secret2"}})"});
    auto s = logged_in();
    forward(*s, "cloud_file_item_move", {{"ids", {1}}, {"password", "hunter2"}});
    forward(*s, "cloud_rest", {{"method", "POST"}, {"path", "v5/cloud-file/item/move"},
                               {"query", {{"token", "q-secret"}, {"to", 3}}},
                               {"content_type", "application/x-www-form-urlencoded"},
                               {"body", "password=hunter3&to=3"}});
    forward(*s, "cloud_device_get_print_option", {{"device_id", "DEV-1"}});
    EXPECT_EQ(logs.count_containing("[cloud-file-move] request method=POST path=/v5/cloud-file/item/move"), 1u);
    EXPECT_EQ(logs.count_containing("[cloud-file-move] request method=POST path=v5/cloud-file/item/move"), 1u);
    EXPECT_EQ(logs.count("[cloud-file-move] response http_status=200 transport_ok=1 error=\"\" code=1 "
                         "msg=\"moved\" data={\"token\":\"***redacted(10)***\"}"),
              2u);
    EXPECT_EQ(logs.count("[print-option-diag] getPrintOption response http_status=200 transport_ok=1 code=1 "
                         "data={\"access_token\":\"***redacted(11)***\"}"),
              1u);
    for (const auto& line : logs.lines()) {
        for (const char* secret : {"tok-1001", "hunter2", "hunter3", "q-secret", "srv-secret"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

TEST_F(CloudForwardTest, PeerTextInLogLinesIsEscaped) {
    auto s = logged_in();
    cloud.answer_once("/api/work/printer/Info", {200, R"({"code":1,"data":{"id":42,"name":"B\r\nFAKE: 1"}})"});
    forward(*s, "cloud_rest",
            {{"method", "POST"}, {"path", "/api/work/printer/Info"}, {"body", {{"id", 42}, {"name", "A\nB"}}}});
    EXPECT_EQ(logs.count("[rename-diag] rename-reply printer_id=42 reply_name=\"B\\r\\nFAKE: 1\" body_name=\"A\\nB\" "
                         "data={\"id\":42,\"name\":\"B\\r\\nFAKE: 1\"}"),
              1u);
    cloud.answer_once("v5/cloud-file/item/move", {200, R"({"code":2,"msg":"no\nsuch file"})"});
    forward(*s, "cloud_rest", {{"method", "POST"}, {"path", "v5/cloud-file/item/move"}});
    EXPECT_EQ(logs.count("[cloud-file-move] response http_status=200 transport_ok=1 error=\"\" code=2 "
                         "msg=\"no\\nsuch file\" data=<none>"),
              1u);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
}

}  // namespace
}  // namespace brenvik_test
