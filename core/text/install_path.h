// The installation directory as a string, for code that only joins names
// below it. Header-only, so that programs and plug-ins that reach libvtux
// only through its C interface can use it too.
#pragma once

#include <vtux/util.h>

#include <climits>
#include <string>

namespace vt {

// vtget_install_path() as a string (cut at PATH_MAX - 1 characters, which
// no longer name a file anyway).
inline std::string install_path()
{
    char buffer[PATH_MAX];
    return vtget_install_path(buffer, sizeof buffer);
}

} // namespace vt
