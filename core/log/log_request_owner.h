// The owner of a log request, the message every program hands to the
// logger. Header-only: plug-ins and programs that reach libvtux only through
// its C interface own their requests the same way.
#pragma once

#include "core/base/ownership.h"

#include <vtux/liblog.h>

namespace vt {

// Owns a log request and frees it (with its parameters) when it goes.
using log_request_ptr = c_ptr<liblog_request, liblog_request_destroy>;

} // namespace vt
