// The owner of a virtual file inside the tree: vfclose when it goes. Use it
// instead of a local closer wherever a VFILE is held; the closer itself is
// the one of the shared ownership header.
#pragma once

#include "core/base/ownership.h"

namespace vt {

using vfile_ptr = unique_vfile;

} // namespace vt
