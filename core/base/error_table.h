// The one table of the suite's result codes: each code of
// include/vtux/errors.h with its name and, for the codes of the core group,
// its text. The last-error texts (errors.cpp) and every message that prints
// a code read it, so that a code never reaches an administrator as a bare
// number such as -2147483637. Header-only, so that programs that link no
// core library (the management agent) use the same table.
#pragma once

#include <vtux/errors.h>

#include <cstdio>
#include <string>

namespace vt {

struct error_entry {
    core_error_code code;
    const char *name;
    const char *text; // untranslated; null for codes that have no text of their own
};

inline constexpr error_entry kErrorTable[] = {
    {VT_OK, "VT_OK", nullptr},
    {VT_EUNKNOWN, "VT_EUNKNOWN", "Unknown error"},
    {VT_ETIMEOUT, "VT_ETIMEOUT", "Operation timed out"},
    {VT_ENOMEM, "VT_ENOMEM", "Insufficient system resources to complete the requested operation"},
    {VT_EINPROGRESS, "VT_EINPROGRESS", "Another operation is in progress"},
    {VT_EINVAL, "VT_EINVAL", "Invalid parameter"},
    {VT_EAGAIN, "VT_EAGAIN", "Try again later"},
    {VT_ECONNREFUSED, "VT_ECONNREFUSED", "Connection refused"},
    {VT_EPIPE, "VT_EPIPE", "Broken pipe"},
    {VT_EEXIST, "VT_EEXIST", "The specified entity already exists"},
    {VT_ENOENT, "VT_ENOENT", "The specified entity does not exist"},
    {VT_EABORT, "VT_EABORT", "Aborted"},
    {VT_ECANCEL, "VT_ECANCEL", "Canceled"},
    {VT_ENOSPC, "VT_ENOSPC", "No space left on device"},
    {VT_EFAULT, "VT_EFAULT", "Access violation"},
    {VT_EBUSY, "VT_EBUSY", "The specified entity is busy"},
    {VT_ENOSYS, "VT_ENOSYS", "Unknown system call"},
    {VT_EINCOMPLETECONFIG, "VT_EINCOMPLETECONFIG", "Incomplete configuration"},
    {VT_EDISCONNECTED, "VT_EDISCONNECTED", "The peer has disconnected"},
    {VT_EACCESS, "VT_EACCESS", "Access is denied"},
    {VT_ENODATA, "VT_ENODATA", "No data available"},
    {VT_ESYSTEM, "VT_ESYSTEM", nullptr},
    {VT_EXARDIRLINK, "VT_EXARDIRLINK", nullptr},
    {VT_ESCRIPT, "VT_ESCRIPT", nullptr},
    {VT_EPATCH, "VT_EPATCH", nullptr},
    {VT_EELF_FORMAT, "VT_EELF_FORMAT", nullptr},
    {VT_EELF_NOSECTION, "VT_EELF_NOSECTION", nullptr},
    {VT_EWSLIB, "VT_EWSLIB", nullptr},
};

// The table's entry of a code, or null.
inline const error_entry *error_entry_of(core_error_code code)
{
    for (const error_entry &e : kErrorTable)
        if (e.code == code)
            return &e;
    return nullptr;
}

// The name of a code ("VT_ENOENT"); a code the table lacks is named by its
// number in hexadecimal ("code 0x80000007"), so that it can still be told
// apart from every other.
inline std::string error_name(core_error_code code)
{
    if (const error_entry *e = error_entry_of(code))
        return e->name;
    char text[32];
    std::snprintf(text, sizeof text, "code 0x%08x", code);
    return text;
}

} // namespace vt
