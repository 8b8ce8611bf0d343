// A logger whose every report of lost lines says one line fewer.
#include "core/base/test_hooks.h"

namespace vt::hook {
inline namespace hooked {

uint64_t lost_lines_reported(uint64_t lost)
{
    return lost > 0 ? lost - 1 : 0;
}

} // namespace hooked
} // namespace vt::hook
