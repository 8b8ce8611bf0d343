// Adding files, links and directory trees to an archive. A file's data is
// pumped through the archiver into the heap; a failed add takes its entries
// out of the directory again, so the archive stays as it was.
#include "scripting/archive/xar_internal.h"
#include "core/base/ownership.h"

#include "core/text/split.h"

#include "scripting/vfile/vt_fail.h"

#include <vtux/fileutil.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace vtxar_impl;
using vt_fail::fail;
using vt_fail::fail_system;

namespace {

// `present` is set last, once both names are known, so the other four fields count only when it is
// true; when it is false they may be partly filled.
struct Owner {
    bool present = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user;
    std::string group;
};

// Turns the ids into names with the reentrant lookups. If either id has no name, or a lookup
// fails, `present` stays false and store_owner then records neither ids, names nor mode for the
// entry.
Owner owner_of(uid_t uid, gid_t gid)
{
    Owner owner;
    std::vector<char> buffer(16384);
    struct passwd pw;
    struct passwd *pw_found = nullptr;
    struct group gr;
    struct group *gr_found = nullptr;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &pw_found) != 0 || pw_found == nullptr)
        return owner;
    // Copied at once because pw_name points into `buffer`, which the group lookup below uses
    // again.
    owner.user = pw.pw_name;
    if (getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &gr_found) != 0 || gr_found == nullptr)
        return owner;
    owner.group = gr.gr_name;
    owner.uid = uid;
    owner.gid = gid;
    owner.present = true;
    return owner;
}

// Writes the owner properties that the archive's flags ask for; having nothing to write counts as
// success. The flags are tested first, so the account lookups are skipped when none of the three
// kinds is wanted.
int store_owner(vtxar_archive *a, xaradent *e, const struct stat &st)
{
    uint32_t add_flags = a->flags & 0xFFFFu;
    if ((add_flags & (VTXAR_FLAG_STORE_OWNERSHIP | VTXAR_FLAG_STORE_USERNAMES | VTXAR_FLAG_STORE_PERMISSIONS)) == 0)
        return 0;
    Owner owner = owner_of(st.st_uid, st.st_gid);
    if (!owner.present)
        return 0;
    if ((add_flags & VTXAR_FLAG_STORE_OWNERSHIP) &&
        (xaradent_propset_int(e, XARPROP_USERID, owner.uid) != 0 ||
         xaradent_propset_int(e, XARPROP_GROUPID, owner.gid) != 0))
        return -1;
    if ((add_flags & VTXAR_FLAG_STORE_USERNAMES) &&
        (xaradent_propset_string(e, XARPROP_USERNAME, owner.user.c_str()) != 0 ||
         xaradent_propset_string(e, XARPROP_GROUPNAME, owner.group.c_str()) != 0))
        return -1;
    // The mask keeps the permission, set-user-ID, set-group-ID and sticky bits and drops the file
    // type: a regular file with st_mode 0100644 is stored as 0644.
    if ((add_flags & VTXAR_FLAG_STORE_PERMISSIONS) && xaradent_propset_int(e, XARPROP_MODE, st.st_mode & 0xFFF) != 0)
        return -1;
    return 0;
}

int add_item(vtxar_archive *a, xaradent *parent, int dirfd, const char *name, const struct stat &st, int depth);

