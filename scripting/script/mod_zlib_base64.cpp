// Script modules "zlib" (zlib streams without the gzip wrapper) and
// "base64" (the settings store's Base64 coder, standard alphabet, one line).
// Damaged input gives nil with VT_EINVAL; inflating stops at kMaxInflated
// bytes of output with nil and VT_ENOMEM, so a small hostile stream cannot
// exhaust the host's memory.
#include "scripting/script/script_module.h"

#include <vtux/xmlnode.h>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace vt_script {
namespace {

// Gives scripts four global functions that turn one string into another: compressing and inflating
// through zlib, and Base64 coding in both directions. Arguments are checked first, while no native
// resource is held, then the result is built in a buffer and left on the Lua stack. A failure
// after the argument checks sets the thread's last error and returns nil. The two openers at the
// end put the functions into the state's globals.
constexpr size_t kMaxInflated = 256u << 20;
// Serves as the first buffer size and as the least output room an inflate call gets. Sixteen
// doublings of 4096 land exactly on kMaxInflated.
constexpr size_t kInflateStep = 4096;

// Inflates a whole zlib stream into `out`: VT_OK, VT_EINVAL for a damaged or
// truncated stream, VT_ENOMEM past the limit or without memory.
core_error_code inflate_all(const unsigned char *in, size_t length, std::string *out)
{
    // Zeroing selects zlib's default allocators, which inflateInit reads.
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return VT_ENOMEM;
    z.next_in = const_cast<unsigned char *>(in);
    z.avail_in = static_cast<uInt>(length);
    // Stays in force when the loop ends on damage or a missing dictionary. A truncated stream ends
    // there too: with output room left, zlib reports Z_BUF_ERROR once the input runs out.
    core_error_code result = VT_EINVAL;
    try {
        out->assign(kInflateStep, '\0');
        size_t used = 0;
        int rc = Z_OK;
        while (rc == Z_OK) {
            // The first pass has 4096 bytes free and does not grow. With 1000 used, 3096 are left,
            // so the buffer doubles to 8192. At the limit, break leaves rc at Z_OK, so the checks
            // below keep VT_ENOMEM.
            if (out->size() - used < kInflateStep) {
                if (out->size() >= kMaxInflated) {
                    result = VT_ENOMEM;
                    break;
                }
                out->resize(std::min(out->size() * 2, kMaxInflated), '\0');
            }
            // Set again on each pass because resize may move the buffer.
            z.next_out = reinterpret_cast<unsigned char *>(out->data()) + used;
            z.avail_out = static_cast<uInt>(out->size() - used);
            rc = inflate(&z, Z_SYNC_FLUSH);
            used = out->size() - z.avail_out;
        }
        if (rc == Z_STREAM_END) {
            out->resize(used);
            result = VT_OK;
        } else if (rc == Z_MEM_ERROR) {
            result = VT_ENOMEM;
        }
    } catch (const std::bad_alloc &) {
        result = VT_ENOMEM;
    }
    inflateEnd(&z);
    return result;
}

int script_gzcompress(lua_State *L)
{
    size_t length = 0;
    const char *data = luaL_checklstring(L, 1, &length);
    lua_Integer level = luaL_checkinteger(L, 2);
    // A level out of range, such as 12, is no error; it becomes zlib's default.
    if (level < 0 || level > 9)
        level = Z_DEFAULT_COMPRESSION;
    // The worst-case size goes in; compress2 replaces it with the real length, which is what gets
    // pushed.
    uLongf size = compressBound(static_cast<uLong>(length));
    auto *out = static_cast<Bytef *>(malloc(size));
    if (out == nullptr) {
        vt_set_last_error(VT_ENOMEM, nullptr);
        return push_nil(L);
    }
    if (compress2(out, &size, reinterpret_cast<const Bytef *>(data), static_cast<uLong>(length),
                  static_cast<int>(level)) != Z_OK) {
        free(out);
        vt_set_last_error(VT_EFAULT, nullptr);
        return push_nil(L);
    }
    lua_pushlstring(L, reinterpret_cast<const char *>(out), size);
    free(out);
    return 1;
}

int script_gzuncompress(lua_State *L)
{
    size_t length = 0;
    const char *data = luaL_checklstring(L, 1, &length);
    // inflate_all narrows the length to 32 bits, so a longer string has to stop here.
    if (length > UINT32_MAX) {
        vt_set_last_error(VT_EINVAL, nullptr);
        return push_nil(L);
    }
    // Declared outside the block so that the code outlives the output buffer, which is released
    // before the failure is reported.
    core_error_code rc;
    {
        std::string out;
        rc = inflate_all(reinterpret_cast<const unsigned char *>(data), length, &out);
        if (rc == VT_OK) {
            lua_pushlstring(L, out.data(), out.size());
            return 1;
        }
    }
    vt_set_last_error(rc, nullptr);
    return push_nil(L);
}

int script_base64_encode(lua_State *L)
{
    size_t length = 0;
    const char *data = luaL_checklstring(L, 1, &length);
    b64_encoder *encoder = nullptr;
    // Empty input counts as invalid. The upper bound also keeps the cast to uint32_t below exact.
    if (length == 0 || length > UINT32_MAX / 2) {
        vt_set_last_error(VT_EINVAL, nullptr);
        return push_nil(L);
    }
    if (b64_encoder_create(&encoder) != 0) {
        vt_set_last_error(VT_ENOMEM, nullptr);
        return push_nil(L);
    }
    b64_encoder_init(encoder, data, static_cast<uint32_t>(length));
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    // Each call must lower `left`, or the loop would not end. The Lua buffer may keep pieces on
    // the stack, so nothing else may be pushed until luaL_pushresult.
    while (encoder->left > 0) {
        b64_encoder_next_line(encoder);
        luaL_addstring(&b, encoder->line);
    }
    b64_encoder_free(encoder);
    luaL_pushresult(&b);
    return 1;
}

int script_base64_decode(lua_State *L)
{
    size_t length = 0;
    const char *text = luaL_checklstring(L, 1, &length);
    if (length > UINT32_MAX - 1) {
        vt_set_last_error(VT_EINVAL, nullptr);
        return push_nil(L);
    }
    b64_decoder *decoder = nullptr;
    if (b64_decoder_create(&decoder) != 0) {
        vt_set_last_error(VT_ENOMEM, nullptr);
        return push_nil(L);
    }
    unsigned char *bytes = nullptr;
    uint32_t count = 0;
    int rc = b64_decoder_append(decoder, text, static_cast<uint32_t>(length));
    if (rc == 0)
        rc = b64_decoder_finish(decoder, &bytes, &count);
    // One release covers success and failure. The decoded bytes are separate from the decoder and
    // are freed after Lua has copied them.
    b64_decoder_free(decoder);
    if (rc != 0) {
        // Only -7 is reported as bad input; other codes become VT_ENOMEM.
        vt_set_last_error(rc == -7 ? VT_EINVAL : VT_ENOMEM, nullptr);
        return push_nil(L);
    }
    lua_pushlstring(L, reinterpret_cast<const char *>(bytes), count);
    free(bytes);
    return 1;
}

} // namespace
} // namespace vt_script

using namespace vt_script;

extern "C" int vt_open_zlib(lua_State *L)
{
    script_register_function(L, "gzcompress", script_gzcompress);
    script_register_function(L, "gzuncompress", script_gzuncompress);
    return 0;
}

extern "C" int vt_open_base64(lua_State *L)
{
    script_register_function(L, "base64_encode", script_base64_encode);
    script_register_function(L, "base64_decode", script_base64_decode);
    return 0;
}
