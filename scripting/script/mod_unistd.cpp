// Script module "unistd": thin wrappers of POSIX calls for files, users,
// groups, time, signals and process ids, with the usual constants. Each
// wrapper returns the C result and leaves the reason in errno, which scripts
// read with errno() and strerror(). No wrapper starts a program.
#include "scripting/script/script_module.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace vt_script {
namespace {

// The wrappers check their script arguments, make one system or library call and push the outcome:
// a return code, a table or nil. The tables for stat, users, groups and time are filled through
// set_field, which carries numbers as 32 bits. Time tables go both ways, with push_time_table and
// read_time_table agreeing on one list of keys and on full calendar years. A script has to read
// errno right after the failed call, as a later call may change it. This constant is the buffer
// size of the user and group lookups.
constexpr size_t kLookupBuffer = 4096;

// Passes the C result on as it is, 0 or -1 for the calls used here. The returned 1 tells Lua how
// many values were pushed.
int push_call_result(lua_State *L, int rc)
{
    lua_pushinteger(L, rc);
    return 1;
}

// Keeps the low 32 bits of the value. A negative one wraps on the way: a tm_gmtoff of -3600
// reaches push_int32 as 4294963696.
void set_field(lua_State *L, const char *key, int64_t value)
{
    push_int32(L, static_cast<uint32_t>(static_cast<uint64_t>(value)));
    lua_setfield(L, -2, key);
}

void set_text(lua_State *L, const char *key, const char *text)
{
    lua_pushstring(L, text != nullptr ? text : "");
    lua_setfield(L, -2, key);
}

// Turns a stat result into a table, or into nil when rc is not 0. In that case st is not looked
// at.
int push_stat(lua_State *L, int rc, const struct stat64 &st)
{
    if (rc != 0) {
        // Setting the last error and fetching the translated text may change errno, so it is saved
        // first and put back for the script's own errno() call.
        int saved = errno;
        vt_set_last_error(VT_ESYSTEM, VT_("System error: %s"), strerror(saved));
        errno = saved;
        return push_nil(L);
    }
    lua_createtable(L, 0, 13);
    set_field(L, "st_dev", static_cast<int64_t>(st.st_dev));
    set_field(L, "st_ino", static_cast<int64_t>(st.st_ino));
    set_field(L, "st_mode", st.st_mode);
    set_field(L, "st_nlink", static_cast<int64_t>(st.st_nlink));
    set_field(L, "st_uid", st.st_uid);
    set_field(L, "st_gid", st.st_gid);
    set_field(L, "st_rdev", static_cast<int64_t>(st.st_rdev));
    set_field(L, "st_size", st.st_size);
    set_field(L, "st_blksize", st.st_blksize);
    set_field(L, "st_blocks", st.st_blocks);
    set_field(L, "st_atime", st.st_atime);
    set_field(L, "st_mtime", st.st_mtime);
    set_field(L, "st_ctime", st.st_ctime);
    return 1;
}

// Reads the value left by whatever ran last, so it tells something only directly after a failed
// wrapper.
int script_errno(lua_State *L)
{
    lua_pushinteger(L, errno);
    return 1;
}

// Without arguments it describes the current errno. With arguments it returns one text for each
// number, in the same order.
int script_strerror(lua_State *L)
{
    int count = lua_gettop(L);
    if (count == 0) {
        lua_pushstring(L, strerror(errno));
        return 1;
    }
    // All arguments are checked before the first text is pushed. The texts go on top, so the
    // arguments keep their indexes during the second loop.
    for (int i = 1; i <= count; ++i)
        luaL_checkinteger(L, i);
    for (int i = 1; i <= count; ++i)
        lua_pushstring(L, strerror(static_cast<int>(lua_tointeger(L, i))));
    return count;
}

int script_stat(lua_State *L)
{
    const char *path = luaL_checkstring(L, 1);
    struct stat64 st {};
    // st is passed by reference, so push_stat sees what the call wrote into it no matter in which
    // order the arguments are evaluated.
    return push_stat(L, stat64(path, &st), st);
}

// Describes a symbolic link itself where stat follows it, so S_ISLNK can be true only for a mode
// that came from here.
int script_lstat(lua_State *L)
{
    const char *path = luaL_checkstring(L, 1);
    struct stat64 st {};
    return push_stat(L, lstat64(path, &st), st);
}

// Changes the working directory of the whole process, not just of the script.
int script_chdir(lua_State *L)
{
    return push_call_result(L, chdir(luaL_checkstring(L, 1)));
}

int script_chmod(lua_State *L)
{
    if (lua_gettop(L) != 2)
        return raise(L, "expecting 2 parameters");
    const char *path = luaL_checkstring(L, 1);
    // The mode is a plain number, so permissions 0644 have to arrive as 420 (6 * 64 + 4 * 8 + 4).
    auto mode = static_cast<mode_t>(luaL_checkinteger(L, 2));
    return push_call_result(L, chmod(path, mode));
}

int script_chown(lua_State *L)
{
    if (lua_gettop(L) != 3)
        return raise(L, "expecting 3 parameters");
    const char *path = luaL_checkstring(L, 1);
    // A script value of -1 becomes the highest id in the cast, which chown takes as "leave this
    // one unchanged". The same holds for the group.
    auto uid = static_cast<uid_t>(luaL_checkinteger(L, 2));
    auto gid = static_cast<gid_t>(luaL_checkinteger(L, 3));
    return push_call_result(L, chown(path, uid, gid));
}

// The argument of getuserinfo/getgroupinfo: true for an id (a number or a
// numeric text), false for a name; raises for anything else.
bool lookup_by_id(lua_State *L)
{
    if (lua_gettop(L) != 1)
        raise(L, "expecting 1 parameter");
    // lua_isnumber also accepts numeric text, so "1000" is looked up as an id even if an account
    // has that name.
    if (lua_isnumber(L, 1))
        return true;
    if (lua_type(L, 1) != LUA_TSTRING)
        raise(L, "expecting a number or a string");
    return false;
}

// Returns the account as a table, or nil with the reason in errno.
int script_getuserinfo(lua_State *L)
{
    bool by_id = lookup_by_id(L);
    // The texts in pw point into this buffer, so it has to live until they have been pushed.
    char buffer[kLookupBuffer];
    struct passwd pw {};
    struct passwd *found = nullptr;
    int rc = by_id ? getpwuid_r(static_cast<uid_t>(lua_tointeger(L, 1)), &pw, buffer, sizeof buffer, &found)
                   : getpwnam_r(lua_tostring(L, 1), &pw, buffer, sizeof buffer, &found);
    // The _r functions return their error code instead of setting errno, and a missing entry is no
    // error to them: they return 0 and leave found null. Both cases are put into errno here,
    // ENOENT for the missing entry. An entry too big for the buffer comes back as ERANGE.
    if (rc != 0 || found == nullptr) {
        errno = rc != 0 ? rc : ENOENT;
        return push_nil(L);
    }
    lua_createtable(L, 0, 7);
    set_text(L, "pw_name", pw.pw_name);
    set_text(L, "pw_passwd", pw.pw_passwd);
    set_field(L, "pw_uid", pw.pw_uid);
    set_field(L, "pw_gid", pw.pw_gid);
    set_text(L, "pw_gecos", pw.pw_gecos);
    set_text(L, "pw_dir", pw.pw_dir);
    set_text(L, "pw_shell", pw.pw_shell);
    return 1;
}

int script_getgroupinfo(lua_State *L)
{
    bool by_id = lookup_by_id(L);
    char buffer[kLookupBuffer];
    struct group gr {};
    struct group *found = nullptr;
    int rc = by_id ? getgrgid_r(static_cast<gid_t>(lua_tointeger(L, 1)), &gr, buffer, sizeof buffer, &found)
                   : getgrnam_r(lua_tostring(L, 1), &gr, buffer, sizeof buffer, &found);
    if (rc != 0 || found == nullptr) {
        errno = rc != 0 ? rc : ENOENT;
        return push_nil(L);
    }
    lua_createtable(L, 0, 4);
    set_text(L, "gr_name", gr.gr_name);
    set_text(L, "gr_passwd", gr.gr_passwd);
    set_field(L, "gr_gid", gr.gr_gid);
    lua_newtable(L);
    // Member names are the keys and their positions the values, so members root and daemon give
    // root = 1 and daemon = 2. A script can test membership by indexing with a name. The loop ends
    // at the null that closes the C array.
    for (int i = 0; gr.gr_mem != nullptr && gr.gr_mem[i] != nullptr; ++i) {
        lua_pushinteger(L, i + 1);
        lua_setfield(L, -2, gr.gr_mem[i]);
    }
    lua_setfield(L, -2, "gr_mem");
    return 1;
}

int script_getcwd(lua_State *L)
{
    // The size includes the terminator; a longer path makes getcwd fail and the script gets nil.
    char path[4096];
    if (getcwd(path, sizeof path) == nullptr)
        return push_nil(L);
    lua_pushstring(L, path);
    return 1;
}

int script_unlink(lua_State *L)
{
    return push_call_result(L, unlink(luaL_checkstring(L, 1)));
}

int script_kill(lua_State *L)
{
    if (lua_gettop(L) != 2)
        return raise(L, "expecting 2 parameters");
    // Both values are passed on unchanged with their C meaning: process id 0 addresses the
    // caller's own process group, and signal 0 sends nothing but checks whether the target can be
    // signalled.
    auto pid = static_cast<pid_t>(luaL_checkinteger(L, 1));
    auto sig = static_cast<int>(luaL_checkinteger(L, 2));
    return push_call_result(L, kill(pid, sig));
}

// Gives the real user id, not the effective one.
int script_getuid(lua_State *L)
{
    push_int32(L, getuid());
    return 1;
}

int script_getgid(lua_State *L)
{
    push_int32(L, getgid());
    return 1;
}

int script_time(lua_State *L)
{
    push_int32(L, static_cast<uint32_t>(time(nullptr)));
    return 1;
}

// The position in this list ties three places together: the values array in push_time_table, the
// switch in read_time_table and the loops up to 10. A new key needs all of them changed.
const char *const kTimeKeys[] = {"tm_sec",  "tm_min",  "tm_hour",  "tm_mday",  "tm_mon",
                                 "tm_year", "tm_wday", "tm_yday", "tm_isdst", "tm_gmtoff"};

void push_time_table(lua_State *L, const struct tm &t)
{
    // Same order as kTimeKeys. C counts years from 1900, so 124 is shown as 2024. Months stay as C
    // has them, from 0 for January.
    const int64_t values[] = {t.tm_sec,  t.tm_min,  t.tm_hour,  t.tm_mday,  t.tm_mon,
                              t.tm_year + 1900LL, t.tm_wday, t.tm_yday, t.tm_isdst, t.tm_gmtoff};
    lua_createtable(L, 0, 10);
    for (int i = 0; i < 10; ++i)
        set_field(L, kTimeKeys[i], values[i]);
}

// Reads a time table at `index`; raises for a named number that is not one
// of the ten keys. Entries of other kinds are skipped.
struct tm read_time_table(lua_State *L, int index)
{
    // Keys missing from the table stay 0. A missing tm_year therefore means 1900, and a missing
    // tm_mday means day 0, which mktime takes as the last day of the month before.
    struct tm t {};
    lua_pushnil(L);
    // The index must count from the bottom of the stack, because the key and value pushed here
    // would shift a negative one. The callers pass 1 or 2.
    while (lua_next(L, index) != 0) {
        // The key's type is checked before lua_tostring, which turns a number key into text in
        // place and would confuse the next lua_next.
        if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TNUMBER) {
            const char *key = lua_tostring(L, -2);
            auto value = static_cast<long>(lua_tointeger(L, -1));
            // Stays -1 for an unknown name and so ends in the default branch, which raises.
            int which = -1;
            for (int i = 0; i < 10; ++i)
                if (strcmp(key, kTimeKeys[i]) == 0)
                    which = i;
            switch (which) {
            case 0: t.tm_sec = static_cast<int>(value); break;
            case 1: t.tm_min = static_cast<int>(value); break;
            case 2: t.tm_hour = static_cast<int>(value); break;
            case 3: t.tm_mday = static_cast<int>(value); break;
            case 4: t.tm_mon = static_cast<int>(value); break;
            // Reverses the shift made in push_time_table: 2024 becomes 124.
            case 5: t.tm_year = static_cast<int>(value - 1900); break;
            case 6: t.tm_wday = static_cast<int>(value); break;
            case 7: t.tm_yday = static_cast<int>(value); break;
            case 8: t.tm_isdst = static_cast<int>(value); break;
            case 9: t.tm_gmtoff = value; break;
            default: luaL_error(L, VT_("invalid table index '%s'"), key);
            }
        }
        lua_pop(L, 1);
    }
    return t;
}

