// A management plug-in whose event sender takes every third event it made
// for sent and never hands it to the agent.
#include "core/base/test_hooks.h"

namespace vt::hook {
inline namespace hooked {

bool event_taken_for_sent()
{
    static unsigned events = 0;
    return ++events % 3 == 0;
}

} // namespace hooked
} // namespace vt::hook
