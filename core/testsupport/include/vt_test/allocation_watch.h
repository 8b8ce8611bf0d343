// Watching the heap from a test: the largest single allocation made, by any
// thread, while a watch lives. It shows that a reader checks a size that a
// file or a peer announces before it allocates for it. The sanitizer
// builds (scripts/test) have the allocator hooks it needs; elsewhere
// available() is false and a test skips.
#pragma once

#include <cstddef>

namespace vt_test {

class AllocationWatch {
public:
    // True when this build can watch allocations.
    static bool available();
    // Starts watching; one watch at a time.
    AllocationWatch();
    ~AllocationWatch();
    AllocationWatch(const AllocationWatch &) = delete;
    AllocationWatch &operator=(const AllocationWatch &) = delete;

    // Bytes of the largest allocation since the watch started.
    size_t largest() const;
};

} // namespace vt_test