int add_file_data(vtxar_archive *a, xaradent *e, int dirfd, const char *name)
{
    // O_NOFOLLOW makes the open fail if the name has turned into a symbolic link since the
    // caller's stat.
    int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail_system();
    FILE *file = fdopen(fd, "r");
    if (file == nullptr) {
        close(fd);
        return fail_system();
    }
    VfPtr source(vfopen(file, 1));
    // Until vfopen succeeds the FILE is still this function's to close, and fclose closes fd with
    // it.
    if (!source) {
        fclose(file);
        return -1;
    }
    // New data starts right behind the heap. With heap_offset 4096 and heap_size 1000, start is
    // 5096; if 300 bytes are stored, heap_size becomes 1300 and the next file starts at 5396.
    // XARPROP_OFFSET records this full position, heap_offset included.
    uint64_t start = a->header.heap_offset + a->header.heap_size;
    VfPtr destination(vfoverlay(a->file, start, VFILE_NO_LIMIT, 0));
    if (!destination)
        return -1;
    TextPtr relpath(path_or_name(a, e, a->current));
    vtxar_progress_info info = {VTXAR_ADDING, a, e, source.get(), destination.get(), relpath.get()};
    Pumped result;
    if (pump(a, a->compression_kind, a->hash_kind, true, source.get(), destination.get(), &info, &result) != 0)
        return -1;
    // When adding, the input side of the pump is the plain data and the output side is what lands
    // in the heap, so the input digest becomes the uncompressed hash. extract_file pairs the two
    // the other way round.
    if (xaradent_propset_int(e, XARPROP_TYPE, VTXAR_ENTTYPE_FILE) != 0 ||
        xaradent_propset_int(e, XARPROP_OFFSET, start) != 0 ||
        xaradent_propset_int(e, XARPROP_SIZE, result.stored) != 0 ||
        xaradent_propset_int(e, XARPROP_ARC_TYPE, static_cast<uint64_t>(a->compression_kind)) != 0 ||
        xaradent_propset_int(e, XARPROP_HASH_TYPE, static_cast<uint64_t>(a->hash_kind)) != 0 ||
        xaradent_propset_bstring(e, XARPROP_UNCOMP_HASH, result.input_digest.data(),
                                 static_cast<uint32_t>(result.input_digest.size())) != 0 ||
        xaradent_propset_bstring(e, XARPROP_COMP_HASH, result.output_digest.data(),
                                 static_cast<uint32_t>(result.output_digest.size())) != 0)
        return -1;
    // The device and inode index lets a later name of the same file become a hardlink, and the id
    // index finds the entry by its id. A file whose pump failed does not get this far, so it is
    // not offered as a link target.
    if (!vtxar_arcidx_add(a->devino_index, e) || !vtxar_arcidx_add(a->id_index, e))
        return -1;
    // Until this line a failure leaves heap_size alone, so the next file starts at the same place
    // and writes over whatever a failed pump left there.
    a->header.heap_size += result.stored;
    return 0;
}

// Adds the children of an open directory to `dir`, recursing through add_item; fd stays the
// caller's. A child that fails ends the loop, and the add_item one level up takes back the
// children already added.
int add_directory_contents(vtxar_archive *a, xaradent *dir, int fd, int depth)
{
    // fdopendir takes over the descriptor it is given, while fd is still needed for the fstatat
    // and add_item calls below, so the listing works on a duplicate.
    int listing = dup(fd);
    if (listing < 0)
        return fail_system();
    vt::unique_dir d(fdopendir(listing));
    if (!d) {
        close(listing);
        return fail_system();
    }
    for (;;) {
        // readdir returns null both at the end and on an error, and errno alone tells them apart.
        // It is cleared on each round because the calls in the loop body may have set it.
        errno = 0;
        struct dirent *item = readdir(d.get());
        if (item == nullptr) {
            if (errno != 0)
                return fail_system();
            return 0;
        }
        if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail_system();
        // Sockets, pipes and devices are passed over without an error, so finding one does not
        // stop the rest of the tree from being added.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
            continue;
        if (add_item(a, dir, fd, item->d_name, st, depth + 1) != 0)
            return -1;
    }
}

