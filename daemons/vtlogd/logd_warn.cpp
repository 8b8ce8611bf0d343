// The daemon's own warnings and errors: always on standard error, which
// reaches a terminal only while the daemon starts (or runs with "-d"). A
// reload of the detached daemon gathers them as well, so that the loop can
// log them through the plug-ins: an administrator who switched off a
// plug-in by a faulty setting reads why in the log. Standard error has no
// levels, so a text there opens with its tag; a log line has its level, so
// the text gathered for it has none, and the level is given once. One lock
// guards the gathering; a plug-in may call the configuration loader from
// any thread.
#include "daemons/vtlogd/logd.h"

#include "core/text/format.h"

#include <vtux/gettext.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

namespace {

std::mutex g_mutex;
bool g_gathering = false;
std::vector<std::string> g_gathered;

} // namespace

void logd_warn(logd_tag tag, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vt::vformat(format, args);
    va_end(args);
    const char *opening = tag == logd_tag::warning ? VT_("WARNING: ") : tag == logd_tag::error ? VT_("ERROR: ") : "";
    fprintf(stderr, "%s%s", opening, text.c_str());
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_gathering) {
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        g_gathered.push_back(std::move(text));
    }
}

void logd_gather_warnings()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_gathering = true;
    g_gathered.clear();
}

std::vector<std::string> logd_gathered_warnings()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_gathering = false;
    return std::exchange(g_gathered, {});
}
