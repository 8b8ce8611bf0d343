// Debug trace files of the HTTP classes and the web-services library. Each
// line is appended to its file, which is opened and closed for every line,
// never through a symbolic link or as a FIFO, and only when it is a file of
// the process's user (or root's) with one name: the files lie in /tmp.
#pragma once

#include <atomic>
#include <string>

namespace vt_ws {

// Process-wide trace switches: HTTP objects, and web-services library objects.
extern std::atomic<int> g_http_debug;
extern std::atomic<int> g_wslib_debug;

// Appends one printf-formatted line to the HTTP or the library trace file.
void http_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
void wslib_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Where the trace files go ("/tmp/HTTPLib.dbg.log", "/tmp/WSLib.dbg.log");
// tests point them elsewhere.
void set_trace_paths(const std::string &http_path, const std::string &wslib_path);
// The trace files in use.
std::string http_trace_path();
std::string wslib_trace_path();

} // namespace vt_ws
