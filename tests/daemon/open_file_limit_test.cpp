#include "daemon/open_file_limit.hpp"

#include <gtest/gtest.h>

TEST(OpenFileLimit, TargetIsHardLimitCappedAt10240) {
    const struct {
        rlim_t soft;
        rlim_t hard;
        std::optional<rlim_t> raised;
    } kCases[] = {{256, RLIM_INFINITY, 10240},
                  {256, 1024, 1024},
                  {20000, RLIM_INFINITY, std::nullopt},
                  {10240, 1048576, std::nullopt},
                  {1024, 1024, std::nullopt},
                  {1024, 1048576, 10240}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.soft) + "/" + std::to_string(c.hard));
        EXPECT_EQ(BrenvikDaemon::raised_open_file_limit(c.soft, c.hard), c.raised);
    }
}
