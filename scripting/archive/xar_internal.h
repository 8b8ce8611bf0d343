// Helpers the archive code shares inside the core library.
#pragma once

#include <vtux/xar.h>

// Drops index entries whose id is at least `first`.
void vtxar_arcidx_forget_from(vtxar_arcidx *index, uint64_t first);
