// Script module "vtbase": the thread's last error, the installation
// directory, the product user and group, the IPv4 address finder and the
// version records of the system's files.
#include "scripting/script/script_module.h"
#include "core/version/core_record.h"

#include <vtux/elfs.h>
#include <vtux/install.h>
#include <vtux/util.h>
#include <vtux/version.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vt_script {
namespace {

// Copies a text into a record field, cut to the table's width (the
// terminating zero counted) and to the field.
void copy_text(char *field, size_t size, size_t width, const char *text)
{
    // One byte of the smaller bound is kept for the terminating zero: with a width of 32, at most
    // 31 bytes of text survive, however large the field is.
    size_t limit = std::min(width, size) - 1;
    // Clears the whole field, since snprintf writes nothing after its terminator and would leave
    // old bytes there.
    memset(field, 0, size);
    snprintf(field, limit + 1, "%s", text);
}

// The record's texts in table order, with their widths.
struct TextSlot {
    const char *key;
    // Limits only texts going from a script table into a record. In the other direction
    // push_version_table uses the real size of the field.
    size_t width;
};
// The position in this array is the case number in text_field. Reordering one without the other
// would store texts under the wrong keys.
const TextSlot kTexts[] = {{"company", 100}, {"name", 150}, {"bmachine", 100}, {"date", 100}, {"textdomain", 32}};

// Returns a pointer into r itself, so the record must outlive its use. Every index other than 0 to
// 3 ends at textdomain, so callers have to stay within 0 to 4.
char *text_field(version_info &r, int i, size_t *size)
{
    switch (i) {
    case 0: *size = sizeof r.company; return r.company;
    case 1: *size = sizeof r.name; return r.name;
    case 2: *size = sizeof r.machine; return r.machine;
    case 3: *size = sizeof r.date; return r.date;
    default: *size = sizeof r.textdomain; return r.textdomain;
    }
}

// Shares its order with the cases of set_number and get_number; the last key, "rdate", falls to
// their default branch.
const char *const kNumberKeys[] = {"vmajor", "vminor", "vbuild", "vrevision", "vrelease", "rdate"};

// The record's numbers in table order (the build number is unsigned; the
// release date is the record's further number).
void set_number(version_info &r, int i, lua_Integer value)
{
    // Keeps the low 32 bits and reads them as signed, so 4294967295 and -1 both become -1.
    auto v = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
    switch (i) {
    case 0: r.major = v; break;
    case 1: r.minor = v; break;
    case 2: r.build = static_cast<uint32_t>(v); break;
    case 3: r.revision = v; break;
    case 4: r.release = v; break;
    default: r.further = v; break;
    }
}

lua_Integer get_number(const version_info &r, int i)
{
    switch (i) {
    case 0: return r.major;
    case 1: return r.minor;
    // An unsigned build of 4294967295 reaches the script as -1, and set_number turns -1 back into
    // 4294967295, so the value survives a round trip through a table.
    case 2: return static_cast<int32_t>(r.build);
    case 3: return r.revision;
    case 4: return r.release;
    default: return r.further;
    }
}

void push_version_table(lua_State *L, const version_info &record)
{
    // text_field needs a record it may hand out for writing, so a copy stands in for the const
    // one.
    version_info r = record;
    // Room for the five texts and six numbers, so the table need not grow while it is filled.
    lua_createtable(L, 0, 11);
    for (int i = 0; i < 5; ++i) {
        size_t size = 0;
        char *field = text_field(r, i, &size);
        // strnlen stops at the end of the field, so a text that fills it without a terminating
        // zero is still read within bounds.
        lua_pushlstring(L, field, strnlen(field, size));
        lua_setfield(L, -2, kTexts[i].key);
    }
    for (int i = 0; i < 6; ++i) {
        lua_pushinteger(L, get_number(r, i));
        lua_setfield(L, -2, kNumberKeys[i]);
    }
}

int script_vterrno(lua_State *L)
{
    push_int32(L, *__debug_get_error());
    return 1;
}

int script_vtstrerror(lua_State *L)
{
    int count = lua_gettop(L);
    if (count == 0) {
        lua_pushstring(L, __debug_get_errstr(*__debug_get_error()));
        return 1;
    }
    // Checks every code before the first text is pushed, so a bad argument raises an error with no
    // results half built.
    for (int i = 1; i <= count; ++i)
        check_uint32(L, i);
    for (int i = 1; i <= count; ++i)
        lua_pushstring(L, __debug_get_errstr(check_uint32(L, i)));
    // The texts lie above the arguments on the stack, so the top count values are the results, in
    // the order of the codes.
    return count;
}

int script_set_last_error(lua_State *L)
{
    // Without arguments the call resets the error to VT_OK; otherwise the first is the code and
    // the optional second its text.
    if (lua_gettop(L) == 0) {
        vt_set_last_error(VT_OK, nullptr);
        return 0;
    }
    uint32_t code = check_uint32(L, 1);
    if (lua_gettop(L) >= 2)
        vt_set_last_error(code, "%s", luaL_checkstring(L, 2));
    else
        vt_set_last_error(code, nullptr);
    return 0;
}

int script_install_path(lua_State *L)
{
    char path[4096];
    lua_pushstring(L, vtget_install_path(path, sizeof path));
    return 1;
}

int script_vtgetip(lua_State *L)
{
    const char *text = luaL_checkstring(L, 1);
    char address[1024];
    // The buffer starts uninitialised, so a failure puts an empty string in it; the script sees ""
    // and not nil.
    if (vtgetip(text, address, sizeof address) != VT_OK)
        address[0] = '\0';
    lua_pushstring(L, address);
    return 1;
}

int script_vtuid(lua_State *L)
{
    push_int32(L, static_cast<uint32_t>(vtuid(nullptr, 0)));
    return 1;
}

int script_vtgid(lua_State *L)
{
    push_int32(L, static_cast<uint32_t>(vtgid(nullptr, 0)));
    return 1;
}

int script_get_version(lua_State *L)
{
    // Without a path the table describes the core itself; with one it holds the record read from
    // that file, or the result is nil if the read fails.
    if (lua_gettop(L) == 0) {
        push_version_table(L, *vt::core_version_info());
        return 1;
    }
    const char *path = luaL_checkstring(L, 1);
    version_info record{};
    if (ELF_read_vtversion(path, &record) != 0)
        return push_nil(L);
    push_version_table(L, record);
    return 1;
}

int script_version_sprintf(lua_State *L)
{
    const char *format = luaL_checkstring(L, 1);
    if (lua_gettop(L) != 2)
        return raise(L, "expecting exactly 2 parameters");
    if (!lua_istable(L, 2))
        return raise(L, "expecting a table");
    version_info record{};
    for (int i = 0; i < 5; ++i) {
        lua_getfield(L, 2, kTexts[i].key);
        // lua_isstring also accepts numbers, which lua_tostring then converts. A missing key reads
        // as nil and raises the error.
        if (!lua_isstring(L, -1))
            return raise(L, "invalid version table");
        size_t size = 0;
        char *field = text_field(record, i, &size);
        // The text has to be copied before the pop, because Lua guarantees the pointer only while
        // the value is on the stack.
        copy_text(field, size, kTexts[i].width, lua_tostring(L, -1));
        lua_pop(L, 1);
    }
    for (int i = 0; i < 6; ++i) {
        lua_getfield(L, 2, kNumberKeys[i]);
        // A string that converts to a number, such as "12", passes this check too.
        if (!lua_isnumber(L, -1))
            return raise(L, "invalid version table");
        set_number(record, i, lua_tointeger(L, -1));
        lua_pop(L, 1);
    }
    char buffer[1024];
    libversion_sprintf(buffer, sizeof buffer, format, &record);
    lua_pushstring(L, buffer);
    return 1;
}

const NamedConstant kConstants[] = {
    {"VT_OK", VT_OK},
    {"VT_EUNKNOWN", VT_EUNKNOWN},
    {"VT_ETIMEOUT", VT_ETIMEOUT},
    {"VT_ENOMEM", VT_ENOMEM},
    {"VT_EINPROGRESS", VT_EINPROGRESS},
    {"VT_EINVAL", VT_EINVAL},
    {"VT_EAGAIN", VT_EAGAIN},
    {"VT_ECONNREFUSED", VT_ECONNREFUSED},
    {"VT_EPIPE", VT_EPIPE},
    {"VT_EEXIST", VT_EEXIST},
    {"VT_ENOENT", VT_ENOENT},
    {"VT_EABORT", VT_EABORT},
    {"VT_ECANCEL", VT_ECANCEL},
    {"VT_ENOSPC", VT_ENOSPC},
    {"VT_EFAULT", VT_EFAULT},
    {"VT_EBUSY", VT_EBUSY},
    {"VT_ENOSYS", VT_ENOSYS},
    {"VT_EINCOMPLETECONFIG", VT_EINCOMPLETECONFIG},
    {"VT_EDISCONNECTED", VT_EDISCONNECTED},
    {"VT_EACCESS", VT_EACCESS},
    {"VT_ENODATA", VT_ENODATA},
    {"VT_ESYSTEM", VT_ESYSTEM},
};

} // namespace
} // namespace vt_script

using namespace vt_script;

extern "C" int vt_open_vtbase(lua_State *L)
{
    script_register_function(L, "vterrno", script_vterrno);
    script_register_function(L, "vtstrerror", script_vtstrerror);
    script_register_function(L, "vt_set_last_error", script_set_last_error);
    script_register_function(L, "vtget_install_path", script_install_path);
    // A second script name for the same function as the line above.
    script_register_function(L, "get_install_path", script_install_path);
    script_register_function(L, "vtgetip", script_vtgetip);
    script_register_function(L, "vtuid", script_vtuid);
    script_register_function(L, "vtgid", script_vtgid);
    script_register_function(L, "get_version", script_get_version);
    script_register_function(L, "version_sprintf", script_version_sprintf);
    register_constants(L, kConstants);
    return 0;
}
