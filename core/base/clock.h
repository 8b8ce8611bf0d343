// The clock of code whose timing tests must steer (DECISIONS 27): wall time
// in seconds and sleeps. Unarmed, which it always is outside tests, now() is
// time() and sleep_ms() sleeps, behind one relaxed atomic load. Armed, time
// stands still until the test moves it, and a sleep moves it by the time
// slept instead of waiting, so that hours of timing run in an instant.
#pragma once

#include <cstdint>
#include <ctime>

namespace vt_clock {

// Seconds since the epoch: time(), or the test's time when armed.
time_t now();
// Sleeps ms milliseconds; armed: advances the test's time by ms at once.
void sleep_ms(unsigned ms);

// Test side. Arms the clock at start (seconds since the epoch); a second
// arm restarts it.
void arm(time_t start);
// Moves the armed clock forward.
void advance(int64_t seconds);
// Milliseconds slept through sleep_ms since the clock was armed.
uint64_t slept_ms();
// Back to the real clock.
void disarm();

} // namespace vt_clock
