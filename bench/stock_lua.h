// Debian's stock Lua 5.1 (liblua5.1.so.0) for the benchmarks that set the
// script interpreter beside it. It is loaded into a link-map namespace of its
// own, so that its calls never bind to the extended interpreter's functions
// of the same names that libvtux exports (RTLD_DEEPBIND would keep them apart
// too, but the sanitizers' runtime refuses it, and CI runs the benchmarks'
// short mode under the sanitizers).
#pragma once

#include <dlfcn.h>

namespace vt_bench {

// The library, or null when it is not installed (Debian package liblua5.1-0).
inline void *open_stock_lua()
{
    return dlmopen(LM_ID_NEWLM, "liblua5.1.so.0", RTLD_NOW | RTLD_LOCAL);
}

// Points `slot` at the library's function `name`; false when it has none.
template <typename F>
bool bind_stock_lua(void *lib, F &slot, const char *name)
{
    slot = reinterpret_cast<F>(dlsym(lib, name));
    return slot != nullptr;
}

} // namespace vt_bench
