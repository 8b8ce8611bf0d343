// What the parts of the script host share: finding and loading scripts, the
// context of a state, and the exit of a script.
#pragma once

#include <vtux/vfile.h>
#include <vtux/vtscript.h>

#include <string>

namespace vt_script {

// Global and registry names of the host.
extern const char *const kContextGlobal;   // "__vtscript_ctx"
extern const char *const kContextType;     // "__VTSCRIPT_CONTEXT"
extern const char *const kExitCalled;      // "__vt___exit_called"
extern const char *const kExitCode;        // "__vt___exit_retcode"
extern const char *const kSearchPath;      // "SCRIPT_LIBRARY_PATH"

// The host of a state; raises "Internal error: missing script context".
vtscript_ctx *context_of(lua_State *L);

// Finds a script or data file by name along the search path and in the
// resources: an open stream at position 0 (and the resolved name), or null
// with the last error (VT_ENOENT not found, VT_EACCESS refused).
VFILE *find_script(vtscript_ctx *ctx, const char *name, std::string *resolved);

// Finds and compiles a script: 0 with the chunk pushed, or -1 with the last
// error (search failure, or VT_ESCRIPT with the compiler's message) and the
// stack unchanged.
int load_by_name(vtscript_ctx *ctx, const char *name);

// Compiles a script held in memory as "(memory)"; as load_by_name.
int load_buffer(lua_State *L, const char *buffer, size_t length);

// The script function exit([code]): ends the script with the code.
int script_exit(lua_State *L);
// True when the value at `index` is what exit() raised.
bool is_exit(lua_State *L, int index);

// Sets the host functions and values of a new state (uses, include, ...).
void register_host_globals(lua_State *L);

// native_serialize(value).
int script_native_serialize(lua_State *L);

} // namespace vt_script
