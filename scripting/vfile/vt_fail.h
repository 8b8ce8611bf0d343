// Failure helpers shared by the virtual-file, archive and ELF code: each sets
// the thread's last error and gives the value the caller returns.
#pragma once

#include <vtux/errors.h>
#include <vtux/gettext.h>

#include <cerrno>
#include <cstring>

namespace vt_fail {

// A code whose text is the code's own.
inline int fail(core_error_code code)
{
    vt_set_last_error(code, nullptr);
    return -1;
}

// The text of errno at the moment of the failure travels with VT_ESYSTEM.
inline int fail_system()
{
    int saved = errno;
    vt_set_last_error(VT_ESYSTEM, VT_("System error: %s"), strerror(saved));
    errno = saved;
    return -1;
}


} // namespace vt_fail
