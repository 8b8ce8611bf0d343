// The added operators of the script language against arithmetic, side by
// side in one run (best with --benchmark_repetitions and
// --benchmark_enable_random_interleaving on a busy machine): the same loop shape with bitwise operators and integer
// division in the extended interpreter (libvtux), with arithmetic operators
// in the extended interpreter, and with arithmetic operators in Debian's
// stock Lua 5.1 (liblua5.1.so.0, loaded with its own symbol scope so that
// its API calls do not bind to libvtux's).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

namespace {

// Six binary operators per iteration in each loop. In the chained loops
// each result feeds the next operator (latency); in the independent loops
// the operators only read the loop variables (throughput).
const char *const kBitwiseChained =
    "local n = ... local x, y = 1, 7 "
    "for i = 1, n do x = ((x | i) & 0xffff ^^ (i << 2)) >> 1 y = x \\ 3 end "
    "return x";
const char *const kArithChained =
    "local n = ... local x, y = 1, 7 "
    "for i = 1, n do x = ((x + i) - 0xffff * (i + 2)) - 1 y = x / 3 end "
    "return x";
const char *const kBitwiseIndependent =
    "local n = ... local x, a, b, c, d, e, f = 5 "
    "for i = 1, n do a = x | i b = i & 0xffff c = i << 2 d = i ^^ x e = i >> 1 f = i \\ 3 end "
    "return a";
const char *const kArithIndependent =
    "local n = ... local x, a, b, c, d, e, f = 5 "
    "for i = 1, n do a = x + i b = i - 0xffff c = i * 2 d = i + x e = i - 1 f = i / 3 end "
    "return a";
constexpr double kIterations = 1000000;

// The few API calls the benchmark needs, from either interpreter.
struct LuaApi {
  lua_State *(*newstate)();
  void (*openlibs)(lua_State *);
  int (*loadstring)(lua_State *, const char *);
  void (*pushvalue)(lua_State *, int);
  void (*pushnumber)(lua_State *, lua_Number);
  int (*pcall)(lua_State *, int, int, int);
  void (*settop)(lua_State *, int);
  const char *(*tolstring)(lua_State *, int, size_t *);
  void (*close)(lua_State *);
};

const LuaApi kExtended = {luaL_newstate, luaL_openlibs, luaL_loadstring, lua_pushvalue,
                          lua_pushnumber, lua_pcall,    lua_settop,      lua_tolstring,
                          lua_close};

template <typename F>
void bind(void *lib, F &slot, const char *name) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  if (!slot) {
    std::fprintf(stderr, "stock Lua lacks %s\n", name);
    std::exit(1);
  }
}

const LuaApi *stock_api() {
  static LuaApi api;
  static const LuaApi *loaded = [] () -> const LuaApi * {
    void *lib = dlopen("liblua5.1.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (!lib)
      return nullptr;
    bind(lib, api.newstate, "luaL_newstate");
    bind(lib, api.openlibs, "luaL_openlibs");
    bind(lib, api.loadstring, "luaL_loadstring");
    bind(lib, api.pushvalue, "lua_pushvalue");
    bind(lib, api.pushnumber, "lua_pushnumber");
    bind(lib, api.pcall, "lua_pcall");
    bind(lib, api.settop, "lua_settop");
    bind(lib, api.tolstring, "lua_tolstring");
    bind(lib, api.close, "lua_close");
    return &api;
  }();
  return loaded;
}

void run_loop(benchmark::State &state, const LuaApi *api, const char *source) {
  if (!api) {
    state.SkipWithError("liblua5.1.so.0 not installed (Debian package liblua5.1-0)");
    return;
  }
  lua_State *L = api->newstate();
  api->openlibs(L);
  if (api->loadstring(L, source) != 0) {
    state.SkipWithError(api->tolstring(L, -1, nullptr));
    api->close(L);
    return;
  }
  for (auto _ : state) {
    api->pushvalue(L, -1);
    api->pushnumber(L, kIterations);
    if (api->pcall(L, 1, 1, 0) != 0) {
      state.SkipWithError(api->tolstring(L, -1, nullptr));
      break;
    }
    benchmark::DoNotOptimize(api->tolstring(L, -1, nullptr));
    api->settop(L, 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kIterations * 6));
  api->close(L);
}

void BM_ChainedExtendedBitwise(benchmark::State &state) {
  run_loop(state, &kExtended, kBitwiseChained);
}
void BM_ChainedExtendedArithmetic(benchmark::State &state) {
  run_loop(state, &kExtended, kArithChained);
}
void BM_ChainedStockArithmetic(benchmark::State &state) {
  run_loop(state, stock_api(), kArithChained);
}
void BM_IndependentExtendedBitwise(benchmark::State &state) {
  run_loop(state, &kExtended, kBitwiseIndependent);
}
void BM_IndependentExtendedArithmetic(benchmark::State &state) {
  run_loop(state, &kExtended, kArithIndependent);
}
void BM_IndependentStockArithmetic(benchmark::State &state) {
  run_loop(state, stock_api(), kArithIndependent);
}

BENCHMARK(BM_ChainedExtendedBitwise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainedExtendedArithmetic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainedStockArithmetic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndependentExtendedBitwise)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndependentExtendedArithmetic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndependentStockArithmetic)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
