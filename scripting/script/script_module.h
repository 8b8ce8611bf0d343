// Helpers shared by the script host and the script modules of the core
// library: objects (userdata holding one pointer under a named metatable),
// numbers as scripts see them (signed 32-bit) and failures reported the way
// script functions report them (nil or -1 with the thread's last error).
//
// The interpreter raises errors with longjmp, which skips C++ destructors:
// a function that may raise (luaL_check*, luaL_error, lua_error) must hold
// no object with a destructor at that moment. The helpers below raise only
// where they say so.
#pragma once

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/vfile.h>
#include <vtux/vtscript.h>

#include <cstddef>
#include <cstdint>

namespace vt_script {

// Pushes a code or count as the signed 32-bit number scripts compare with.
inline void push_int32(lua_State *L, uint32_t value)
{
    lua_pushinteger(L, static_cast<int32_t>(value));
}

// The argument as a 32-bit value, wrapping like a C conversion; raises the
// argument error for a non-number.
inline uint32_t check_uint32(lua_State *L, int index)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(luaL_checkinteger(L, index)));
}

// Raises a script error with a translated message (never returns).
int raise(lua_State *L, const char *text);

// Pushes a new object of the metatable `type` (registered beforehand)
// holding `pointer`.
void push_object(lua_State *L, const char *type, void *pointer);
// The pointer slot of the object at `index`; raises the argument error when
// the value is not an object of `type`.
void **object_slot(lua_State *L, int index, const char *type);
// The pointer an open object holds, or null after setting VT_EINVAL for a
// closed one.
void *open_object(lua_State *L, int index, const char *type);

// Failure results: each pushes its values and returns their count.
int push_nil(lua_State *L);                    // nil
int push_minus_one(lua_State *L);              // -1
int push_minus_one_nil(lua_State *L);          // -1, nil

// A named integer constant of a module.
struct NamedConstant {
    const char *name;
    uint32_t value;
};

// Registers each constant as scripts see it (signed 32-bit).
template <size_t N> void register_constants(lua_State *L, const NamedConstant (&constants)[N])
{
    for (const NamedConstant &c : constants)
        script_register_constant(L, c.name, static_cast<int32_t>(c.value));
}

// Registers `methods` under the metatable `type` and pops it again.
void register_type(lua_State *L, const char *type, const luaL_Reg *methods);

// The virtual-file objects "VTXAR.VF.obj" (registered by vt_open_vfile).
extern const char *const kVfileType;
// Pushes an object owning `vf` (closed with the object).
void push_vfile(lua_State *L, VFILE *vf);

} // namespace vt_script

// Openers of the built-in modules that uses() knows by name; each registers
// its globals into the state (called through lua_call).
extern "C" {
int vt_open_vtbase(lua_State *L);
int vt_open_vtxml(lua_State *L);
int vt_open_vfile(lua_State *L);
int vt_open_vtxar(lua_State *L);
int vt_open_unistd(lua_State *L);
int vt_open_xreg(lua_State *L);
int vt_open_zlib(lua_State *L);
int vt_open_base64(lua_State *L);
int vt_open_vtgm(lua_State *L);
int vt_open_cf(lua_State *L);
}
