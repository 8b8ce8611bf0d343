// Archive streams for scripts (runtime module luareg_astreams): a tar writer
// ("TFSTRM.obj") and a bzip2 compressor ("BZSTRM.obj") that hand every
// chunk of output to a global script function named at creation (the sink),
// so a script can produce an archive of any size without holding it.
//
// A sink is looked up by name at every delivery and called in protected
// mode with the chunk and its length; a result other than 0 (or an error in
// the sink) fails the operation that caused the delivery. A tar stream keeps
// an undelivered buffer and offers it again with the next delivery.
//
// Tar entries carry their full size (at most 8 GiB - 1, eleven octal
// digits); a larger entry is refused before anything is written, and
// add_file writes exactly the size of its header (zero-filled when the file
// shrank, cut when it grew), so the stream stays readable whatever happens
// to the file.
#include "scripting/script/script_module.h"

#include <vtux/install.h>

#include <bzlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using namespace vt_script;

const char *const kTarType = "TFSTRM.obj";
const char *const kBz2Type = "BZSTRM.obj";

constexpr size_t kBlock = 512;
constexpr size_t kTarBuffer = 513 * kBlock;
constexpr size_t kTarEnd = 18 * kBlock;
constexpr size_t kCopyPiece = 16384;
constexpr size_t kBzInput = 512 * kBlock;
constexpr size_t kBzOutput = 513 * kBlock;
constexpr uint64_t kMaxEntry = 077777777777ull; // eleven octal digits

struct Stream {
    char *sink;       // name of the global sink function
    uint32_t entries; // entries add_file completed (tar)
    unsigned char *out;
    size_t out_fill;
    // compressor only
    bz_stream bz;
    bool bz_ready;
    unsigned char *in;
    size_t in_fill;
};

void free_stream(Stream *s)
{
    if (s == nullptr)
        return;
    if (s->bz_ready)
        BZ2_bzCompressEnd(&s->bz);
    free(s->in);
    free(s->out);
    free(s->sink);
    free(s);
}

// Hands one chunk to the sink: its status (0 goes on), or -1 after an error
// in the sink (last error VT_EFAULT with its message).
int deliver(lua_State *L, Stream *s, const unsigned char *data, size_t length)
{
    lua_getglobal(L, s->sink);
    lua_pushlstring(L, reinterpret_cast<const char *>(data), length);
    lua_pushinteger(L, static_cast<lua_Integer>(length));
    if (lua_pcall(L, 2, 1, 0) != 0) {
        const char *message = lua_tostring(L, -1);
        vt_set_last_error(VT_EFAULT, "%s", message != nullptr ? message : "?");
        lua_pop(L, 1);
        return -1;
    }
    auto status = static_cast<int32_t>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    return status;
}

// ---- tar writer ----

int tar_put(lua_State *L, Stream *s, const unsigned char *data, size_t length)
{
    while (length > 0) {
        if (s->out_fill == kTarBuffer) {
            if (deliver(L, s, s->out, s->out_fill) != 0)
                return -1;
            s->out_fill = 0;
        }
        size_t n = kTarBuffer - s->out_fill < length ? kTarBuffer - s->out_fill : length;
        memcpy(s->out + s->out_fill, data, n);
        s->out_fill += n;
        data += n;
        length -= n;
    }
    return 0;
}

int tar_zeros(lua_State *L, Stream *s, uint64_t count)
{
    static const unsigned char zeros[kBlock] = {};
    while (count > 0) {
        size_t n = count < kBlock ? static_cast<size_t>(count) : kBlock;
        if (tar_put(L, s, zeros, n) != 0)
            return -1;
        count -= n;
    }
    return 0;
}

int tar_padding(lua_State *L, Stream *s, uint64_t size)
{
    uint64_t rest = size % kBlock;
    return rest == 0 ? 0 : tar_zeros(L, s, kBlock - rest);
}

