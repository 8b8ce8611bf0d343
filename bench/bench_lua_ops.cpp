// The added operators of the script language against arithmetic, side by
// side in one run: the same loop shapes with bitwise operators and integer
// division in the extended interpreter (libvtux), with arithmetic operators
// in the extended interpreter, and with arithmetic operators in Debian's
// stock Lua 5.1 (liblua5.1.so.0, loaded by bench/stock_lua.h so that its
// API calls do not bind to libvtux's). A loop of table, call and
// comparison instructions runs in both interpreters as well. Every loop's
// result is checked (bitwise against the same arithmetic done here, the
// others against stock Lua's) before anything is timed.
// Usage: bench_lua_ops [--rounds N] [--short]
#include "bench/bench_stats.h"
#include "bench/stock_lua.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

namespace {

// Six binary operators per iteration in each loop. In the chained loops
// each result feeds the next operator (latency); in the independent loops
// the operators only read the loop variables (throughput).
const char *const kBitwiseChained = "local n = ... local x, y = 1, 7 "
                                    "for i = 1, n do x = ((x | i) & 0xffff ^^ (i << 2)) >> 1 y = x \\ 3 end "
                                    "return x";
const char *const kArithChained = "local n = ... local x, y = 1, 7 "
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
// Table reads and writes, calls and comparisons: instructions that every
// script runs, for a same-operator comparison of the two interpreters.
const char *const kGeneral =
    "local n = ... local t, s = {0, 0, 0, 0}, 0 local function f(a, b) return a < b and a or b end "
    "for i = 1, n do local j = i % 4 + 1 t[j] = t[j] + f(i, 7) if t[j] > 1e6 then t[j] = 0 end "
    "s = s + #t end return s + t[1]";
int g_iterations = 1000000; // 20 000 in a short run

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

const LuaApi kExtended = {luaL_newstate, luaL_openlibs, luaL_loadstring, lua_pushvalue, lua_pushnumber,
                          lua_pcall,     lua_settop,    lua_tolstring,   lua_close};

template <typename F>
void bind(void *lib, F &slot, const char *name)
{
    if (!vt_bench::bind_stock_lua(lib, slot, name)) {
        std::fprintf(stderr, "stock Lua lacks %s\n", name);
        std::exit(1);
    }
}

const LuaApi *stock_api()
{
    static LuaApi api;
    static const LuaApi *loaded = []() -> const LuaApi * {
        void *lib = vt_bench::open_stock_lua();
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

// A compiled loop in one interpreter, run with the iteration count.
class Loop {
public:
    Loop(const LuaApi *api, const char *source) : api_(api)
    {
        L_ = api->newstate();
        api->openlibs(L_);
        if (api->loadstring(L_, source) != 0)
            vt_bench::fail(std::string("loop does not compile: ") + api->tolstring(L_, -1, nullptr));
    }
    ~Loop() { api_->close(L_); }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    // Runs the loop once; returns its result as text.
    std::string run()
    {
        api_->pushvalue(L_, -1);
        api_->pushnumber(L_, g_iterations);
        if (api_->pcall(L_, 1, 1, 0) != 0)
            vt_bench::fail(std::string("loop failed: ") + api_->tolstring(L_, -1, nullptr));
        std::string result = api_->tolstring(L_, -1, nullptr);
        api_->settop(L_, 1);
        return result;
    }

private:
    const LuaApi *api_;
    lua_State *L_;
};

// What the bitwise loops return, by the 32-bit rules of the operators.
std::string expected_bitwise_chained()
{
    uint32_t x = 1;
    for (uint32_t i = 1; i <= static_cast<uint32_t>(g_iterations); i++)
        x = (((x | i) & 0xffff) ^ (i << 2)) >> 1;
    return std::to_string(static_cast<int32_t>(x));
}

std::string expected_bitwise_independent()
{
    return std::to_string(static_cast<int32_t>(5u | static_cast<uint32_t>(g_iterations)));
}

void expect(const std::string &what, const std::string &got, const std::string &want)
{
    if (got != want)
        vt_bench::fail(what + ": got " + got + ", expected " + want);
}

} // namespace

int main(int argc, char **argv)
{
    if (vt_bench::short_mode(argc, argv))
        g_iterations = 20000;
    const LuaApi *stock = stock_api();
    if (!stock)
        vt_bench::peer_missing("stock Lua 5.1", "liblua5.1-0");
    Loop ext_bit_chained(&kExtended, kBitwiseChained), ext_arith_chained(&kExtended, kArithChained),
        ext_bit_indep(&kExtended, kBitwiseIndependent), ext_arith_indep(&kExtended, kArithIndependent),
        ext_general(&kExtended, kGeneral);
    // Stock Lua's loops, where it is installed.
    std::unique_ptr<Loop> stock_arith_chained, stock_arith_indep, stock_general;
    if (stock) {
        stock_arith_chained = std::make_unique<Loop>(stock, kArithChained);
        stock_arith_indep = std::make_unique<Loop>(stock, kArithIndependent);
        stock_general = std::make_unique<Loop>(stock, kGeneral);
    }

    expect("chained bitwise", ext_bit_chained.run(), expected_bitwise_chained());
    expect("independent bitwise", ext_bit_indep.run(), expected_bitwise_independent());
    if (stock) {
        expect("chained arithmetic", ext_arith_chained.run(), stock_arith_chained->run());
        expect("independent arithmetic", ext_arith_indep.run(), stock_arith_indep->run());
        expect("general", ext_general.run(), stock_general->run());
    }

    std::printf("%d iterations of 6 operators per loop; results checked\n", g_iterations);
    vt_bench::Comparison cmp("script operators");
    auto add_stock = [&](const char *name, const std::unique_ptr<Loop> &loop) {
        return stock ? cmp.add(name, [&loop] { loop->run(); }) : -1;
    };
    int bc = cmp.add("chained bitwise (extended)", [&] { ext_bit_chained.run(); });
    int ac = cmp.add("chained arithmetic (extended)", [&] { ext_arith_chained.run(); });
    int sc = add_stock("chained arithmetic (stock)", stock_arith_chained);
    int bi = cmp.add("independent bitwise (extended)", [&] { ext_bit_indep.run(); });
    int ai = cmp.add("independent arithmetic (extended)", [&] { ext_arith_indep.run(); });
    int si = add_stock("independent arithmetic (stock)", stock_arith_indep);
    int ge = cmp.add("general (extended)", [&] { ext_general.run(); });
    int gs = add_stock("general (stock)", stock_general);
    cmp.run(vt_bench::rounds_from_args(argc, argv));
    cmp.print_times();
    if (!stock)
        return 0;
    std::printf("   -- same operators, extended / stock (target <= 1.05)\n");
    cmp.ratio("chained arithmetic", ac, sc);
    cmp.ratio("independent arithmetic", ai, si);
    cmp.ratio("general", ge, gs);
    std::printf("   -- bitwise (extended) / arithmetic (stock) (target <= 1.3)\n");
    cmp.ratio("chained", bc, sc);
    cmp.ratio("independent", bi, si);
    return 0;
}
