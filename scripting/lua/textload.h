/* Text-only loading. The interpreter's reader of precompiled chunks trusts
 * its input and can be driven out of bounds by a crafted chunk, so every
 * loader that scripts or the script host reach accepts source text only:
 * a chunk that begins with the precompiled signature (byte 0x1B) is refused
 * with a syntax error "<chunk>: precompiled chunks are not accepted" and the
 * thread's last error VT_ESCRIPT. string.dump still produces such chunks. */
#ifndef VT_SCRIPTING_LUA_TEXTLOAD_H
#define VT_SCRIPTING_LUA_TEXTLOAD_H

#include <stddef.h>

#include "lua.h"

#ifdef __cplusplus
extern "C" {
#endif

/* lua_load for source text only: 0, or an error status with the message on
 * the stack. */
int vt_text_load(lua_State *L, lua_Reader reader, void *data, const char *chunkname);
/* luaL_loadbuffer for source text only. */
int vt_text_loadbuffer(lua_State *L, const char *buffer, size_t size, const char *chunkname);
/* luaL_loadfile for source text only (a first line starting with "#" is
 * skipped; NULL reads standard input). */
int vt_text_loadfile(lua_State *L, const char *filename);

#ifdef __cplusplus
}
#endif

#endif
