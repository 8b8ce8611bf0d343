// Registry reads beside peers that never read their answers: a client reads
// a small key through the registry client, a read every 2 ms for the length
// of a row, while 0, 1, 4 or 20 local peers (any local user may open the
// socket) keep asking for a key of 1 MB, larger than their sockets hold,
// and read nothing; a peer that vtregd drops is replaced at once, so that
// the count holds all along. vtregd keeps each such answer (it drops a
// peer only when its answers pass its share of the 64 MiB it keeps for
// them, or after half a minute without progress), so each row also gives
// vtregd's resident memory at its end. The peer of each row is the same
// daemon with no such peer: every round measures the four counts in turn
// (the order rotated from round to round), and each row gives the read
// latency p50 / p99 / max and its p50 and p99 over the row of 0, every
// figure as min / median / max over the rounds, with the load. Every answer
// is checked. Run by hand:
//   registry_deaf_bench [--rounds N] [--ms M] [--short]
// --ms: the length of a row (default 3000); --short: 2 rounds of 600 ms
// rows, the same paths, for CTest.
#include "bench/bench_stats.h"

#include <vtux/xreg.h>

#include <vt_test/daemon_process.h>
#include <vt_test/deaf_peer.h>
#include <vt_test/registry_request.h>
#include <vt_test/settings_file.h>
#include <vt_test/temp_install.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The p-th fraction of sorted values.
double percentile(const std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
    return sorted[at];
}

struct Latency {
    double p50 = 0, p99 = 0, max = 0; // milliseconds
    int reads = 0;
    int wrong = 0;
};

// Reads of "/K" for `length`, one every 2 ms (or at once after a slower
// one), each timed.
Latency read_latency(std::chrono::milliseconds length)
{
    std::vector<double> ms;
    Latency l;
    const auto end = Clock::now() + length;
    for (auto next = Clock::now(); next < end; next += std::chrono::milliseconds(2)) {
        std::this_thread::sleep_until(next);
        char value[16] = {};
        auto began = Clock::now();
        int rc = xreg_get_string("/K", value, sizeof value);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        l.wrong += rc != 0 || strcmp(value, "v") != 0;
        next = std::max(next, Clock::now() - std::chrono::milliseconds(2));
    }
    std::sort(ms.begin(), ms.end());
    l.reads = static_cast<int>(ms.size());
    l.p50 = percentile(ms, 0.5);
    l.p99 = percentile(ms, 0.99);
    l.max = ms.back();
    return l;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 5, row_ms = 3000;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = atoi(argv[++i]);
        else if (strcmp(argv[i], "--ms") == 0 && i + 1 < argc)
            row_ms = atoi(argv[++i]);
        else if (strcmp(argv[i], "--short") == 0) {
            rounds = vt_bench::kShortRounds;
            row_ms = 600;
        } else {
            fprintf(stderr, "usage: %s [--rounds N] [--ms M] [--short]\n", argv[0]);
            return 2;
        }
    }
    if (rounds <= 0 || row_ms <= 0) {
        fprintf(stderr, "rounds and the length of a row must be positive\n");
        return 2;
    }
    vt_test::TempInstall inst;
    inst.write_file("etc/vtsettings.xml", vt_test::settings_text({{"/Big", std::string(1 << 20, 'b')}, {"/K", "v"}}));
    vt_test::DaemonProcess regd(inst, std::string(VT_TEST_BIN_DIR) + "/vtregd", "vtregd", "vtregd.pid");
    if (regd.start().status != 0 || libxreg_init() != 0) {
        fprintf(stderr, "could not start vtregd\n");
        return 1;
    }
    std::vector<uint8_t> payload = vt_test::registry_get_payload("/Big");
    if (payload.empty()) {
        fprintf(stderr, "could not make the request of the peers\n");
        return 1;
    }
    const size_t counts[] = {0, 1, 4, 20};
    constexpr size_t kCounts = sizeof counts / sizeof counts[0];
    std::vector<double> p50[kCounts], p99[kCounts], most[kCounts], p50_ratio[kCounts], p99_ratio[kCounts], rss[kCounts];
    int wrong = 0;
    printf("%d rounds of %d ms of reads per count of peers that never read; load average before: %s\n", rounds, row_ms,
           vt_bench::load_average().c_str());
    printf("%5s %6s %7s %10s %10s %10s %9s %12s\n", "round", "peers", "reads", "p50 ms", "p99 ms", "max ms", "dropped",
           "vtregd MiB");
    {
        vt_test::DeafCrowd crowd(regd.socket_path(), payload);
        for (int round = 0; round < rounds; round++) {
            Latency row[kCounts];
            for (size_t k = 0; k < kCounts; k++) {
                size_t c = (k + static_cast<size_t>(round)) % kCounts;
                crowd.set(counts[c]);
                // The peers connect and fill their sockets first.
                std::this_thread::sleep_for(std::chrono::milliseconds(counts[c] == 0 ? 0 : 300));
                long before = crowd.replaced();
                row[c] = read_latency(std::chrono::milliseconds(row_ms));
                wrong += row[c].wrong;
                rss[c].push_back(static_cast<double>(vt_bench::status_kib(regd.pid(), "VmRSS")) / 1024);
                printf("%5d %6zu %7d %10.2f %10.2f %10.2f %9ld %12.1f\n", round + 1, counts[c], row[c].reads,
                       row[c].p50, row[c].p99, row[c].max, crowd.replaced() - before, rss[c].back());
            }
            for (size_t c = 0; c < kCounts; c++) {
                p50[c].push_back(row[c].p50);
                p99[c].push_back(row[c].p99);
                most[c].push_back(row[c].max);
                p50_ratio[c].push_back(row[c].p50 / std::max(row[0].p50, 1e-3));
                p99_ratio[c].push_back(row[c].p99 / std::max(row[0].p99, 1e-3));
            }
        }
        crowd.set(0);
    }
    printf("read latency in ms, and over the row without such peers:\n");
    for (size_t c = 0; c < kCounts; c++) {
        std::string label = std::to_string(counts[c]) + " peer(s)";
        vt_bench::print_spread((label + ": p50").c_str(), p50[c]);
        vt_bench::print_spread((label + ": p99").c_str(), p99[c]);
        vt_bench::print_spread((label + ": max").c_str(), most[c]);
        if (c > 0) {
            vt_bench::print_spread((label + ": p50 / p50 of none").c_str(), p50_ratio[c]);
            vt_bench::print_spread((label + ": p99 / p99 of none").c_str(), p99_ratio[c]);
        }
        vt_bench::print_spread((label + ": vtregd resident MiB").c_str(), rss[c], "%.1f");
    }
    printf("vtregd's largest resident size: %.1f MiB\n",
           static_cast<double>(vt_bench::status_kib(regd.pid(), "VmHWM")) / 1024);
    printf("wrong answers: %d; load average after: %s\n", wrong, vt_bench::load_average().c_str());
    libxreg_uninit();
    regd.stop();
    return wrong == 0 ? 0 : 1;
}
