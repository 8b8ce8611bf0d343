// Script module "VTXML": files in the registry's settings-file format
// through an in-memory settings store held by a "VTXML.obj" object. Store
// results become the thread's last error; a method called after the object
// was finalised answers -1 (or nil) with VT_EINVAL.
#include "scripting/script/script_module.h"

#include <vtux/xreg.h>
#include <vtux/xsettings.h>

#include <cstdlib>

namespace vt_script {
namespace {

// Ties the objects made by script_create() to kMethods; lookups of argument 1 use the same string.
const char *const kType = "VTXML.obj";

// Sets the last error for a store result and returns -1.
int store_failed(xs_store *store, int rc)
{
    char text[1024];
    core_error_code code;
    // Groups the store's codes into the module's error codes. For example, -3 sets VT_ENOENT, and
    // the script receives -1.
    switch (rc) {
    case -101: case -7: case -6: code = VT_EFAULT; break;
    case -100:
        vt_set_last_error(VT_ESYSTEM, nullptr);
        return -1;
    // -8: a key or value that is not valid UTF-8 (the store refuses it).
    case -8: case -5: case -4: case -1: code = VT_EINVAL; break;
    case -3: code = VT_ENOENT; break;
    case -2: code = VT_ENOMEM; break;
    default:
        vt_set_last_error(VT_OK, nullptr);
        return -1;
    }
    // The store's message goes through "%s", so a percent sign in it is not read as a format. The
    // buffer only has to last for this call.
    vt_set_last_error(code, "%s", xse_errstr(store, rc, text, sizeof text));
    return -1;
}

xs_store *store_of(lua_State *L)
{
    // Null means the finaliser has already run on this object; callers test for it before touching
    // the store.
    return static_cast<xs_store *>(open_object(L, 1, kType));
}

int push_status(lua_State *L, xs_store *store, int rc)
{
    // Any non-zero rc becomes -1, so scripts learn the cause from the last error and not from the
    // result.
    lua_pushinteger(L, rc == 0 ? 0 : store_failed(store, rc));
    return 1;
}

int xml_gc(lua_State *L)
{
    // There is no close method, so a store lives until its object is finalised. Clearing the slot
    // afterwards is what lets store_of() report a finalised object.
    void **slot = object_slot(L, 1, kType);
    xs_free(static_cast<xs_store *>(*slot));
    *slot = nullptr;
    return 0;
}

int xml_load(lua_State *L)
{
    // The path is checked before the store, so a wrong argument type raises even on a finalised
    // object.
    const char *path = luaL_checkstring(L, 2);
    xs_store *store = store_of(L);
    if (store == nullptr)
        return push_minus_one(L);
    return push_status(L, store, xs_load_from_file(store, path, 1));
}

int xml_save(lua_State *L)
{
    const char *path = luaL_checkstring(L, 2);
    xs_store *store = store_of(L);
    if (store == nullptr)
        return push_minus_one(L);
    return push_status(L, store, xs_save_to_file(store, path));
}

int xml_get_string(lua_State *L)
{
    const char *key = luaL_checkstring(L, 2);
    xs_store *store = store_of(L);
    if (store == nullptr)
        return push_minus_one_nil(L);
    char *value = nullptr;
    int rc = xs_get_string_alloc(store, key, &value);
    if (rc != 0) {
        // Sets the last error only; its -1 is unused because the next line pushes both results of
        // the failure, -1 and nil.
        store_failed(store, rc);
        return push_minus_one_nil(L);
    }
    lua_pushinteger(L, 0);
    // Lua makes its own copy, so the buffer allocated by the store can be freed right after.
    lua_pushstring(L, value);
    free(value);
    return 2;
}

int xml_set_string(lua_State *L)
{
    const char *key = luaL_checkstring(L, 2);
    const char *value = luaL_checkstring(L, 3);
    xs_store *store = store_of(L);
    if (store == nullptr)
        return push_minus_one(L);
    return push_status(L, store, xs_set_string(store, key, value));
}

int xml_get_blob(lua_State *L)
{
    const char *key = luaL_checkstring(L, 2);
    xs_store *store = store_of(L);
    if (store == nullptr)
        return push_minus_one_nil(L);
    void *bytes = nullptr;
    uint32_t count = 0;
    int rc = xs_get_blob_alloc(store, key, &bytes, &count);
    if (rc != 0) {
        store_failed(store, rc);
        return push_minus_one_nil(L);
    }
    // Unlike get_string(), success is reported as the byte count, not 0. An empty blob therefore
    // also gives 0, and only -1 means failure.
    lua_pushinteger(L, count);
    // The explicit length keeps zero bytes inside the blob.
    lua_pushlstring(L, static_cast<const char *>(bytes), count);
    free(bytes);
    return 2;
}

int xml_set_blob(lua_State *L)
{
    const char *key = luaL_checkstring(L, 2);
    size_t length = 0;
    const char *data = luaL_checklstring(L, 3, &length);
    lua_Integer n = luaL_checkinteger(L, 4);
    xs_store *store = store_of(L);
    if (store == nullptr)
        return push_minus_one(L);
    // A negative or too large n selects the whole string: for 5 bytes, n = 3 stores 3, while -1
    // and 9 both store 5. The negative test comes first, so the cast to unsigned only sees values
    // from 0 up.
    size_t count = n < 0 || static_cast<uint64_t>(n) > length ? length : static_cast<size_t>(n);
    // The store takes a 32-bit count; without this test the cast below would silently shorten the
    // data.
    if (count > UINT32_MAX) {
        vt_set_last_error(VT_EINVAL, nullptr);
        return push_minus_one(L);
    }
    return push_status(L, store, xs_set_blob(store, key, data, static_cast<uint32_t>(count)));
}

int xml_enumerate(lua_State *L)
{
    const char *key = luaL_checkstring(L, 2);
    xs_store *store = store_of(L);
    if (store == nullptr)
        return push_nil(L);
    // Points to a node inside the store, so it is not freed here, unlike the buffers of the
    // getters.
    xmlnode *node = nullptr;
    int rc = xs_path_get(store, key, &node);
    if (rc != 0) {
        store_failed(store, rc);
        return push_nil(L);
    }
    lua_newtable(L);
    // Lists direct children only, as name to kind. If two children share a name, the later one
    // overwrites the earlier.
    for (xmlnode *child = node->child; child != nullptr; child = child->next) {
        // Only the blob flag is tested, so any other child, including one with children of its
        // own, is reported as XRKT_STRING.
        lua_pushinteger(L, (child->flags & XMLNODE_FLAG_BLOB) != 0 ? XRKT_BLOB : XRKT_STRING);
        lua_setfield(L, -2, child->name);
    }
    return 1;
}

int xml_clear(lua_State *L)
{
    // Returns no value; on a finalised object nothing is cleared.
    if (xs_store *store = store_of(L))
        xs_clear(store);
    return 0;
}

int script_create(lua_State *L)
{
    xs_store *store = xs_alloc();
    if (store == nullptr) {
        vt_set_last_error(VT_ENOMEM, nullptr);
        return push_nil(L);
    }
    push_object(L, kType, store);
    return 1;
}

// "enum" and "enumerate" are two names for one function, so a change to it affects both.
const luaL_Reg kMethods[] = {
    {"__gc", xml_gc},
    {"load", xml_load},
    {"save", xml_save},
    {"get_string", xml_get_string},
    {"set_string", xml_set_string},
    {"get_blob", xml_get_blob},
    {"set_blob", xml_set_blob},
    {"enumerate", xml_enumerate},
    {"enum", xml_enumerate},
    {"clear", xml_clear},
    {nullptr, nullptr},
};

} // namespace
} // namespace vt_script

using namespace vt_script;

extern "C" int vt_open_vtxml(lua_State *L)
{
    // The XREG module registers the same three names. xml_enumerate() itself produces only the
    // first two.
    script_register_constant(L, "XRKT_STRING", XRKT_STRING);
    script_register_constant(L, "XRKT_BLOB", XRKT_BLOB);
    script_register_constant(L, "XRKT_LINK", XRKT_LINK);
    script_register_function(L, "VTXML_create", script_create);
    register_type(L, kType, kMethods);
    return 0;
}
