// Figures of repeated benchmark runs: the minimum, median and maximum of a
// series, and the machine's load average to print beside them.
// Header-only, shared by the benchmarks of bench/.
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace vt_bench {

struct spread {
    double min = 0;
    double median = 0;
    double max = 0;
};

// The spread of `values` (all zero for none); the median of an even count
// is the mean of the two middle values.
inline spread spread_of(std::vector<double> values)
{
    spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    s.min = values.front();
    s.max = values.back();
    s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return s;
}

// Prints "<label>  min .. median .. max" with `format` for each number.
inline void print_spread(const char *label, const std::vector<double> &values, const char *format = "%.2f")
{
    spread s = spread_of(values);
    std::string line = std::string("  %-44s min ") + format + "  median " + format + "  max " + format + "  (%zu runs)\n";
    printf(line.c_str(), label, s.min, s.median, s.max, values.size());
}

// The three load averages of /proc/loadavg, as text.
inline std::string load_average()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

} // namespace vt_bench
