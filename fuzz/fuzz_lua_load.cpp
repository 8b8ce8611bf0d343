// Feeds arbitrary text to the script loader: it must compile or fail with a
// Lua error, never crash. The chunk is compiled, not run.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <lauxlib.h>
#include <lua.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::unique_ptr<lua_State, decltype(&lua_close)> state(luaL_newstate(), lua_close);
  if (!state)
    return 0;
  lua_State *L = state.get();
  // Text only: precompiled chunks are trusted input of the interpreter.
  if (size > 0 && data[0] == LUA_SIGNATURE[0])
    return 0;
  int rc = luaL_loadbuffer(L, reinterpret_cast<const char *>(data), size, "=fuzz");
  if (rc != 0 && rc != LUA_ERRSYNTAX && rc != LUA_ERRMEM)
    __builtin_trap();
  if (rc == 0 && !lua_isfunction(L, -1))
    __builtin_trap();
  return 0;
}
