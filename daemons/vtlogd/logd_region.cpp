#include "daemons/vtlogd/logd_region.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

namespace {

// Some hundreds of ordinary messages to a region: few mappings for a steady
// flow, little held by a region that one late message keeps alive.
constexpr size_t kRegionSize = 64 * 1024;
// The largest block a region gives; a larger message uses the allocator.
constexpr size_t kLargestBlock = kRegionSize / 4;
// Empty regions kept for the next region a thread takes, so that a steady
// flow does not map and unmap one for every few hundred messages (each
// unmapping stops every thread of the daemon for a moment, and each new
// page faults once).
constexpr size_t kMostSpares = 32;
constexpr size_t kAlign = alignof(std::max_align_t);

constexpr size_t round_up(size_t n)
{
    return (n + kAlign - 1) & ~(kAlign - 1);
}

} // namespace

struct alignas(std::max_align_t) logd_region {
    // Blocks not yet released, plus one while a thread takes blocks from it.
    std::atomic<size_t> refs{1};
    // Bytes given out, header included; touched only by the taking thread.
    size_t used = 0;
    logd_region *next_spare = nullptr;
};

namespace {

constexpr size_t kHeader = sizeof(logd_region);

std::atomic<size_t> g_mapped{0};
std::mutex g_spare_mutex;
logd_region *g_spares = nullptr;
size_t g_spare_count = 0;
size_t g_taken = 0; // regions taken since the last logd_region_trim

logd_region *take_region()
{
    void *memory = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_spare_mutex);
        g_taken++;
        if (g_spares != nullptr) {
            memory = g_spares;
            g_spares = g_spares->next_spare;
            g_spare_count--;
        }
    }
    if (memory == nullptr) {
        memory = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return nullptr;
        g_mapped.fetch_add(1, std::memory_order_relaxed);
    }
    auto *r = new (memory) logd_region{};
    r->used = kHeader;
    return r;
}

void retire(logd_region *r)
{
    {
        std::lock_guard<std::mutex> lock(g_spare_mutex);
        if (g_spare_count < kMostSpares) {
            r->next_spare = g_spares;
            g_spares = r;
            g_spare_count++;
            return;
        }
    }
    munmap(r, kRegionSize);
    g_mapped.fetch_sub(1, std::memory_order_relaxed);
}

// The region the calling thread takes blocks from; let go when the thread
// ends, so that its blocks alone keep it.
struct current_region {
    logd_region *region = nullptr;
    ~current_region()
    {
        if (region != nullptr)
            logd_region_release(region);
    }
};
thread_local current_region tl_current;

} // namespace

void *logd_region_alloc(size_t size, logd_region **region)
{
    size = round_up(size);
    if (size > kLargestBlock)
        return nullptr;
    logd_region *r = tl_current.region;
    if (r == nullptr || r->used + size > kRegionSize) {
        logd_region *fresh = take_region();
        if (fresh == nullptr)
            return nullptr;
        if (r != nullptr)
            logd_region_release(r);
        tl_current.region = r = fresh;
    }
    void *block = reinterpret_cast<char *>(r) + r->used;
    r->used += size;
    r->refs.fetch_add(1, std::memory_order_relaxed);
    *region = r;
    return block;
}

void logd_region_release(logd_region *region)
{
    // The last release sees every write made to the region's blocks.
    if (region->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        retire(region);
}

void logd_region_trim()
{
    logd_region *spares = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_spare_mutex);
        const size_t keep = std::exchange(g_taken, 0);
        logd_region **rest = &g_spares;
        for (size_t kept = 0; kept < keep && *rest != nullptr; kept++)
            rest = &(*rest)->next_spare;
        spares = std::exchange(*rest, nullptr);
        g_spare_count = std::min(g_spare_count, keep);
    }
    while (spares != nullptr) {
        logd_region *next = spares->next_spare;
        munmap(spares, kRegionSize);
        g_mapped.fetch_sub(1, std::memory_order_relaxed);
        spares = next;
    }
}

size_t logd_region_count()
{
    return g_mapped.load(std::memory_order_relaxed);
}
