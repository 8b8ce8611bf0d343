// The scan-result cache side by side with its peers, run by hand:
//   build-bench/bin/scancache_bench [--short]
// 1. sc_is_in_cache / sc_add_cache per second with 1, 4 and 8 threads
//    against a std::set of digests under one std::mutex doing the same
//    (look up; when absent, add, emptying a full set first), over a working
//    set that the cache holds and one that it does not;
// 2. feeding bytes into a digest with sc_add_hash_progress against
//    OpenSSL's EVP digest called directly.
// Each figure is the best of three rounds (two with --short), ours and the peer's taking turns;
// the ratio is ours / peer.
#include <vtux/scancache.h>

#include <openssl/evp.h>

#include "bench/bench_stats.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Digest = std::array<unsigned char, 16>;

// Working sets: one the cache holds (after the first round nearly every
// lookup hits) and one it cannot hold (every lookup misses, adds and
// flushes follow).
constexpr int kKeys = 1200;
constexpr int kWorkingSets[] = {900, 1200};
long g_ops_per_thread = 400000;

// Operations per second of `threads` threads each running `ops` operations.
double rate(int threads, const std::function<void(int, long)> &op)
{
    auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (long i = 0; i < g_ops_per_thread; i++)
                op(t, i);
        });
    for (auto &p : pool)
        p.join();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    return threads * g_ops_per_thread / s;
}

struct SetCache {
    std::mutex mutex;
    std::set<Digest> digests;
    void touch(const Digest &d)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (digests.count(d) != 0)
            return;
        if (digests.size() >= SC_MAX_ENTRIES)
            digests.clear();
        digests.insert(d);
    }
};

} // namespace

int main(int argc, char **argv)
{
    const bool brief = vt_bench::short_mode(argc, argv);
    const int rounds = brief ? vt_bench::kShortRounds : 3;
    if (brief)
        g_ops_per_thread = 4000;
    std::vector<sc_hash_id *> ids;
    std::vector<Digest> digests;
    for (int k = 0; k < kKeys; k++) {
        sc_hash_id *id = sc_get_hash_id();
        std::string bytes = "object " + std::to_string(k);
        sc_add_hash_progress(id, bytes.data(), bytes.size());
        sc_finish_hash(id);
        ids.push_back(id);
        Digest d;
        memcpy(d.data(), id->digest, 16);
        digests.push_back(d);
    }
    for (int keys : kWorkingSets) {
        printf("cache lookups+adds per second, %d objects (best of %d)\n", keys, rounds);
        for (int threads : {1, 4, 8}) {
            auto [ours, peer] = vt_bench::best_of(
                [&] {
                    sc_cache *cache = sc_init();
                    double r = rate(threads, [&](int t, long i) {
                        sc_hash_id *id = ids[static_cast<size_t>((i * 7 + t * 131) % keys)];
                        if (!sc_is_in_cache(cache, id))
                            sc_add_cache(cache, id);
                    });
                    sc_free(cache);
                    return r;
                },
                [&] {
                    SetCache cache;
                    return rate(threads, [&](int t, long i) {
                        cache.touch(digests[static_cast<size_t>((i * 7 + t * 131) % keys)]);
                    });
                },
                rounds);
            printf("  %d thread(s): sc %.0f/s  set+mutex %.0f/s  ratio %.2f\n", threads, ours, peer, ours / peer);
        }
    }
    for (sc_hash_id *id : ids)
        sc_release_id(id);

    std::vector<unsigned char> block(16384, 0x5a);
    const int kBlocks = brief ? 64 : 8192; // 1 or 128 MiB
    auto bytes_per_second = [&](const std::function<void()> &feed) {
        return [&, feed] {
            auto start = Clock::now();
            feed();
            return kBlocks * block.size() / std::chrono::duration<double>(Clock::now() - start).count();
        };
    };
    auto [ours, peer] = vt_bench::best_of(bytes_per_second([&] {
                                              sc_hash_id *id = sc_get_hash_id();
                                              for (int i = 0; i < kBlocks; i++)
                                                  sc_add_hash_progress(id, block.data(), block.size());
                                              sc_finish_hash(id);
                                              sc_release_id(id);
                                          }),
                                          bytes_per_second([&] {
                                              EVP_MD_CTX *ctx = EVP_MD_CTX_new();
                                              EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
                                              for (int i = 0; i < kBlocks; i++)
                                                  EVP_DigestUpdate(ctx, block.data(), block.size());
                                              unsigned char out[16];
                                              unsigned int n = 0;
                                              EVP_DigestFinal_ex(ctx, out, &n);
                                              EVP_MD_CTX_free(ctx);
                                          }),
                                          rounds);
    printf("MD5 feeding: sc %.0f MB/s  EVP %.0f MB/s  ratio %.2f\n", ours / 1e6, peer / 1e6, ours / peer);
    return 0;
}