void octal(unsigned char *field, size_t width, uint64_t value)
{
    char text[32];
    snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
    memcpy(field, text, width - 1);
    field[width - 1] = '\0';
}

void copy_name(unsigned char *field, size_t width, const char *text)
{
    size_t n = strlen(text);
    memcpy(field, text, n < width - 1 ? n : width - 1);
}

// Ids that do not fit their seven digits are written as 0 (root).
uint64_t id_field(uint32_t id)
{
    return id <= 07777777u ? id : 0;
}

int tar_header(lua_State *L, Stream *s, const char *name, uint64_t size)
{
    char user[32] = {}, group[32] = {};
    uid_t uid = vtuid(user, sizeof user);
    gid_t gid = vtgid(group, sizeof group);
    unsigned char h[kBlock] = {};
    copy_name(h, 100, name);
    memcpy(h + 100, "0000644", 8);
    octal(h + 108, 8, id_field(uid));
    octal(h + 116, 8, id_field(gid));
    octal(h + 124, 12, size);
    octal(h + 136, 12, static_cast<uint64_t>(time(nullptr)));
    memset(h + 148, ' ', 8);
    h[156] = '0';
    memcpy(h + 257, "ustar ", 6);
    memcpy(h + 263, " ", 2);
    copy_name(h + 265, 32, user);
    copy_name(h + 297, 32, group);
    unsigned sum = 0;
    for (unsigned char c : h)
        sum += c;
    char checksum[8];
    snprintf(checksum, sizeof checksum, "%06o", sum & 0777777u);
    memcpy(h + 148, checksum, 7); // six digits and the zero; the space stays
    return tar_put(L, s, h, sizeof h);
}

// An entry size from a script: a whole number from 0 to kMaxEntry.
bool entry_size(lua_Number n, uint64_t *size)
{
    if (!(n >= 0) || n > static_cast<lua_Number>(kMaxEntry) || std::floor(n) != n)
        return false;
    *size = static_cast<uint64_t>(n);
    return true;
}

int refuse_size(lua_State *L)
{
    vt_set_last_error(VT_EINVAL, "%s", VT_("entry size outside what a tar header holds (0 to 8 GiB - 1)"));
    return push_minus_one(L);
}

Stream *open_stream(lua_State *L, const char *type)
{
    return static_cast<Stream *>(open_object(L, 1, type));
}

int tar_add_file(lua_State *L)
{
    void **slot = object_slot(L, 2, kVfileType);
    const char *name = luaL_checkstring(L, 3);
    Stream *s = open_stream(L, kTarType);
    if (s == nullptr)
        return push_minus_one(L);
    auto *vf = static_cast<VFILE *>(*slot);
    if (vf == nullptr) {
        vt_set_last_error(VT_EINVAL, "%s", VT_("the object is closed"));
        return push_minus_one(L);
    }
    uint64_t size = vfsize(vf);
    if (size > kMaxEntry)
        return refuse_size(L);
    if (tar_header(L, s, name, size) != 0)
        return push_minus_one(L);
    unsigned char *piece = static_cast<unsigned char *>(malloc(kCopyPiece));
    if (piece == nullptr) {
        vt_set_last_error(VT_ENOMEM, nullptr);
        return push_minus_one(L);
    }
    uint64_t left = size;
    int rc = 0;
    while (left > 0) {
        size_t want = left < kCopyPiece ? static_cast<size_t>(left) : kCopyPiece;
        int64_t got = vfread(piece, 1, want, vf);
        if (got < 0) {
            rc = -1;
            break;
        }
        if (got == 0)
            break; // the file shrank: the rest of the entry is zeros
        if (tar_put(L, s, piece, static_cast<size_t>(got)) != 0) {
            rc = -1;
            break;
        }
        left -= static_cast<uint64_t>(got);
    }
    free(piece);
    if (rc == 0)
        rc = tar_zeros(L, s, left);
    if (rc == 0)
        rc = tar_padding(L, s, size);
    if (rc == 0)
        ++s->entries;
    lua_pushinteger(L, rc);
    return 1;
}

