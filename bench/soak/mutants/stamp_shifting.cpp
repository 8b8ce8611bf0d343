// A text log plug-in that stamps the first line of the mail daemon of each
// 50 an hour late.
#include "core/base/test_hooks.h"

#include <atomic>
#include <cstring>

namespace vt::hook {
inline namespace hooked {

time_t line_stamped(const char *source, time_t now)
{
    static std::atomic<unsigned> lines{0};
    return source != nullptr && strcmp(source, "VTMAILD") == 0 && lines++ % 50 == 0 ? now + 3600 : now;
}

} // namespace hooked
} // namespace vt::hook
