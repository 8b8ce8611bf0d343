// The owner of a virtual file inside the tree: vfclose when it goes. Use it
// instead of a local closer wherever a VFILE is held.
#pragma once

#include <vtux/vfile.h>

#include <memory>

namespace vt {

// Closes a virtual file.
struct vfile_closer {
    void operator()(VFILE *vf) const { vfclose(vf); }
};
using vfile_ptr = std::unique_ptr<VFILE, vfile_closer>;

} // namespace vt
