#include "lan/lan_ctrl_url.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace BrenvikDaemon;
using namespace std::string_literals;

// Names, ports, paths, whitespace, hex octets, octets above 255 and three-part addresses are all
// refused.
TEST(LanAddress, OnlyDottedIpv4) {
    for (const char* good : {"127.0.0.9", "192.168.1.20", "0.0.0.0"}) EXPECT_TRUE(is_lan_ipv4_address(good)) << good;
    // Built with the `s` suffix so the embedded NUL stays in the string, and the check must reject
    // everything after it.
    for (const std::string& bad : {""s, "localhost"s, "::1"s, "127.0.0.1:80"s, "127.0.0.1/x"s, "1.2.3"s, "256.1.1.1"s,
                                  " 127.0.0.1"s, "127.0.0.1\n"s, "0x7f.0.0.1"s, "127.0.0.1\0evil"s, "printer.local"s})
        EXPECT_FALSE(is_lan_ipv4_address(bad)) << bad;
}

// An absolute URL keeps only its own port, and an empty port is dropped. The scheme is matched
// case-insensitively and written in lowercase. Userinfo, backslashes, CR/LF, spaces, NUL, https,
// other schemes and host names are refused, as are ports above 65535 or followed by junk.
TEST(LanCtrlUrl, StaysOnThePrinter) {
    const struct {
        std::string ctrl_info_url;
        bool ok;
        const char* url;
    } kCases[] = {
        {"/ctrl", true, "http://127.0.0.9:18910/ctrl"},
        {"/ctrl?x=1", true, "http://127.0.0.9:18910/ctrl?x=1"},
        {"ctrl", true, "http://127.0.0.9:18910/ctrl"},
        {"?x=1", true, "http://127.0.0.9:18910/?x=1"},
        {"http://127.0.0.9:18910/ctrl", true, "http://127.0.0.9:18910/ctrl"},
        {"HTTP://127.0.0.9/ctrl", true, "http://127.0.0.9/ctrl"},
        {"http://127.0.0.9:8080", true, "http://127.0.0.9:8080/"},
        {"http://127.0.0.9?a=1", true, "http://127.0.0.9/?a=1"},
        {"http://127.0.0.9:/c", true, "http://127.0.0.9/c"},
        {"http://127.0.0.10/ctrl", false, ""},
        {"http://127.0.0.90/ctrl", false, ""},
        {"http://127.0.0.9.evil.test/", false, ""},
        {"http://evil.test/ctrl", false, ""},
        {"https://127.0.0.9/ctrl", false, ""},
        {"ftp://127.0.0.9/ctrl", false, ""},
        {"//evil.test/ctrl", false, ""},
        {"http://127.0.0.9@evil.test/", false, ""},
        {"http://user:pw@127.0.0.9/", false, ""},
        {"http://127.0.0.9\\@evil.test/", false, ""},
        {"http://127.0.0.9:99999/", false, ""},
        {"http://127.0.0.9:80x/", false, ""},
        {"http:/ctrl", false, ""},
        {"javascript:alert(1)", false, ""},
        {"/ctrl\r\nHost: evil.test", false, ""},
        {"/a b", false, ""},
        {"/a\0b"s, false, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.ctrl_info_url);
        // This sentinel shows that a refused URL leaves the output untouched.
        std::string url = "untouched";
        EXPECT_EQ(resolve_lan_ctrl_url(c.ctrl_info_url, "127.0.0.9", 18910, url), c.ok);
        EXPECT_EQ(url, c.ok ? c.url : "untouched");
    }
}

// Parameters go in the order ts (milliseconds), nonce, sign, did. They are joined with "?", or
// with "&" when a query is already present.
TEST(LanCtrlUrl, SignedQuery) {
    const std::string did = "0123456789ABCDEF0123456789ABCDEF";
    const std::string nonce = "123e4567-e89b-42d3-a456-426614174000";
    // md5(md5(token[0:16]) + ts + nonce), computed independently.
    EXPECT_EQ(sign_lan_ctrl_url("http://127.0.0.9:18910/ctrl", "AbCdEfGhIjKlMnOp0123456789abcdef", did,
                                1700000000123, nonce),
              "http://127.0.0.9:18910/ctrl?ts=1700000000123&nonce=" + nonce +
                  "&sign=2c01748631e37a072ed1f26dc6e3ea19&did=" + did);
    // An existing query gets "&"; only the first 16 token characters are signed.
    EXPECT_EQ(sign_lan_ctrl_url("http://127.0.0.9:18910/ctrl?x=1", "AbCdEfGhIjKlMnOpDIFFERENT-TAIL-XYZ", did,
                                1700000000123, nonce),
              "http://127.0.0.9:18910/ctrl?x=1&ts=1700000000123&nonce=" + nonce +
                  "&sign=2c01748631e37a072ed1f26dc6e3ea19&did=" + did);
    // A token shorter than 16 characters still produces a signature, and a relative URL is signed
    // as given.
    EXPECT_NE(sign_lan_ctrl_url("/c", "short", did, 1700000000123, nonce).find("&sign=bb3ba3b92929553a1a23a03e4f22051a&"),
              std::string::npos);
}

}  // namespace
