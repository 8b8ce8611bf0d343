// An agent that discards every third event it took, after naming it in its
// trace.
#include "core/base/test_hooks.h"

#include <atomic>

namespace vt::hook {
inline namespace hooked {

bool stored_event_discarded()
{
    static std::atomic<unsigned> events{0};
    return ++events % 3 == 0;
}

} // namespace hooked
} // namespace vt::hook
