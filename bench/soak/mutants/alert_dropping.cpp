// An alert-mail plug-in that sends nothing for the first line of each 50 it
// takes and does not count it as undelivered (the first: a short run on a
// loaded machine may not make 50).
#include "core/base/test_hooks.h"

namespace vt::hook {
inline namespace hooked {

bool alert_line_dropped()
{
    static unsigned lines = 0;
    return lines++ % 50 == 0;
}

} // namespace hooked
} // namespace vt::hook
