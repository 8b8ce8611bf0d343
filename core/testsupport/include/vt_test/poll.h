// Waiting in tests: polling a condition with a deadline instead of sleeping
// for a guessed time. Header-only and free of the core library, so that
// tests of every folder (the agent framework's too) can use it.
#pragma once

#include "vt_test/time_factor.h"

#include <chrono>
#include <thread>

namespace vt_test {

// Calls `done` until it returns true; true as soon as it does, false when it
// still does not after `ms` milliseconds of a quiet machine (scaled by the
// tests' time factor). The pause between calls grows from 1 to 20 ms, so a
// quick condition is seen at once and a slow one costs little.
template <class Condition>
bool poll_until(Condition &&done, int ms = 20000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_ms(ms));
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

} // namespace vt_test
