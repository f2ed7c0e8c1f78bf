// The SSDP reply parser, the query splitters and reply matching.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lan/ssdp_engine.hpp"
#include "lan/ssdp_searcher.hpp"

using namespace BrenvikDaemon;
using namespace BrenvikDaemon::ssdp;

namespace {

// Holds one printer report, copied out of the C strings the callback receives.
struct Report {
    std::string identifier, model, location;
};

// Matches the SSDP callback signature; context is the vector from handle(). The finished report
// carries no printer and is dropped, so the results hold printers only.
void collect(void* context, const char* identifier, const char* model, const char* location,
             unsigned char finished) {
    if (finished) return;
    static_cast<std::vector<Report>*>(context)->push_back({identifier, model, location});
}

// Feeds one datagram to a fresh SSDP object for the given target and returns its printer reports,
// in order.
std::vector<Report> handle(const std::string& target, const std::string& datagram) {
    std::vector<Report> reports;
    SSDP search(target.c_str(), &reports, &collect);
    search.handlerStr(datagram);
    return reports;
}

// Each header must end in CRLF itself; the extra CRLF added here is the empty line that ends the
// head.
std::string reply(const std::string& headers, const std::string& status_line = "HTTP/1.1 200 OK") {
    return status_line + "\r\n" + headers + "\r\n";
}

}  // namespace

// The ST line is the fixed prefix bk:3dprinter: followed by the target, which stays empty when the
// target is empty.
TEST(SsdpEngine, MSearchIsByteExact) {
    EXPECT_EQ(make_msearch("fdm"),
              "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nST: bk:3dprinter:fdm\r\n"
              "Man: \"ssdp:discover\"\r\nMX: 5\r\n\r\n");
    EXPECT_NE(make_msearch("").find("\r\nST: bk:3dprinter:\r\n"), std::string::npos);
}

TEST(SsdpEngine, ParsesAStrictReplyHead) {
    const std::string wan = "http://198.18.0.7/ctrl?cn=ABC&modelId=20021&ctrlType=wan";
    const std::string lan = "http://198.18.0.7/ctrl?cn=ABC&modelId=20021&ctrlType=lan";
    // A reply is reported only with a 200 status made of digits, headers spelled exactly ST, USN
    // and LOCATION with one space after the colon, an ST holding the target after the prefix, a
    // non-empty LOCATION and the empty line. The identifier is cn when ctrlType is wan and USN
    // otherwise; the model comes from modelId.
    const struct {
        const char* name;
        std::string target;
        std::string datagram;
        std::vector<Report> expected;
    } kCases[] = {
        {"wan reply takes cn", "fdm", reply("ST: bk:3dprinter:fdm\r\nUSN: X\r\nLOCATION: " + wan + "\r\n"),
         {{"ABC", "20021", wan}}},
        {"lan reply keeps USN", "fdm", reply("ST: bk:3dprinter:fdm\r\nUSN: X\r\nLOCATION: " + lan + "\r\n"),
         {{"X", "20021", lan}}},
        {"no query", "fdm", reply("ST: bk:3dprinter:fdm\r\nUSN: X\r\nLOCATION: http://h/\r\n"),
         {{"X", "", "http://h/"}}},
        {"nothing to name it", "fdm", reply("ST: bk:3dprinter:fdm\r\nLOCATION: http://h/?ctrlType=lan&cn=Q\r\n"),
         {{"", "", "http://h/?ctrlType=lan&cn=Q"}}},
        {"prefix x target", "fdm", reply("ST: bk:3dprinter:xfdm\r\nLOCATION: http://h/\r\n"), {{"", "", "http://h/"}}},
        {"empty target matches any", "", reply("ST: bk:3dprinter:sla\r\nLOCATION: http://h/\r\n"),
         {{"", "", "http://h/"}}},
        {"folded value", "fdm", reply("ST: bk:3dprinter:fdm\r\nUSN: A\r\n  B\r\nLOCATION: http://h/\r\n"),
         {{"AB", "", "http://h/"}}},
        {"bytes after the head ignored", "fdm",
         reply("ST: bk:3dprinter:fdm\r\nLOCATION: http://h/\r\n") + "\x01garbage", {{"", "", "http://h/"}}},
        {"wrong target", "fdm", reply("ST: bk:3dprinter:sla\r\nLOCATION: http://h/\r\n"), {}},
        {"wrong prefix", "fdm", reply("ST: bk:3dprintex:fdm\r\nLOCATION: http://h/\r\n"), {}},
        {"header case differs", "fdm", reply("St: bk:3dprinter:fdm\r\nLocation: http://h/\r\n"), {}},
        {"no space after colon", "fdm", reply("ST:bk:3dprinter:fdm\r\nLOCATION: http://h/\r\n"), {}},
        {"two spaces after colon", "fdm", reply("ST:  bk:3dprinter:fdm\r\nLOCATION: http://h/\r\n"), {}},
        {"status 404", "fdm", reply("ST: bk:3dprinter:fdm\r\nLOCATION: http://h/\r\n", "HTTP/1.1 404 Not Found"), {}},
        {"letters in status", "fdm", reply("ST: bk:3dprinter:fdm\r\nLOCATION: http://h/\r\n", "HTTP/1.1 2O0 OK"), {}},
        {"huge status", "fdm",
         reply("ST: bk:3dprinter:fdm\r\nLOCATION: http://h/\r\n", "HTTP/1.1 99999999999999999200 OK"), {}},
        {"endless version", "fdm",
         reply("ST: bk:3dprinter:fdm\r\nLOCATION: http://h/\r\n",
               "HTTP/" + std::string(40, '1') + "." + std::string(40, '9') + " 200 OK"),
         {{"", "", "http://h/"}}},
        {"no LOCATION", "fdm", reply("ST: bk:3dprinter:fdm\r\nUSN: X\r\n"), {}},
        {"empty LOCATION", "fdm", reply("ST: bk:3dprinter:fdm\r\nLOCATION: \r\n"), {}},
        {"cut before the empty line", "fdm", "HTTP/1.1 200 OK\r\nST: bk:3dprinter:fdm\r\nLOCATION: http://h/\r\n", {}},
        {"not HTTP", "fdm", "M-SEARCH * HTTP/1.1\r\nST: bk:3dprinter:fdm\r\n\r\n", {}},
        {"empty", "fdm", "", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto got = handle(c.target, c.datagram);
        // ASSERT on the count, so the loop below never indexes past expected.
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].identifier, c.expected[i].identifier);
            EXPECT_EQ(got[i].model, c.expected[i].model);
            EXPECT_EQ(got[i].location, c.expected[i].location);
        }
    }
}

