// Extracting members of an archive, to the file system or to a virtual
// file. Every component below the destination is opened without following
// symbolic links, so no link in the archive (or one placed by an earlier
// member) can lead a later member out of the destination folder; a file is
// written under a temporary name and renamed into place once its digests
// match.
#include "scripting/archive/xar_internal.h"

#include "scripting/vfile/vt_fail.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace vtxar_impl;
using vt_fail::fail;
using vt_fail::fail_system;

namespace {

// dirfd is borrowed: whoever fills a Target keeps the descriptor open for as long as the Target is
// used. `name` is taken relative to it.
struct Target {
    int dirfd;
    std::string name;
};

// Names win over numbers, but just as a pair: if the user is known here and the group is not, the
// uid found is discarded and both stored ids are used. If an id is missing then, the call fails
// with VT_ENOENT. Directories pass mode_too as false, since extract_tree sets their mode after
// filling them.
int restore_owner_and_mode(vtxar_archive *a, const xaradent *e, int fd, bool mode_too)
{
    if (a->flags & VTXAR_FLAG_RESTORE_OWNERSHIP) {
        const char *user = string_or_null(e, XARPROP_USERNAME);
        const char *group = string_or_null(e, XARPROP_GROUPNAME);
        uid_t uid = 0;
        gid_t gid = 0;
        bool resolved = false;
        if (user != nullptr && group != nullptr) {
            std::vector<char> buffer(16384);
            struct passwd pw;
            struct passwd *pwp = nullptr;
            struct group gr;
            struct group *grp = nullptr;
            if (getpwnam_r(user, &pw, buffer.data(), buffer.size(), &pwp) == 0 && pwp != nullptr) {
                uid = pw.pw_uid;
                if (getgrnam_r(group, &gr, buffer.data(), buffer.size(), &grp) == 0 && grp != nullptr) {
                    gid = gr.gr_gid;
                    resolved = true;
                }
            }
        }
        if (!resolved) {
            uint64_t u = 0, g = 0;
            if (!has_int(e, XARPROP_USERID, &u) || !has_int(e, XARPROP_GROUPID, &g))
                return fail(VT_ENOENT);
            uid = static_cast<uid_t>(u);
            gid = static_cast<gid_t>(g);
        }
        if (fchown(fd, uid, gid) != 0)
            return fail_system();
    }
    // The mode comes after the owner because changing the owner can clear the set-user-ID and
    // set-group-ID bits.
    if (mode_too && (a->flags & VTXAR_FLAG_RESTORE_PERMISSIONS)) {
        uint64_t mode = 0;
        if (!has_int(e, XARPROP_MODE, &mode))
            return fail(VT_ENOENT);
        if (fchmod(fd, static_cast<mode_t>(mode & 0xFFF)) != 0)
            return fail_system();
    }
    return 0;
}

// A fresh file beside the destination, made exclusively under a random name.
int make_temporary(int dirfd, std::string *name)
{
    // O_EXCL makes the open fail with EEXIST if the name is taken, and then another name is drawn,
    // up to 100 times. Other errors end the search at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return fail_system();
        static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string candidate = ".vtxar.";
        for (unsigned char r : random)
            candidate += letters[r % 62];
        int fd = openat(dirfd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *name = candidate;
            return fd;
        }
        if (errno != EEXIST)
            return fail_system();
    }
    return fail(VT_EEXIST);
}

// Reports through `why` whether the length (1) or the content (2) differs, which picks the message
// in extract_file. Lengths are compared first, so memcmp stays inside both buffers: a stored
// 16-byte MD5 against a computed 20-byte SHA-1 ends with 1. Two empty digests match.
bool same_digest(const std::vector<unsigned char> &computed, const xaradent *e, uint32_t tag, int *why)
{
    const unsigned char *saved = nullptr;
    uint32_t length = 0;
    xaradent_propget_bstring(e, tag, &saved, &length);
    if (length != computed.size()) {
        *why = 1;
        return false;
    }
    if (length != 0 && memcmp(saved, computed.data(), length) != 0) {
        *why = 2;
        return false;
    }
    return true;
}

