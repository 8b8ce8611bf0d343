// Feeds arbitrary bytes to the script functions base64_decode and
// gzuncompress through a script host (and what base64_decode gives back to
// gzuncompress): each must answer with bytes or nil, never crash.
#include <vtux/vtscript.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

const char kScript[] = "local decoded = base64_decode(input) "
                       "local inflated = gzuncompress(input) "
                       "if decoded then gzuncompress(decoded) end "
                       "input = nil";

vtscript_ctx *host()
{
    static vtscript_ctx *ctx = [] {
        vtscript_ctx *c = vtscript_create();
        const char setup[] = "uses('zlib', 'base64')";
        int code = 0;
        if (c == nullptr || vtscript_run_buffer(c, setup, sizeof setup - 1, 0, nullptr, &code) != 0)
            abort();
        return c;
    }();
    return ctx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vtscript_ctx *ctx = host();
    lua_pushlstring(ctx->state, reinterpret_cast<const char *>(data), size);
    lua_setglobal(ctx->state, "input");
    int code = 0;
    if (vtscript_run_buffer(ctx, kScript, sizeof kScript - 1, 0, nullptr, &code) != 0)
        __builtin_trap(); // the functions answer nil; they never raise for bytes
    // What this input made is freed now, not by a later input's collection:
    // otherwise mallocs and frees never balance within one input, and the
    // fuzzer's leak check runs after every input and slows it tenfold.
    lua_gc(ctx->state, LUA_GCCOLLECT, 0);
    return 0;
}
