// Google Benchmark's rows in the benchmarks that have some beside their own
// side-by-side comparisons.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace vt_bench {

// Runs every registered row with this program's command line, less its own
// options ("--rounds N", "--short"); a short run gives each row a hundredth
// of a second instead of Google Benchmark's own minimum time. False when the
// line holds an option that neither knows.
inline bool run_google_rows(int argc, char **argv)
{
    static char short_time[] = "--benchmark_min_time=0.01";
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        if (i > 0 && std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            i++;
            continue;
        }
        args.push_back(i > 0 && std::strcmp(argv[i], "--short") == 0 ? short_time : argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return false;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

} // namespace vt_bench
