// File and output functions of the patch runner's host: digests of files
// and archive members, the version of an ELF file of the system, owner-
// keeping copy and move, and the two output hooks.
//
// Arguments are checked before any object with a destructor exists, since a
// failed check leaves the function by longjmp.
#include "scripting/patch/patch_internal.h"
#include "scripting/script/script_module.h"
#include "core/base/full_io.h"
#include "core/base/ownership.h"
#include "core/base/replace_file.h"
#include "core/text/hex.h"

#include <vtux/elfs.h>
#include <vtux/errors.h>
#include <vtux/version.h>
#include <vtux/xar.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace vt_patch {
namespace {

constexpr size_t kDigestPiece = 0x100000;
constexpr size_t kCopyPiece = 1024;
constexpr size_t kMaxPath = 4096;

// Finishes the digest, so the context takes no more input afterwards. The 20 bytes become 40 hex
// characters, hence the result is never empty.
std::string sha1_hex(SHA1Context *c)
{
    uint8_t digest[SHA1HashSize];
    SHA1Result(c, digest);
    return vt::hex_encoded(digest, sizeof digest);
}

// Feeds a stream to SHA-1 in 1 MiB pieces; false on a read error.
template <class Read>
bool digest_stream(SHA1Context *c, Read read)
{
    // On the heap, since 1 MiB is a lot for a thread's stack.
    std::vector<uint8_t> piece(kDigestPiece);
    while (true) {
        // `read` returns the number of bytes stored, 0 at the end and a negative value on error. A
        // short count is fine, because only `n` bytes are hashed.
        int64_t n = read(piece.data(), piece.size());
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        SHA1Input(c, piece.data(), static_cast<unsigned int>(n));
    }
}

// Turns errno into the last error and returns -1, so callers can return its result directly. Call
// it straight after the failed call. errno is saved first because setting the message may change
// it.
int fail_system()
{
    int saved = errno;
    vt_set_last_error(VT_ESYSTEM, VT_("System error: %s"), strerror(saved));
    errno = saved;
    return -1;
}

// Copies from the current offsets until end of file: 2500 bytes go as 1024, 1024 and 452. On
// false, `out` may already hold part of the data.
bool copy_bytes(int in, int out)
{
    char piece[kCopyPiece];
    while (true) {
        ssize_t n = read(in, piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!vt::write_full(out, piece, static_cast<size_t>(n)))
            return false;
    }
}

// Writes straight into the destination, so a failure after the second open leaves it truncated or
// partial; move_file goes through a temporary name instead.
int copy_file(const char *source, const char *destination)
{
    struct stat st {};
    if (stat(source, &st) != 0)
        return fail_system();
    vt::unique_fd in(open(source, O_RDONLY | O_CLOEXEC));
    if (!in)
        return fail_system();
    // A newly made file stays private to its creator until the owner and final mode are set below.
    vt::unique_fd out(open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out)
        return fail_system();
    // The mask drops the file type and keeps the permission and special bits: 0100755 becomes
    // 0755.
    if (!copy_bytes(in.get(), out.get()) || fchown(out.get(), st.st_uid, st.st_gid) != 0 ||
        fchmod(out.get(), st.st_mode & 07777) != 0)
        return fail_system();
    // Closed by hand because some file systems report a failed write only at close.
    if (out.close() != 0)
        return fail_system();
    return 0;
}

int script_sha1sum(lua_State *L)
{
    const char *path = luaL_checkstring(L, 1);
    vt::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        fail_system();
        lua_pushnil(L);
        return 1;
    }
    SHA1Context c;
    SHA1Reset(&c);
    bool ok = digest_stream(&c, [&](uint8_t *b, size_t n) { return static_cast<int64_t>(read(fd.get(), b, n)); });
    if (!ok) {
        lua_pushnil(L);
        return 1;
    }
    std::string hex = sha1_hex(&c);
    lua_pushstring(L, hex.c_str());
    return 1;
}