// Shared body of localtime and gmtime. Without an argument it converts the current time. An
// argument whose type is not number, numeric text included, counts as time 0.
int broken_down(lua_State *L, struct tm *(*convert)(const time_t *, struct tm *))
{
    if (lua_gettop(L) > 1)
        return raise(L, "expecting at most 1 parameter");
    time_t when = lua_gettop(L) == 0 ? time(nullptr)
                  : lua_type(L, 1) == LUA_TNUMBER ? static_cast<time_t>(lua_tointeger(L, 1)) : 0;
    struct tm t {};
    convert(&when, &t);
    push_time_table(L, t);
    return 1;
}

// Uses the time zone of the process, while gmtime gives UTC.
int script_localtime(lua_State *L)
{
    return broken_down(L, localtime_r);
}

int script_gmtime(lua_State *L)
{
    return broken_down(L, gmtime_r);
}

int script_mktime(lua_State *L)
{
    if (lua_gettop(L) != 1)
        return raise(L, "expecting 1 parameter");
    luaL_checktype(L, 1, LUA_TTABLE);
    struct tm t = read_time_table(L, 1);
    // mktime reads the table as local time and ignores its tm_wday, tm_yday and tm_gmtoff. Values
    // out of range are carried over, so a tm_mon of 12 means January of the next year. The
    // corrected fields are not written back to the script's table.
    push_int32(L, static_cast<uint32_t>(mktime(&t)));
    return 1;
}

