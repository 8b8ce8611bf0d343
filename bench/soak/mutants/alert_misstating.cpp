// An alert-mail plug-in whose first malware alert of each 20 names another
// virus than its line in the mail's text (its token, subject and envelope
// right).
#include "core/base/test_hooks.h"

#include <vtux/liblog.h>

#include <atomic>

namespace vt::hook {
inline namespace hooked {

void alert_text(uint32_t kind, std::string &body)
{
    static std::atomic<unsigned> alerts{0};
    const size_t virus = body.find("Virus: ");
    if (kind != LOG_MSG_MALWARE || virus == std::string::npos || alerts++ % 20 != 0)
        return;
    const size_t end = body.find("\r\n", virus);
    body.replace(virus + 7, end == std::string::npos ? std::string::npos : end - virus - 7, "Soak.Other-Virus");
}

} // namespace hooked
} // namespace vt::hook
