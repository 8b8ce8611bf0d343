// The core library's own version record (its company names the
// installation directory).
#pragma once

#include <vtux/version.h>

namespace vt {

const version_info *core_version_info();

} // namespace vt