// Accepts no argument, a time, a format, a time table, or a format followed by a time or a table.
// Whatever is left out falls back to the default format and the current local time.
int script_strftime(lua_State *L)
{
    // For time 0 in UTC with English names this gives "Thu, 01 Jan 1970 00:00:00 +0000".
    const char *format = "%a, %d %b %Y %H:%M:%S %z";
    int count = lua_gettop(L);
    if (count > 2)
        return raise(L, "expecting at most 2 parameters");
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    if (count >= 1) {
        // The real type decides here, so the text "5" is a format and not a time.
        switch (lua_type(L, 1)) {
        case LUA_TNUMBER: {
            if (count == 2)
                return raise(L, "too many parameters");
            time_t when = static_cast<time_t>(lua_tointeger(L, 1));
            localtime_r(&when, &t);
            break;
        }
        case LUA_TSTRING:
            format = lua_tostring(L, 1);
            if (count == 2) {
                if (lua_type(L, 2) == LUA_TNUMBER) {
                    time_t when = static_cast<time_t>(lua_tointeger(L, 2));
                    localtime_r(&when, &t);
                } else if (lua_istable(L, 2)) {
                    // The fields are used as given, without mktime filling in the rest. For a
                    // correct %a the table needs its own tm_wday, since a missing one is 0 and
                    // prints as Sunday.
                    t = read_time_table(L, 2);
                } else {
                    return raise(L, "second parameter must be an integer or a table");
                }
            }
            break;
        case LUA_TTABLE:
            if (count == 2)
                return raise(L, "too many parameters");
            t = read_time_table(L, 1);
            break;
        default:
            return raise(L, "first argument must be a string, an integer or a table");
        }
    }
    char text[1024];
    // strftime returns 0 when the text and its terminator do not fit, and the buffer is then
    // undefined. Pushing by length gives an empty string in that case and reads none of it.
    size_t n = strftime(text, sizeof text, format, &t);
    lua_pushlstring(L, text, n);
    return 1;
}

