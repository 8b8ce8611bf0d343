// Script host: one interpreter state, the archives opened as resources and
// the runtime modules of its owner; finds scripts by name, loads them (source
// text only) and runs them with an exit code.
//
// A host takes no locks: it and its state are used by one thread at a time.
// Files opened by name go through the trust checks of trust.h; what the
// owner hands to vtscript_run_buffer is run as it is. Nothing is cached:
// every load reads and compiles the script again.
#include "scripting/script/host_internal.h"
#include "scripting/script/script_module.h"
#include "scripting/script/trust.h"
#include "scripting/archive/xar_file.h"
#include "scripting/lua/textload.h"
#include "scripting/vfile/vfile_owner.h"
#include "core/text/split.h"

#include <vtux/errors.h>
#include <vtux/export.h>
#include <vtux/gettext.h>

#include <lualib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace vt_script {

const char *const kContextGlobal = "__vtscript_ctx";
const char *const kContextType = "__VTSCRIPT_CONTEXT";
const char *const kExitCalled = "__vt___exit_called";
const char *const kExitCode = "__vt___exit_retcode";
const char *const kSearchPath = "SCRIPT_LIBRARY_PATH";

namespace {

constexpr size_t kReadPiece = 4095;

// The value exit() raises; no script can make another value equal to it.
const char kExitMarker = 0;

using VfPtr = vt::unique_vfile;

// The buffer lives here because the loader goes on reading a piece after read_piece has returned
// it. vf is borrowed: the VfPtr in the loading function closes it.
struct StreamReader {
    VFILE *vf;
    char buffer[kReadPiece];
};

const char *read_piece(lua_State *, void *data, size_t *size)
{
    auto *r = static_cast<StreamReader *>(data);
    int64_t n = vfread(r->buffer, 1, sizeof r->buffer, r->vf);
    if (n <= 0) {
        *size = 0;
        return nullptr;
    }
    *size = static_cast<size_t>(n);
    return r->buffer;
}

// Leaves the compiler's message as the last error and pops it.
int compile_failed(lua_State *L)
{
    const char *message = lua_tostring(L, -1);
    vt_set_last_error(VT_ESCRIPT, "%s", message != nullptr ? message : "?");
    lua_pop(L, 1);
    return -1;
}

VFILE *open_in_resources(vtscript_ctx *ctx, const char *archive_path)
{
    // Archives are tried in the order they were added; the first that has the path wins.
    for (size_t i = 0; i < ctx->resource_count; ++i) {
        VFILE *vf = vtxar_archive_vfopen(ctx->resources[i], archive_path, 1);
        if (vf != nullptr)
            return vf;
    }
    return nullptr;
}

// One candidate on disk: the stream, null when missing; *refused when the
// file exists but is not trusted.
VFILE *open_file(const std::string &path, bool *refused)
{
    FILE *file = nullptr;
    switch (open_trusted(path.c_str(), &file)) {
    case TrustedOpen::opened: {
        VFILE *vf = vfopen(file, 1);
        // Without a stream the FILE is still owned here and has to be closed. Setting *refused
        // ends the search, so no later entry supplies another file of that name.
        if (vf == nullptr) {
            fclose(file);
            *refused = true;
        }
        return vf;
    }
    case TrustedOpen::refused:
        *refused = true;
        return nullptr;
    case TrustedOpen::missing:
        break;
    }
    return nullptr;
}

std::string search_path(lua_State *L)
{
    lua_getglobal(L, kSearchPath);
    // A script can set this global to anything: a value that is not a string, even a number, means
    // the current directory. The text is copied before the pop, after which Lua may free it.
    std::string path = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : ".";
    lua_pop(L, 1);
    return path;
}

void set_argv(lua_State *L, int argc, char *const argv[])
{
    if (argc < 0 || argv == nullptr)
        argc = 0;
    lua_pushinteger(L, argc);
    lua_setglobal(L, "argc");
    lua_createtable(L, argc, 0);
    for (int i = 0; i < argc; ++i) {
        lua_pushstring(L, argv[i] != nullptr ? argv[i] : "");
        // Counts from 0 as in C: with argc 3 the keys are 0, 1 and 2.
        lua_rawseti(L, -2, i);
    }
    lua_setglobal(L, "argv");
}

// Runs the chunk on top of the stack (steps 3 to 5 of a run).
int run_chunk(vtscript_ctx *ctx, int *exit_code)
{
    lua_State *L = ctx->state;
    int code = 0;
    int result = 0;
    // One result is asked for, so a chunk that returns nothing leaves nil and the code stays 0. On
    // success and on failure exactly one value is left, which the single pop below removes.
    if (lua_pcall(L, 0, 1, ctx->handler_index) != 0) {
        // exit() arrives as an error but is a normal end: after exit(3) the run returns 0 and
        // *exit_code is 3.
        if (is_exit(L, -1)) {
            lua_getglobal(L, kExitCode);
            code = static_cast<int32_t>(lua_tointeger(L, -1));
            lua_pop(L, 1);
        } else {
            const char *text = lua_tostring(L, -1);
            if (text != nullptr)
                vt_set_last_error(VT_ESCRIPT, "%s", text);
            else
                vt_set_last_error(VT_ESCRIPT, VT_("(error object is a %s value)"), luaL_typename(L, -1));
            result = -1;
        }
    } else if (lua_type(L, -1) == LUA_TNUMBER) {
        code = static_cast<int32_t>(lua_tointeger(L, -1));
    }
    lua_pop(L, 1);
    // After an error *exit_code keeps what the caller had in it.
    if (result == 0 && exit_code != nullptr)
        *exit_code = code;
    return result;
}

// Start of every run: a run begins without an exit recorded, so an error
// after an exit() of an earlier run is reported as the error it is.
void begin_run(lua_State *L, int argc, char *const argv[])
{
    lua_pushinteger(L, 0);
    lua_setglobal(L, kExitCalled);
    lua_pushinteger(L, 0);
    lua_setglobal(L, kExitCode);
    set_argv(L, argc, argv);
}

// The message handler a new state carries at the bottom of its stack: the
// error text with one line per stack level whose line is known. Runs pass
// no handler (handler index 0), so error texts stay the interpreter's own.
int traceback_handler(lua_State *L)
{
    // A value other than a string passes through unchanged, so is_exit would still recognise the
    // marker of exit().
    if (lua_type(L, 1) != LUA_TSTRING)
        return 1;
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    lua_pushvalue(L, 1);
    luaL_addvalue(&b);
    lua_Debug ar;
    // Level 0 is this handler itself, so the walk starts one level further out. C functions have
    // currentline -1 and add no line.
    for (int level = 1; lua_getstack(L, level, &ar) != 0; ++level) {
        if (lua_getinfo(L, "Sl", &ar) != 0 && ar.currentline > 0) {
            lua_pushfstring(L, "\n   at '%s' : %d", ar.short_src, ar.currentline);
            luaL_addvalue(&b);
        }
    }
    luaL_pushresult(&b);
    return 1;
}

// Called through lua_cpcall, so that running out of memory here comes back to vtscript_create as a
// status instead of reaching Lua's panic function.
int open_base(lua_State *L)
{
    lua_pushcfunction(L, luaopen_base);
    lua_call(L, 0, 0);
    return 0;
}

} // namespace

