/* Script host: runs scripts of the extended script language inside the core
 * library, finds them in folders and XAR resources, gives them their
 * modules by name, and ends them with an exit code.
 *
 * Trust. Every file the host opens by name (a script found by the search,
 * a data file of open_resource, an archive added as resource) is used only
 * when it is trusted: a regular file whose real path lies below the
 * installation directory, that file and every folder from the installation
 * directory down to it owned by root or the product user (vtuid) and none
 * of them writable by group or others. The checks are made on the
 * descriptor that is then read. Anything else is refused with VT_EACCESS
 * and a message naming the file and the rule it failed; the search does not
 * go on past a refused file. vtscript_run_buffer runs what its caller hands
 * it. Every load refuses precompiled chunks (VT_ESCRIPT).
 *
 * Writing a script module. A module is a C function with the signature of
 * an interpreter C function that registers its globals into the state it is
 * given, with the script_register_* operations below:
 *
 *     static const luaL_Reg chart_methods[] = {{"__gc", chart_close},
 *                                              {"close", chart_close},
 *                                              {NULL, NULL}};
 *     VT_EXPORT int luareg_vtcharts(lua_State *L)
 *     {
 *         script_register_function(L, "chart_create", chart_create);
 *         script_register_constant(L, "CHART_LINES", 1);
 *         script_register_metatable(L, "CHART.obj", chart_methods);
 *         lua_pop(L, 1);   (the metatable stays on the stack)
 *         return 0;
 *     }
 *
 * Exported under its init symbol from libvtux (or any loaded object), the
 * module is opened by a script's uses("name") once the host's owner has
 * registered it with vtscript_register_runtime_module(ctx, "name",
 * "luareg_vtcharts"); the symbol is looked up once per host with
 * dlsym(RTLD_DEFAULT). Code inside the core library may also call the init
 * function directly on ctx->state. Objects handed to scripts are userdata
 * holding one pointer with a named metatable; inside the core library,
 * scripting/script/script_module.h has the helpers that make and check them
 * and that pass result codes as signed 32-bit numbers. */
#ifndef VTUX_VTSCRIPT_H
#define VTUX_VTSCRIPT_H

#include <stddef.h>
#include <vtux/export.h>
#include <vtux/xar.h>

#include <lauxlib.h>
#include <lua.h>

VT_EXTERN_C_BEGIN

/* A module that a script opens by name; the texts are held by reference and
 * must live as long as the host. */
typedef struct vtscript_runtime_module {
    const char *name;        /* compared without regard to case */
    const char *init_symbol; /* exported name of the init function */
    lua_CFunction init;      /* NULL until the first uses() resolves it */
} vtscript_runtime_module;

typedef struct vtscript_ctx {
    lua_State *state;                /* owners may register into it and read globals */
    vtxar_archive **resources;       /* read-only archives, in order of addition */
    size_t resource_count;
    int handler_index;               /* message handler of protected runs: 0, none */
    vtscript_runtime_module *runtime_modules;
    size_t runtime_module_count;
} vtscript_ctx;

/* A new host, or NULL (VT_ENOMEM). */
VT_EXPORT vtscript_ctx *vtscript_create(void);
/* Closes the state (finalising every script object) and the resources. */
VT_EXPORT void vtscript_destroy(vtscript_ctx *ctx);
/* Sets SCRIPT_LIBRARY_PATH: ","-separated folders, ":" before a folder
 * inside the resources (default ".,:/"). */
VT_EXPORT void vtscript_set_script_search_paths(vtscript_ctx *ctx, const char *paths);
/* Opens a trusted archive read-only as resource: 0, or -1 with the reason. */
VT_EXPORT int vtscript_add_XAR_resource(vtscript_ctx *ctx, const char *path);
/* Adds a runtime module; the first registration of a name wins. When the
 * table cannot grow, nothing changes and the last error is VT_ENOMEM. */
VT_EXPORT void vtscript_register_runtime_module(vtscript_ctx *ctx, const char *name, const char *init_symbol);
/* Finds, loads and runs a script: 0 with *exit_code (its returned number or
 * the code of exit(), else 0), or -1 with the last error (VT_ENOENT not
 * found, VT_EACCESS untrusted, VT_ESCRIPT compile or run-time error). */
VT_EXPORT int vtscript_run_script(vtscript_ctx *ctx, const char *name, int argc, char *const argv[],
                                  int *exit_code);
/* The same for a script held in memory (chunk name "(memory)"); the buffer
 * is borrowed. Core library only. */
int vtscript_run_buffer(vtscript_ctx *ctx, const char *buffer, size_t length, int argc, char *const argv[],
                        int *exit_code);

/* Registration operations of every script module; each sets a global of the
 * state and returns 0. */
VT_EXPORT int script_register_function(lua_State *L, const char *name, lua_CFunction function);
/* The value reaches scripts as a signed 32-bit number. */
VT_EXPORT int script_register_constant(lua_State *L, const char *name, int value);
VT_EXPORT int script_register_string(lua_State *L, const char *name, const char *text);
/* Creates (or finds) the registry metatable `name` with __index set to
 * itself and stores the methods of the list (ended by {NULL, NULL}) in it.
 * The metatable stays on the stack; returns 1. */
VT_EXPORT int script_register_metatable(lua_State *L, const char *name, const luaL_Reg *methods);

/* Runtime module of the archive streams: tar_stream_create,
 * bz2_stream_create and the objects "TFSTRM.obj" and "BZSTRM.obj". */
VT_EXPORT int luareg_astreams(lua_State *L);

/* ---- File-type detection over the built-in magic database ---- */

struct magic_set;
/* A detection context (libmagic flags), or NULL with the last error. */
VT_EXPORT struct magic_set *vtmagic_init(int flags);
/* The description of the file, owned by the context; NULL on failure. */
VT_EXPORT const char *vtmagic_file(struct magic_set *context, const char *path);
VT_EXPORT void vtmagic_uninit(struct magic_set *context);

VT_EXTERN_C_END

#endif
