// The printf-style registry helpers (see regfmt.h).
#include "core/registry/regfmt.h"

#include <vtux/xreg.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

namespace {

// Fills the whole key buffer with zeros and formats the path into it. False
// when the path does not fit (the buffer then holds the cut path, for the
// caller's messages) or cannot be formatted: the caller makes no registry
// call then, since a cut path names another key.
bool format_key(char *key, size_t key_size, const char *format, va_list args)
{
    if (key == nullptr || key_size == 0)
        return false;
    memset(key, 0, key_size);
    int n = vsnprintf(key, key_size, format, args);
    return n >= 0 && static_cast<size_t>(n) < key_size;
}

// Copies the fallback (the empty text for null) into value and zero-fills
// the rest; the fallbacks in use are short literals.
void use_fallback(const char *fallback, char *value, size_t value_size)
{
    if (value == nullptr || value_size == 0)
        return;
    memset(value, 0, value_size);
    if (fallback != nullptr)
        strncpy(value, fallback, value_size - 1);
}

// A new copy of the fallback in *value (null, length 0, when there is none
// or no memory).
void dup_fallback(const char *fallback, char **value, int32_t *length)
{
    char *copy = fallback != nullptr ? strdup(fallback) : nullptr;
    if (value != nullptr)
        *value = copy;
    else
        free(copy);
    if (length != nullptr)
        *length = copy != nullptr ? static_cast<int32_t>(strlen(copy)) : 0;
}

// The one read both allocating getters make.
int dup_value(const char *key, char **value, int32_t *length)
{
    char *text = nullptr;
    uint32_t size = 0;
    int rc = XRegGetValue2(LOCAL_MACHINE, key, &text, &size);
    if (rc != 0)
        return rc;
    if (value != nullptr)
        *value = text;
    else
        free(text);
    if (length != nullptr)
        *length = static_cast<int32_t>(size);
    return 0;
}

} // namespace

extern "C" {

int regfmt_set(char *key, size_t key_size, const char *value, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    bool fits = format_key(key, key_size, format, args);
    va_end(args);
    return fits ? XRegSetValue(LOCAL_MACHINE, key, value) : XREG_EINVAL;
}

int regfmt_delete(char *key, size_t key_size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    bool fits = format_key(key, key_size, format, args);
    va_end(args);
    return fits ? XRegDelKey(LOCAL_MACHINE, key) : XREG_EINVAL;
}

int regfmt_get_or(char *key, size_t key_size, const char *fallback, char *value, size_t value_size,
                  const char *format, ...)
{
    va_list args;
    va_start(args, format);
    bool fits = format_key(key, key_size, format, args);
    va_end(args);
    int rc = XREG_EINVAL;
    if (fits && value != nullptr && value_size > 0 && value_size <= UINT32_MAX)
        rc = XRegGetValue(LOCAL_MACHINE, key, value, static_cast<uint32_t>(value_size));
    if (rc != 0)
        use_fallback(fallback, value, value_size);
    return rc;
}

int regfmt_dup(char *key, size_t key_size, char **value, int32_t *length, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    bool fits = format_key(key, key_size, format, args);
    va_end(args);
    return fits ? dup_value(key, value, length) : XREG_EINVAL;
}

int regfmt_dup_or(char *key, size_t key_size, const char *fallback, char **value, int32_t *length,
                  const char *format, ...)
{
    va_list args;
    va_start(args, format);
    bool fits = format_key(key, key_size, format, args);
    va_end(args);
    int rc = fits ? dup_value(key, value, length) : XREG_EINVAL;
    if (rc != 0)
        dup_fallback(fallback, value, length);
    return rc;
}

core_error_code parse_bool(const char *text, int32_t *flag)
{
    if (text == nullptr || flag == nullptr)
        return VT_EINVAL;
    for (const char *word : {"true", "yes", "y", "1"})
        if (strcasecmp(text, word) == 0) {
            *flag = 1;
            return VT_OK;
        }
    for (const char *word : {"false", "no", "n", "0"})
        if (strcasecmp(text, word) == 0) {
            *flag = 0;
            return VT_OK;
        }
    return VT_EINVAL;
}

} // extern "C"
