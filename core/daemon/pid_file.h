// The PID file: taking it, with the messages of a start that cannot take
// it (a "-s" start does it in the launcher before it forks; a "-d" run in
// the foreground does it first of all, so that it never binds the socket or
// saves the settings of an instance that is running already), reading it,
// and the mark of a daemon that stops in order. Header-only: the framework
// in libvtux and the programs' "-d" handlers share it, and every program
// that reads another's PID file reads it with read_pid_file.
#pragma once

#include <vtux/daemon.h>
#include <vtux/gettext.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <string>

#include "core/base/ownership.h"
#include "core/text/parse_number.h"

namespace vt {

// daemon_do_run(pid) with its failures told on standard error: the socket
// folder refused (told by the framework), "%s is already started" when a
// running instance holds the PID file, a folder at the PID file's name that
// cannot be removed, else the access-rights message naming the file.
// Returns 0, or the result that ends the handler: VT_EINPROGRESS (which
// daemon_run turns into status 128) or the failure.
inline int take_pid_file(pid_t pid)
{
    core_error_code rc = daemon_do_run(pid);
    if (rc == VT_OK)
        return 0;
    const daemon_record *self = daemon_self();
    const char *path = self->pid_file != nullptr ? self->pid_file : "";
    if (rc == VT_EINVAL) {
        fprintf(stderr, VT_("%s is already started\n"), self->name);
        return static_cast<int>(VT_EINPROGRESS);
    }
    if (rc == VT_EEXIST)
        fprintf(stderr, VT_("Error: the PID file \"%s\" is a folder that holds something; it is not used\n"), path);
    else if (rc != VT_EACCESS)
        fprintf(stderr, VT_("Error: please check that you have the necessary access rights to create/access \"%s\"\n"),
                path);
    return static_cast<int>(rc);
}

// The process id that the PID file open at `fd` names in `form`
// (parse_pid_text), read from its start whatever the descriptor's position:
// its first 31 bytes, as the system's readers have always read it (a
// writer pads the number to 10 places); -1 when it cannot be read or names
// none.
inline pid_t read_pid_file(int fd, const number_form &form)
{
    char text[31];
    ssize_t n = pread(fd, text, sizeof text, 0);
    if (n <= 0)
        return -1;
    return parse_pid_text(text, static_cast<size_t>(n), form);
}

// The same for the file at `path`, opened without following a link and
// without waiting on a FIFO; -1 also when it cannot be opened. With `st`,
// the file's status from the descriptor read (st_uid -1 when none was).
inline pid_t read_pid_file(const char *path, const number_form &form, struct stat *st = nullptr)
{
    unique_fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (st != nullptr && (!fd || fstat(fd.get(), st) != 0)) {
        *st = {};
        st->st_uid = static_cast<uid_t>(-1);
        st->st_gid = static_cast<gid_t>(-1);
    }
    return fd ? read_pid_file(fd.get(), form) : -1;
}

// The process that holds the write lock of the PID file open at `fd`: a
// daemon locks its PID file itself and writes its own process id into it,
// so a process id that is not the holder's is no daemon's word (in a
// socket folder the group may write, anybody can lock a file of their own
// that names any process). 0 when no process holds it or it cannot be
// told.
inline pid_t pid_file_holder(int fd)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK)
        return 0;
    return fl.l_pid;
}

// A daemon whose stop is ordered (SIGTERM, as "-k" sends it) marks its PID
// file for the watchdog, which must not take the requests it turns away
// meanwhile for a malfunction: it lets go of its lock on one byte far
// behind the process id's text and keeps the rest. A lock goes with its
// process however that ends, so no mark outlives the daemon, and the text
// and the lock on it stay as every reader knows them.
inline constexpr off_t kPidFileStoppingByte = 4096;

// The lock request of that byte.
inline struct flock pid_file_stopping_byte(short type)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = kPidFileStoppingByte;
    fl.l_len = 1;
    return fl;
}

// Marks the PID file open at `fd`, which this process holds write-locked;
// safe in a signal handler. 0, or -1 with errno.
inline int mark_pid_file_stopping(int fd)
{
    struct flock fl = pid_file_stopping_byte(F_UNLCK);
    return fcntl(fd, F_SETLK, &fl);
}

// Whether the PID file open at `fd`, whose lock another process holds (as
// fd_is_locked tells), bears that process's mark of an ordered stop.
inline bool pid_file_marked_stopping(int fd)
{
    struct flock fl = pid_file_stopping_byte(F_WRLCK);
    return fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
}

// The mark of a daemon stopped in order, beside its PID file ("vtlogd.pid":
// "vtlogd.stopped"). The PID file goes with the stop and a crash leaves it
// unlocked, so neither tells an administrator's stop from an end the
// watchdog must recover: "-k" leaves this file for that, before it signals
// the daemon (an end seen before the mark would be taken for a crash), and
// the daemon's next start removes it. Only the one who stops a daemon
// makes it, as root or as the daemon's user; the watchdog believes none of
// another user's (core/product/owner_rule.h).
inline std::string stopped_mark_path(const std::string &pid_file)
{
    const std::string suffix = ".pid";
    std::string base = pid_file;
    if (base.size() > suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
        base.resize(base.size() - suffix.size());
    return base + ".stopped";
}

// Leaves the mark of the daemon of `pid_file`, made anew whatever was at its
// name (never followed or written); false with errno when it cannot be made.
inline bool leave_stopped_mark(const std::string &pid_file)
{
    const std::string mark = stopped_mark_path(pid_file);
    for (int attempt = 0; attempt < 5; attempt++) {
        if (unlink(mark.c_str()) != 0 && errno != ENOENT)
            return false;
        unique_fd made(open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (made)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Removes the mark: the daemon runs again, or the watchdog made the stop.
inline void clear_stopped_mark(const std::string &pid_file)
{
    unlink(stopped_mark_path(pid_file).c_str());
}

} // namespace vt
