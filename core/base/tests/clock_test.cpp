// The clock seam: the real clock unarmed, the test's time armed.
#include "core/base/clock.h"

#include <gtest/gtest.h>

#include <chrono>

TEST(Clock, UnarmedIsTheSystemClock)
{
    vt_clock::disarm();
    time_t before = time(nullptr);
    time_t seen = vt_clock::now();
    EXPECT_GE(seen, before);
    EXPECT_LE(seen, time(nullptr));
    int64_t ms = vt_clock::now_ms();
    EXPECT_GE(ms / 1000, before);
    EXPECT_LE(ms / 1000, time(nullptr));
    auto start = std::chrono::steady_clock::now();
    vt_clock::sleep_ms(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_EQ(vt_clock::wait_ms(1000), 1000u);
}

TEST(Clock, ArmedTimeMovesOnlyWhenTheTestOrASleepMovesIt)
{
    vt_clock::arm(1000000);
    uint64_t reads = vt_clock::reads();
    EXPECT_EQ(vt_clock::now(), 1000000);
    EXPECT_EQ(vt_clock::reads(), reads + 1);
    vt_clock::advance(10800);
    EXPECT_EQ(vt_clock::now(), 1010800);
    auto start = std::chrono::steady_clock::now();
    vt_clock::sleep_ms(5000);
    vt_clock::sleep_ms(500);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(vt_clock::now(), 1010805);
    EXPECT_EQ(vt_clock::now_ms(), int64_t{1010805500});
    EXPECT_EQ(vt_clock::slept_ms(), 5500u);
    EXPECT_LT(vt_clock::wait_ms(1000), 1000u);
    EXPECT_EQ(vt_clock::now(), 1010805); // waiting is not sleeping
    vt_clock::arm(5);
    EXPECT_EQ(vt_clock::slept_ms(), 0u);
    EXPECT_EQ(vt_clock::now(), 5);
    vt_clock::disarm();
    EXPECT_GT(vt_clock::now(), 1000000000);
}
