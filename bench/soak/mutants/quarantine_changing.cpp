// A quarantine that stores the first item of each 25 with one byte of its
// content changed, its index entry and the add's success kept (built into
// a driver of its own, whose load adds the items).
#include "core/base/test_hooks.h"

#include <atomic>

namespace vt::hook {
inline namespace hooked {

void quarantined_content(unsigned char *bytes, size_t length, uint64_t offset)
{
    static std::atomic<unsigned> items{0};
    if (offset == 0 && length > 0 && items++ % 25 == 0)
        bytes[length / 2] ^= 0x20;
}

} // namespace hooked
} // namespace vt::hook