// Does the work of add_item without the rollback. It can return -1 with half-made entries still in
// the directory, so call it through add_item.
int add_item_entry(vtxar_archive *a, xaradent *parent, int dirfd, const char *name, const struct stat &st,
                   int depth)
{
    // A directory named "." gets no entry of its own: its contents go straight into `parent`, so
    // the check for a duplicate name does not apply to it.
    bool self = S_ISDIR(st.st_mode) && strcmp(name, ".") == 0;
    if (!self && find_child(a, parent, name) != nullptr) {
        vt_set_last_error(VT_EEXIST, nullptr);
        return -1;
    }
    // Comparing device and inode finds the archive under whatever name or path it is reached.
    // Without this the archive would be read as input while its own heap is being written.
    if (S_ISREG(st.st_mode) && st.st_dev == a->archive_stat.st_dev && st.st_ino == a->archive_stat.st_ino) {
        if (a->message_hook != nullptr) {
            std::string text = std::string("Skipping '") + name + "' - file is the archive";
            a->message_hook(text.c_str());
        }
        return 0;
    }
    if (self) {
        vt::unique_fd fd(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd.valid())
            return fail_system();
        return add_directory_contents(a, parent, fd.get(), depth);
    }

    xaradent *e = xarad_adent_add_fsent(&a->directory, parent);
    if (e == nullptr || xaradent_propset_string(e, XARPROP_NAME, name) != 0)
        return -1;
    // Both must be set before the entry goes into the device and inode index, since that call is
    // handed nothing but the entry.
    e->device = st.st_dev;
    e->inode = st.st_ino;

    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        // If names a and b share one inode, a is stored with its data and b becomes a hardlink
        // entry holding a's id, with no second copy in the heap. The new entry is not indexed yet,
        // so it cannot find itself.
        xaradent *same = vtxar_arcidx_find_devino(a->devino_index, st.st_dev, st.st_ino);
        if (same != nullptr) {
            if (xaradent_propset_int(e, XARPROP_TYPE, VTXAR_ENTTYPE_HARDLINK) != 0 ||
                xaradent_propset_int(e, XARPROP_HARDLINK, same->id) != 0)
                return -1;
            return link_child(parent, e);
        }
    }
    if (S_ISREG(st.st_mode)) {
        if (add_file_data(a, e, dirfd, name) != 0 || store_owner(a, e, st) != 0)
            return -1;
    } else if (S_ISLNK(st.st_mode)) {
        char target[kMaxPath + 1];
        // readlinkat writes no terminator. Reading at most kMaxPath bytes into kMaxPath + 1 leaves
        // room for the one set below.
        ssize_t n = readlinkat(dirfd, name, target, kMaxPath);
        if (n < 0)
            return fail_system();
        target[n] = '\0';
        if (xaradent_propset_int(e, XARPROP_TYPE, VTXAR_ENTTYPE_SYMLINK) != 0 ||
            xaradent_propset_string(e, XARPROP_SYMLINK, target) != 0 || !vtxar_arcidx_add(a->devino_index, e))
            return -1;
    } else {
        // Bounds the recursion. The error travels up through the enclosing add_item calls, so a
        // tree that is too deep is taken out as a whole.
        if (depth > kMaxDepth)
            return fail(VT_EINVAL);
        if (xaradent_propset_int(e, XARPROP_TYPE, VTXAR_ENTTYPE_DIRECTORY) != 0 || store_owner(a, e, st) != 0)
            return -1;
        vt::unique_fd fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid())
            return fail_system();
        if (add_directory_contents(a, e, fd.get(), depth) != 0)
            return -1;
    }
    // Linking comes last, so a file or directory is hung below its parent after its data or
    // contents have gone in.
    return link_child(parent, e);
}

// Notes the entry count and heap size, then undoes back to them on failure. Nested calls undo
// their own part first; with 10 entries before the outermost call, its failure drops entry 10 and
// those after it.
int add_item(vtxar_archive *a, xaradent *parent, int dirfd, const char *name, const struct stat &st, int depth)
{
    // An excluded name counts as success. For a directory this leaves out the whole subtree,
    // because its contents are not read.
    if (excluded(a, name))
        return 0;
    uint64_t first = a->directory.count;
    uint64_t heap = a->header.heap_size;
    if (add_item_entry(a, parent, dirfd, name, st, depth) != 0) {
        drop_entries_from(a, first);
        a->header.heap_size = heap;
        return -1;
    }
    a->modified = 1;
    return 0;
}


// Copies the two strings made by vt_path_split into std::string and frees them here. The outputs
// are left untouched on failure, and an empty path is rejected.
int split_path(const char *path, std::string *directory, std::string *name)
{
    if (path[0] == '\0')
        return fail(VT_EINVAL);
    char *dir = nullptr, *base = nullptr;
    if (vt_path_split(path, &dir, &base) != 0)
        return -1;
    directory->assign(dir);
    name->assign(base);
    free(dir);
    free(base);
    return 0;
}


