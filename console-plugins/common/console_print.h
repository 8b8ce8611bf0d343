// Messages of the console plug-ins: an error line is the translated
// "Error: " (a warning line "Warning: ") followed by the (already
// translated) text and a line end on standard error, written under one lock
// of the stream so that the parts of a line never interleave with another
// writer's. Header-only: each plug-in
// compiles its own hidden copy.
#pragma once

#include <vtux/gettext.h>

#include <stdarg.h>
#include <stdio.h>

// Prints the prefix and the formatted text on standard error, then a line end.
__attribute__((format(printf, 2, 0))) static inline void console_error_line(const char *prefix, const char *format,
                                                                            va_list ap)
{
    flockfile(stderr);
    fputs(prefix, stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    funlockfile(stderr);
}

// Prints "Error: " and the formatted text on standard error, then a line end.
__attribute__((format(printf, 1, 2))) static inline void console_error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    console_error_line(VT_("Error: "), format, ap);
    va_end(ap);
}

// Prints "Warning: " and the formatted text on standard error, then a line end.
__attribute__((format(printf, 1, 2))) static inline void console_warning(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    console_error_line(VT_("Warning: "), format, ap);
    va_end(ap);
}

// Prints the formatted text and a line end on standard output.
__attribute__((format(printf, 1, 2))) static inline void console_print(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    flockfile(stdout);
    vfprintf(stdout, format, ap);
    fputc('\n', stdout);
    funlockfile(stdout);
    va_end(ap);
}
