// What the library's logging client gives the programs besides its public
// interface: lines of a process's own machinery logged without waiting, and
// the va_list form of liblogng_log_string for the programs' log helpers.
#pragma once

#include <vtux/liblog.h>

#include <cstdarg>
#include <cstdint>
#include <string>

// Logs a line of the process's own machinery (the local-IPC server, the
// registry daemon) without waiting: the logger daemon may itself be waiting
// on this process. Lines are queued (at most 256; beyond that they are
// counted and the count is logged with the next line that fits; those the
// logger daemon did not take in three tries, with the next line sent) and sent by
// one thread, through the process's logging client when it has one, else
// through an endpoint of its own. In the logger daemon they go to the sink it
// sets (liblogng_set_report_sink), else to its own socket.
// (log_report.cpp uses only exported calls, so that a program may compile
// its own copy.)
void log_report(uint32_t type, const std::string &text);

// liblogng_log_string with its arguments as a va_list, for the programs'
// own log helpers: a line that the logger would not take is not formatted.
// Exported for the programs that link the library, but not part of its
// public interface.
extern "C" VT_EXPORT int liblogng_log_stringv(uint32_t type, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));

// The source id of the requests this process makes (liblog_request_create,
// and so the lines of log_report) when it opens no logging client of its
// own: the registry daemon and the logger daemon, whose lines would else
// carry no name. liblogng_init sets it for every other program. Called
// before the process starts its threads.
extern "C" VT_EXPORT void liblogng_set_source(uint32_t source_id);

// Where the logger daemon takes the lines of its own machinery: a function
// that hands one line to its own plug-ins and answers non-zero when it took
// it (zero sends it to the daemon's socket as before). Through its own
// socket such a line would wait behind the very peers it is about. Null
// sets the socket back. Exported for the logger daemon, but not part of
// the library's public interface.
extern "C" VT_EXPORT void liblogng_set_report_sink(int (*sink)(uint32_t type, const char *text));
