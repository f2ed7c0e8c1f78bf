/*
 * Tests the URL and form helpers through tables. SCOPED_TRACE names the input of any failing case.
 * The helpers are join_url, url_encode, form_encode, append_query, to_http_headers, split_url and
 * the two redaction functions.
 */
#include "net/url_helpers.hpp"

#include <gtest/gtest.h>

using namespace BrenvikDaemon;
using nlohmann::json;

TEST(JoinUrl, OneSlashAtTheSeam) {
    const struct {
        const char* base;
        const char* path;
        const char* joined;
    } kCases[] = {
        {"api/", "/v1/x", "api/v1/x"}, {"api", "v1/x", "api/v1/x"}, {"api/", "v1/x", "api/v1/x"},
        {"api", "/v1/x", "api/v1/x"},  {"a//", "//b", "a///b"},     {"", "/p", "/p"},
        {"base", "", "base"},          {"", "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.path);
        EXPECT_EQ(join_url(c.base, c.path), c.joined);
    }
}

TEST(UrlEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
    // "é" is the two UTF-8 bytes C3 A9, and each byte is encoded with upper-case hex.
    EXPECT_EQ(url_encode("a b&c=d/\xC3\xA9"), "a%20b%26c%3Dd%2F%C3%A9");
    EXPECT_EQ(url_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(url_encode(std::string("\0\xff+", 3)), "%00%FF%2B");
}

TEST(FormEncode, MembersInKeyOrderNullsSkipped) {
    const struct {
        json in;
        const char* out;
    } kCases[] = {
        {json{{"b", "x y"}, {"a", 1}, {"n", nullptr}, {"o", {{"k", true}}}, {"e", ""}},
         "a=1&b=x%20y&e=&o=%7B%22k%22%3Atrue%7D"},
        {json{{"k&=", json::array({1, "\xC3\xA9"})}}, "k%26%3D=%5B1%2C%22%C3%A9%22%5D"},
        {json::object(), ""},
        {json::array({1, 2}), ""},
        {json("a=b"), ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.in.dump());
        EXPECT_EQ(form_encode(c.in), c.out);
    }
}

TEST(AppendQuery, ObjectMembersInKeyOrder) {
    const json query = {{"b", json::array({1, "", nullptr, "z"})}, {"a", ""}, {"c", true}};
    // An array becomes a repeated key. Empty strings and nulls are dropped both inside arrays and
    // as values, so [1,"",null,"z"] gives b=1&b=z and "a":"" vanishes.
    EXPECT_EQ(append_query("p?x=1", query), "p?x=1&b=1&b=z&c=true");
    EXPECT_EQ(append_query("p", query), "p?b=1&b=z&c=true");
    // A null and an empty object are dropped, a double is kept, and both keys and values are
    // encoded.
    EXPECT_EQ(append_query("p", json{{"n", nullptr}, {"o", json::object()}, {"r", 1.5}, {"k y", "v&w"}}),
              "p?k%20y=v%26w&r=1.5");
    // An object inside an array is written as JSON and then encoded.
    EXPECT_EQ(append_query("p", json{{"a", json::array({json::object({{"k", 1}})})}}), "p?a=%7B%22k%22%3A1%7D");
    EXPECT_EQ(append_query("p", json::object()), "p");
}

TEST(AppendQuery, StringsAndOtherValues) {
    EXPECT_EQ(append_query("p", "k=v"), "p?k=v");
    // A string query is appended as it is, after removing one leading "?".
    EXPECT_EQ(append_query("p", "?k=v"), "p?k=v");
    // A URL that has a query already goes on with "&".
    EXPECT_EQ(append_query("p?x=1", "k=v"), "p?x=1&k=v");
    EXPECT_EQ(append_query("p?x=1", "?k=v"), "p?x=1&k=v");
    EXPECT_EQ(append_query("p", ""), "p");
    // A value that is neither a string nor an object adds nothing.
    for (const json& other : {json(nullptr), json(3), json(true), json::array({"a"})}) {
        EXPECT_EQ(append_query("p", other), "p") << other.dump();
    }
}

TEST(ToHttpHeaders, StringsIntegersAndBooleansOnly) {
    const auto headers =
        to_http_headers(json{{"A", 1}, {"B", false}, {"C", 1.5}, {"D", nullptr}, {"E", "x"}, {"F", json::array()}});
    // Only strings, integers and booleans become headers. Doubles, nulls and arrays are left out.
    EXPECT_EQ(headers, (HttpHeaders{{"A", "1"}, {"B", "false"}, {"E", "x"}}));
    EXPECT_EQ(to_http_headers(json{{"U", std::uint64_t{18446744073709551615u}}}).at("U"), "-1");
    EXPECT_TRUE(to_http_headers(json::array({1})).empty());
    // Two names that differ in case: the later in key order sets the value, the first name stays.
    const auto folded = to_http_headers(json{{"X-a", "1"}, {"x-A", "2"}});
    ASSERT_EQ(folded.size(), 1u);
    EXPECT_EQ(folded.begin()->first, "X-a");
    EXPECT_EQ(folded.begin()->second, "2");
}

TEST(SplitUrl, SchemesHostsPortsAndTargets) {
    const struct {
        const char* url;
        bool ok;
        bool tls;
        const char* host;
        const char* port;
        const char* target;
    } kCases[] = {
        {"https://api.example.test", true, true, "api.example.test", "443", "/"},
        {"http://127.0.0.1:8080/a?b=1", true, false, "127.0.0.1", "8080", "/a?b=1"},
        {"https://h:443/x", true, true, "h", "443", "/x"},
        {"http://user:pw@h/x", true, false, "h", "80", "/x"},
        {"http://h?q=1", true, false, "h?q=1", "80", "/"},
        {"HTTPS://h/", false, false, "", "", ""},
        {"ftp://h/", false, false, "", "", ""},
        {"http:///path", false, false, "", "", ""},
        {"http://:80/", false, false, "", "", ""},
        {"", false, false, "", "", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.url);
        UrlParts parts;
        ASSERT_EQ(split_url(c.url, parts), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(parts.tls, c.tls);
        EXPECT_EQ(parts.host, c.host);
        EXPECT_EQ(parts.port, c.port);
        EXPECT_EQ(parts.target, c.target);
    }
}

TEST(RedactUrlForLog, DropsUserinfoAndEveryQueryValue) {
    const struct {
        const char* url;
        const char* logged;
    } kCases[] = {
        {"https://user:secret@h/x", "https://h/x"},
        {"http://a:b@c@h:81/x?y=1", "http://h:81/x?y=***redacted(1)***"},
        {"https://h/x?access_token=abcd&page=2", "https://h/x?access_token=***redacted(4)***&page=***redacted(1)***"},
        {"https://h/x?Password=&a#frag", "https://h/x?Password=***redacted(0)***&a#frag"},
        {"http://192.0.2.7/upload?s=tok-upload-1", "http://192.0.2.7/upload?s=***redacted(12)***"},
        {"https://h/x?a=b=c&&d=1", "https://h/x?a=***redacted(3)***&&d=***redacted(1)***"},
        {"https://h/x?plain", "https://h/x?plain"},
        {"https://h/x@y", "https://h/x@y"},
        {"not a url", "not a url"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(redact_url_for_log(c.url), c.logged);
    }
}

TEST(RedactFormForLog, HidesCredentialLikeValuesAndTheSingleSignOnCode) {
    const struct {
        const char* form;
        const char* logged;
    } kCases[] = {
        {"password=hunter3&to=3", "password=***redacted(7)***&to=3"},
        {"code=one-time&is_orca=1&zipcode=7", "code=***redacted(8)***&is_orca=1&zipcode=7"},
        {"X-Token=ab&plain", "X-Token=***redacted(2)***&plain"},
        {"", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(redact_form_for_log(c.form), c.logged);
    }
}
