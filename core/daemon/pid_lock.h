// Taking a daemon's PID file: the one rule by which a process becomes the
// daemon of its name. The write lock of the whole file is the daemon's
// identity; it is taken without waiting, so that of two starts at the same
// moment one gets it and the other learns at once that the daemon is
// already started (a wait would leave the loser's launcher hanging, and
// when the winner stopped it would serve behind a file that no longer
// exists). A file is only ever written once its lock is held, and a lock
// counts only while the PID file's name still leads to the locked file: a
// daemon that stops removes its file before it lets go of the lock, so a
// start that opened the file before that removal and locks it after has
// the lock of a file nobody can find, and must open the name again.
//
// The socket folder may be the group's to write, so whatever is at the
// name other than a regular file of this user's with one name (a link, a
// FIFO, another user's file, a second name of some file, an empty folder)
// is removed and the file made anew: never followed, never written, and a
// member cannot keep a daemon from starting by planting it.
//
// Header-only: the daemon framework in libvtux and the management agent,
// which links no library of the system, take their PID files by it.
#pragma once

#include "core/base/ownership.h"
#include "core/base/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vt {

enum class pid_take {
    taken,   // the lock is held, the name leads to the file, the process id written
    running, // another process holds the lock: the daemon is already started
    failed,  // the file cannot be made, locked or written; errno says why
};

// Opens (or makes) the PID file at `path` in `*fd` without locking it, as a
// launcher does to tell "already started" before it forks: pid_take::taken
// (the file open, not locked), `running`, or `failed` with errno (EISDIR:
// a folder that holds something is at the name). Nothing is truncated.
inline pid_take open_pid_file(const char *path, unique_fd *fd)
{
    for (int attempt = 0; attempt < 5; attempt++) {
        fd->reset(open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (*fd)
            return pid_take::taken;
        if (errno != EEXIST)
            return pid_take::failed;
        // Only what looks like our file is opened (and judged again on the
        // descriptor): a FIFO or another user's file is removed unopened.
        struct stat st {};
        if (lstat(path, &st) != 0) {
            if (errno == ENOENT)
                continue;
            return pid_take::failed;
        }
        if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid())
            fd->reset(open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (*fd && plain_and_owned(fd->get(), static_cast<uid_t>(-1))) {
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            if (fcntl(fd->get(), F_GETLK, &fl) != 0)
                return pid_take::failed;
            if (fl.l_type != F_UNLCK) {
                fd->reset();
                return pid_take::running;
            }
            return pid_take::taken;
        }
        fd->reset();
        if (unlink(path) != 0 && errno != ENOENT && !(errno == EISDIR && rmdir(path) == 0)) {
            if (errno == ENOTEMPTY || errno == EEXIST)
                errno = EISDIR;
            return pid_take::failed;
        }
    }
    errno = EAGAIN;
    return pid_take::failed;
}

// Whether the name `path` leads to the file open at `fd` (no link followed).
inline bool pid_file_named(int fd, const char *path)
{
    struct stat held {};
    struct stat named {};
    return fstat(fd, &held) == 0 && lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Makes the calling process the daemon of the PID file at `path`: takes the
// lock of the file open at `*fd` (opening the name when `*fd` is not open)
// without waiting, makes sure that the name still leads to that file (else
// opens the name again, a few times), and only then writes `pid` as the
// framework's text ("%10d", nothing after it). `taken` (with `*fd` open and
// locked), `running` (`*fd` closed) or `failed` (errno; `*fd` closed).
inline pid_take take_pid_lock(const char *path, unique_fd *fd, pid_t pid)
{
    for (int attempt = 0; attempt < 5; attempt++) {
        if (!*fd) {
            pid_take opened = open_pid_file(path, fd);
            if (opened != pid_take::taken)
                return opened;
        }
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (fcntl(fd->get(), F_SETLK, &whole) != 0) {
            const int err = errno;
            fd->reset();
            if (err == EAGAIN || err == EACCES)
                return pid_take::running;
            errno = err;
            return pid_take::failed;
        }
        if (!pid_file_named(fd->get(), path)) {
            // The lock of a removed file; closing drops it.
            fd->reset();
            continue;
        }
        char text[16];
        snprintf(text, sizeof text, "%10d", static_cast<int>(pid));
        if (pwrite(fd->get(), text, 10, 0) != 10 || ftruncate(fd->get(), 10) != 0) {
            const int err = errno;
            fd->reset();
            errno = err;
            return pid_take::failed;
        }
        return pid_take::taken;
    }
    fd->reset();
    errno = EAGAIN;
    return pid_take::failed;
}

} // namespace vt
