// Waiting in tests: polling a condition with a deadline instead of sleeping
// for a guessed time. Header-only and free of the core library, so that
// tests of every folder (the agent framework's too) can use it.
#pragma once

#include "vt_test/time_factor.h"

#include <chrono>
#include <thread>
#include <utility>

namespace vt_test {

// Calls `done` until it returns true or the steady clock reaches
// `deadline`: true as soon as it does, else what a last call returns. The
// pause between calls grows from 1 to 20 ms, so a quick condition is seen
// at once and a slow one costs little. For a limit that the code under test
// sets (a peer's fixed time-out), which no time factor may stretch; a
// limit of the test's own is poll_until's.
template <class Condition>
bool poll_until_before(Condition &&done, std::chrono::steady_clock::time_point deadline)
{
    auto pause = std::chrono::milliseconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20))
            pause *= 2;
    }
    return done();
}

// Calls `done` until it returns true; true as soon as it does, false when it
// still does not after `ms` milliseconds of a quiet machine (scaled by the
// tests' time factor).
template <class Condition>
bool poll_until(Condition &&done, int ms = 20000)
{
    return poll_until_before(std::forward<Condition>(done),
                             std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(ms)));
}

} // namespace vt_test