int script_sleep(lua_State *L)
{
    // Blocks the calling thread. A signal can end the wait early, and the seconds left over are
    // not reported.
    sleep(static_cast<unsigned>(luaL_checkinteger(L, 1)));
    return 0;
}

int script_usleep(lua_State *L)
{
    // The unit is microseconds, so 500000 waits half a second.
    usleep(static_cast<useconds_t>(luaL_checkinteger(L, 1)));
    return 0;
}

int script_mkdir(lua_State *L)
{
    const char *path = luaL_checkstring(L, 1);
    // Required, and further reduced by the process umask: 493 (0755) under a umask of 022 stays
    // 0755.
    auto mode = static_cast<mode_t>(luaL_checkinteger(L, 2));
    return push_call_result(L, mkdir(path, mode));
}

int script_symlink(lua_State *L)
{
    const char *target = luaL_checkstring(L, 1);
    const char *link = luaL_checkstring(L, 2);
    // The target is stored as text and need not exist. A relative one is resolved from the
    // directory of the link.
    return push_call_result(L, symlink(target, link));
}

int script_rename(lua_State *L)
{
    const char *from = luaL_checkstring(L, 1);
    const char *to = luaL_checkstring(L, 2);
    // An existing file at the new path is replaced in one step. Moving to another file system
    // fails with EXDEV.
    return push_call_result(L, rename(from, to));
}

