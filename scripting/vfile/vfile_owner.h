// The owner of a virtual file.
#pragma once

#include "core/base/ownership.h"

#include <vtux/vfile.h>

namespace vt {

// A virtual file, closed when it goes.
using unique_vfile = c_ptr<VFILE, vfclose>;

} // namespace vt
