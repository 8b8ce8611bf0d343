// The hook of the management client's test build (vtemclientd_seamed): the
// start of the policy runs of the edition that VTEMCLIENTD_FAIL_START names
// ("mail", "Samba") fails.
#include "core/base/test_hooks.h"

#include <cstdlib>
#include <cstring>

namespace vt::hook {
inline namespace hooked {

bool policy_start_failed(const char *edition)
{
    const char *failing = getenv("VTEMCLIENTD_FAIL_START");
    return failing != nullptr && strcmp(failing, edition) == 0;
}

} // namespace hooked
} // namespace vt::hook