// The order is fixed: pump into the temporary file, compare digests, flush, set owner and mode,
// then rename. A failure before the rename leaves a file already at the destination as it was.
int extract_file(vtxar_archive *a, xaradent *e, const Target &to)
{
    if (excluded(a, to.name.c_str()))
        return 0;
    uint64_t offset = 0, size = 0;
    int arc = 0, hash = 0;
    if (member_window(a, e, &offset, &size, &arc, &hash) != 0)
        return -1;
    struct stat st;
    bool exists = fstatat(to.dirfd, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // Just ENOENT means the name is free. Another error, such as a denied search, says nothing
    // about the name and must not be taken for it.
    if (!exists && errno != ENOENT)
        return fail_system();
    // Even with the overwrite flag just a regular file is replaced; a directory or symbolic link
    // under that name gives VT_EEXIST.
    if (exists && (!(a->flags & VTXAR_FLAG_RESTORE_OVERWRITE) || !S_ISREG(st.st_mode))) {
        vt_set_last_error(VT_EEXIST, nullptr);
        return -1;
    }

    std::string temporary;
    // The temporary file lives in the destination's own directory, so the rename stays within one
    // directory and can replace the old file in a single step.
    int fd = make_temporary(to.dirfd, &temporary);
    if (fd < 0)
        return -1;
    // From here on each failure before the rename has to call this, or the temporary file stays
    // behind.
    auto discard = [&]() { unlinkat(to.dirfd, temporary.c_str(), 0); };
    FILE *file = fdopen(fd, "w+");
    if (file == nullptr) {
        // errno is recorded before close, which could change it.
        fail_system();
        close(fd);
        discard();
        return -1;
    }
    VfPtr destination(vfopen(file, 1));
    if (!destination) {
        fclose(file);
        discard();
        return -1;
    }
    VfPtr source(vfoverlay(a->file, offset, size, 0));
    TextPtr relpath(path_or_name(a, e, a->current));
    vtxar_progress_info info = {VTXAR_EXTRACTING, a, e, source.get(), destination.get(), relpath.get()};
    Pumped result;
    int why = 0;
    // A null source is caught here, before the pump runs. The info above merely carries the
    // pointer.
    bool ok = source && pump(a, arc, hash, false, source.get(), destination.get(), &info, &result) == 0;
    // When extracting, the input side is the stored data and the output side the plain data, so
    // the pairing is the reverse of add_file_data. Both must match.
    if (ok && (!same_digest(result.input_digest, e, XARPROP_COMP_HASH, &why) ||
               !same_digest(result.output_digest, e, XARPROP_UNCOMP_HASH, &why))) {
        fail_text(VT_EFAULT, why == 1 ? "The recorded size for one of the hashes is out of bounds"
                                      : "One of the computed hashes does not match its saved counterpart");
        ok = false;
    }
    // Flushing comes first because a later write could clear the set-user-ID bit again. fd is
    // still open here, as `destination` is not released until after the rename.
    ok = ok && vfflush(destination.get()) == 0 && restore_owner_and_mode(a, e, fd, true) == 0;
    // When an existing file is replaced, its successor's data must be on disk before the rename;
    // otherwise a crash could leave the new name with incomplete content and the old file gone.
    if (ok && exists && fsync(fd) != 0)
        ok = fail_system() == 0;
    if (ok && renameat(to.dirfd, temporary.c_str(), to.dirfd, to.name.c_str()) != 0)
        ok = fail_system() == 0;
    if (!ok) {
        destination.reset();
        discard();
        return -1;
    }
    destination.reset();
    // A hardlink that comes later in the walk looks its target up in this index by id.
    if (!vtxar_arcidx_add(a->id_index, e))
        return -1;
    return 0;
}

int extract_symlink(vtxar_archive *a, xaradent *e, const Target &to)
{
    if (excluded(a, to.name.c_str()))
        return 0;
    const char *target = string_or_null(e, XARPROP_SYMLINK);
    if (target == nullptr)
        return fail(VT_ENOENT);
    struct stat st;
    if (fstatat(to.dirfd, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // With the overwrite flag a regular file or a link may be replaced, but not a directory.
        // The old name has to be removed first, because symlinkat does not replace an existing
        // one.
        if (!(a->flags & VTXAR_FLAG_RESTORE_OVERWRITE) || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
            vt_set_last_error(VT_EEXIST, nullptr);
            return -1;
        }
        if (unlinkat(to.dirfd, to.name.c_str(), 0) != 0)
            return fail_system();
    } else if (errno != ENOENT) {
        return fail_system();
    }
    if (symlinkat(target, to.dirfd, to.name.c_str()) != 0)
        return fail_system();
    return 0;
}

// Opens the directory that holds `e` below `base`, component by component,
// never following a symbolic link.
int open_parent_below(vtxar_archive *a, const xaradent *e, const xaradent *base, int basefd)
{
    std::vector<const xaradent *> chain;
    for (const xaradent *p = parent_of(a, e); p != nullptr && p != base; p = parent_of(a, p))
        chain.push_back(p);
    // The loop closes the descriptor it leaves behind at each step, so it starts from a duplicate
    // and basefd stays open for the caller.
    int fd = dup(basefd);
    if (fd < 0)
        return fail_system();
    // The chain was collected from the bottom up, so it is read backwards: for d1/d2/f it holds
    // d2, d1, and d1 is opened first.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const char *name = member_name(*it);
        if (check_member_name(name) != 0) {
            close(fd);
            return -1;
        }
        int next = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        if (next < 0)
            return fail_system();
        fd = next;
    }
    return fd;
}

// The climb starts at the parent, so `base` is not looked for in `e` itself.
bool is_below(vtxar_archive *a, const xaradent *e, const xaradent *base)
{
    for (const xaradent *p = parent_of(a, e); p != nullptr; p = parent_of(a, p))
        if (p == base)
            return true;
    return false;
}

// Links to the copy of the target on disk, so the target must have been extracted by then.
int extract_hardlink(vtxar_archive *a, xaradent *e, const Target &to, const xaradent *base, int basefd)
{
    if (excluded(a, to.name.c_str()))
        return 0;
    uint64_t target_id = 0;
    if (!has_int(e, XARPROP_HARDLINK, &target_id))
        return fail(VT_ENOENT);
    xaradent *target = vtxar_arcidx_find_uid(a->id_index, target_id);
    // The target has to lie below `base`, since basefd stands for that entry and a path to the
    // target can be built from there alone.
    if (target == nullptr || !is_below(a, target, base) || check_member_name(member_name(target)) != 0)
        return fail(VT_EFAULT);
    vt::unique_fd parent(open_parent_below(a, target, base, basefd));
    if (!parent.valid())
        return -1;
    if (linkat(parent.get(), member_name(target), to.dirfd, to.name.c_str(), 0) != 0)
        return fail_system();
    return 0;
}

// `base` and basefd are handed down unchanged, so that a hardlink at whatever depth can find its
// target from the top; parentfd follows the recursion. When dir is base itself, no directory is
// made and the children go straight into parentfd.
int extract_tree(vtxar_archive *a, xaradent *dir, const xaradent *base, int basefd, int parentfd, int depth)
{
    if (depth > kMaxDepth)
        return fail(VT_EINVAL);
    vt::unique_fd own;
    int fd = parentfd;
    if (dir != base) {
        const char *name = member_name(dir);
        if (check_member_name(name) != 0)
            return -1;
        struct stat st;
        if (fstatat(parentfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // An existing directory is filled further if overwriting is allowed; something else
            // under that name is refused with or without the flag.
            if (!S_ISDIR(st.st_mode) || !(a->flags & VTXAR_FLAG_RESTORE_OVERWRITE)) {
                vt_set_last_error(VT_EEXIST, nullptr);
                return -1;
            }
        } else if (errno != ENOENT) {
            return fail_system();
        } else if (mkdirat(parentfd, name, 0755) != 0) {
            return fail_system();
        }
        // Opened again after the check or mkdirat, with O_NOFOLLOW, so a link put in its place
        // meanwhile makes the open fail.
        own.reset(openat(parentfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!own.valid())
            return fail_system();
        fd = own.get();
        if (restore_owner_and_mode(a, dir, fd, false) != 0)
            return -1;
    }
    const uint32_t *children = nullptr;
    uint32_t count = 0;
    children_of(dir, &children, &count);
    for (uint32_t i = 0; i < count; ++i) {
        xaradent *child = xarad_adent_get(&a->directory, children[i]);
        if (child == nullptr)
            return -1;
        const char *name = member_name(child);
        if (check_member_name(name) != 0)
            return -1;
        // Borrows fd, which `own` keeps open until this call returns, after the children are done.
        Target to = {fd, name};
        int rc = 0;
        switch (entry_type(child)) {
        case VTXAR_ENTTYPE_FILE: rc = extract_file(a, child, to); break;
        case VTXAR_ENTTYPE_DIRECTORY: rc = extract_tree(a, child, base, basefd, fd, depth + 1); break;
        case VTXAR_ENTTYPE_HARDLINK: rc = extract_hardlink(a, child, to, base, basefd); break;
        case VTXAR_ENTTYPE_SYMLINK: rc = extract_symlink(a, child, to); break;
        default: rc = fail(VT_EINVAL); break;
        }
        // The first failing member ends the walk. Members already written stay on disk.
        if (rc != 0)
            return -1;
    }
    // Permissions last, so that a read-only directory can still be filled.
    if (dir != base && (a->flags & VTXAR_FLAG_RESTORE_PERMISSIONS)) {
        uint64_t mode = 0;
        if (!has_int(dir, XARPROP_MODE, &mode))
            return fail(VT_ENOENT);
        if (fchmod(fd, static_cast<mode_t>(mode & 0xFFF)) != 0)
            return fail_system();
    }
    return 0;
}

// Splits a caller's destination path into its folder (opened) and last name.
int open_destination(const std::string &path, Target *to, vt::unique_fd *holder)
{
    std::string dir = ".", name = path;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    holder->reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!holder->valid())
        return fail_system();
    to->dirfd = holder->get();
    to->name = name;
    return 0;
}

} // namespace

extern "C" {

VT_EXPORT int vtxar_archive_extract(vtxar_archive *a, const char *archive_path, const char *fs_path)
{
    if (a == nullptr || fs_path == nullptr)
        return fail(VT_EINVAL);
    xaradent *e = nullptr;
    std::string destination;
    if (lookup(a, archive_path, &e) != 0)
        return -1;
    if (normalized_path(fs_path, &destination) != 0)
        return -1;
    int type = entry_type(e);
    if (type == VTXAR_ENTTYPE_FILE || type == VTXAR_ENTTYPE_SYMLINK) {
        struct stat st;
        Target to;
        vt::unique_fd holder;
        // An existing directory takes the member under its own name; otherwise the last part of
        // the destination is the new name. lstat does not follow a link, so a link to a directory
        // counts as a name.
        if (lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            const char *name = member_name(e);
            if (check_member_name(name) != 0)
                return -1;
            holder.reset(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!holder.valid())
                return fail_system();
            to = {holder.get(), name};
        } else if (open_destination(destination, &to, &holder) != 0) {
            return -1;
        }
        return type == VTXAR_ENTTYPE_FILE ? extract_file(a, e, to) : extract_symlink(a, e, to);
    }
    if (type == VTXAR_ENTTYPE_DIRECTORY) {
        vt::unique_fd base(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!base.valid())
            return fail_system();
        // Taking the parent as base makes extract_tree create the directory itself: extracting
        // docs into out gives out/docs. For the root, base and dir are the same, so its contents
        // land directly in out.
        xaradent *parent = e == a->directory.root ? e : parent_of(a, e);
        return extract_tree(a, e, parent, base.get(), base.get(), 0);
    }
    // A hardlink on its own carries no data and its target need not be on disk, so the call fails
    // and names the target in the message.
    if (type == VTXAR_ENTTYPE_HARDLINK) {
        xaradent *target = xarad_adent_get(&a->directory, int_or(e, XARPROP_HARDLINK, UINT64_MAX));
        TextPtr target_path(target != nullptr ? path_or_name(a, target, a->directory.root) : strdup(""));
        vt_set_last_error(VT_EFAULT,
                          VT_("The object you have requested is a hardlink to '%s'. Please extract that file instead."),
                          target_path ? target_path.get() : "");
        return -1;
    }
    return fail(VT_EFAULT);
}

// A compressed member goes through an unlinked temporary file; a stored one
// is read in place.
VT_EXPORT VFILE *vtxar_archive_vfopen(vtxar_archive *a, const char *archive_path, int allow_temporary)
{
    if (a == nullptr) {
        fail(VT_EINVAL);
        return nullptr;
    }
    xaradent *e = nullptr;
    if (lookup(a, archive_path, &e) != 0)
        return nullptr;
    if (entry_type(e) != VTXAR_ENTTYPE_FILE) {
        fail(VT_EINVAL);
        return nullptr;
    }
    uint64_t offset = 0, size = 0;
    int arc = 0, hash = 0;
    if (member_window(a, e, &offset, &size, &arc, &hash) != 0)
        return nullptr;
    // Stored data needs no decoding, so the window in the archive file is handed out directly.
    if (arc == VTXAR_ARC_NONE)
        return vfoverlay(a->file, offset, size, 0);
    if (!allow_temporary) {
        fail(VT_EABORT);
        return nullptr;
    }
    char name[] = "/tmp/vtxarXXXXXX";
    int fd = mkstemp64(name);
    if (fd < 0) {
        fail_system();
        return nullptr;
    }
    // The name goes away at once and the data lives on through the open descriptor, so the file
    // vanishes by itself when the last descriptor is closed.
    unlink(name);
    FILE *file = fdopen(fd, "r+");
    if (file == nullptr) {
        fail_system();
        close(fd);
        return nullptr;
    }
    VFILE *out = vfopen(file, 1);
    if (out == nullptr) {
        fclose(file);
        return nullptr;
    }
    VfPtr source(vfoverlay(a->file, offset, size, 0));
    Pumped result;
    if (!source || pump(a, arc, hash, false, source.get(), out, nullptr, &result) != 0) {
        // The error code is saved around vfclose, which could overwrite it, so the caller sees why
        // the pump failed.
        core_error_code code = *__debug_get_error();
        vfclose(out);
        *__debug_get_error() = code;
        return nullptr;
    }
    // The pump leaves the position behind the last byte written, so it is moved back for the
    // caller to read from the start.
    return vfrewind(out);
}
} // extern "C"
