#include "webservices/http/ws_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace vt_ws {

std::atomic<int> g_http_debug{0};
std::atomic<int> g_wslib_debug{0};

namespace {

std::mutex g_path_mutex;
std::string g_http_path = "/tmp/HTTPLib.dbg.log";
std::string g_wslib_path = "/tmp/WSLib.dbg.log";

void append_line(const std::string &path, const char *prefix, const char *format, va_list ap)
{
    char message[1024];
    vsnprintf(message, sizeof message, format, ap);
    std::string line = prefix;
    line += message;
    line += '\n';
    // O_NOFOLLOW: the file lives in a shared temporary folder, where anyone
    // could plant a link to a file of ours.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    (void)!write(fd, line.data(), line.size());
    close(fd);
}

} // namespace

void http_trace(const char *format, ...)
{
    if (!g_http_debug.load(std::memory_order_relaxed))
        return;
    std::string path = http_trace_path();
    va_list ap;
    va_start(ap, format);
    append_line(path, "HTTPLib: ", format, ap);
    va_end(ap);
}

void wslib_trace(const char *format, ...)
{
    if (!g_wslib_debug.load(std::memory_order_relaxed))
        return;
    std::string path = wslib_trace_path();
    va_list ap;
    va_start(ap, format);
    append_line(path, "WSLib: ", format, ap);
    va_end(ap);
}

void set_trace_paths(const std::string &http_path, const std::string &wslib_path)
{
    std::lock_guard lock(g_path_mutex);
    g_http_path = http_path;
    g_wslib_path = wslib_path;
}

std::string http_trace_path()
{
    std::lock_guard lock(g_path_mutex);
    return g_http_path;
}

std::string wslib_trace_path()
{
    std::lock_guard lock(g_path_mutex);
    return g_wslib_path;
}

} // namespace vt_ws
