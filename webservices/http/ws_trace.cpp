#include "webservices/http/ws_trace.h"
#include "core/product/owner_rule.h"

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
    // The file lives in a shared temporary folder, where anyone may put a
    // link to a file of ours, a FIFO or a file of their own at its name
    // first: only a file of ours (or root's) with one name is written to.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    vt::unique_fd at(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at)
        return;
    vt::OwnerFault fault = vt::OwnerFault::none;
    vt::unique_fd fd = vt::OwnerRule({0, geteuid()}, vt::OwnerRule::kGroupOrOthers)
                           .open_for_writing(at.get(), path.c_str() + (slash == std::string::npos ? 0 : slash + 1),
                                             O_WRONLY | O_APPEND, 0600, &fault);
    if (fd)
        (void)!write(fd.get(), line.data(), line.size());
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
