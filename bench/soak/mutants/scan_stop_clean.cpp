// A scan daemon that answers "Clean" for the first of each 50 infected
// objects it answers while its stop is under way.
#include "core/base/test_hooks.h"

#include <atomic>

namespace vt::hook {
inline namespace hooked {

bool scan_answered_clean(bool infected, bool stopping)
{
    static std::atomic<unsigned> infected_in_stop{0};
    return infected && stopping && infected_in_stop++ % 50 == 0;
}

} // namespace hooked
} // namespace vt::hook