// `hex` doubles as the success flag: it stays empty when the archive, the member or a read fails,
// and the script then gets nil.
int script_vtxar_sha1sum(lua_State *L)
{
    const char *archive_path = luaL_checkstring(L, 1);
    const char *member = luaL_checkstring(L, 2);
    std::string hex;
    {
        vtxar_archive *a = vtxar_archive_open(archive_path, 0);
        VFILE *vf = a != nullptr ? vtxar_archive_vfopen(a, member, 1) : nullptr;
        SHA1Context c;
        SHA1Reset(&c);
        // With an item size of 1, the count returned by vfread is a number of bytes.
        if (vf != nullptr && digest_stream(&c, [&](uint8_t *b, size_t n) { return vfread(b, 1, n, vf); }))
            hex = sha1_hex(&c);
        // The member is closed before the archive it was opened from.
        if (vf != nullptr)
            vfclose(vf);
        if (a != nullptr)
            vtxar_archive_close(a);
    }
    if (hex.empty())
        lua_pushnil(L);
    else
        lua_pushstring(L, hex.c_str());
    return 1;
}

int script_versionof(lua_State *L)
{
    const char *path = luaL_checkstring(L, 1);
    version_info record{};
    if (ELF_read_vtversion(path, &record) != 0) {
        lua_pushnil(L);
        return 1;
    }
    char text[512];
    libversion_sprintf(text, sizeof text, "%V.%v.%r.%D", &record);
    lua_pushstring(L, text);
    return 1;
}

// A failed copy does not raise a Lua error: the script receives -1 and has to check it, or 0 on
// success.
int script_copy(lua_State *L)
{
    const char *source = luaL_checkstring(L, 1);
    const char *destination = luaL_checkstring(L, 2);
    lua_pushinteger(L, copy_file(source, destination));
    return 1;
}

int script_move(lua_State *L)
{
    const char *source = luaL_checkstring(L, 1);
    const char *destination = luaL_checkstring(L, 2);
    lua_pushinteger(L, move_file(source, destination));
    return 1;
}

int script_print_to_stdout(lua_State *L)
{
    print_out(luaL_checkstring(L, 1));
    return 0;
}

int script_print_to_stderr(lua_State *L)
{
    print_err(luaL_checkstring(L, 1));
    return 0;
}

} // namespace

// Tries a rename and copies only when source and destination are on different file systems. The
// journal also restores backups through this function and counts a file as restored on 0.
int move_file(const char *source, const char *destination)
{
    // Taken before the rename so that a missing source fails early; the copy below also needs its
    // owner and mode.
    struct stat st {};
    if (stat(source, &st) != 0)
        return fail_system();
    if (rename(source, destination) == 0)
        return 0;
    if (errno != EXDEV)
        return fail_system();
    // The copy's temporary name is the destination's with ".XXXXXX" added.
    if (strlen(destination) + 7 > kMaxPath) {
        // No system call failed here, so errno is set by hand for fail_system. A destination of
        // 4089 characters still passes, one of 4090 does not.
        errno = ENAMETOOLONG;
        return fail_system();
    }
    vt::unique_fd in(open(source, O_RDONLY | O_CLOEXEC));
    if (!in)
        return fail_system();
    vt::replacement_file out(destination);
    if (!out.valid())
        return fail_system();
    // The owner first: changing it clears the set-user-id and set-group-id
    // bits, which the mode then puts back. The copy is on disk before the
    // source goes, so a power cut cannot lose both.
    if (!copy_bytes(in.get(), out.fd()) || fchown(out.fd(), st.st_uid, st.st_gid) != 0 ||
        !out.commit(st.st_mode & 07777))
        return fail_system();
    // The destination is complete by now, so the move counts as done whatever unlink returns.
    unlink(source);
    return 0;
}

// The quoted names are the ones scripts call, so changing one breaks the scripts that use it.
void register_runner_functions(lua_State *L)
{
    script_register_function(L, "sha1sum", script_sha1sum);
    script_register_function(L, "vtxar_sha1sum", script_vtxar_sha1sum);
    script_register_function(L, "versionof", script_versionof);
    script_register_function(L, "copy", script_copy);
    script_register_function(L, "move", script_move);
    script_register_function(L, "print_to_stdout", script_print_to_stdout);
    script_register_function(L, "print_to_stderr", script_print_to_stderr);
}

} // namespace vt_patch
