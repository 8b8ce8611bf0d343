// Script module of the misc client: "libmisc_flush_rbl_cache" asks the mail
// daemon to flush its RBL cache and leaves true when it did.
#include <vtux/libmisc.h>

#include <lua.h>

namespace {

int script_flush_rbl_cache(lua_State *L)
{
    lua_pushboolean(L, libmisc_flush_rbl_cache());
    return 1;
}

} // namespace

extern "C" int luareg_libmisc(lua_State *L)
{
    lua_register(L, "libmisc_flush_rbl_cache", script_flush_rbl_cache);
    return 0;
}
