// A scan daemon that answers the first infected object of each 20 with
// another threat name than the engine found, its verdict kept.
#include "core/base/test_hooks.h"

#include <atomic>

namespace vt::hook {
inline namespace hooked {

const char *threat_answered(const char *name)
{
    static std::atomic<unsigned> objects{0};
    return objects++ % 20 == 0 ? "Soak.Other-Virus" : name;
}

} // namespace hooked
} // namespace vt::hook
