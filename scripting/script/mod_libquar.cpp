// Runtime script module of the quarantine (luareg_libquar): open a
// quarantine as a "QHANDLE.obj", list its items, read their metadata, read
// an item's content through a "QFILE.obj" (unscrambled as it was before it
// was quarantined) and delete items.
//
// A QFILE holds the open item and a read-only window over its content, from
// just after the item head and the serialised metadata to the end of the
// item file. multifile_get_info holds the quarantine's index lock for the
// whole call and opens each item without taking it again.
//
// In the item info table "uuid" is the low 32 bits of the unique id (as the
// item list is the place that carries the full 64-bit id).
#include "scripting/script/script_module.h"
#include "protection/quarantine/quar_items.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/quarantine.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace vt_script {
namespace {

// The code gives scripts two kinds of object, an open quarantine and an open item, each holding
// one C pointer in a slot. Methods fetch that pointer through handle_of or file_of, which raise
// once it is null, and closing sets it to null. An item is opened by open_item, alone or in a
// batch, and is released by close_file. Failures are mostly reported as nil or -1 with the reason
// in the library's last error; the batch lookup puts the error into each entry instead.
const char *const kHandleType = "QHANDLE.obj";
const char *const kFileType = "QFILE.obj";

// Owns both the item and the window. The ids are those the caller asked for, already checked
// against the item by open_item. It is allocated with calloc, so close_file releases it with free.
struct QuarFile {
    uint32_t sid;
    uint64_t uuid;
    lq_quarfile *item;
    VFILE *window;
};

// Serves twice in luareg_libquar: as global constants, and turned round as the table from number
// to name.
const NamedConstant kParams[] = {
    {"QPN_I_INT", QPN_I_INT},
    {"QPN_I_SIZE", QPN_I_SIZE},
    {"QPN_I_TIMESTAMP", QPN_I_TIMESTAMP},
    {"QPN_SZ_STRING", QPN_SZ_STRING},
    {"QPN_SZ_OFNAME", QPN_SZ_OFNAME},
    {"QPN_SZ_IP", QPN_SZ_IP},
    {"QPN_SZ_STATUS", QPN_SZ_STATUS},
    {"QPN_SZ_MAILFROM", QPN_SZ_MAILFROM},
    {"QPN_SZ_RCPTTO", QPN_SZ_RCPTTO},
    {"QPN_SZ_SUBJECT", QPN_SZ_SUBJECT},
    {"QPN_SZ_SPAMSTAMP", QPN_SZ_SPAMSTAMP},
    {"QPN_SZ_AGENT", QPN_SZ_AGENT},
    {"QPN_SZ_FORAGENT", QPN_SZ_FORAGENT},
    {"QPN_SZ_URI", QPN_SZ_URI},
    {"QPN_ST_STRUCT", QPN_ST_STRUCT},
    {"QPN_LS_LIST", QPN_LS_LIST},
    {"QPN_LS_OBJINFO", QPN_LS_OBJINFO},
};

const NamedConstant kFlags[] = {
    {"VTQ_JUST_COPY", VTQ_JUST_COPY}, {"VTQ_FILE", VTQ_FILE},           {"VTQ_SMTP", VTQ_SMTP},
    {"VTQ_CREATE", VTQ_CREATE},       {"VTQ_CRLFMAGIC", VTQ_CRLFMAGIC}, {"VTQ_PARAMTYPE_MASK", VTQ_PARAMTYPE_MASK},
};

// Sets a bare code with no message of its own; open_item calls vt_set_last_error directly where it
// has details to give.
void set_last_code(core_error_code code)
{
    vt_set_last_error(code, nullptr);
}

// The open quarantine of a QHANDLE; raises for a closed one.
libquar2_qdir *handle_of(lua_State *L)
{
    // The slot is the place inside the script object that holds the pointer, so a closed object is
    // still of the right type but holds null.
    void *p = *object_slot(L, 1, kHandleType);
    if (p == nullptr)
        raise(L, "expected an open QHANDLE object");
    return static_cast<libquar2_qdir *>(p);
}

// Item counterpart of handle_of. It returns only for an open item, so the QFILE methods use the
// result without a check of their own.
QuarFile *file_of(lua_State *L)
{
    void *p = *object_slot(L, 1, kFileType);
    if (p == nullptr)
        raise(L, "expected an open QFILE object");
    return static_cast<QuarFile *>(p);
}

// The window reads through the item's stream, so it is closed before the item that owns the
// stream.
void close_file(QuarFile *f)
{
    vfclose(f->window);
    lq_quarfile_close(f->item);
    free(f);
}

// Opens item `sid` and checks that it still is `uuid`; null with VT_ENOENT.
QuarFile *open_item(libquar2_qdir *q, uint32_t sid, uint64_t uuid, int lock)
{
    // A lock of 1 lets the call take the index lock itself. 0 is for a caller that already holds
    // it, as multifile_get_info does.
    lq_quarfile *item = lq_quarfile_open(q->quarantine, static_cast<int32_t>(sid), lock);
    if (item == nullptr) {
        set_last_code(VT_ENOENT);
        return nullptr;
    }
    // The number alone is not enough: the item now stored under this sid must also carry the
    // wanted unique id. Otherwise it is closed again and the message names both pairs.
    if (item->id != uuid) {
        vt_set_last_error(VT_ENOENT, VT_("Could not match the requested UUID:SID pair (%llu:%lu <-> %llu:%lu)"),
                          static_cast<unsigned long long>(uuid), static_cast<unsigned long>(sid),
                          static_cast<unsigned long long>(item->id), static_cast<unsigned long>(sid));
        lq_quarfile_close(item);
        return nullptr;
    }
    // The content follows the head and the metadata, so 200 bytes of metadata put it at
    // kItemHeaderSize + 200. The length is widened first so that the sum is done in 64 bits.
    uint64_t start = kItemHeaderSize + static_cast<uint64_t>(item->metadata_length);
    struct stat st {};
    // A failed fstat counts as an end of 0, which lies before the start and so leads to the
    // failure path below.
    uint64_t end = fstat(fileno(item->stream), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // The comparison guards the unsigned subtraction: a start of 300 and an end of 250 would wrap
    // to a huge length. Equal values are fine and give an empty window.
    VFILE *window = end >= start ? vfoverlay(item->stream, start, end - start, 0) : nullptr;
    auto *f = static_cast<QuarFile *>(calloc(1, sizeof(QuarFile)));
    // A file that is too short, a failed overlay and a failed allocation share this exit. Whatever
    // was obtained is released, and VT_ENOMEM is reported for all three.
    if (window == nullptr || f == nullptr) {
        vfclose(window);
        free(f);
        lq_quarfile_close(item);
        set_last_code(VT_ENOMEM);
        return nullptr;
    }
    *f = {sid, uuid, item, window};
    // The caller now owns the result and must end it with close_file, directly or through a QFILE
    // object.
    return f;
}

void set_integer(lua_State *L, const char *key, lua_Integer value)
{
    lua_pushinteger(L, value);
    lua_setfield(L, -2, key);
}

// For values that may need more than 32 bits, such as unique ids and byte totals. Where lua_Number
// is a double, whole numbers are exact up to 2^53.
void set_number(lua_State *L, const char *key, uint64_t value)
{
    lua_pushnumber(L, static_cast<lua_Number>(value));
    lua_setfield(L, -2, key);
}

void set_text(lua_State *L, const char *key, const char *text)
{
    lua_pushstring(L, text != nullptr ? text : "");
    lua_setfield(L, -2, key);
}

// Pushes the item info table of an open item.
void push_item_info(lua_State *L, const QuarFile *f)
{
    lua_createtable(L, 0, 3);
    set_integer(L, "sid", f->sid);
    // For a unique id of 4294967301 (2^32 + 5) this field holds 5.
    set_integer(L, "uuid", static_cast<uint32_t>(f->uuid));
    // The "meta" table stays on top of the stack while it is filled under numeric parameter ids,
    // and is attached to the info table by the last line of the function.
    lua_newtable(L);
    lq_filedata *md = f->item->metadata;
    for (uint32_t id : {QPN_I_SIZE, QPN_I_TIMESTAMP}) {
        lq_param *p = lq_filedata_get_param(md, id);
        // -1 stands for "no value" and is left out, whereas 0 is a real value and is stored.
        if (p != nullptr && p->value.integer != -1) {
            lua_pushinteger(L, p->value.integer);
            lua_rawseti(L, -2, static_cast<int>(id));
        }
    }
    // Walks the ids by counting, so the text parameters must stay numbered between these two
    // without an id of another value type in the range. Parameters the item lacks are skipped.
    for (uint32_t id = QPN_SZ_OFNAME; id <= QPN_SZ_URI; ++id) {
        lq_param *p = lq_filedata_get_param(md, id);
        if (p != nullptr && p->value.text != nullptr) {
            lua_pushstring(L, p->value.text);
            lua_rawseti(L, -2, static_cast<int>(id));
        }
    }
    lq_param *objects = lq_filedata_get_param(md, QPN_LS_OBJINFO);
    if (objects != nullptr && objects->value.list != nullptr) {
        lua_newtable(L);
        int n = 0;
        // The list keeps its own read position. Without the rewind, a second get_info on the same
        // open item would start where the first one ended.
        lq_objinfo_list_rewind(objects->value.list);
        while (lq_objinfo *o = lq_objinfo_list_next(objects->value.list)) {
            lua_createtable(L, 0, 4);
            set_text(L, "virus", o->virus_name);
            set_text(L, "object", o->object_name);
            set_text(L, "status", o->status);
            set_text(L, "action", o->action);
            lua_rawseti(L, -2, ++n);
        }
        lua_rawseti(L, -2, static_cast<int>(QPN_LS_OBJINFO));
    }
    lua_setfield(L, -2, "meta");
}

// The {sid, uuid} pair of a list entry; false when it is not one. The
// fields are read raw: multifile_get_info holds the index lock meanwhile,
// and no script code (an __index of the entry) may run, raise or reach the
// quarantine while it is held.
bool entry_pair(lua_State *L, int index, uint32_t *sid, uint64_t *uuid)
{
    if (!lua_istable(L, index))
        return false;
    // The pushes below move the top, so a relative index would point elsewhere. With five values
    // on the stack, -1 becomes 5 and keeps naming the entry.
    if (index < 0)
        index = lua_gettop(L) + index + 1;
    lua_pushliteral(L, "sid");
    lua_rawget(L, index);
    lua_pushliteral(L, "uuid");
    lua_rawget(L, index);
    // Asks for the real type, so numeric text such as "12" is not accepted. The outputs are
    // written only when both fields are numbers.
    bool ok = lua_type(L, -2) == LUA_TNUMBER && lua_type(L, -1) == LUA_TNUMBER;
    if (ok) {
        *sid = static_cast<uint32_t>(lua_tointeger(L, -2));
        *uuid = static_cast<uint64_t>(lua_tonumber(L, -1));
    }
    // Leaves the stack as it was found, which the lua_next loops of the callers depend on.
    lua_pop(L, 2);
    return ok;
}

// ---- Functions ----

int script_init(lua_State *L)
{
    core_error_code rc = libquar2_init();
    if (rc != 0)
        set_last_code(rc);
    lua_pushinteger(L, rc == 0 ? 0 : -1);
    return 1;
}

int script_uninit(lua_State *)
{
    libquar2_uninit();
    return 0;
}

// Returns a QHANDLE, or nil with the last error set. A call that reports success but delivers no
// quarantine is treated as VT_ENOENT.
int script_open_quarantine(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    libquar2_qdir *q = nullptr;
    core_error_code rc = libquar2_open_quarantine(name, 0, &q);
    if (rc != 0 || q == nullptr) {
        set_last_code(rc != 0 ? rc : VT_ENOENT);
        return push_nil(L);
    }
    // The object now owns the quarantine, which is closed by close or, failing that, by garbage
    // collection.
    push_object(L, kHandleType, q);
    return 1;
}

// ---- QHANDLE ----

int handle_close(lua_State *L)
{
    // Uses the slot directly and not handle_of, so closing twice raises no error and a collection
    // after close finds null and does nothing.
    void **slot = object_slot(L, 1, kHandleType);
    if (*slot != nullptr)
        libquar2_close_quarantine(static_cast<libquar2_qdir *>(*slot));
    *slot = nullptr;
    return 0;
}

int handle_get_items(lua_State *L)
{
    libquar2_qdir *q = handle_of(L);
    siduuid *list = nullptr;
    int count = 0;
    core_error_code rc = libquar2_build_siduuid_list(q, &list, &count);
    if (rc != 0) {
        set_last_code(rc);
        return push_nil(L);
    }
    lua_createtable(L, count, 0);
    for (int i = 0; i < count; ++i) {
        lua_createtable(L, 0, 2);
        set_integer(L, "sid", list[i].sid);
        // The id goes in as a number and not cut to 32 bits, because open_file and the batch
        // functions compare or use the full id.
        set_number(L, "uuid", list[i].uuid);
        lua_rawseti(L, -2, i + 1);
    }
    // The library hands the array over to the caller, who frees it after copying it into script
    // tables.
    free(list);
    return 1;
}

int handle_get_info(lua_State *L)
{
    libquar2_qdir *q = handle_of(L);
    uint32_t files = 0;
    uint64_t total = 0;
    // The counters are copied to locals under the lock, and the lock is released before any table
    // is built, since building one may raise. If the lock cannot be had, both counters stay 0 and
    // the configuration is still returned.
    if (lq_index_lock_refresh(q->quarantine) == VT_OK) {
        files = hdr_u32(q->quarantine->header, VTQ_HDR_ITEM_COUNT);
        total = hdr_u64(q->quarantine->header, VTQ_HDR_TOTAL_SIZE);
        lq_index_unlock(q->quarantine);
    }
    lua_createtable(L, 0, 2);
    lua_createtable(L, 0, 5);
    set_text(L, "basepath", q->path);
    set_text(L, "qid", q->name);
    set_number(L, "maxsize", q->max_size);
    set_number(L, "maxentries", q->max_entries);
    set_number(L, "ttl", q->max_age);
    lua_setfield(L, -2, "config");
    lua_createtable(L, 0, 2);
    set_integer(L, "filecount", files);
    set_number(L, "totalsize", total);
    lua_setfield(L, -2, "status");
    return 1;
}

int handle_open_file(lua_State *L)
{
    libquar2_qdir *q = handle_of(L);
    auto sid = static_cast<uint32_t>(luaL_checkinteger(L, 2));
    // Read as a number and not an integer, matching the way get_items hands the id out.
    auto uuid = static_cast<uint64_t>(luaL_checknumber(L, 3));
    QuarFile *f = open_item(q, sid, uuid, 1);
    if (f == nullptr)
        return push_nil(L);
    push_object(L, kFileType, f);
    return 1;
}

// Returns a table under the same keys as the given list. Each valid entry gets "errno" and
// "errstr", and "info" only if its item could be opened. Entries that are not a pair of numbers
// are left out of the result.
int handle_multifile_get_info(lua_State *L)
{
    libquar2_qdir *q = handle_of(L);
    if (!lua_istable(L, 2))
        return raise(L, "second paramter is expected to be a table");
    lua_newtable(L);
    // An absolute index, since the loop keeps changing the top of the stack.
    int result = lua_gettop(L);
    // Failing to get the lock does not raise. The loop still runs and gives each valid entry the
    // VT_EFAULT code.
    bool locked = lq_index_lock_light(q->quarantine) == VT_OK;
    lua_pushnil(L);
    while (lua_next(L, 2) != 0) {
        uint32_t sid = 0;
        uint64_t uuid = 0;
        if (entry_pair(L, -1, &sid, &uuid)) {
            // lua_settable uses up a key, but lua_next needs the original to go on. The copy is
            // spent on the result table and the original stays.
            lua_pushvalue(L, -2);
            QuarFile *f = locked ? open_item(q, sid, uuid, 0) : nullptr;
            if (!locked)
                set_last_code(VT_EFAULT);
            lua_newtable(L);
            // Taken right after open_item, before another library call can replace the last error.
            core_error_code code = f != nullptr ? 0 : *__debug_get_error();
            push_int32(L, code);
            lua_setfield(L, -2, "errno");
            lua_pushstring(L, __debug_get_errstr(code));
            lua_setfield(L, -2, "errstr");
            if (f != nullptr) {
                push_item_info(L, f);
                lua_setfield(L, -2, "info");
                // Closed before the next entry is opened, so a long list does not pile up open
                // files.
                close_file(f);
            }
            lua_settable(L, result);
        }
        // Drops the value and keeps the key for the next lua_next.
        lua_pop(L, 1);
    }
    if (locked)
        lq_index_unlock(q->quarantine);
    return 1;
}

int handle_multifile_delete(lua_State *L)
{
    libquar2_qdir *q = handle_of(L);
    if (!lua_istable(L, 2))
        return raise(L, "second paramter is expected to be a table");
    // Cuts off extra arguments so that the next push is sure to land in slot 3.
    lua_settop(L, 2);
    lua_pushnil(L); // slot 3: the pair buffer
    // The pairs live in a userdata of the state, grown 10 pairs at a time,
    // so that an error raised while reading the list frees them too.
    siduuid *pairs = nullptr;
    int count = 0, capacity = 0;
    lua_pushnil(L);
    while (lua_next(L, 2) != 0) {
        uint32_t sid = 0;
        uint64_t uuid = 0;
        if (entry_pair(L, -1, &sid, &uuid)) {
            // At 10 of 10 pairs, a buffer for 20 is made and the 10 are copied over. The old one
            // must stay in slot 3 until the copy is done, as it could be collected once nothing
            // refers to it.
            if (count == capacity) {
                capacity += 10;
                auto *grown = static_cast<siduuid *>(lua_newuserdata(L, sizeof(siduuid) * capacity));
                if (count > 0)
                    memcpy(grown, pairs, sizeof(siduuid) * count);
                pairs = grown;
                lua_replace(L, 3); // keeps the newest buffer referenced
            }
            pairs[count++] = {sid, uuid};
        }
        lua_pop(L, 1);
    }
    int rc = 0;
    // All pairs go to the library in one call. A list without a valid pair deletes nothing and
    // returns 0.
    if (count > 0 && libquar2_delete_su(q, pairs, count, nullptr) != 0) {
        set_last_code(VT_EFAULT);
        rc = -1;
    }
    lua_pushinteger(L, rc);
    return 1;
}

// ---- QFILE ----

int file_close(lua_State *L)
{
    void **slot = object_slot(L, 1, kFileType);
    if (*slot != nullptr)
        close_file(static_cast<QuarFile *>(*slot));
    *slot = nullptr;
    return 0;
}

// Returns the number of bytes and the bytes themselves, or -1 and nil on failure. At the end of
// the content it returns 0 and an empty string.
int file_read(lua_State *L)
{
    QuarFile *f = file_of(L);
    lua_Integer wanted = luaL_checkinteger(L, 2);
    uint64_t size = vfsize(f->window);
    int64_t at = vftello(f->window);
    // With a size of 100, position 90 leaves 10 bytes. A position past the end or a failed tell
    // leaves 0, which keeps the unsigned subtraction from wrapping.
    uint64_t left = at >= 0 && size > static_cast<uint64_t>(at) ? size - static_cast<uint64_t>(at) : 0;
    // Limits the buffer to what is there: 50 wanted with 10 left reads 10. A wanted count of 0 or
    // less reads nothing.
    size_t n = wanted > 0 && static_cast<uint64_t>(wanted) < left ? static_cast<size_t>(wanted)
                                                                  : static_cast<size_t>(wanted > 0 ? left : 0);
    // malloc(0) may return null, which would look like a lack of memory, so at least one byte is
    // asked for.
    auto *buffer = static_cast<unsigned char *>(malloc(n > 0 ? n : 1));
    if (buffer == nullptr) {
        set_last_code(VT_ENOMEM);
        return push_minus_one_nil(L);
    }
    int64_t got = n > 0 ? vfread(buffer, 1, n, f->window) : 0;
    if (got < 0) {
        free(buffer);
        return push_minus_one_nil(L);
    }
    // Undoes the scrambling of the stored content, only for the bytes really read. The call gets
    // no file position, so a read after a seek is handled like one from the start.
    lq_scramble(buffer, static_cast<size_t>(got));
    lua_pushinteger(L, static_cast<lua_Integer>(got));
    lua_pushlstring(L, reinterpret_cast<char *>(buffer), static_cast<size_t>(got));
    // Lua made its own copy of the bytes, so the buffer can go.
    free(buffer);
    return 2;
}

int file_seek(lua_State *L)
{
    QuarFile *f = file_of(L);
    // Offsets count from the first content byte, not from the start of the item file. They are
    // read as a number so that they may exceed 32 bits; the third argument is the plain C whence
    // value.
    auto offset = static_cast<int64_t>(luaL_checknumber(L, 2));
    int whence = static_cast<int>(luaL_checkinteger(L, 3));
    lua_pushinteger(L, vfseek(f->window, offset, whence) == 0 ? 0 : -1);
    return 1;
}

int file_tell(lua_State *L)
{
    QuarFile *f = file_of(L);
    push_int32(L, static_cast<uint32_t>(vftello(f->window)));
    return 1;
}

int file_size(lua_State *L)
{
    QuarFile *f = file_of(L);
    push_int32(L, static_cast<uint32_t>(vfsize(f->window)));
    return 1;
}

int file_rewind(lua_State *L)
{
    QuarFile *f = file_of(L);
    vfseek(f->window, 0, SEEK_SET);
    return 0;
}

int file_get_info(lua_State *L)
{
    QuarFile *f = file_of(L);
    push_item_info(L, f);
    return 1;
}

// __gc and close share one function, so a forgotten handle is cleaned up just like a closed one.
// The null pair ends the list.
const luaL_Reg kHandleMethods[] = {
    {"__gc", handle_close},
    {"close", handle_close},
    {"get_items", handle_get_items},
    {"get_info", handle_get_info},
    {"open_file", handle_open_file},
    {"multifile_get_info", handle_multifile_get_info},
    {"multifile_delete", handle_multifile_delete},
    {nullptr, nullptr},
};

const luaL_Reg kFileMethods[] = {
    {"__gc", file_close},    {"close", file_close},       {"read", file_read},
    {"seek", file_seek},     {"tell", file_tell},         {"size", file_size},
    {"rewind", file_rewind}, {"get_info", file_get_info}, {nullptr, nullptr},
};

} // namespace
} // namespace vt_script

using namespace vt_script;

extern "C" VT_EXPORT int luareg_libquar(lua_State *L)
{
    register_constants(L, kParams);
    register_constants(L, kFlags);
    lua_newtable(L);
    // Lets a script name the numeric keys of an item's "meta" table: the entry at QPN_SZ_SUBJECT
    // is the text "QPN_SZ_SUBJECT".
    for (const NamedConstant &c : kParams) {
        lua_pushstring(L, c.name);
        lua_rawseti(L, -2, static_cast<int32_t>(c.value));
    }
    lua_setglobal(L, "LQ_PARAM_NAMES");
    script_register_function(L, "libquar_init", script_init);
    script_register_function(L, "libquar_uninit", script_uninit);
    script_register_function(L, "libquar_open_quarantine", script_open_quarantine);
    register_type(L, kHandleType, kHandleMethods);
    register_type(L, kFileType, kFileMethods);
    return 0;
}