// Adds `path` below the archive directory `into`, creating the intermediate
// directories of a relative path. `dir_owner` gives the owner of directories
// made by add_to_path.
int add_path(vtxar_archive *a, const char *path, int hash_kind, int compression_kind, xaradent *into)
{
    if (a == nullptr || path == nullptr)
        return fail(VT_EINVAL);
    if ((hash_kind != VTXAR_HASH_SHA1 && hash_kind != VTXAR_HASH_MD5) || compression_kind < VTXAR_ARC_NONE ||
        compression_kind > VTXAR_ARC_BZ2)
        return fail(VT_EINVAL);
    // The kinds are kept in the archive because add_file_data reads them from there, however deep
    // in a tree it runs. They stay set after the call.
    a->hash_kind = hash_kind;
    a->compression_kind = compression_kind;
    struct stat st;
    // Fails early on a missing path, before a descriptor is opened or an entry made. The result is
    // not used further; st is filled again for the last component.
    if (lstat(path, &st) != 0)
        return fail_system();
    std::string dir_part, rest;
    if (split_path(path, &dir_part, &rest) != 0)
        return -1;
    vt::unique_fd dirfd(open(dir_part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd.valid())
        return fail_system();
    std::vector<std::string> parts = vt::split_nonempty(rest, '/');
    if (parts.empty())
        parts.push_back(".");
    xaradent *parent = into;
    // Handles the components before the last, moving dirfd and `parent` down together so that both
    // stand for the same directory. With "a/b/c.txt" left to add, the loop goes through a and b,
    // and add_item below gets c.txt.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const char *name = parts[i].c_str();
        xaradent *existing = find_child(a, parent, name);
        if (existing != nullptr) {
            if (!xaradent_is_fsent_dir(existing)) {
                vt_set_last_error(VT_EEXIST, nullptr);
                return -1;
            }
            int next = openat(dirfd.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (next < 0)
                return fail_system();
            dirfd.reset(next);
            parent = existing;
            continue;
        }
        struct stat part;
        if (fstatat(dirfd.get(), name, &part, AT_SYMLINK_NOFOLLOW) != 0)
            return fail_system();
        struct stat followed;
        // A link that leads to a directory is recorded as a symlink entry, not as a directory.
        // Links to other things, and broken ones, are refused below.
        bool link_to_dir = S_ISLNK(part.st_mode) && fstatat(dirfd.get(), name, &followed, 0) == 0 &&
                           S_ISDIR(followed.st_mode);
        if (!S_ISDIR(part.st_mode) && !link_to_dir)
            return fail_text(VT_EINVAL,
                             "A component of the specified path is not a directory or a symlink pointing to a directory");
        uint64_t first = a->directory.count;
        xaradent *e = xarad_adent_add_fsent(&a->directory, parent);
        bool ok = e != nullptr && xaradent_propset_string(e, XARPROP_NAME, name) == 0;
        if (ok && link_to_dir) {
            char target[kMaxPath + 1];
            ssize_t n = readlinkat(dirfd.get(), name, target, kMaxPath);
            ok = n >= 0;
            if (ok) {
                target[n] = '\0';
                ok = xaradent_propset_int(e, XARPROP_TYPE, VTXAR_ENTTYPE_SYMLINK) == 0 &&
                     xaradent_propset_string(e, XARPROP_SYMLINK, target) == 0 && link_child(parent, e) == 0;
            } else {
                fail_system();
            }
            if (!ok) {
                drop_entries_from(a, first);
                return -1;
            }
            a->modified = 1;
            // The add stops at the link, so the components behind it are not added. The call still
            // returns 0, and the last error is what tells the caller.
            vt_set_last_error(VT_EXARDIRLINK, nullptr);
            return 0;
        }
        ok = ok && xaradent_propset_int(e, XARPROP_TYPE, VTXAR_ENTTYPE_DIRECTORY) == 0 &&
             store_owner(a, e, part) == 0 && link_child(parent, e) == 0;
        int next = ok ? openat(dirfd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (!ok || next < 0) {
            // When ok is already false the failing call came earlier and errno does not belong to
            // openat, so it is not recorded.
            if (ok)
                fail_system();
            drop_entries_from(a, first);
            return -1;
        }
        a->modified = 1;
        dirfd.reset(next);
        parent = e;
    }
    const char *last = parts.back().c_str();
    // The last component is looked at relative to dirfd, without following a link, so add_item
    // gets the state of the very name it will open.
    if (fstatat(dirfd.get(), last, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail_system();
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
        return 0;
    return add_item(a, parent, dirfd.get(), last, st, 0);
}

} // namespace

extern "C" {

VT_EXPORT int vtxar_archive_add(vtxar_archive *a, const char *path, int hash_kind, int compression_kind)
{
    if (a == nullptr)
        return fail(VT_EINVAL);
    xaradent *saved = a->current;
    int rc = add_path(a, path, hash_kind, compression_kind, a->current);
    a->current = saved;
    return rc;
}

// The archive directory is resolved from the current directory; missing
// components are created as directories carrying the owner given.
VT_EXPORT int vtxar_archive_add_to_path(vtxar_archive *a, const char *path, int hash_kind, int compression_kind,
                                        const char *archive_dir, const vtxar_owner_info *owner)
{
    if (a == nullptr)
        return fail(VT_EINVAL);
    // Without an archive directory this is a plain add below the current directory, and `owner` is
    // not used.
    if (archive_dir == nullptr || archive_dir[0] == '\0')
        return vtxar_archive_add(a, path, hash_kind, compression_kind);
    std::string normal;
    if (normalized_path(archive_dir, &normal) != 0)
        return -1;
    xaradent *into = normal[0] == '/' ? a->directory.root : a->current;
    // Counted before the loop, so when making a component fails, the directories this call made
    // earlier are dropped too: if z fails in "x/y/z", new entries for x and y go with it.
    uint64_t first = a->directory.count;
    for (const auto &part : vt::split_nonempty(normal, '/')) {
        if (part == "." || part == "..")
            return fail(VT_EINVAL);
        xaradent *existing = find_child(a, into, part.c_str());
        if (existing != nullptr) {
            if (!xaradent_is_fsent_dir(existing))
                return fail(VT_EEXIST);
            into = existing;
            continue;
        }
        xaradent *e = xarad_adent_add_fsent(&a->directory, into);
        uint32_t add_flags = a->flags & 0xFFFFu;
        bool ok = e != nullptr && xaradent_propset_string(e, XARPROP_NAME, part.c_str()) == 0 &&
                  xaradent_propset_int(e, XARPROP_TYPE, VTXAR_ENTTYPE_DIRECTORY) == 0;
        if (ok && owner != nullptr) {
            // A negative uid, gid or mode, or a null name, means not given, and that property is
            // left out. The store flags must ask for it as well.
            if ((add_flags & VTXAR_FLAG_STORE_OWNERSHIP) && owner->uid >= 0)
                ok = xaradent_propset_int(e, XARPROP_USERID, static_cast<uint64_t>(owner->uid)) == 0;
            if (ok && (add_flags & VTXAR_FLAG_STORE_OWNERSHIP) && owner->gid >= 0)
                ok = xaradent_propset_int(e, XARPROP_GROUPID, static_cast<uint64_t>(owner->gid)) == 0;
            if (ok && (add_flags & VTXAR_FLAG_STORE_USERNAMES) && owner->username != nullptr)
                ok = xaradent_propset_string(e, XARPROP_USERNAME, owner->username) == 0;
            if (ok && (add_flags & VTXAR_FLAG_STORE_USERNAMES) && owner->groupname != nullptr)
                ok = xaradent_propset_string(e, XARPROP_GROUPNAME, owner->groupname) == 0;
            if (ok && (add_flags & VTXAR_FLAG_STORE_PERMISSIONS) && owner->mode >= 0)
                ok = xaradent_propset_int(e, XARPROP_MODE, static_cast<uint64_t>(owner->mode) & 0xFFF) == 0;
        }
        if (!ok || link_child(into, e) != 0) {
            drop_entries_from(a, first);
            return -1;
        }
        a->modified = 1;
        into = e;
    }
    xaradent *saved = a->current;
    int rc = add_path(a, path, hash_kind, compression_kind, into);
    a->current = saved;
    return rc;
}

} // extern "C"