// Reads back the pointer that vtscript_create stored in a userdata. A script can overwrite the
// global, so the value is dereferenced only when its metatable is the registered one and its size
// is that of one pointer. At the comparison the stack holds, from the top, the registered
// metatable, the value's own metatable and the value.
vtscript_ctx *context_of(lua_State *L)
{
    lua_getglobal(L, kContextGlobal);
    void *data = lua_touserdata(L, -1);
    vtscript_ctx *ctx = nullptr;
    if (data != nullptr && lua_getmetatable(L, -1) != 0) {
        luaL_getmetatable(L, kContextType);
        if (lua_rawequal(L, -1, -2) != 0 && lua_objlen(L, -3) == sizeof(void *))
            ctx = *static_cast<vtscript_ctx **>(data);
        lua_pop(L, 2);
    }
    lua_pop(L, 1);
    if (ctx == nullptr)
        raise(L, "Internal error: missing script context");
    return ctx;
}

// An absolute name is tried on disk, then under the same path in the archives. Another name is
// joined to each search path entry in turn: with ".,:/" the name "a.lua" gives "./a.lua" on disk,
// then "://a.lua", of which "//a.lua" is looked up in the archives. The first hit wins.
VFILE *find_script(vtscript_ctx *ctx, const char *name, std::string *resolved)
{
    std::string path = search_path(ctx->state);
    bool refused = false;
    if (name[0] == '/') {
        if (VFILE *vf = open_file(name, &refused)) {
            *resolved = name;
            return vf;
        }
        if (refused)
            return nullptr;
        if (VFILE *vf = open_in_resources(ctx, name)) {
            *resolved = std::string(":") + name;
            return vf;
        }
    } else {
        for (const std::string &entry : vt::split_nonempty(path, ',')) {
            std::string candidate = entry + "/" + name;
            VFILE *vf =
                candidate[0] == ':' ? open_in_resources(ctx, candidate.c_str() + 1) : open_file(candidate, &refused);
            if (vf != nullptr) {
                *resolved = candidate;
                return vf;
            }
            // A refused file ends the search at once: going on could load a different script of
            // that name, or report the file as not found.
            if (refused)
                return nullptr;
        }
    }
    vt_set_last_error(VT_ENOENT, VT_("'%s' could not be opened (search path = '%s')"), name, path.c_str());
    return nullptr;
}

