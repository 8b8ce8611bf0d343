// What the entry points of the engine module (<vtux/vtcore.h>) return. The
// scan daemon takes 0 from any of them as success and anything else as a
// failure. A scan that fails (CoreSet option 55) answers libclamav's own
// error number instead, which the daemon passes on in its reply as the
// engine's result, so scans return cl_error_t as it is.
#pragma once

#include <clamav.h>

namespace vt_clamav {

enum entry_result : int {
    kEntryOk = 0,     // done
    kEntryFailed = 1, // refused: a bad record or argument, an unknown option, libclamav unusable, no memory
};

static_assert(static_cast<int>(CL_SUCCESS) == kEntryOk && static_cast<int>(CL_CLEAN) == kEntryOk,
              "libclamav's success must be the daemon's");

} // namespace vt_clamav
