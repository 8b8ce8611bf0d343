// Opening files in folders that another user can write to (a quarantine,
// log or statistics folder owned by the product user) from a process that
// may run as root. Whoever can write the folder can put a symbolic or hard
// link at any name in it, so every open here refuses to follow a link at
// the name, creates new files with O_EXCL, and checks type, link count and
// owner on the open descriptor before it changes owner or mode through it.
// Modes are set with fchmod, so the caller's umask never widens or narrows
// them. Header-only, so that programs and plug-ins that reach libvtux only
// through its C interface can use it too.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace vt {

// True when the descriptor is a regular file with a single name, owned by
// this process's user or by `uid` (-1: this process's user only); false
// with errno (EINVAL, EPERM or that of fstat) otherwise.
inline bool plain_and_owned(int fd, uid_t uid)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        errno = EINVAL;
        return false;
    }
    if (st.st_uid != geteuid() && (uid == static_cast<uid_t>(-1) || st.st_uid != uid)) {
        errno = EPERM;
        return false;
    }
    return true;
}

namespace private_file_detail {
// Gives the descriptor's file `uid`:`gid` (when uid is not -1) and exactly `mode`.
inline bool set_owner_mode(int fd, mode_t mode, uid_t uid, gid_t gid)
{
    if (uid != static_cast<uid_t>(-1) && fchown(fd, uid, gid) != 0)
        return false;
    return fchmod(fd, mode) == 0;
}

inline int fail_closed(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}
} // namespace private_file_detail

// Opens an existing regular file without following a link at its name
// (O_CREAT and O_TRUNC are dropped from `flags`); the descriptor, or -1 with
// errno (ELOOP for a link, EINVAL for anything but a regular file). `info`,
// when given, receives the file's status as the check read it.
inline int open_existing_plain(const char *path, int flags, struct stat *info = nullptr)
{
    // O_NONBLOCK: a FIFO planted at the name must not hang the open.
    int fd = open(path, (flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return private_file_detail::fail_closed(fd);
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return private_file_detail::fail_closed(fd);
    }
    if ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        return private_file_detail::fail_closed(fd);
    if (info != nullptr)
        *info = st;
    return fd;
}

// Makes a new, empty file at `path` with exactly `mode`, given `uid`:`gid`
// when uid is not -1: whatever was at the name (a link included) is removed
// first and never followed. The descriptor, or -1 with errno.
inline int create_fresh(const char *path, int flags, mode_t mode, uid_t uid, gid_t gid)
{
    flags = (flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    for (int tries = 0; tries < 8; ++tries) {
        int fd = open(path, flags, mode & 0600);
        if (fd < 0 && errno == EEXIST) {
            if (unlink(path) != 0 && errno != ENOENT)
                return -1;
            continue;
        }
        if (fd < 0)
            return -1;
        if (!plain_and_owned(fd, uid) ||
            !private_file_detail::set_owner_mode(fd, mode, uid, gid))
            return private_file_detail::fail_closed(fd);
        return fd;
    }
    errno = EEXIST;
    return -1;
}

// Opens the file at `path`, creating it (O_EXCL, exactly `mode`, given
// `uid`:`gid` when uid is not -1) when it is missing. An existing file is
// used only when it is a regular file with one link owned by this process's
// user or `uid`; then owner and mode are set again through the descriptor
// (O_TRUNC in `flags` empties it after the checks). `created` (optional)
// tells whether the file is new. The descriptor, or -1 with errno.
inline int open_or_create_plain(const char *path, int flags, mode_t mode, uid_t uid, gid_t gid,
                                bool *created = nullptr)
{
    bool truncate = (flags & O_TRUNC) != 0;
    int base = (flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    for (int tries = 0; tries < 8; ++tries) {
        int fd = open(path, base | O_CREAT | O_EXCL, mode & 0600);
        bool made = fd >= 0;
        if (fd < 0 && errno == EEXIST)
            fd = open(path, base | O_NONBLOCK); // a planted FIFO must not hang the open
        if (fd < 0 && errno == ENOENT)
            continue; // removed between the two opens
        if (fd < 0)
            return -1;
        if (!plain_and_owned(fd, uid) ||
            !private_file_detail::set_owner_mode(fd, mode, uid, gid) || (truncate && ftruncate(fd, 0) != 0) ||
            ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0))
            return private_file_detail::fail_closed(fd);
        if (created != nullptr)
            *created = made;
        return fd;
    }
    errno = ENOENT;
    return -1;
}

} // namespace vt
