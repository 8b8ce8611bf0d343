// A database log plug-in that stores the first malware row of each 20 with
// its recipients cut to 4 characters.
#include "core/base/test_hooks.h"

#include <vtux/liblog.h>

#include <cstring>
#include <string>

namespace vt::hook {
inline namespace hooked {

const char *row_text(uint32_t kind, const char *column, const char *text)
{
    static unsigned rows = 0;
    // Read by the plug-in until the row is stored, on the thread that made it.
    thread_local std::string cut;
    if (kind != LOG_MSG_MALWARE || text == nullptr || strcmp(column, "mal_m_real_recipients") != 0 || rows++ % 20 != 0)
        return text;
    cut.assign(text, strnlen(text, 4));
    return cut.c_str();
}

} // namespace hooked
} // namespace vt::hook
