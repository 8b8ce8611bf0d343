// Helpers the archive code shares inside the core library.
#pragma once

#include <vtux/xar.h>

#include <string>

// Drops index entries whose id is at least `first`.
void vtxar_arcidx_forget_from(vtxar_arcidx *index, uint64_t first);

namespace xar_path {

// Collapses runs of "/", drops "." components, keeps "..", removes a trailing
// "/"; an empty relative result is ".". False for an empty path.
bool normalize(const std::string &path, std::string *result);

// Normalises, then cuts into a directory part and a name: after the last ".."
// component when there is one; else at the last "/" of an absolute path;
// else "." and the whole path.
bool split(const std::string &path, std::string *directory, std::string *name);

} // namespace xar_path
