// The one factor every time limit of the tests is multiplied by. A shared CI
// machine can be at load 40; a limit that holds on a quiet machine must hold
// there too, so no test waits a bare constant. `scripts/test` sets
// VT_TEST_TIME_FACTOR from the machine's load, and CI or a developer can
// raise it. Header-only and free of the core library, like poll.h.
#pragma once

#include <chrono>
#include <cstdlib>

namespace vt_test {

// VT_TEST_TIME_FACTOR when it holds a number of at least 1, else 1.
inline double time_factor()
{
    static const double factor = [] {
        const char *text = std::getenv("VT_TEST_TIME_FACTOR");
        if (!text || !*text)
            return 1.0;
        char *end = nullptr;
        double value = std::strtod(text, &end);
        return (end && *end == '\0' && value >= 1.0 && value <= 1000.0) ? value : 1.0;
    }();
    return factor;
}

// `ms` milliseconds of a quiet machine, scaled by the factor.
inline int scaled_ms(int ms)
{
    return static_cast<int>(ms * time_factor());
}

inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit)
{
    return std::chrono::milliseconds(static_cast<long long>(limit.count() * time_factor()));
}

} // namespace vt_test
