// The clock seam: the real clock unarmed, the test's time armed.
#include "core/base/clock.h"

#include <vt_test/time_factor.h>

#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>

TEST(Clock, UnarmedIsTheSystemClock)
{
    vt_clock::disarm();
    time_t before = time(nullptr);
    time_t seen = vt_clock::now();
    EXPECT_GE(seen, before);
    EXPECT_LE(seen, time(nullptr));
    // Each against its own source: time() reads a clock that is updated once
    // a tick, so just after a second begins it may still give the last one.
    auto time_of_day_ms = [] {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        return int64_t{tv.tv_sec} * 1000 + tv.tv_usec / 1000;
    };
    int64_t before_ms = time_of_day_ms();
    int64_t ms = vt_clock::now_ms();
    EXPECT_GE(ms, before_ms);
    EXPECT_LE(ms, time_of_day_ms());
    auto steady_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    int64_t before_steady = steady_ms();
    int64_t steady = vt_clock::steady_ms();
    EXPECT_GE(steady, before_steady);
    EXPECT_LE(steady, steady_ms());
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
    EXPECT_LT(std::chrono::steady_clock::now() - start, vt_test::scaled(std::chrono::seconds(1)));
    EXPECT_EQ(vt_clock::now(), 1010805);
    EXPECT_EQ(vt_clock::now_ms(), int64_t{1010805500});
    EXPECT_EQ(vt_clock::steady_ms(), int64_t{1010805500});
    EXPECT_EQ(vt_clock::slept_ms(), 5500u);
    EXPECT_LT(vt_clock::wait_ms(1000), 1000u);
    EXPECT_EQ(vt_clock::now(), 1010805); // waiting is not sleeping
    vt_clock::arm(5);
    EXPECT_EQ(vt_clock::slept_ms(), 0u);
    EXPECT_EQ(vt_clock::now(), 5);
    vt_clock::disarm();
    EXPECT_GT(vt_clock::now(), 1000000000);
}
