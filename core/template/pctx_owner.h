// The owner of a template context.
#pragma once

#include "core/base/ownership.h"

#include <vtux/pctx.h>

namespace vt {

// Destroys a template context (pctx_destroy takes the owner's pointer).
inline void pctx_free(pctx *context)
{
    pctx_destroy(&context);
}
using pctx_ptr = c_ptr<pctx, pctx_free>;

} // namespace vt
