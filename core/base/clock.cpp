/*
 * Switches time reads and sleeps between the system clock and one simulated millisecond count,
 * which arm() starts, sleep_ms() and advance() move, and wall and steady reads share.
 */
#include "core/base/clock.h"

#include <sys/time.h>

#include <atomic>
#include <cerrno>

namespace vt_clock {

namespace {

std::atomic<bool> g_armed{false};
std::atomic<int64_t> g_now_ms{0}; // the test's time
std::atomic<uint64_t> g_slept_ms{0};
// Counts armed reads by now(), now_ms() and steady_ms() alike; arm() does not reset it, so compare
// two readings.
std::atomic<uint64_t> g_reads{0};

} // namespace

time_t now()
{
    if (!g_armed.load(std::memory_order_relaxed))
        return time(nullptr);
    ++g_reads;
    return static_cast<time_t>(g_now_ms.load() / 1000);
}

int64_t now_ms()
{
    if (!g_armed.load(std::memory_order_relaxed)) {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        return int64_t{tv.tv_sec} * 1000 + tv.tv_usec / 1000;
    }
    ++g_reads;
    return g_now_ms.load();
}

int64_t steady_ms()
{
    if (!g_armed.load(std::memory_order_relaxed)) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
    }
    ++g_reads;
    return g_now_ms.load();
}

void sleep_ms(unsigned ms)
{
    if (g_armed.load(std::memory_order_relaxed)) {
        // Sleeps of several threads add up: two of 100 ms move the time by 200.
        g_now_ms += ms;
        g_slept_ms += ms;
        return;
    }
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep leaves the remaining time in left, so the retry does not start
    // over.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

unsigned wait_ms(unsigned ms)
{
    constexpr unsigned kArmedWaitMs = 5;
    // Armed, 1000 becomes 5 while 3 stays 3.
    return g_armed.load(std::memory_order_relaxed) && ms > kArmedWaitMs ? kArmedWaitMs : ms;
}

void arm(time_t start)
{
    g_now_ms = static_cast<int64_t>(start) * 1000;
    g_slept_ms = 0;
    g_armed = true;
}

void advance(int64_t seconds)
{
    g_now_ms += seconds * 1000;
}

uint64_t slept_ms()
{
    return g_slept_ms;
}

uint64_t reads()
{
    return g_reads;
}

void disarm()
{
    // The counters keep their values, so slept_ms() still answers afterwards.
    g_armed = false;
}

} // namespace vt_clock