// Compares the whole type field and does not test single bits, as the kinds overlap: 0x6000 (block
// device) contains the bits of 0x4000 and 0x2000. A mode of 0x81A4 (0100644) masks to 0x8000 and
// is a regular file.
template <unsigned Kind> int is_kind(lua_State *L)
{
    if (lua_gettop(L) != 1 || !lua_isnumber(L, 1))
        return raise(L, "expecting a number");
    lua_pushboolean(L, (static_cast<uint32_t>(lua_tointeger(L, 1)) & 0xF000u) == Kind);
    return 1;
}

// The null pair at the end is needed here, because vt_open_unistd walks this list until it meets a
// null name.
const luaL_Reg kFunctions[] = {
    {"errno", script_errno},       {"strerror", script_strerror},   {"stat", script_stat},
    {"lstat", script_lstat},       {"chdir", script_chdir},         {"chmod", script_chmod},
    {"chown", script_chown},       {"getuserinfo", script_getuserinfo}, {"getgroupinfo", script_getgroupinfo},
    {"getcwd", script_getcwd},     {"unlink", script_unlink},       {"kill", script_kill},
    {"getuid", script_getuid},     {"getgid", script_getgid},       {"time", script_time},
    {"localtime", script_localtime}, {"gmtime", script_gmtime},     {"mktime", script_mktime},
    {"strftime", script_strftime}, {"sleep", script_sleep},         {"usleep", script_usleep},
    {"mkdir", script_mkdir},       {"symlink", script_symlink},     {"rename", script_rename},
    {"S_ISREG", is_kind<0x8000>},  {"S_ISDIR", is_kind<0x4000>},    {"S_ISCHR", is_kind<0x2000>},
    {"S_ISBLK", is_kind<0x6000>},  {"S_ISFIFO", is_kind<0x1000>},   {"S_ISLNK", is_kind<0xA000>},
    {"S_ISSOCK", is_kind<0xC000>}, {nullptr, nullptr},
};

struct Constant {
    const char *name;
    int value;
};

// #name takes the text before the macro is expanded, so the entry pairs the name SIGHUP with its
// number. Handing the argument through a second macro first would turn the name into the number.
#define VT_CONST(name) {#name, name}

