// Script module of daemon helpers: lets a script ask whether a daemon of the
// suite runs (its PID file is locked) and where its PID or socket file lies.
#include <vtux/fileutil.h>

#include <lauxlib.h>
#include <lua.h>

namespace {

int script_daemon_is_running(lua_State *L)
{
    const char *path = luaL_checkstring(L, 1);
    lua_pushboolean(L, vt_script_daemon_is_running(path));
    return 1;
}

int script_daemon_pidfile(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    char path[512];
    lua_pushstring(L, vt_script_daemon_pidfile(name, path, sizeof path));
    return 1;
}

} // namespace

extern "C" int luareg_vt(lua_State *L)
{
    lua_register(L, "daemon_is_running", script_daemon_is_running);
    lua_register(L, "daemon_pidfile", script_daemon_pidfile);
    return 0;
}
