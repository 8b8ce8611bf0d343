// Helpers the archive code shares inside the core library.
#pragma once

#include <vtux/xar.h>

// Drops index entries whose id is at least `first`.
void vtxar_arcidx_forget_from(vtxar_arcidx *index, uint64_t first);

// Opens the archive read from `file` (taken over, closed on failure as with
// the handle); `path` is the name it is known by. As vtxar_archive_open.
extern "C" vtxar_archive *vtxar_archive_open_file(FILE *file, const char *path);