// The numbers come from the system headers. Several names may share one value, as EAGAIN and
// EWOULDBLOCK do on Linux, so the list works from name to number but has no unique way back.
const Constant kConstants[] = {
    VT_CONST(SIGHUP), VT_CONST(SIGINT), VT_CONST(SIGQUIT), VT_CONST(SIGILL), VT_CONST(SIGABRT),
    VT_CONST(SIGFPE), VT_CONST(SIGKILL), VT_CONST(SIGSEGV), VT_CONST(SIGPIPE), VT_CONST(SIGALRM),
    VT_CONST(SIGTERM), VT_CONST(SIGUSR1), VT_CONST(SIGUSR2), VT_CONST(SIGCHLD), VT_CONST(SIGCONT),
    VT_CONST(SIGSTOP), VT_CONST(SIGTSTP), VT_CONST(SIGTTIN), VT_CONST(SIGTTOU), VT_CONST(SIGBUS),
    VT_CONST(SIGPOLL), VT_CONST(SIGPROF), VT_CONST(SIGSYS), VT_CONST(SIGTRAP), VT_CONST(SIGURG),
    VT_CONST(SIGVTALRM), VT_CONST(SIGXCPU), VT_CONST(SIGXFSZ),

    VT_CONST(S_IFMT), VT_CONST(S_IFSOCK), VT_CONST(S_IFLNK), VT_CONST(S_IFREG), VT_CONST(S_IFBLK),
    VT_CONST(S_IFDIR), VT_CONST(S_IFCHR), VT_CONST(S_IFIFO), VT_CONST(S_ISUID), VT_CONST(S_ISGID),
    VT_CONST(S_ISVTX), VT_CONST(S_IRWXU), VT_CONST(S_IRUSR), VT_CONST(S_IWUSR), VT_CONST(S_IXUSR),
    VT_CONST(S_IRWXG), VT_CONST(S_IRGRP), VT_CONST(S_IWGRP), VT_CONST(S_IXGRP), VT_CONST(S_IRWXO),
    VT_CONST(S_IROTH), VT_CONST(S_IWOTH), VT_CONST(S_IXOTH),

    VT_CONST(E2BIG), VT_CONST(EACCES), VT_CONST(EADDRINUSE), VT_CONST(EADDRNOTAVAIL),
    VT_CONST(EAFNOSUPPORT), VT_CONST(EAGAIN), VT_CONST(EALREADY), VT_CONST(EBADF), VT_CONST(EBUSY),
    VT_CONST(ECANCELED), VT_CONST(ECHILD), VT_CONST(ECONNABORTED), VT_CONST(ECONNREFUSED),
    VT_CONST(ECONNRESET), VT_CONST(EDEADLK), VT_CONST(EDESTADDRREQ), VT_CONST(EDOM), VT_CONST(EDQUOT),
    VT_CONST(EEXIST), VT_CONST(EFAULT), VT_CONST(EFBIG), VT_CONST(EHOSTDOWN), VT_CONST(EHOSTUNREACH),
    VT_CONST(EIDRM), VT_CONST(EILSEQ), VT_CONST(EINPROGRESS), VT_CONST(EINTR), VT_CONST(EINVAL),
    VT_CONST(EIO), VT_CONST(EISCONN), VT_CONST(EISDIR), VT_CONST(ELOOP), VT_CONST(EMFILE),
    VT_CONST(EMLINK), VT_CONST(EMSGSIZE), VT_CONST(ENAMETOOLONG), VT_CONST(ENETDOWN),
    VT_CONST(ENETRESET), VT_CONST(ENETUNREACH), VT_CONST(ENFILE), VT_CONST(ENOBUFS), VT_CONST(ENODEV),
    VT_CONST(ENOENT), VT_CONST(ENOEXEC), VT_CONST(ENOLCK), VT_CONST(ENOMEM), VT_CONST(ENOMSG),
    VT_CONST(ENOPROTOOPT), VT_CONST(ENOSPC), VT_CONST(ENOSYS), VT_CONST(ENOTBLK), VT_CONST(ENOTCONN),
    VT_CONST(ENOTDIR), VT_CONST(ENOTEMPTY), VT_CONST(ENOTSOCK), VT_CONST(ENOTSUP), VT_CONST(ENOTTY),
    VT_CONST(ENXIO), VT_CONST(EOPNOTSUPP), VT_CONST(EOVERFLOW), VT_CONST(EPERM), VT_CONST(EPFNOSUPPORT),
    VT_CONST(EPIPE), VT_CONST(EPROTONOSUPPORT), VT_CONST(EPROTOTYPE), VT_CONST(ERANGE), VT_CONST(EREMOTE),
    VT_CONST(EROFS), VT_CONST(ESHUTDOWN), VT_CONST(ESPIPE), VT_CONST(ESOCKTNOSUPPORT), VT_CONST(ESRCH),
    VT_CONST(ESTALE), VT_CONST(ETXTBSY), VT_CONST(EUSERS), VT_CONST(EWOULDBLOCK), VT_CONST(EXDEV),
};

#undef VT_CONST

} // namespace
} // namespace vt_script

using namespace vt_script;

extern "C" int vt_open_unistd(lua_State *L)
{
    for (const luaL_Reg *f = kFunctions; f->name != nullptr; ++f)
        script_register_function(L, f->name, f->func);
    // This list has no terminator and is walked by its size, unlike the functions above.
    for (const Constant &c : kConstants)
        script_register_constant(L, c.name, c.value);
    return 0;
}
