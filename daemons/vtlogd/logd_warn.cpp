// The daemon's own warnings and errors: always on standard error, which
// reaches a terminal only while the daemon starts (or runs with "-d"). A
// reload of the detached daemon gathers them as well, so that the loop can
// log them through the plug-ins: an administrator who switched off a
// plug-in by a faulty setting reads why in the log. One lock guards the
// gathering; a plug-in may call the configuration loader from any thread.
#include "daemons/vtlogd/logd.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

namespace {

std::mutex g_mutex;
bool g_gathering = false;
std::vector<std::string> g_gathered;

} // namespace

void logd_warn(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    vfprintf(stderr, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_gathering) {
        char text[4096];
        vsnprintf(text, sizeof text, format, again);
        std::string line = text;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        g_gathered.push_back(std::move(line));
    }
    va_end(again);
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
