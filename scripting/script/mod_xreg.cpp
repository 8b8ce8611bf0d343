// Script module "XREG": keys of the settings registry through the registry
// client, each call one request to the registry daemon. A call holds a
// reference to the process's registry client only while it runs, so a
// script leaves no connection behind; a client the process already holds is
// shared. Negative registry results become the thread's last error.
#include "scripting/script/script_module.h"
#include "core/base/ownership.h"
#include "core/registry/xreg_owners.h"

#include <vtux/encoding.h>
#include <vtux/xreg.h>

#include <cstdlib>

namespace vt_script {
namespace {

// Runs one registry call with a client reference held around it.
template <typename Call> int registry_call(Call call)
{
    // A failed start took no reference, so there is nothing to release. Whatever the cause, the
    // caller sees XREG_ECONNECT, which set_registry_error() turns into VT_ECONNREFUSED.
    if (libxreg_init() != 0)
        return XREG_ECONNECT;
    // The call must not raise a Lua error, as that could skip the release below. Callers therefore
    // check their arguments first and push results afterwards.
    int rc = call();
    libxreg_uninit();
    return rc;
}

void set_registry_error(int rc)
{
    core_error_code code;
    // Only the listed codes keep a distinct meaning for scripts; all others become VT_EFAULT, with
    // the registry's message as the only detail.
    switch (rc) {
    case XREG_ENOKEY: code = VT_ENOENT; break;
    case XREG_EEXIST: code = VT_EEXIST; break;
    case XREG_ECONNLOST: code = VT_EDISCONNECTED; break;
    case XREG_ENOMEM: code = VT_ENOMEM; break;
    case XREG_ECONNECT: code = VT_ECONNREFUSED; break;
    default: code = VT_EFAULT; break;
    }
    vt_set_last_error(code, "%s", xreg_err_str(rc));
}

// 0, or -1 after setting the last error.
int push_result(lua_State *L, int rc)
{
    // Only negative codes count as failures; zero and positive results reach the script unchanged.
    if (rc < 0) {
        set_registry_error(rc);
        rc = -1;
    }
    lua_pushinteger(L, rc);
    return 1;
}

void push_key_table(lua_State *L, const char *name, uint32_t type, uint32_t size, uint32_t link)
{
    // Shared by stat and enum, so both describe a key with the same four fields. The table is left
    // on top of the stack for the caller.
    lua_createtable(L, 0, 4);
    // Passing null to lua_pushstring() would push nil, and the field would then be missing; an
    // empty string keeps it present.
    lua_pushstring(L, name != nullptr ? name : "");
    lua_setfield(L, -2, "name");
    lua_pushinteger(L, type);
    lua_setfield(L, -2, "type");
    lua_pushinteger(L, size);
    lua_setfield(L, -2, "size");
    // Turned into a real boolean, because a Lua script would treat the number 0 as true.
    lua_pushboolean(L, link != 0);
    lua_setfield(L, -2, "is_link");
}

int script_add_key(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    // The lambda captures by reference, which works because registry_call() runs it before
    // returning.
    return push_result(L, registry_call([&] { return xreg_add_key(key); }));
}

int script_del_key(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    return push_result(L, registry_call([&] { return xreg_del_key(key); }));
}

int script_set_string(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    const char *value = luaL_checkstring(L, 2);
    return push_result(L, registry_call([&] { return xreg_set_string(key, value); }));
}

int script_set_blob(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    size_t length = 0;
    const char *data = luaL_checklstring(L, 2, &length);
    lua_Integer n = luaL_checkinteger(L, 3);
    // A negative count raises here, whereas set_blob() of the VTXML module takes it to mean the
    // whole string.
    luaL_argcheck(L, n >= 0, 3, VT_("expected a positive integer or 0"));
    // The count is limited to the string's length, so the call never reads past it: for 5 bytes, n
    // = 3 sends 3 and n = 9 sends 5.
    auto count = static_cast<uint32_t>(static_cast<uint64_t>(n) < length ? static_cast<size_t>(n) : length);
    return push_result(L, registry_call([&] { return xreg_set_blob(key, data, count); }));
}

int script_get_string(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    char *value = nullptr;
    int rc = registry_call([&] { return xreg_get_string2(key, &value); });
    // On failure the only result is nil, and the cause is in the last error.
    if (rc < 0) {
        set_registry_error(rc);
        return push_nil(L);
    }
    // A successful call without a buffer gives an empty string, so nil keeps its meaning of
    // failure.
    lua_pushstring(L, value != nullptr ? value : "");
    free(value);
    return 1;
}

int script_get_blob(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    void *bytes = nullptr;
    uint32_t length = 0;
    int rc = registry_call([&] { return xreg_get_blob2(key, &bytes, &length); });
    if (rc < 0) {
        set_registry_error(rc);
        return push_minus_one_nil(L);
    }
    // The first result is the length, so a script can tell an empty blob (0) from a failure (-1
    // and nil).
    lua_pushinteger(L, length);
    // The length is passed along so that zero bytes survive; without a buffer an empty string is
    // pushed.
    lua_pushlstring(L, bytes != nullptr ? static_cast<const char *>(bytes) : "", bytes != nullptr ? length : 0);
    free(bytes);
    return 2;
}

int script_stat(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    xreg_stat_info info{};
    int rc = registry_call([&] { return xreg_stat(key, &info); });
    if (rc < 0) {
        set_registry_error(rc);
        return push_nil(L);
    }
    // Copies the name into a Lua string, so it has to run before info.name is freed.
    push_key_table(L, info.name, info.value_type, info.value_size, info.link_flag);
    free(info.name);
    return 1;
}

int script_link_set(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    const char *target = luaL_checkstring(L, 2);
    return push_result(L, registry_call([&] { return xreg_link_set(key, target); }));
}

int script_link_unset(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    return push_result(L, registry_call([&] { return xreg_link_unset(key); }));
}

int script_link_read(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    char *target = nullptr;
    int rc = registry_call([&] { return xreg_link_read(key, &target); });
    // Nil means the link could not be read; a successful call without a target gives an empty
    // string instead.
    if (rc < 0) {
        set_registry_error(rc);
        return push_nil(L);
    }
    lua_pushstring(L, target != nullptr ? target : "");
    free(target);
    return 1;
}

int script_enum(lua_State *L)
{
    const char *key = luaL_checkstring(L, 1);
    vt::xreg_enum_ptr handle;
    // vt::out() lets the C-style call store its handle in the owning pointer, so the early return
    // below needs no explicit close.
    int rc = registry_call([&] { return xreg_enum_open(key, vt::out(handle)); });
    if (rc < 0) {
        set_registry_error(rc);
        return push_nil(L);
    }
    lua_newtable(L);
    int index = 0;
    xreg_enum_entry *entry = nullptr;
    // rc is reused for the loop: 0 means an entry was read, and the value that ends the loop is
    // examined afterwards.
    while ((rc = xreg_enum_read(handle.get(), &entry)) == 0) {
        push_key_table(L, entry->name, entry->value_type, entry->value_size, entry->link_flag);
        // The index is raised before use, so the first entry lands at 1, as Lua arrays expect.
        // rawseti pops the entry's table, which leaves the list on top.
        lua_rawseti(L, -2, ++index);
    }
    // Closed before rc is examined, so the normal and the failing end both release the handle at
    // the same point.
    handle.reset();
    // XREG_ENOMORE is the normal end of the list, also for a key without entries, which gives an
    // empty table. With any other code the partial list is dropped and nil returned.
    if (rc != XREG_ENOMORE) {
        vt_set_last_error(VT_EFAULT, "%s", xreg_err_str(rc));
        lua_pop(L, 1);
        return push_nil(L);
    }
    return 1;
}

int script_encode(lua_State *L)
{
    const char *text = luaL_checkstring(L, 1);
    // First of two passes: without a buffer the call only reports the length needed. This function
    // does not contact the registry.
    int length = EncodeString(text, nullptr);
    if (length <= 0) {
        vt_set_last_error(VT_EFAULT, "%s", VT_("Failed to encode password"));
        return push_nil(L);
    }
    // One byte more than the reported length leaves room for the terminator that lua_pushstring()
    // relies on.
    auto *encoded = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (encoded == nullptr) {
        vt_set_last_error(VT_ENOMEM, nullptr);
        return push_nil(L);
    }
    // The second pass writes the text and can fail as well, so the buffer has to be freed on this
    // path too.
    if (EncodeString(text, encoded) <= 0) {
        free(encoded);
        vt_set_last_error(VT_EFAULT, "%s", VT_("Failed to encode password"));
        return push_nil(L);
    }
    lua_pushstring(L, encoded);
    free(encoded);
    return 1;
}

} // namespace
} // namespace vt_script

using namespace vt_script;

extern "C" int vt_open_xreg(lua_State *L)
{
    // This module has no object type: scripts call plain functions and pass the key each time, so
    // no state is kept between calls.
    script_register_constant(L, "XRKT_STRING", XRKT_STRING);
    script_register_constant(L, "XRKT_BLOB", XRKT_BLOB);
    script_register_constant(L, "XRKT_LINK", XRKT_LINK);
    script_register_function(L, "xreg_add_key", script_add_key);
    script_register_function(L, "xreg_del_key", script_del_key);
    script_register_function(L, "xreg_set_string", script_set_string);
    script_register_function(L, "xreg_set_blob", script_set_blob);
    script_register_function(L, "xreg_get_string", script_get_string);
    script_register_function(L, "xreg_get_blob", script_get_blob);
    script_register_function(L, "xreg_stat", script_stat);
    script_register_function(L, "xreg_link_set", script_link_set);
    script_register_function(L, "xreg_link_unset", script_link_unset);
    script_register_function(L, "xreg_link_read", script_link_read);
    script_register_function(L, "xreg_enum", script_enum);
    script_register_function(L, "xreg_encode", script_encode);
    return 0;
}
