// The host's global functions as scripts see them: uses, include, require,
// _, exit, open_resource, native_serialize and _unserialize.
//
// No shell: whenever uses() opens the standard os or io library, os.execute
// and io.popen are replaced by functions that refuse, and os.exit ends the
// script like exit() instead of ending the hosting process. Lua's package
// library is never opened: scripts reach code only through uses, include
// and require, which load source text through the trust checks.
#include "scripting/script/host_internal.h"
#include "scripting/script/script_module.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>

#include <lualib.h>

#include <dlfcn.h>
#include <strings.h>

#include <string>

namespace vt_script {
namespace {

// Replaces a function of a library table by one that refuses to run.
int not_available(lua_State *L)
{
    return luaL_error(L, VT_("'%s' is not available"), lua_tostring(L, lua_upvalueindex(1)));
}

void refuse_field(lua_State *L, const char *library, const char *field)
{
    lua_getglobal(L, library);
    if (lua_istable(L, -1)) {
        lua_pushfstring(L, "%s.%s", library, field);
        lua_pushcclosure(L, not_available, 1);
        lua_setfield(L, -2, field);
    }
    lua_pop(L, 1);
}

// After any standard library was opened: the tables are changed in place,
// so every reference to them (also through the debug library's registry)
// sees the replacements.
void close_shell_doors(lua_State *L)
{
    refuse_field(L, "os", "execute");
    refuse_field(L, "io", "popen");
    lua_getglobal(L, "os");
    if (lua_istable(L, -1)) {
        lua_pushcfunction(L, script_exit);
        lua_setfield(L, -2, "exit");
    }
    lua_pop(L, 1);
}

void open_standard(lua_State *L, lua_CFunction opener, const char *name)
{
    lua_pushcfunction(L, opener);
    lua_pushstring(L, name);
    lua_call(L, 1, 0);
}

int open_table(lua_State *L)
{
    open_standard(L, luaopen_table, LUA_TABLIBNAME);
    return 0;
}

int open_io(lua_State *L)
{
    open_standard(L, luaopen_io, LUA_IOLIBNAME);
    close_shell_doors(L);
    return 0;
}

int open_string(lua_State *L)
{
    open_standard(L, luaopen_string, LUA_STRLIBNAME);
    return 0;
}

int open_math(lua_State *L)
{
    open_standard(L, luaopen_math, LUA_MATHLIBNAME);
    return 0;
}

int open_os(lua_State *L)
{
    open_standard(L, luaopen_os, LUA_OSLIBNAME);
    close_shell_doors(L);
    return 0;
}

int open_stdlibs(lua_State *L)
{
    open_standard(L, luaopen_table, LUA_TABLIBNAME);
    open_standard(L, luaopen_io, LUA_IOLIBNAME);
    open_standard(L, luaopen_string, LUA_STRLIBNAME);
    open_standard(L, luaopen_math, LUA_MATHLIBNAME);
    open_standard(L, luaopen_debug, LUA_DBLIBNAME);
    open_standard(L, luaopen_os, LUA_OSLIBNAME);
    close_shell_doors(L);
    return 0;
}

struct BuiltIn {
    const char *name;
    lua_CFunction open;
};

// The names uses() knows, compared without regard to case, first match wins.
const BuiltIn kBuiltIns[] = {
    {"table", open_table},   {"io", open_io},         {"string", open_string},   {"math", open_math},
    {"os", open_os},         {"stdlibs", open_stdlibs}, {"vtbase", vt_open_vtbase}, {"VTXML", vt_open_vtxml},
    {"VFILE", vt_open_vfile}, {"VTXAR", vt_open_vtxar}, {"unistd", vt_open_unistd}, {"XREG", vt_open_xreg},
    {"vtgm", vt_open_vtgm},  {"zlib", vt_open_zlib},  {"base64", vt_open_base64}, {"cf", vt_open_cf},
};

// Opens one named module; raises for an unknown one.
void open_module(lua_State *L, vtscript_ctx *ctx, const char *name)
{
    for (const BuiltIn &b : kBuiltIns) {
        if (strcasecmp(b.name, name) == 0) {
            lua_pushcfunction(L, b.open);
            lua_call(L, 0, 0);
            return;
        }
    }
    for (size_t i = 0; i < ctx->runtime_module_count; ++i) {
        vtscript_runtime_module &m = ctx->runtime_modules[i];
        if (strcasecmp(m.name, name) != 0)
            continue;
        if (m.init == nullptr) {
            m.init = reinterpret_cast<lua_CFunction>(dlsym(RTLD_DEFAULT, m.init_symbol));
            if (m.init == nullptr)
                luaL_error(L, VT_("'%s': module init function not found"), name);
        }
        lua_pushcfunction(L, m.init);
        lua_call(L, 0, 0);
        return;
    }
    luaL_error(L, VT_("'%s': unknown module"), name);
}

int script_uses(lua_State *L)
{
    int count = lua_gettop(L);
    if (count == 0)
        return raise(L, "At least one parameter expected");
    for (int i = 1; i <= count; ++i)
        luaL_checkstring(L, i);
    vtscript_ctx *ctx = context_of(L);
    for (int i = 1; i <= count; ++i) {
        const char *name = lua_tostring(L, i);
        if (name[0] == ':') {
            if (vtscript_add_XAR_resource(ctx, name + 1) != 0) {
                lua_pushinteger(L, -1);
                return 1;
            }
            continue;
        }
        open_module(L, ctx, name);
    }
    lua_pushinteger(L, 0);
    return 1;
}

int script_include(lua_State *L)
{
    if (lua_gettop(L) > 1)
        return raise(L, "Expecting one parameter");
    const char *name = luaL_checkstring(L, 1);
    vtscript_ctx *ctx = context_of(L);
    if (load_by_name(ctx, name) != 0) {
        lua_pushboolean(L, 0);
        return 1;
    }
    if (lua_pcall(L, 0, 0, ctx->handler_index) != 0)
        return lua_error(L); // the same value, so that exit() goes on unwinding
    lua_pushboolean(L, 1);
    return 1;
}

int script_require(lua_State *L)
{
    int count = lua_gettop(L);
    if (count == 0)
        return raise(L, "At least one parameter expected");
    for (int i = 1; i <= count; ++i)
        luaL_checkstring(L, i);
    vtscript_ctx *ctx = context_of(L);
    for (int i = 1; i <= count; ++i) {
        if (load_by_name(ctx, lua_tostring(L, i)) != 0) {
            lua_pushstring(L, __debug_get_errstr(*__debug_get_error()));
            return lua_error(L);
        }
        if (lua_pcall(L, 0, 0, ctx->handler_index) != 0)
            return lua_error(L);
    }
    return 0;
}

int script_translate(lua_State *L)
{
    lua_pushstring(L, VT_(luaL_checkstring(L, 1)));
    return 1;
}

int script_open_resource(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    vtscript_ctx *ctx = context_of(L);
    lua_pushcfunction(L, vt_open_vfile);
    lua_call(L, 0, 0);
    VFILE *vf;
    {
        std::string resolved;
        vf = find_script(ctx, name, &resolved);
    }
    if (vf == nullptr)
        return push_nil(L);
    push_vfile(L, vf);
    return 1;
}

int script_unserialize(lua_State *L)
{
    return push_nil(L);
}

} // namespace

void register_host_globals(lua_State *L)
{
    script_register_string(L, kSearchPath, ".,:/");
    script_register_function(L, "uses", script_uses);
    script_register_function(L, "include", script_include);
    script_register_function(L, "require", script_require);
    script_register_function(L, "_", script_translate);
    script_register_function(L, "exit", script_exit);
    script_register_function(L, "open_resource", script_open_resource);
    script_register_function(L, "native_serialize", script_native_serialize);
    script_register_function(L, "_unserialize", script_unserialize);
    script_register_constant(L, kExitCalled, 0);
    script_register_constant(L, kExitCode, 0);
}

} // namespace vt_script