TEST(SsdpEngine, ParserKeepsVersionsAndHeadersInOrder) {
    response head;
    response_parser parser;
    const std::string text = "HTTP/1.1 200 OK\r\nA: 1\r\nA: 2\r\nB: x\r\n\r\n";
    int result = response_parser::kNeedMore;
    // Feeding one character at a time checks that consume keeps its state across calls.
    for (char c : text) result = parser.consume(head, c);
    ASSERT_EQ(result, response_parser::kComplete);
    EXPECT_EQ(head.major, 1);
    EXPECT_EQ(head.minor, 1);
    EXPECT_EQ(head.reason, "OK");
    // Repeated headers are all kept; find returns the first one and compares names
    // case-sensitively.
    ASSERT_EQ(head.headers.size(), 3u);
    EXPECT_EQ(head.find("A"), "1");
    EXPECT_EQ(head.find("a"), "");
}

TEST(SsdpEngine, QuerySplittersFollowTheirOwnRules) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* text;
        Pairs engine;                                 // parse_query, in insertion order
        std::map<std::string, std::string> lookup;    // split_lookup_query
    } kCases[] = {
        {"a=1=2&&b", {{"", ""}, {"a", "12"}, {"b", ""}}, {{"", ""}, {"a", "1=2"}, {"b", ""}}},
        {"", {{"", ""}}, {{"", ""}}},
        {"?ip=1?2&ip=3", {{"ip", "12"}, {"ip", "3"}}, {{"?ip", "1?2"}, {"ip", "3"}}},
        {"=x&k=%41", {{"", "x"}, {"k", "%41"}}, {{"k", "%41"}}},
    };
    // For "a=1=2&&b", parse_query drops the second '=' and gives "12", while split_lookup_query
    // splits at the first '=' and keeps "1=2". parse_query also drops every '?', but
    // split_lookup_query keeps a leading one in the key. Neither decodes %41.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        const auto pairs = parse_query(c.text);
        // Compared as a vector, so order and duplicates in parse_query's result both count.
        EXPECT_EQ(Pairs(pairs.begin(), pairs.end()), c.engine);
        EXPECT_EQ(split_lookup_query(c.text), c.lookup);
    }
}
