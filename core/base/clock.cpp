#include "core/base/clock.h"

#include <atomic>
#include <cstdint>

namespace {

constexpr int64_t kUnset = -1;
std::atomic<int64_t> g_fixed_us{kUnset};

} // namespace

namespace vt {

timeval clock_now()
{
    int64_t fixed = g_fixed_us.load(std::memory_order_relaxed);
    timeval tv{};
    if (fixed == kUnset) {
        gettimeofday(&tv, nullptr);
        return tv;
    }
    tv.tv_sec = static_cast<time_t>(fixed / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(fixed % 1000000);
    return tv;
}

void clock_set(const timeval *fixed)
{
    g_fixed_us.store(fixed == nullptr ? kUnset : int64_t{fixed->tv_sec} * 1000000 + fixed->tv_usec,
                     std::memory_order_relaxed);
}

} // namespace vt
