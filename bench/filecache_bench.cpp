// A file-cache hit of a 4 KiB file against open + read + close of the same
// file from the page cache. Run by hand:
//   build-bench/bin/filecache_bench [--short]
// Each figure is the best of three rounds (two with --short), ours and the peer's taking turns;
// the ratio is ours / peer.
#include <vtux/vtcache.h>

#include <fcntl.h>
#include <unistd.h>

#include "bench/bench_stats.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
int g_reads = 400000;

double per_second(const std::function<void()> &loop)
{
    auto start = Clock::now();
    loop();
    return g_reads / std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    const bool brief = vt_bench::short_mode(argc, argv);
    if (brief)
        g_reads = 2000;
    char tmpl[] = "/tmp/vt-filecache-bench-XXXXXX";
    int fd = mkstemp(tmpl);
    std::string content(4096, 'c');
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        return 1;
    close(fd);
    char buffer[4096];
    vtfilecache_init();
    auto [ours, peer] = vt_bench::best_of(
        [&] {
            return per_second([&] {
                for (int i = 0; i < g_reads; i++)
                    if (vtfilecache_read(tmpl, buffer, sizeof buffer) != 4096)
                        abort();
            });
        },
        [&] {
            return per_second([&] {
                for (int i = 0; i < g_reads; i++) {
                    int f = open(tmpl, O_RDONLY | O_CLOEXEC);
                    if (f < 0 || read(f, buffer, sizeof buffer) != 4096)
                        abort();
                    close(f);
                }
            });
        },
        brief ? vt_bench::kShortRounds : 3);
    vtfilecache_uninit();
    unlink(tmpl);
    printf("4 KiB file: cache hit %.0f/s  open+read+close %.0f/s  ratio %.2f\n", ours, peer, ours / peer);
    return 0;
}