int load_by_name(vtscript_ctx *ctx, const char *name)
{
    lua_State *L = ctx->state;
    // The "@" tells Lua that the chunk name is a file name. Messages show the name as it was asked
    // for, not the resolved path.
    std::string chunkname = std::string("@") + name;
    int status;
    {
        // The stream and the reader are released at the end of this block, before compile_failed
        // records its error, so closing them cannot overwrite it.
        std::string resolved;
        VfPtr vf(find_script(ctx, name, &resolved));
        if (!vf)
            return -1;
        auto reader = std::make_unique<StreamReader>();
        reader->vf = vf.get();
        status = vt_text_load(L, read_piece, reader.get(), chunkname.c_str());
    }
    return status == 0 ? 0 : compile_failed(L);
}

int load_buffer(lua_State *L, const char *buffer, size_t length)
{
    VfPtr vf(vfmopen_borrowed(buffer, length));
    if (!vf)
        return -1;
    auto reader = std::make_unique<StreamReader>();
    reader->vf = vf.get();
    // The "=" makes Lua show the rest as it stands, as in "(memory):2:".
    int status = vt_text_load(L, read_piece, reader.get(), "=(memory)");
    return status == 0 ? 0 : compile_failed(L);
}

int script_exit(lua_State *L)
{
    // Only a real number counts: exit("3") and exit() both give 0. The marker carries no code, so
    // the code travels in kExitCode, where run_chunk reads it.
    int32_t code = lua_type(L, 1) == LUA_TNUMBER ? static_cast<int32_t>(lua_tointeger(L, 1)) : 0;
    lua_pushinteger(L, 1);
    lua_setglobal(L, kExitCalled);
    lua_pushinteger(L, code);
    lua_setglobal(L, kExitCode);
    lua_pushlightuserdata(L, const_cast<char *>(&kExitMarker));
    return lua_error(L);
}

bool is_exit(lua_State *L, int index)
{
    return lua_type(L, index) == LUA_TLIGHTUSERDATA && lua_touserdata(L, index) == &kExitMarker;
}

} // namespace vt_script

using namespace vt_script;

