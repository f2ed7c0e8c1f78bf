#include "lan/base64.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/lan_crypto.hpp"

namespace {

using BrenvikDaemon::base64_decode;
using namespace std::string_literals;

TEST(Base64Decode, Table) {
    const struct {
        std::string input;
        bool ok;
        std::string output_or_error;
    } kCases[] = {
        {"", true, ""},
        {"TWFu", true, "Man"},
        {"TWE=", true, "Ma"},
        {"TWE", true, "Ma"},  // padding may be missing
        {"TQ==", true, "M"},
        {"TQ", true, "M"},
        {"====", true, ""},
        {"TW\nFu\r\nTW E=\t", true, "ManMa"},  // broken over lines
        {"TWE=TWFu!!", true, "Ma"},            // the first "=" ends the input
        {"T", false, "base64 input is truncated"},
        {"TWFuT", false, "base64 input is truncated"},
        {"TQ=\n=", true, "M"},
        {"TW-u", false, "base64 input contains an invalid character"},
        {"TW_u", false, "base64 input contains an invalid character"},
        {"TW\xc3\xa9", false, "base64 input contains an invalid character"},
        {"TW\0u"s, false, "base64 input contains an invalid character"},
        {"TWFu\v", false, "base64 input contains an invalid character"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.input);
        std::string out = "stale";
        std::string error = "stale";
        EXPECT_EQ(base64_decode(c.input, out, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.output_or_error);
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(error, c.output_or_error);
        }
    }
}

TEST(Base64Decode, RoundTripsEveryByteAndLength) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 255u, 256u}) {
        SCOPED_TRACE(length);
        const std::string input = bytes.substr(0, length);
        std::string out;
        std::string error;
        ASSERT_TRUE(base64_decode(brenvik_test::base64_encode(input), out, error)) << error;
        EXPECT_EQ(out, input);
    }
}

}  // namespace
