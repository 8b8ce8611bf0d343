// Printf-style registry helpers shared by the console plug-ins and the
// update daemon. Each registry helper formats a key path into a buffer the
// caller owns and makes exactly one registry call on LOCAL_MACHINE; the
// family also parses the boolean words of yes/no settings.
//
// The module is compiled into every deliverable that uses it (CMake:
// vt_use_regfmt(<target>)), hidden like every internal symbol: it is never
// part of libvtux. The helpers keep no state, never log and print nothing;
// messages are the caller's.
#pragma once

#include <vtux/errors.h>
#include <vtux/export.h>

#include <stddef.h>
#include <stdint.h>

VT_EXTERN_C_BEGIN

// Formats the key path into key (key_size bytes, wholly overwritten) and
// stores value there. Returns the registry result; a path that does not fit
// the buffer is refused with XREG_EINVAL and nothing is written.
int regfmt_set(char *key, size_t key_size, const char *value, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// Formats the key path and deletes that key. Returns the registry result; a
// path that does not fit is refused with XREG_EINVAL (never a cut path,
// which could name a parent key).
int regfmt_delete(char *key, size_t key_size, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Reads the key into value (at most value_size - 1 bytes, terminated).
// Returns 0 when read; otherwise value holds the fallback (the empty text
// for a null fallback), the rest zero-filled, and the result is non-zero.
int regfmt_get_or(char *key, size_t key_size, const char *fallback, char *value, size_t value_size,
                  const char *format, ...) __attribute__((format(printf, 6, 7)));

// Reads the key into a new allocation (*value, freed with free) and its
// length without the terminator. Returns the registry result; on failure
// the outputs are untouched.
int regfmt_dup(char *key, size_t key_size, char **value, int32_t *length, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// As regfmt_dup; when the key cannot be read *value is a new copy of the
// fallback (null, length 0, for a null fallback or no memory) and the result
// is non-zero.
int regfmt_dup_or(char *key, size_t key_size, const char *fallback, char **value, int32_t *length,
                  const char *format, ...) __attribute__((format(printf, 6, 7)));

// "true", "yes", "y", "1" store 1, "false", "no", "n", "0" store 0 in *flag
// (whole text, any letter case) and return 0; anything else returns
// VT_EINVAL and leaves *flag alone.
core_error_code parse_bool(const char *text, int32_t *flag);

VT_EXTERN_C_END
