// An update daemon that skips every other installation (the first of each
// two) and reports it done all the same.
#include "core/base/test_hooks.h"

#include <atomic>

namespace vt::hook {
inline namespace hooked {

bool install_skipped()
{
    static std::atomic<unsigned> installs{0};
    return installs++ % 2 == 0;
}

} // namespace hooked
} // namespace vt::hook
