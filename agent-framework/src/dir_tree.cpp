/*
 * Copies and removes directory trees, returning 0 for success and -1 for a failure, which leaves
 * what was done so far in place. Copying works by path: each level makes its subfolders, copies
 * its regular files and then descends; links and special files are left out. Removal works through
 * open directory descriptors and empties each folder before deleting it. Both refuse trees deeper
 * than kMaxDepth levels, and neither follows a link met as an entry.
 */
#include <agentfw/dir_tree.h>

#include "core/base/ownership.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The top folder is depth 0, so depths 0 to 15 are handled and 16 fails.
constexpr int kMaxDepth = 16;
constexpr size_t kPathCapacity = 4097;

// The folder itself and its parent; "..data" and the like are entries.
bool Skipped(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// "%s/%s" into a bounded path; false when it would not fit.
bool JoinPath(std::string &out, const char *dir, const char *name)
{
    // The slash counts too: a 4000-character `dir` takes a name of up to 95, giving 4096; one more
    // fails.
    out = std::string(dir) + "/" + name;
    return out.size() < kPathCapacity;
}

// Calls `each(name, status)` for every entry of `dir` that is a regular
// file (want_dirs false) or a directory (true), seen without following links.
DIR *OpenDirNoFollow(int at, const char *path)
{
    int fd = openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // On success the stream owns the descriptor and closes it, so it is closed here only when no
    // stream was made.
    DIR *d = fdopendir(fd);
    if (d == nullptr)
        close(fd);
    return d;
}

template <typename F> int ForEachEntry(const char *dir, bool want_dirs, F each)
{
    vt::unique_dir d(OpenDirNoFollow(AT_FDCWD, dir));
    if (!d)
        return -1;
    while (dirent *e = readdir(d.get())) {
        if (Skipped(e->d_name))
            continue;
        std::string path;
        if (!JoinPath(path, dir, e->d_name))
            return -1;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            // The entry vanished after readdir returned it, which is no error.
            if (errno == ENOENT)
                continue;
            return -1;
        }
        bool match = want_dirs ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
        // A nonzero result from `each` ends the walk and becomes -1.
        if (match && each(e->d_name, st) != 0)
            return -1;
    }
    return 0;
}

} // namespace

int copy_file_keep_owner(const char *target, const char *source)
{
    vt::unique_fd in{open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (!in)
        return -1;
    // A new file gets no read permission until its contents are complete; the open descriptor
    // stays writable whatever the mode.
    vt::unique_fd out{open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0200)};
    if (!out)
        return -1;
    char block[1024];
    for (;;) {
        ssize_t n = read(in.get(), block, sizeof block);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        if (write(out.get(), block, static_cast<size_t>(n)) != n)
            return -1;
    }
    struct stat st;
    // The mask drops the set-user-ID, set-group-ID and sticky bits.
    if (fstat(in.get(), &st) != 0 || fchmod(out.get(), st.st_mode & 0777) != 0)
        return -1;
    if (fchown(out.get(), st.st_uid, st.st_gid) != 0) {
        // Only root may give files away; the copy stays the caller's.
    }
    return 0;
}

int copy_dir_files(const char *target_dir, const char *source_dir)
{
    return ForEachEntry(source_dir, false, [&](const char *name, const struct stat &) {
        std::string from, to;
        if (!JoinPath(from, source_dir, name) || !JoinPath(to, target_dir, name))
            return -1;
        return copy_file_keep_owner(to.c_str(), from.c_str());
    });
}

int make_dir_as(const char *path, const struct stat *model)
{
    if (mkdir(path, 0700) != 0) {
        struct stat st;
        // An existing real folder passes and keeps its mode and owner. copy_tree_depth relies on
        // this, because copy_dir_dirs has already made each subfolder when the recursion asks for
        // it again. errno is tested first, as lstat may overwrite it.
        return errno == EEXIST && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
    }
    // Unlike the mode given to mkdir, this one is not reduced by the umask.
    if (chmod(path, model->st_mode & 0777) != 0)
        return -1;
    if (lchown(path, model->st_uid, model->st_gid) != 0) {
        // Ignored as for files.
    }
    return 0;
}

int copy_dir_dirs(const char *target_dir, const char *source_dir)
{
    return ForEachEntry(source_dir, true, [&](const char *name, const struct stat &st) {
        std::string to;
        if (!JoinPath(to, target_dir, name))
            return -1;
        return make_dir_as(to.c_str(), &st);
    });
}

int copy_tree(const char *target_dir, const char *source_dir)
{
    return copy_tree_depth(target_dir, source_dir, 0);
}

int copy_tree_depth(const char *target_dir, const char *source_dir, int depth)
{
    if (depth >= kMaxDepth)
        return -1;
    struct stat st;
    if (lstat(source_dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    // The target folder must exist before anything is put into it.
    if (make_dir_as(target_dir, &st) != 0 || copy_dir_dirs(target_dir, source_dir) != 0 ||
        copy_dir_files(target_dir, source_dir) != 0)
        return -1;
    return ForEachEntry(source_dir, true, [&](const char *name, const struct stat &) {
        std::string from, to;
        if (!JoinPath(from, source_dir, name) || !JoinPath(to, target_dir, name))
            return -1;
        return copy_tree_depth(to.c_str(), from.c_str(), depth + 1);
    });
}

int remove_tree(const char *dir)
{
    return remove_tree_depth(dir, 0);
}

namespace {

// Empties the directory open as `d`, working relative to its descriptor so
// that an entry swapped for a link meanwhile is never followed.
int RemoveEntriesAt(DIR *d, int depth)
{
    // Borrowed from `d`, which still closes it.
    int fd = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (Skipped(e->d_name))
            continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            // At depth 14 a subfolder is still entered as 15; at depth 15 any subfolder fails the
            // removal.
            if (depth + 1 > kMaxDepth - 1)
                return -1;
            vt::unique_dir sub(OpenDirNoFollow(fd, e->d_name));
            if (!sub) {
                if (errno == ENOENT)
                    continue;
                return -1;
            }
            if (RemoveEntriesAt(sub.get(), depth + 1) != 0)
                return -1;
            if (unlinkat(fd, e->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT)
                return -1;
        } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
            // A link is removed itself, its target untouched. Other kinds, such as sockets, stay,
            // so deleting their folder then fails.
            if (unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT)
                return -1;
        }
    }
    return 0;
}

} // namespace

int remove_tree_depth(const char *dir, int depth)
{
    if (depth > kMaxDepth - 1)
        return -1;
    {
        // The inner block closes the directory before rmdir. A missing `dir` fails here, while one
        // that vanishes later passes.
        vt::unique_dir d(OpenDirNoFollow(AT_FDCWD, dir));
        if (!d || RemoveEntriesAt(d.get(), depth) != 0)
            return -1;
    }
    if (rmdir(dir) != 0 && errno != ENOENT)
        return -1;
    return 0;
}
