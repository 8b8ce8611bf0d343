// The owners of what the registry client hands out.
#pragma once

#include "core/base/ownership.h"

#include <vtux/xreg.h>

namespace vt {

// An enumeration handle, closed with the entries it read.
using xreg_enum_ptr = c_ptr<xreg_enum_handle, xreg_enum_close>;
// A registry request record with everything it holds.
using xreg_request_ptr = c_ptr<xreg_request, libxreg_req_free>;

} // namespace vt
