// The bounded queue side by side with a queue of the same capacity made of
// a std::mutex, two condition variables and a std::deque, with 1 producer
// and 1 consumer and with 4 and 4. Run by hand:
//   build-bench/bin/queue_bench [--short]
// Each figure is the best of three rounds (two with --short), ours and the peer's taking turns;
// the ratio is ours / peer.
#include <vtux/queue.h>

#include "bench/bench_stats.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCapacity = 64;
long g_items = 2000000;

struct Record {
    queue_link link;
    long id;
};

class DequeQueue {
public:
    void push(void *r)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        not_full_.wait(lock, [this] { return items_.size() < kCapacity; });
        items_.push_back(r);
        not_empty_.notify_one();
    }
    void *pop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        not_empty_.wait(lock, [this] { return !items_.empty(); });
        void *r = items_.front();
        items_.pop_front();
        not_full_.notify_one();
        return r;
    }

private:
    std::mutex mutex_;
    std::condition_variable not_full_, not_empty_;
    std::deque<void *> items_;
};

// Items per second through a queue with `n` producers and `n` consumers.
double run(int n, std::vector<Record> &records, const std::function<void(void *)> &push,
           const std::function<void *()> &pop)
{
    auto start = Clock::now();
    std::vector<std::thread> threads;
    const long each = g_items / n;
    for (int p = 0; p < n; p++)
        threads.emplace_back([&, p] {
            for (long i = 0; i < each; i++)
                push(&records[static_cast<size_t>(p * each + i)]);
        });
    for (int c = 0; c < n; c++)
        threads.emplace_back([&] {
            for (long i = 0; i < each; i++)
                pop();
        });
    for (auto &t : threads)
        t.join();
    return g_items / std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    const bool brief = vt_bench::short_mode(argc, argv);
    if (brief)
        g_items = 20000;
    std::vector<Record> records(static_cast<size_t>(g_items));
    for (int n : {1, 4}) {
        auto [ours, peer] = vt_bench::best_of(
            [&] {
                queue q{};
                queue_init(&q, kCapacity);
                double r = run(n, records, [&](void *x) { enqueue(&q, x); }, [&] { return dequeue(&q); });
                queue_uninit(&q);
                return r;
            },
            [&] {
                DequeQueue q;
                return run(n, records, [&](void *x) { q.push(x); }, [&] { return q.pop(); });
            },
            brief ? vt_bench::kShortRounds : 3);
        printf("%dx%d: queue %.0f/s  mutex+cv+deque %.0f/s  ratio %.2f\n", n, n, ours, peer, ours / peer);
    }
    return 0;
}