extern "C" {

VT_EXPORT vtscript_ctx *vtscript_create(void)
{
    // The zeroed fields matter: both arrays start as null with count 0, so the first realloc acts
    // as malloc and vtscript_destroy works on a host that never got a resource or module.
    auto *ctx = static_cast<vtscript_ctx *>(calloc(1, sizeof(vtscript_ctx)));
    if (ctx == nullptr) {
        vt_set_last_error(VT_ENOMEM, nullptr);
        return nullptr;
    }
    lua_State *L = luaL_newstate();
    if (L == nullptr) {
        free(ctx);
        vt_set_last_error(VT_ENOMEM, nullptr);
        return nullptr;
    }
    ctx->state = L;
    lua_pushcfunction(L, traceback_handler);
    if (lua_cpcall(L, open_base, nullptr) != 0) {
        lua_close(L);
        free(ctx);
        vt_set_last_error(VT_ENOMEM, nullptr);
        return nullptr;
    }
    register_host_globals(L);
    script_register_metatable(L, kContextType, nullptr);
    lua_pop(L, 1);
    push_object(L, kContextType, ctx);
    lua_setglobal(L, kContextGlobal);
    return ctx;
}

VT_EXPORT void vtscript_destroy(vtscript_ctx *ctx)
{
    if (ctx == nullptr)
        return;
    // The state goes first: closing it runs the finalizers of its remaining userdata, which may
    // still hold streams from the archives closed next.
    if (ctx->state != nullptr)
        lua_close(ctx->state);
    for (size_t i = 0; i < ctx->resource_count; ++i)
        vtxar_archive_close(ctx->resources[i]);
    free(ctx->resources);
    free(ctx->runtime_modules);
    free(ctx);
}

// Takes entries separated by commas; one that starts with ":" searches the archives. Scripts see
// the same global and can change it.
VT_EXPORT void vtscript_set_script_search_paths(vtscript_ctx *ctx, const char *paths)
{
    if (ctx == nullptr || paths == nullptr)
        return;
    lua_pushstring(ctx->state, paths);
    lua_setglobal(ctx->state, kSearchPath);
}

VT_EXPORT int vtscript_add_XAR_resource(vtscript_ctx *ctx, const char *path)
{
    if (ctx == nullptr || path == nullptr) {
        vt_set_last_error(VT_EINVAL, nullptr);
        return -1;
    }
    FILE *file = nullptr;
    switch (open_trusted(path, &file)) {
    case TrustedOpen::opened:
        break;
    case TrustedOpen::missing:
        vt_set_last_error(VT_ESYSTEM, VT_("System error: %s"), strerror(ENOENT));
        return -1;
    case TrustedOpen::refused:
        return -1;
    }
    vtxar_archive *archive = vtxar_archive_open_file(file, path);
    if (archive == nullptr)
        return -1;
    auto *grown =
        static_cast<vtxar_archive **>(realloc(ctx->resources, (ctx->resource_count + 1) * sizeof(vtxar_archive *)));
    // A failed realloc leaves the old array valid and owned by ctx, so only the new archive is
    // closed.
    if (grown == nullptr) {
        vtxar_archive_close(archive);
        vt_set_last_error(VT_ENOMEM, nullptr);
        return -1;
    }
    ctx->resources = grown;
    ctx->resources[ctx->resource_count++] = archive;
    return 0;
}

VT_EXPORT void vtscript_register_runtime_module(vtscript_ctx *ctx, const char *name, const char *init_symbol)
{
    if (ctx == nullptr || name == nullptr || init_symbol == nullptr) {
        vt_set_last_error(VT_EINVAL, nullptr);
        return;
    }
    // The first registration of a name stays, and a repeat in any case of letters is ignored
    // without an error. uses() looks at its built-in names first, so a module registered as "IO"
    // is not reached.
    for (size_t i = 0; i < ctx->runtime_module_count; ++i) {
        if (strcasecmp(ctx->runtime_modules[i].name, name) == 0)
            return;
    }
    auto *grown = static_cast<vtscript_runtime_module *>(
        realloc(ctx->runtime_modules, (ctx->runtime_module_count + 1) * sizeof(vtscript_runtime_module)));
    if (grown == nullptr) {
        vt_set_last_error(VT_ENOMEM, nullptr);
        return;
    }
    ctx->runtime_modules = grown;
    // Only the pointers are stored, so both strings must stay valid as long as the host uses them.
    // The null init is filled in by dlsym at the first uses() of the module.
    ctx->runtime_modules[ctx->runtime_module_count++] = {name, init_symbol, nullptr};
}

VT_EXPORT int vtscript_run_script(vtscript_ctx *ctx, const char *name, int argc, char *const argv[], int *exit_code)
{
    if (ctx == nullptr || name == nullptr) {
        vt_set_last_error(VT_EINVAL, nullptr);
        return -1;
    }
    // Runs share one state, so globals set by an earlier script are still there; only the exit
    // values, argc and argv are set anew.
    begin_run(ctx->state, argc, argv);
    if (load_by_name(ctx, name) != 0)
        return -1;
    return run_chunk(ctx, exit_code);
}

int vtscript_run_buffer(vtscript_ctx *ctx, const char *buffer, size_t length, int argc, char *const argv[],
                        int *exit_code)
{
    // A null buffer is accepted with length 0 and runs as an empty script, which ends with code 0.
    if (ctx == nullptr || (buffer == nullptr && length > 0)) {
        vt_set_last_error(VT_EINVAL, nullptr);
        return -1;
    }
    begin_run(ctx->state, argc, argv);
    if (load_buffer(ctx->state, buffer != nullptr ? buffer : "", length) != 0)
        return -1;
    return run_chunk(ctx, exit_code);
}

} // extern "C"
