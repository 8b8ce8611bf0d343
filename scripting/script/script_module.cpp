// Registration operations of the script modules and the object helpers of
// script_module.h.
#include "scripting/script/script_module.h"

#include <vtux/export.h>

namespace vt_script {

// Implements the small stack operations that script modules build on: raising errors, wrapping a
// native pointer in a typed userdata, returning failures and registering globals or metatables. An
// object is a userdata with one pointer slot; push_object fills it, object_slot checks the type
// and open_object also rejects a null slot.
int raise(lua_State *L, const char *text)
{
    // The text goes in as an argument, so a percent sign in a translation is not read as a format.
    return luaL_error(L, "%s", VT_(text));
}

void push_object(lua_State *L, const char *type, void *pointer)
{
    // The slot is filled before the metatable is attached, so no metamethod can see an unset
    // pointer.
    auto *slot = static_cast<void **>(lua_newuserdata(L, sizeof(void *)));
    *slot = pointer;
    luaL_getmetatable(L, type);
    lua_setmetatable(L, -2);
}

void **object_slot(lua_State *L, int index, const char *type)
{
    return static_cast<void **>(luaL_checkudata(L, index, type));
}

void *open_object(lua_State *L, int index, const char *type)
{
    void *pointer = *object_slot(L, index, type);
    if (pointer == nullptr)
        vt_set_last_error(VT_EINVAL, "%s", VT_("the object is closed"));
    return pointer;
}

int push_nil(lua_State *L)
{
    lua_pushnil(L);
    return 1;
}

int push_minus_one(lua_State *L)
{
    lua_pushinteger(L, -1);
    return 1;
}

int push_minus_one_nil(lua_State *L)
{
    lua_pushinteger(L, -1);
    lua_pushnil(L);
    return 2;
}

void register_type(lua_State *L, const char *type, const luaL_Reg *methods)
{
    script_register_metatable(L, type, methods);
    // script_register_metatable leaves the table on the stack; popping it keeps the caller's stack
    // level.
    lua_pop(L, 1);
}

} // namespace vt_script

extern "C" {

VT_EXPORT int script_register_function(lua_State *L, const char *name, lua_CFunction function)
{
    lua_pushcfunction(L, function);
    lua_setglobal(L, name);
    return 0;
}

VT_EXPORT int script_register_constant(lua_State *L, const char *name, int value)
{
    lua_pushinteger(L, value);
    lua_setglobal(L, name);
    return 0;
}

VT_EXPORT int script_register_string(lua_State *L, const char *name, const char *text)
{
    lua_pushstring(L, text);
    lua_setglobal(L, name);
    return 0;
}

VT_EXPORT int script_register_metatable(lua_State *L, const char *name, const luaL_Reg *methods)
{
    luaL_newmetatable(L, name);
    // lua_setfield pops its value, so a copy is used and the table stays on top. As its own
    // __index, it lets method lookups on an object find the functions added below.
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    for (const luaL_Reg *m = methods; m != nullptr && m->name != nullptr; ++m) {
        lua_pushcfunction(L, m->func);
        lua_setfield(L, -2, m->name);
    }
    return 1;
}

} // extern "C"
