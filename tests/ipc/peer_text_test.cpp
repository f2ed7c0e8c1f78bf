#include "ipc/peer_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using BrenvikDaemon::kLogTextLimit;
using BrenvikDaemon::log_text;
using BrenvikDaemon::quote_excerpt;

TEST(PeerText, LogTextEscapesWhatCouldForgeALine) {
    const struct {
        std::string text;
        std::string logged;
    } kCases[] = {
        {"Tessalin 2.0 \xc3\xa9", "Tessalin 2.0 \xc3\xa9"},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"esc\x1b[31m del\x7f", "esc\\x1b[31m del\\x7f"},
        {"next\xc2\x85line", "next\\u0085line"},
        {"back\\slash\\n", "back\\\\slash\\\\n"},
        {"", ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.logged);
        EXPECT_EQ(log_text(c.text), c.logged);
    }
}

TEST(PeerText, LongTextsAreCutOnACharacterBoundary) {
    const std::string fits(kLogTextLimit, 'a');
    EXPECT_EQ(log_text(fits), fits);
    // A two-byte character across the limit goes whole.
    const std::string text = std::string(kLogTextLimit - 1, 'a') + "\xc3\xa9" + std::string(4096, 'b');
    EXPECT_EQ(log_text(text), std::string(kLogTextLimit - 1, 'a') + "...(" + std::to_string(text.size()) + " bytes)");

    EXPECT_EQ(quote_excerpt("short"), "short");
    EXPECT_EQ(quote_excerpt(std::string(300, 'x')), std::string(256, 'x') + "...");
    EXPECT_EQ(quote_excerpt("ab\xe2\x82\xac", 4), "ab...");
    EXPECT_EQ(quote_excerpt("ab\xe2\x82\xac", 5), "ab\xe2\x82\xac");
}

}  // namespace
