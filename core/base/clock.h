// The time of day as the library reads it where tests need to control it.
// Tests set a fixed time through this seam; unset (always, outside tests)
// it is the system clock, read behind one relaxed atomic load.
#pragma once

#include <sys/time.h>

namespace vt {

// The current time of day: the fixed time while one is set, else the system's.
timeval clock_now();
// Sets a fixed time; null returns to the system clock.
void clock_set(const timeval *fixed);

} // namespace vt
