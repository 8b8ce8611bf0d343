// The owner of a settings store.
#pragma once

#include "core/base/ownership.h"

#include <vtux/xsettings.h>

namespace vt {

// A settings store, freed with its whole tree.
using xs_store_ptr = c_ptr<xs_store, xs_free>;

} // namespace vt
