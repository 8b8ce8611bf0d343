// Script module "VTXAR": create, open, fill, inspect and extract XAR
// archives through "VTXAR.obj" objects, and open members as virtual files.
//
// Progress and walk functions are named, not passed: the name of a global
// function of the calling state. Each call-back fills one table and calls
// the function in protected mode; a negative result stops the operation
// (VT_EABORT), and an error raised by the function is raised again by the
// method once the operation has ended. Methods on a closed object answer
// -1 or nil with VT_EINVAL.
#include "scripting/script/script_module.h"
#include "core/text/hex.h"

#include <vtux/xar.h>

#include <cstdio>
#include <cstdlib>

namespace vt_script {
namespace {

// The methods, the finaliser and the registration all have to use this same string, because it
// identifies the object type when an argument is checked.
const char *const kType = "VTXAR.obj";

// One named call-back during one archive operation. The table and the
// first error raised by the function sit at fixed stack slots.
struct Callback {
    lua_State *L;
    // Points into the Lua string passed as the method's argument, so it stays valid only while
    // that argument remains on the stack.
    const char *function;
    // Absolute stack indices, because the hooks push and pop above them. With five arguments to
    // add() the table sits at 6 and the error at 7.
    int table;
    int error;
    // Tells a raised error from a negative result: both make call_back() return a negative number,
    // but only the first leaves something to raise in the error slot.
    bool failed;
};

void set_int(lua_State *L, const char *key, int64_t value)
{
    // -1 stands for an absent value. Storing nil removes the key, so a value from an earlier
    // call-back cannot linger in the reused table.
    if (value == -1)
        lua_pushnil(L);
    else
        lua_pushinteger(L, static_cast<lua_Integer>(value));
    // The pushed value moved the table from the top to -2; setting the field pops the value, so
    // the table is on top again.
    lua_setfield(L, -2, key);
}

void set_text(lua_State *L, const char *key, const char *text)
{
    if (text == nullptr)
        lua_pushnil(L);
    else
        lua_pushstring(L, text);
    lua_setfield(L, -2, key);
}

void set_digest(lua_State *L, const char *key, const unsigned char *bytes, uint32_t length)
{
    // The key is left untouched when there is no digest, so the table has to be emptied
    // beforehand, as fill_entry() does. A 20-byte digest becomes 40 characters.
    if (bytes == nullptr || length == 0)
        return;
    std::string hex = vt::hex_encoded(bytes, length);
    lua_pushlstring(L, hex.data(), hex.size());
    lua_setfield(L, -2, key);
}

// Offsets and sizes: the low 32 bits, nil when absent.
int64_t low32_or_absent(uint64_t value)
{
    // UINT64_MAX becomes the -1 that set_int() stores as nil. The cast drops the upper half:
    // 0x100000005 arrives as 5.
    return value == UINT64_MAX ? -1 : static_cast<int64_t>(static_cast<int32_t>(value));
}

// Fills the table on top of the stack with an entry's keys only.
void fill_entry(lua_State *L, const vtxar_entry_info &info)
{
    // A walk reuses one table for its entries, so keys of the previous entry, such as "children"
    // or a digest, must go first. The nil key starts the traversal.
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        lua_pop(L, 1);
        // lua_next() still needs the key, so a copy is used for the assignment. With table, key,
        // key, nil on the stack the table is at -4. Lua allows clearing existing fields during a
        // traversal.
        lua_pushvalue(L, -1);
        lua_pushnil(L);
        lua_rawset(L, -4);
    }
    set_text(L, "arcpath", info.arcpath);
    set_text(L, "relpath", info.relpath);
    set_int(L, "uid", static_cast<int64_t>(info.uid));
    set_int(L, "puid", info.puid);
    set_int(L, "type", info.type);
    set_int(L, "offset", low32_or_absent(info.offset));
    set_int(L, "size", low32_or_absent(info.size));
    set_int(L, "arc_type", info.arc_type);
    set_int(L, "hash_type", info.hash_type);
    set_int(L, "hardlink", info.hardlink);
    set_int(L, "userid", info.userid);
    set_int(L, "groupid", info.groupid);
    set_int(L, "mode", info.mode);
    set_text(L, "name", info.name);
    set_text(L, "symlink", info.symlink);
    set_text(L, "username", info.username);
    set_text(L, "groupname", info.groupname);
    set_digest(L, "comp_hash", info.comp_hash, info.comp_hash_length);
    set_digest(L, "uncomp_hash", info.uncomp_hash, info.uncomp_hash_length);
    // An empty directory gets an empty table and other entries get no such key, so a script can
    // tell the two apart.
    if (info.type == VTXAR_ENTTYPE_DIRECTORY) {
        lua_createtable(L, static_cast<int>(info.child_count), 0);
        for (uint32_t i = 0; i < info.child_count; ++i) {
            lua_pushinteger(L, info.children[i]);
            // Lua arrays start at 1: children[0] is stored at index 1.
            lua_rawseti(L, -2, static_cast<int>(i) + 1);
        }
        lua_setfield(L, -2, "children");
    }
}

// Calls the named function with the table; its result as an integer.
int call_back(Callback *cb)
{
    lua_State *L = cb->L;
    // The name is looked up on each call, so reassigning the global during an operation changes
    // which function runs next.
    lua_getglobal(L, cb->function);
    // This is a reference to the shared table, not a copy. A script that wants to keep an entry
    // must copy its fields before the next call.
    lua_pushvalue(L, cb->table);
    // Protected mode keeps an error from jumping out through the archive library's frames and past
    // the code that resets the hooks.
    if (lua_pcall(L, 1, 1, 0) != 0) {
        if (!cb->failed) {
            cb->failed = true;
            // Pops the error into its fixed slot. Only the first one is kept; later ones are
            // dropped in the other branch.
            lua_replace(L, cb->error);
        } else {
            lua_pop(L, 1);
        }
        return -1;
    }
    // A function that returns nothing yields nil, which converts to 0 and does not stop the
    // operation.
    auto result = static_cast<int32_t>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    return result;
}

int progress_hook(vtxar_progress_info *info)
{
    // Points to the Callback in the frame of xar_add() or xar_extract(), which set it just before
    // the operation starts.
    auto *cb = static_cast<Callback *>(info->archive->progress_data);
    lua_State *L = cb->L;
    lua_pushvalue(L, cb->table);
    // Without a source stream both counters are 0; otherwise size and position are cut to 32 bits.
    push_int32(L, info->source != nullptr ? static_cast<uint32_t>(vfsize(info->source)) : 0);
    lua_setfield(L, -2, "total");
    push_int32(L, info->source != nullptr ? static_cast<uint32_t>(vftello(info->source)) : 0);
    lua_setfield(L, -2, "processed");
    set_text(L, "arcpath", info->path);
    lua_pushinteger(L, info->operation);
    lua_setfield(L, -2, "operation");
    // Drops only the extra reference; the table stays in its slot, from which call_back() pushes
    // it again.
    lua_pop(L, 1);
    return call_back(cb);
}

int walk_hook(vtxar_entry_info *info)
{
    // A walk carries its context in the entry, not in the archive's progress_data.
    auto *cb = static_cast<Callback *>(info->user_data);
    lua_pushvalue(cb->L, cb->table);
    fill_entry(cb->L, *info);
    lua_pop(cb->L, 1);
    return call_back(cb);
}

// Checks the named function and prepares the stack slots; raises when the
// name does not refer to a function.
void begin_callback(lua_State *L, int name_index, Callback *cb)
{
    // This function can raise, so callers run it before they store the address of cb in the
    // archive. Otherwise the archive would keep a pointer into a frame that is gone.
    cb->L = L;
    cb->function = luaL_checkstring(L, name_index);
    lua_getglobal(L, cb->function);
    bool is_function = lua_isfunction(L, -1);
    lua_pop(L, 1);
    if (!is_function)
        raise(L, "the specified name does not refer to a function");
    lua_newtable(L);
    cb->table = lua_gettop(L);
    // The nil reserves the slot directly above the table until call_back() replaces it with an
    // error.
    lua_pushnil(L);
    cb->error = lua_gettop(L);
    cb->failed = false;
}

// Result of an operation with a call-back: raises the function's error when
// it stopped the operation.
int end_callback(lua_State *L, Callback *cb, int rc)
{
    // If the operation failed with some other last error, the script gets rc as a normal result
    // even though its function had raised.
    if (rc != 0 && cb->failed && *__debug_get_error() == VT_EABORT) {
        lua_pushvalue(L, cb->error);
        return lua_error(L);
    }
    // Cuts the stack back to what it was before begin_callback(), which removes the table and the
    // error slot.
    lua_settop(L, cb->table - 1);
    lua_pushinteger(L, rc);
    return 1;
}

vtxar_archive *archive_of(lua_State *L)
{
    // Null means the object was closed, so each caller has to test for it before using the
    // archive.
    return static_cast<vtxar_archive *>(open_object(L, 1, kType));
}

int check_hash_kind(lua_State *L, int index)
{
    lua_Integer kind = luaL_checkinteger(L, index);
    // VTXAR_HASH_NONE is registered as a constant but refused here, so create and add both need
    // SHA-1 or MD5.
    luaL_argcheck(L, kind == VTXAR_HASH_SHA1 || kind == VTXAR_HASH_MD5, index, VT_("expected 1 or 2"));
    return static_cast<int>(kind);
}

int check_compression_kind(lua_State *L, int index)
{
    lua_Integer kind = luaL_checkinteger(L, index);
    luaL_argcheck(L, kind >= VTXAR_ARC_NONE && kind <= VTXAR_ARC_BZ2, index, VT_("expected 0, 1 or 2"));
    return static_cast<int>(kind);
}

int xar_close(lua_State *L)
{
    // Works on the slot itself, because it has to clear it and also accept an object that is
    // already closed.
    void **slot = object_slot(L, 1, kType);
    int rc = 0;
    if (*slot != nullptr) {
        rc = vtxar_archive_close(static_cast<vtxar_archive *>(*slot));
        *slot = nullptr;
    }
    lua_pushinteger(L, rc);
    return 1;
}

int xar_add(lua_State *L)
{
    // The object itself is argument 1, so 4 means three parameters and 5 adds the function name.
    int count = lua_gettop(L);
    if (count != 4 && count != 5)
        return raise(L, "VTXAR:add() has exactly 3 required parameters and at most 1 optional parameter");
    const char *path = luaL_checkstring(L, 2);
    // Arguments are checked before the object is looked up, so a bad value raises even on a closed
    // archive.
    int hash = check_hash_kind(L, 3);
    int compression = check_compression_kind(L, 4);
    vtxar_archive *a = archive_of(L);
    if (a == nullptr)
        return push_minus_one(L);
    a->progress_hook = nullptr;
    a->progress_data = nullptr;
    if (count == 4) {
        lua_pushinteger(L, vtxar_archive_add(a, path, hash, compression));
        return 1;
    }
    Callback cb;
    begin_callback(L, 5, &cb);
    a->progress_hook = progress_hook;
    a->progress_data = &cb;
    int rc = vtxar_archive_add(a, path, hash, compression);
    // cb ends with this frame, so the archive must not keep its address for a later operation.
    a->progress_hook = nullptr;
    a->progress_data = nullptr;
    return end_callback(L, &cb, rc);
}

int xar_extract(lua_State *L)
{
    // The object counts as argument 1 here too: 3 is the form without a call-back and 4 the one
    // with it.
    int count = lua_gettop(L);
    if (count != 3 && count != 4)
        return raise(L, "VTXAR_extract() has exactly 2 required parameters and at most 1 optional parameter");
    const char *archive_path = luaL_checkstring(L, 2);
    const char *path = luaL_checkstring(L, 3);
    vtxar_archive *a = archive_of(L);
    if (a == nullptr)
        return push_minus_one(L);
    a->progress_hook = nullptr;
    a->progress_data = nullptr;
    if (count == 3) {
        lua_pushinteger(L, vtxar_archive_extract(a, archive_path, path));
        return 1;
    }
    Callback cb;
    begin_callback(L, 4, &cb);
    a->progress_hook = progress_hook;
    a->progress_data = &cb;
    int rc = vtxar_archive_extract(a, archive_path, path);
    // Reset before end_callback(), which may raise and then never returns here.
    a->progress_hook = nullptr;
    a->progress_data = nullptr;
    return end_callback(L, &cb, rc);
}

int xar_stat(lua_State *L)
{
    const char *archive_path = luaL_checkstring(L, 2);
    vtxar_archive *a = archive_of(L);
    if (a == nullptr)
        return push_nil(L);
    vtxar_entry_info info{};
    if (vtxar_archive_stat(a, archive_path, &info) != 0)
        return push_nil(L);
    lua_newtable(L);
    fill_entry(L, info);
    // The table holds copies made by lua_pushstring(), so both paths can be freed now. The other
    // pointers in info are not released here.
    free(info.arcpath);
    free(info.relpath);
    return 1;
}

int xar_chdir(lua_State *L)
{
    const char *archive_path = luaL_checkstring(L, 2);
    vtxar_archive *a = archive_of(L);
    if (a == nullptr)
        return push_minus_one(L);
    lua_pushinteger(L, vtxar_archive_chdir(a, archive_path));
    return 1;
}

int xar_walk(lua_State *L)
{
    // Makes a missing name raise even when the archive is closed; begin_callback() reads the
    // argument again.
    luaL_checkstring(L, 2);
    vtxar_archive *a = archive_of(L);
    if (a == nullptr)
        return push_minus_one(L);
    Callback cb;
    begin_callback(L, 2, &cb);
    // walk_hook() gets &cb back through user_data. No archive field points to it, so nothing has
    // to be reset afterwards.
    int rc = vtxar_archive_walk(a, nullptr, walk_hook, &cb, 1);
    return end_callback(L, &cb, rc);
}

int xar_vfopen(lua_State *L)
{
    const char *archive_path = luaL_checkstring(L, 2);
    int allow_temporary = 0;
    if (lua_gettop(L) >= 3) {
        // An explicit nil is refused as well; only leaving the argument out selects the default of
        // 0.
        if (!lua_isboolean(L, 3))
            return raise(L, "expecting a boolean");
        allow_temporary = lua_toboolean(L, 3);
    }
    vtxar_archive *a = archive_of(L);
    if (a == nullptr)
        return push_nil(L);
    VFILE *vf = vtxar_archive_vfopen(a, archive_path, allow_temporary);
    if (vf == nullptr)
        return push_nil(L);
    push_vfile(L, vf);
    // A stored member is a window of the archive's own file: the stream
    // keeps the archive object alive, so that the collector does not close
    // the archive under a stream that is still read.
    lua_createtable(L, 1, 0);
    lua_pushvalue(L, 1);
    lua_rawseti(L, -2, 1);
    // Attaches the table as the stream's environment and pops it, which leaves the stream on top
    // as the result.
    lua_setfenv(L, -2);
    return 1;
}

int set_flags(lua_State *L, int selector)
{
    uint32_t flags = check_uint32(L, 2);
    // The setters return no value, so on a closed archive the script sees no direct sign that
    // nothing was changed.
    if (vtxar_archive *a = archive_of(L))
        vtxar_archive_set_flags(a, selector, flags);
    return 0;
}

int xar_set_add_flags(lua_State *L)
{
    return set_flags(L, VTXAR_FLAGS_ADD);
}

int xar_set_extract_flags(lua_State *L)
{
    return set_flags(L, VTXAR_FLAGS_EXTRACT);
}

int xar_exclude(lua_State *L)
{
    const char *names = luaL_checkstring(L, 2);
    vtxar_archive *a = archive_of(L);
    if (a == nullptr)
        return push_minus_one(L);
    lua_pushinteger(L, vtxar_archive_exclude(a, names));
    return 1;
}

int xar_clear_excludes(lua_State *L)
{
    if (vtxar_archive *a = archive_of(L))
        vtxar_archive_clear_excludes(a);
    return 0;
}

int push_archive(lua_State *L, vtxar_archive *a)
{
    if (a == nullptr)
        return push_nil(L);
    push_object(L, kType, a);
    return 1;
}

int script_open(lua_State *L)
{
    if (lua_gettop(L) != 2)
        return raise(L, "VTXAR_open() has exactly 2 required parameters");
    const char *path = luaL_checkstring(L, 1);
    // lua_toboolean() takes any value and treats even the number 0 as true, so the type is tested
    // first.
    if (!lua_isboolean(L, 2))
        return raise(L, "2nd argument to VTXAR_open() must be a boolean");
    return push_archive(L, vtxar_archive_open(path, lua_toboolean(L, 2)));
}

int script_create(lua_State *L)
{
    if (lua_gettop(L) != 3)
        return raise(L, "VTXAR_create() has exactly 3 required parameters");
    const char *path = luaL_checkstring(L, 1);
    int hash = check_hash_kind(L, 2);
    int compression = check_compression_kind(L, 3);
    return push_archive(L, vtxar_archive_create(path, hash, compression));
}

// The null row ends the list. "close" and "__gc" can share a function because it tolerates a
// second call.
const luaL_Reg kMethods[] = {
    {"__gc", xar_close},
    {"close", xar_close},
    {"add", xar_add},
    {"extract", xar_extract},
    {"stat", xar_stat},
    {"chdir", xar_chdir},
    {"walk", xar_walk},
    {"vfopen", xar_vfopen},
    {"set_add_flags", xar_set_add_flags},
    {"set_extract_flags", xar_set_extract_flags},
    {"exclude", xar_exclude},
    {"clear_excludes", xar_clear_excludes},
    {nullptr, nullptr},
};

const NamedConstant kConstants[] = {
    {"VT_EXARDIRLINK", VT_EXARDIRLINK},
    {"VTXAR_HASH_NONE", VTXAR_HASH_NONE},
    {"VTXAR_HASH_SHA1", VTXAR_HASH_SHA1},
    {"VTXAR_HASH_MD5", VTXAR_HASH_MD5},
    {"VTXAR_ARC_NONE", VTXAR_ARC_NONE},
    {"VTXAR_ARC_GZIP", VTXAR_ARC_GZIP},
    {"VTXAR_ARC_BZ2", VTXAR_ARC_BZ2},
    {"SEEK_SET", SEEK_SET},
    {"SEEK_CUR", SEEK_CUR},
    {"SEEK_END", SEEK_END},
    {"VTXAR_ENTTYPE_FILE", VTXAR_ENTTYPE_FILE},
    {"VTXAR_ENTTYPE_DIRECTORY", VTXAR_ENTTYPE_DIRECTORY},
    {"VTXAR_ENTTYPE_HARDLINK", VTXAR_ENTTYPE_HARDLINK},
    {"VTXAR_ENTTYPE_SYMLINK", VTXAR_ENTTYPE_SYMLINK},
    {"VTXAR_ADDING", VTXAR_ADDING},
    {"VTXAR_EXTRACTING", VTXAR_EXTRACTING},
    {"VTXAR_FLAG_STORE_OWNERSHIP", VTXAR_FLAG_STORE_OWNERSHIP},
    {"VTXAR_FLAG_STORE_USERNAMES", VTXAR_FLAG_STORE_USERNAMES},
    {"VTXAR_FLAG_STORE_PERMISSIONS", VTXAR_FLAG_STORE_PERMISSIONS},
    {"VTXAR_FLAG_RESTORE_OWNERSHIP", VTXAR_FLAG_RESTORE_OWNERSHIP},
    {"VTXAR_FLAG_RESTORE_PERMISSIONS", VTXAR_FLAG_RESTORE_PERMISSIONS},
    {"VTXAR_FLAG_RESTORE_OVERWRITE", VTXAR_FLAG_RESTORE_OVERWRITE},
};

} // namespace
} // namespace vt_script

using namespace vt_script;

extern "C" int vt_open_vtxar(lua_State *L)
{
    // xar_vfopen() returns stream objects, so the stream module is set up along with this one.
    vt_open_vfile(L);
    register_constants(L, kConstants);
    script_register_function(L, "VTXAR_open", script_open);
    script_register_function(L, "VTXAR_create", script_create);
    register_type(L, kType, kMethods);
    return 0;
}
