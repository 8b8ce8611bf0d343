// A registry that acknowledges every 300th write and neither stores it nor
// tells its watchers.
#include "core/base/test_hooks.h"

#include <atomic>

namespace vt::hook {
inline namespace hooked {

bool registry_write_lost(const char *)
{
    static std::atomic<unsigned> writes{0};
    return ++writes % 300 == 0;
}

} // namespace hooked
} // namespace vt::hook
