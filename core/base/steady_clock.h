// The monotonic clock (CLOCK_MONOTONIC, which std::chrono::steady_clock
// reads on Linux) in nanoseconds, precisely or as of the kernel's last tick,
// and the deadlines of waits on it. A clock that the wall time can move
// would end waits early or never, and age lines wrongly after a jump.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

namespace vt_steady {

using clock = std::chrono::steady_clock;

// Nanoseconds of the monotonic clock.
inline int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
}

// The same clock as of the kernel's last tick (a few milliseconds behind at
// most), cheap enough to read once per message.
inline int64_t coarse_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A point of the clock from its nanoseconds, for the waits of <mutex> and
// <condition_variable>.
inline clock::time_point at_ns(int64_t ns)
{
    return clock::time_point(std::chrono::duration_cast<clock::duration>(std::chrono::nanoseconds(ns)));
}

} // namespace vt_steady
