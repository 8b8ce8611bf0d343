// A printf format made into a std::string, whatever its length: measured
// first, then written once into a string of that size. Header-only, so that
// plug-ins and the management agent, which reach libvtux only through its
// C interface or not at all, use it too.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace vt {

// The text vsnprintf() makes of `format` and `args`, whole; empty when
// vsnprintf() fails (a text past INT_MAX bytes, a wide character with no
// form in the locale). `args` is used as vsnprintf() uses it: va_copy() it
// first to read it again.
__attribute__((format(printf, 1, 0))) inline std::string vformat(const char *format, va_list args)
{
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length <= 0)
        return std::string();
    std::string text(static_cast<size_t>(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

// The text snprintf() makes of `format` and the arguments after it, whole;
// empty when snprintf() fails (see vformat()).
__attribute__((format(printf, 1, 2))) inline std::string format(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

} // namespace vt
