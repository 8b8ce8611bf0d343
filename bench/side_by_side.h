// Running a benchmark and its peer side by side: best of three rounds of
// each, the two taking turns so that both meet the same load on the machine.
#pragma once

#include <algorithm>
#include <functional>
#include <utility>

namespace vt_bench {

// Each run returns a rate (more is better); returns the best rate of each.
inline std::pair<double, double> best_of_three(const std::function<double()> &ours,
                                               const std::function<double()> &peer)
{
    double a = 0, b = 0;
    for (int i = 0; i < 3; i++) {
        a = std::max(a, ours());
        b = std::max(b, peer());
    }
    return {a, b};
}

} // namespace vt_bench