int tar_begin_file(lua_State *L)
{
    const char *name = luaL_checkstring(L, 2);
    lua_Number n = luaL_checknumber(L, 3);
    Stream *s = open_stream(L, kTarType);
    if (s == nullptr)
        return push_minus_one(L);
    uint64_t size = 0;
    if (!entry_size(n, &size))
        return refuse_size(L);
    lua_pushinteger(L, tar_header(L, s, name, size));
    return 1;
}

// The first count bytes of the data (all of it for a larger or negative count).
size_t count_of(lua_Integer count, size_t length)
{
    return count < 0 || static_cast<uint64_t>(count) > length ? length : static_cast<size_t>(count);
}

int tar_write(lua_State *L)
{
    size_t length = 0;
    const char *data = luaL_checklstring(L, 2, &length);
    lua_Integer count = luaL_checkinteger(L, 3);
    Stream *s = open_stream(L, kTarType);
    if (s == nullptr)
        return push_minus_one(L);
    lua_pushinteger(L, tar_put(L, s, reinterpret_cast<const unsigned char *>(data), count_of(count, length)));
    return 1;
}

int tar_end_file(lua_State *L)
{
    lua_Number n = luaL_checknumber(L, 2);
    Stream *s = open_stream(L, kTarType);
    if (s == nullptr)
        return push_minus_one(L);
    uint64_t size = 0;
    if (!entry_size(n, &size))
        return refuse_size(L);
    lua_pushinteger(L, tar_padding(L, s, size));
    return 1;
}

int tar_close(lua_State *L)
{
    void **slot = object_slot(L, 1, kTarType);
    auto *s = static_cast<Stream *>(*slot);
    if (s == nullptr) {
        lua_pushinteger(L, 0);
        return 1;
    }
    *slot = nullptr;
    int rc = s->out_fill > 0 ? deliver(L, s, s->out, s->out_fill) : 0;
    if (rc == 0) {
        unsigned char *end = static_cast<unsigned char *>(calloc(1, kTarEnd));
        if (end == nullptr) {
            vt_set_last_error(VT_ENOMEM, nullptr);
            rc = -1;
        } else {
            rc = deliver(L, s, end, kTarEnd);
            free(end);
        }
    } else {
        rc = -1;
    }
    free_stream(s);
    lua_pushinteger(L, rc);
    return 1;
}

// ---- bzip2 compressor ----

int bz_failed(int rc)
{
    vt_set_last_error(VT_EFAULT, VT_("bzlib2::BZ2_bzCompress() has failed ( %d )"), rc);
    return -1;
}

// Runs the compressor with `action` until `done` holds, delivering what each
// step produces.
template <typename Done> int bz_steps(lua_State *L, Stream *s, int action, int expected, Done done)
{
    for (;;) {
        s->bz.next_out = reinterpret_cast<char *>(s->out);
        s->bz.avail_out = static_cast<unsigned>(kBzOutput);
        int rc = BZ2_bzCompress(&s->bz, action);
        if (rc != expected && rc != BZ_STREAM_END)
            return bz_failed(rc);
        size_t produced = kBzOutput - s->bz.avail_out;
        if (produced > 0 && deliver(L, s, s->out, produced) != 0)
            return -1;
        if (done(rc))
            return 0;
    }
}

int bz_compress_buffer(lua_State *L, Stream *s)
{
    if (s->in_fill == 0)
        return 0; // the compressor refuses a run step without input
    s->bz.next_in = reinterpret_cast<char *>(s->in);
    s->bz.avail_in = static_cast<unsigned>(s->in_fill);
    int rc = bz_steps(L, s, BZ_RUN, BZ_RUN_OK, [s](int) { return s->bz.avail_in == 0; });
    s->in_fill = 0;
    return rc;
}

