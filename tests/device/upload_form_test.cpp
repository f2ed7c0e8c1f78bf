// The upload's pieces: token, multipart framing, name checks, the address
// check on the URL and the percentage.

#include <gtest/gtest.h>

#include "device/upload_form.hpp"

using namespace BrenvikDaemon;

// The token is the value of the first query parameter named exactly "s". It is kept
// percent-encoded and ends at '#', so "ss" and fragments never match. A bare "s" or "s=" gives "",
// and a value may itself contain '='.
TEST(UploadForm, TokenFromTheQuery) {
    const struct {
        const char* url;
        const char* token;
    } kCases[] = {
        {"http://10.1.1.1/upload", ""},
        {"http://10.1.1.1/upload?a=1", ""},
        {"http://10.1.1.1/upload?a=1&s=tok%20en#frag", "tok%20en"},
        {"http://10.1.1.1/upload?s=first&s=second", "first"},
        {"http://10.1.1.1/upload?s&x=1", ""},
        {"http://10.1.1.1/upload?ss=1&s=", ""},
        {"http://10.1.1.1/upload?x=1#s=frag", ""},
        {"http://10.1.1.1/upload?s=a=b", "a=b"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(upload_token(c.url), c.token);
    }
    // The token is replaced by a marker that records its length: "secret" has 6 characters, giving
    // ***redacted(6)***. An empty token leaves the URL untouched.
    EXPECT_EQ(redact_upload_token("http://h/u?a=1&s=secret#f", "secret"), "http://h/u?a=1&s=***redacted(6)***#f");
    EXPECT_EQ(redact_upload_token("http://h/u", ""), "http://h/u");
}

TEST(UploadForm, MultipartFraming) {
    // The filename field's body carries the name raw, while the filename parameter in
    // Content-Disposition escapes quotes and backslashes.
    EXPECT_EQ(multipart_head("B", R"(a"b\c.gcode)"),
              "--B\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\na\"b\\c.gcode\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"gcode\"; filename=\"a\\\"b\\\\c.gcode\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n");
    EXPECT_EQ(multipart_tail("B"), "\r\n--B--\r\n");
    // The boundary is a fixed prefix, then the millisecond stamp, then the counter: 1700000000123
    // and 4 give ...1234. The next assertion shows a different counter at the same stamp changes
    // it.
    EXPECT_EQ(upload_boundary(1700000000123, 4), "----BrenvikDaemonUpload17000000001234");
    EXPECT_NE(upload_boundary(5, 0), upload_boundary(5, 1));
}

TEST(UploadForm, ControlCharacters) {
    // CR, LF, tab, DEL, 0x1f and an embedded NUL all count as control characters; UTF-8 letters,
    // quotes and backslashes do not.
    for (const char* bad : {"a\rb", "a\nb", "a\tb", "\x7f", "x\x1f"}) EXPECT_TRUE(has_control_characters(bad)) << bad;
    EXPECT_TRUE(has_control_characters(std::string("a\0b", 3)));
    for (const char* good : {"plain.gcode", "Würfel \"1\".3mf", "a\\b"}) EXPECT_FALSE(has_control_characters(good));
}

TEST(UploadForm, UrlMustBeOnThePrinter) {
    // The empty entry in the address list must not let a URL with no host through.
    const std::vector<std::string> printer{"", "127.0.0.42"};
    const struct {
        const char* url;
        bool ok;
    } kCases[] = {
        {"http://127.0.0.42:8080/upload?s=x", true},
        {"https://127.0.0.42/upload", true},
        {"http://127.0.0.43/upload", false},
        {"http://127.0.0.42@127.0.0.9/upload", false},
        {"ftp://127.0.0.42/upload", false},
        {"127.0.0.42/upload", false},
        {"http:///upload", false},
    };
    // Only http and https with the host equal to a listed address pass. Text before '@' is not the
    // host, and a URL without a scheme fails.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(upload_url_on_printer(c.url, printer), c.ok);
    }
    EXPECT_FALSE(upload_url_on_printer("http://127.0.0.42/u", {}));
}

TEST(UploadForm, Percent) {
    // Zero of zero counts as complete. Otherwise the result rounds down: 999/1000 gives 99 and 1/3
    // gives 33.
    EXPECT_EQ(upload_percent(0, 0), 100);
    EXPECT_EQ(upload_percent(0, 1000), 0);
    EXPECT_EQ(upload_percent(999, 1000), 99);
    EXPECT_EQ(upload_percent(1000, 1000), 100);
    EXPECT_EQ(upload_percent(1, 3), 33);
}
