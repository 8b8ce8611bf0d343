// The clock of code whose timing tests must steer: wall time, elapsed time
// and sleeps. Unarmed, which it always is outside tests, now() is
// time() and sleep_ms() sleeps, behind one relaxed atomic load. Armed, time
// stands still until the test moves it, and a sleep moves it by the time
// slept instead of waiting, so that hours of timing run in an instant.
#pragma once

#include <cstdint>
#include <ctime>

namespace vt_clock {

// Seconds since the epoch: time(), or the test's time when armed.
time_t now();
// Milliseconds since the epoch: the time of day (seconds × 1000 plus
// microseconds ÷ 1000), or the test's time when armed.
int64_t now_ms();
// Milliseconds of a clock that only moves forward (CLOCK_MONOTONIC), for
// measuring how long something took; armed: the test's time.
int64_t steady_ms();
// Sleeps ms milliseconds; armed: advances the test's time by ms at once.
void sleep_ms(unsigned ms);
// How long to really wait for a signal that may not come, where the wait
// only paces a loop that looks at the clock: ms unarmed; armed a few
// milliseconds, since the test's time does not pass while waiting anyway.
unsigned wait_ms(unsigned ms);

// Test side. Arms the clock at start (seconds since the epoch); a second
// arm restarts it.
void arm(time_t start);
// Moves the armed clock forward.
void advance(int64_t seconds);
// Milliseconds slept through sleep_ms since the clock was armed.
uint64_t slept_ms();
// How often now() read the armed clock: a test sees that a thread that
// reads it once per round has gone round.
uint64_t reads();
// Back to the real clock.
void disarm();

} // namespace vt_clock
