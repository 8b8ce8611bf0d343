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
    auto start = std::chrono::steady_clock::now();
    vt_clock::sleep_ms(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(Clock, ArmedTimeMovesOnlyWhenTheTestOrASleepMovesIt)
{
    vt_clock::arm(1000000);
    EXPECT_EQ(vt_clock::now(), 1000000);
    vt_clock::advance(10800);
    EXPECT_EQ(vt_clock::now(), 1010800);
    auto start = std::chrono::steady_clock::now();
    vt_clock::sleep_ms(5000);
    vt_clock::sleep_ms(500);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(vt_clock::now(), 1010805);
    EXPECT_EQ(vt_clock::slept_ms(), 5500u);
    vt_clock::arm(5);
    EXPECT_EQ(vt_clock::slept_ms(), 0u);
    EXPECT_EQ(vt_clock::now(), 5);
    vt_clock::disarm();
    EXPECT_GT(vt_clock::now(), 1000000000);
}
