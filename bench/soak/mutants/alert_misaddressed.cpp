// An alert-mail plug-in that mails the first malware alert of each 20 to
// another address than the configured ones.
#include "core/base/test_hooks.h"

#include <vtux/liblog.h>

namespace vt::hook {
inline namespace hooked {

void alert_recipients(uint32_t kind, std::vector<std::string> &recipients)
{
    static unsigned alerts = 0;
    if (kind == LOG_MSG_MALWARE && alerts++ % 20 == 0)
        recipients = {"intruder@vantrel.test"};
}

} // namespace hooked
} // namespace vt::hook
