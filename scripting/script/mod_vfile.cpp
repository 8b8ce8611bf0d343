// Script module "VFILE": virtual files as "VTXAR.VF.obj" objects (files by
// path, growable memory buffers, archived files, script resources). Offsets
// and sizes pass as 32-bit numbers: a seek offset is sign-extended, tell and
// size give the low 32 bits. Methods on a closed object answer -1 (or -1 and
// nil) with VT_EINVAL and never reach the stream.
#include "scripting/script/script_module.h"

#include <cstdlib>

namespace vt_script {

// This one name links the registered method table, the objects push_vfile makes and the type
// checks in the methods, so all of these must keep using the same string.
const char *const kVfileType = "VTXAR.VF.obj";

// Hands the stream over to a Lua object. From then on vf_close ends it, by an explicit close or at
// garbage collection, so the caller must not close it as well.
void push_vfile(lua_State *L, VFILE *vf)
{
    push_object(L, kVfileType, vf);
}

namespace {

VFILE *stream(lua_State *L)
{
    return static_cast<VFILE *>(open_object(L, 1, kVfileType));
}

int vf_close(lua_State *L)
{
    // Works on the slot and not on the stream, because the pointer has to be cleared after
    // closing. A second call, such as __gc after close, finds null there and returns no values.
    void **slot = object_slot(L, 1, kVfileType);
    if (*slot == nullptr)
        return 0;
    int rc = vfclose(static_cast<VFILE *>(*slot));
    *slot = nullptr;
    lua_pushinteger(L, rc);
    return 1;
}

int vf_read(lua_State *L)
{
    lua_Integer wanted = luaL_checkinteger(L, 2);
    VFILE *vf = stream(L);
    if (vf == nullptr)
        return push_minus_one_nil(L);
    if (wanted < 0) {
        vt_set_last_error(VT_EINVAL, nullptr);
        return push_minus_one_nil(L);
    }
    // A stream cannot give more than it holds past the position: a large
    // count does not allocate more than that.
    uint64_t size = vfsize(vf);
    int64_t position = vftello(vf);
    // With 100 bytes in the stream and the position at 90, left is 10, so a request for 50 reads
    // 10. A failed tell, or a position at or past the end, gives 0, and the script gets 0 and an
    // empty string.
    uint64_t left = position >= 0 && size > static_cast<uint64_t>(position) ? size - position : 0;
    size_t n = static_cast<uint64_t>(wanted) < left ? static_cast<size_t>(wanted) : static_cast<size_t>(left);
    // malloc(0) may return null, which would be taken for a lack of memory, so at least one byte
    // is requested.
    auto *buffer = static_cast<char *>(malloc(n > 0 ? n : 1));
    if (buffer == nullptr) {
        vt_set_last_error(VT_ENOMEM, nullptr);
        return push_minus_one_nil(L);
    }
    int64_t got = n > 0 ? vfread(buffer, 1, n, vf) : 0;
    if (got < 0) {
        free(buffer);
        return push_minus_one_nil(L);
    }
    lua_pushinteger(L, got);
    lua_pushlstring(L, buffer, static_cast<size_t>(got));
    free(buffer);
    return 2;
}

int vf_write(lua_State *L)
{
    size_t length = 0;
    const char *data = luaL_checklstring(L, 2, &length);
    lua_Integer n = luaL_checkinteger(L, 3);
    VFILE *vf = stream(L);
    if (vf == nullptr)
        return push_minus_one(L);
    // For "hello" a count of 3 writes "hel", while -1 or 99 writes all five bytes, so the write
    // cannot run past the string.
    size_t count = n < 0 || static_cast<uint64_t>(n) > length ? length : static_cast<size_t>(n);
    int64_t written = vfwrite(data, 1, count, vf);
    lua_pushinteger(L, written < 0 ? -1 : written);
    return 1;
}

int vf_flush(lua_State *L)
{
    VFILE *vf = stream(L);
    if (vf == nullptr)
        return push_minus_one(L);
    lua_pushinteger(L, vfflush(vf));
    return 1;
}

int vf_seek(lua_State *L)
{
    // The cast through int32_t turns 4294967286 into a move of -10.
    int64_t offset = static_cast<int32_t>(check_uint32(L, 2));
    int whence = static_cast<int>(luaL_checkinteger(L, 3));
    VFILE *vf = stream(L);
    if (vf == nullptr)
        return push_minus_one(L);
    lua_pushinteger(L, vfseek(vf, offset, whence));
    return 1;
}

int vf_size(lua_State *L)
{
    VFILE *vf = stream(L);
    if (vf == nullptr)
        return push_minus_one(L);
    // A stream of 4294967301 bytes is passed on as 5.
    push_int32(L, static_cast<uint32_t>(vfsize(vf)));
    return 1;
}

int vf_tell(lua_State *L)
{
    VFILE *vf = stream(L);
    if (vf == nullptr)
        return push_minus_one(L);
    push_int32(L, static_cast<uint32_t>(vftello(vf)));
    return 1;
}

int vf_rewind(lua_State *L)
{
    if (VFILE *vf = stream(L))
        vfrewind(vf);
    return 0;
}

int script_vffopen(lua_State *L)
{
    const char *path = luaL_checkstring(L, 1);
    const char *mode = luaL_checkstring(L, 2);
    VFILE *vf = vffopen(path, mode);
    if (vf == nullptr)
        return push_nil(L);
    push_vfile(L, vf);
    return 1;
}

int script_vfmopen(lua_State *L)
{
    lua_Integer limit = luaL_checkinteger(L, 1);
    luaL_argcheck(L, limit >= 0, 1, VT_("expected a positive integer or 0"));
    // A limit of 0 from the script selects VFILE_NO_LIMIT; a negative one has already raised an
    // argument error.
    VFILE *vf = vfmopen(limit == 0 ? VFILE_NO_LIMIT : static_cast<uint64_t>(limit));
    if (vf == nullptr)
        return push_nil(L);
    push_vfile(L, vf);
    return 1;
}

// The closing null pair marks the end of the list and must stay last.
const luaL_Reg kMethods[] = {
    {"__gc", vf_close}, {"close", vf_close}, {"read", vf_read},     {"write", vf_write},   {"flush", vf_flush},
    {"seek", vf_seek},  {"size", vf_size},   {"tell", vf_tell},     {"rewind", vf_rewind}, {nullptr, nullptr},
};

} // namespace
} // namespace vt_script

using namespace vt_script;

extern "C" int vt_open_vfile(lua_State *L)
{
    script_register_function(L, "vffopen", script_vffopen);
    script_register_function(L, "vfmopen", script_vfmopen);
    register_type(L, kVfileType, kMethods);
    return 0;
}
