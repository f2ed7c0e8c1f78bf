/*
 * Checks the ASCII-only case folding of CaseInsensitiveLess, which makes HttpHeaders merge names
 * that differ only in case. It also checks the default values of HttpRequest and HttpResponse, and
 * FileBodySpec's payload size.
 */
#include "net/http_types.hpp"

#include <gtest/gtest.h>

using namespace BrenvikDaemon;

TEST(HttpTypes, HeaderNamesFoldAsciiCaseOnly) {
    const CaseInsensitiveLess less;
    EXPECT_FALSE(less("Content-Type", "content-type"));
    EXPECT_FALSE(less("content-type", "Content-Type"));
    EXPECT_TRUE(less("content-length", "Content-Type"));
    EXPECT_TRUE(less("CONTENT-LENGTH", "content-type"));
    EXPECT_TRUE(less("", "a"));
    EXPECT_FALSE(less("", ""));
    // When one name is a prefix of the other, the shorter one sorts first, whatever the case.
    EXPECT_TRUE(less("ab", "ABC"));
    EXPECT_TRUE(less("Z", "\xC3"));  // bytes above 0x7F compare unsigned and unfolded

    HttpHeaders headers;
    headers["Content-Type"] = "a";
    headers["content-type"] = "b";
    ASSERT_EQ(headers.size(), 1u);
    // The map keeps the spelling of the key it first stored but takes the value of the last
    // assignment.
    EXPECT_EQ(headers.begin()->first, "Content-Type");
    EXPECT_EQ(headers.begin()->second, "b");
}

TEST(HttpTypes, Defaults) {
    const HttpRequest request;
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.timeout_ms, 15000);
    EXPECT_EQ(request.upload_chunk_bytes, 65536u);
    EXPECT_EQ(request.max_response_bytes, 16777216u);
    EXPECT_EQ(request.max_retries, -1);
    EXPECT_EQ(request.retry_base_ms, 300);
    EXPECT_EQ(request.retry_max_ms, 5000);
    EXPECT_EQ(request.retry_jitter_ms, 0);
    EXPECT_FALSE(request.file_body);
    EXPECT_FALSE(request.progress);
    const HttpResponse response;
    EXPECT_EQ(response.status, 0);
    EXPECT_FALSE(response.source_changed);

    FileBodySpec file{std::string(100, 'p'), "/f", 1000, std::string(50, 's'), std::nullopt};
    // The payload counts the prefix, the file and the suffix: 100 + 1000 + 50 = 1150.
    EXPECT_EQ(file.payload_size(), 1150u);
}
