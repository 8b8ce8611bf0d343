// A management plug-in that loses every third information and error line
// before its events are made.
#include "core/base/test_hooks.h"

namespace vt::hook {
inline namespace hooked {

bool management_text_dropped()
{
    static unsigned lines = 0;
    return ++lines % 3 == 0;
}

} // namespace hooked
} // namespace vt::hook