int bz_write(lua_State *L)
{
    size_t length = 0;
    const char *data = luaL_checklstring(L, 2, &length);
    lua_Integer count = luaL_checkinteger(L, 3);
    Stream *s = open_stream(L, kBz2Type);
    if (s == nullptr)
        return push_minus_one(L);
    size_t left = count_of(count, length);
    int rc = 0;
    while (left > 0 && rc == 0) {
        size_t n = kBzInput - s->in_fill < left ? kBzInput - s->in_fill : left;
        memcpy(s->in + s->in_fill, data, n);
        s->in_fill += n;
        data += n;
        left -= n;
        if (s->in_fill == kBzInput)
            rc = bz_compress_buffer(L, s);
    }
    lua_pushinteger(L, rc);
    return 1;
}

int bz_close(lua_State *L)
{
    void **slot = object_slot(L, 1, kBz2Type);
    auto *s = static_cast<Stream *>(*slot);
    if (s == nullptr) {
        lua_pushinteger(L, 0);
        return 1;
    }
    *slot = nullptr;
    int rc = bz_compress_buffer(L, s);
    if (rc == 0)
        rc = bz_steps(L, s, BZ_FINISH, BZ_FINISH_OK, [](int step) { return step == BZ_STREAM_END; });
    free_stream(s);
    lua_pushinteger(L, rc);
    return 1;
}

// ---- creation ----

// The sink name argument; raises unless it names a global function now.
const char *sink_name(lua_State *L)
{
    const char *name = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : nullptr;
    bool is_function = false;
    if (name != nullptr) {
        lua_getglobal(L, name);
        is_function = lua_isfunction(L, -1);
        lua_pop(L, 1);
    }
    if (!is_function)
        raise(L, "Exepected the name of a function as parameter");
    return name;
}

Stream *new_stream(const char *sink, size_t out_size)
{
    auto *s = static_cast<Stream *>(calloc(1, sizeof(Stream)));
    if (s == nullptr)
        return nullptr;
    s->sink = strdup(sink);
    s->out = static_cast<unsigned char *>(malloc(out_size));
    if (s->sink == nullptr || s->out == nullptr) {
        free_stream(s);
        return nullptr;
    }
    return s;
}

int script_tar_stream_create(lua_State *L)
{
    const char *sink = sink_name(L);
    Stream *s = new_stream(sink, kTarBuffer);
    if (s == nullptr) {
        vt_set_last_error(VT_ENOMEM, nullptr);
        return push_nil(L);
    }
    push_object(L, kTarType, s);
    return 1;
}

int script_bz2_stream_create(lua_State *L)
{
    const char *sink = sink_name(L);
    Stream *s = new_stream(sink, kBzOutput);
    if (s == nullptr || (s->in = static_cast<unsigned char *>(malloc(kBzInput))) == nullptr) {
        free_stream(s);
        vt_set_last_error(VT_ENOMEM, nullptr);
        return push_nil(L);
    }
    if (BZ2_bzCompressInit(&s->bz, 9, 0, 30) != BZ_OK) {
        free_stream(s);
        vt_set_last_error(VT_EFAULT, "%s", VT_("Failed to initialize bzlib2 context"));
        return push_nil(L);
    }
    s->bz_ready = true;
    push_object(L, kBz2Type, s);
    return 1;
}

const luaL_Reg kTarMethods[] = {
    {"__gc", tar_close},  {"add_file", tar_add_file}, {"begin_file", tar_begin_file},
    {"end_file", tar_end_file}, {"write", tar_write}, {"close", tar_close},
    {nullptr, nullptr},
};

const luaL_Reg kBz2Methods[] = {
    {"__gc", bz_close},
    {"write", bz_write},
    {"close", bz_close},
    {nullptr, nullptr},
};

} // namespace

extern "C" VT_EXPORT int luareg_astreams(lua_State *L)
{
    script_register_function(L, "tar_stream_create", script_tar_stream_create);
    script_register_function(L, "bz2_stream_create", script_bz2_stream_create);
    register_type(L, kTarType, kTarMethods);
    return script_register_metatable(L, kBz2Type, kBz2Methods);
}
