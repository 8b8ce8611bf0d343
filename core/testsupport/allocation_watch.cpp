// The sanitizers call hooks installed through their allocator interface on
// every allocation; the hook only records while a watch is armed. Hooks
// cannot be removed, so they are installed once and stay.
#include <vt_test/allocation_watch.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                                         void (*free_hook)(const volatile void *))
    __attribute__((weak));

namespace vt_test {

namespace {

std::atomic<bool> g_armed{false};
std::atomic<size_t> g_largest{0};

void on_malloc(const volatile void *, size_t size)
{
    if (!g_armed.load(std::memory_order_relaxed))
        return;
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

void on_free(const volatile void *) {}

} // namespace

bool AllocationWatch::available()
{
    static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    return installed;
}

AllocationWatch::AllocationWatch()
{
    g_largest = 0;
    if (!available() || g_armed.exchange(true))
        abort(); // a test that watches checks available() first, and watches once at a time
}

AllocationWatch::~AllocationWatch()
{
    g_armed = false;
}

size_t AllocationWatch::largest() const
{
    return g_largest;
}

} // namespace vt_test
