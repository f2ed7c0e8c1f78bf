/*
 * Checks that set_current_thread_name names the calling thread, keeping at most fifteen bytes.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

#include <thread>

#include <gtest/gtest.h>

TEST(ThreadName, NamesTheCallingThreadCutToFifteenBytes) {
    std::string seen_short;
    std::string seen_long;
    // A separate thread keeps the test runner's own thread name unchanged.
    std::thread worker([&] {
        char buffer[64] = {};
        BrenvikDaemon::platform::set_current_thread_name("brenvik_daemon");
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        seen_short = buffer;
        BrenvikDaemon::platform::set_current_thread_name("a_name_longer_than_fifteen");
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        seen_long = buffer;
    });
    worker.join();
    EXPECT_EQ(seen_short, "brenvik_daemon");
    // The first fifteen bytes remain, which is the Linux limit of 16 including the terminator.
    EXPECT_EQ(seen_long, "a_name_longer_t");
}
