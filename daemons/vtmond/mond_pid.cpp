// What the watchdog reads of a watched daemon's files in the socket folder:
// its PID file (which process holds it, whether its stop is under way) and
// the mark an ordered stop leaves beside it (core/daemon/pid_file.h), by
// which a daemon stopped with its "-k" stays down until it is started again.
#include "daemons/vtmond/mond.h"

#include "core/base/ownership.h"
#include "core/daemon/pid_file.h"
#include "core/product/owner_rule.h"
#include "core/text/parse_number.h"

#include <vtux/daemon.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// A PID file's number as the framework pads it, with blanks; what follows
// it is not looked at.
constexpr vt::number_form kPidText{.blanks = " ", .prefix = true};

} // namespace

std::string mond_pid_file_of(const mond_daemon *d)
{
    char path[4096];
    if (daemon_sockpath((d->name + ".pid").c_str(), path, sizeof path) != VT_OK)
        return {};
    return path;
}

pid_t mond_read_pid_file(const char *path, uid_t *uid, gid_t *gid)
{
    struct stat st {};
    pid_t pid = vt::read_pid_file(path, kPidText, &st);
    if (uid != nullptr)
        *uid = st.st_uid;
    if (gid != nullptr)
        *gid = st.st_gid;
    return pid;
}

pid_t mond_read_pid(const mond_daemon *d, uid_t *uid, gid_t *gid)
{
    return mond_read_pid_file(mond_pid_file_of(d).c_str(), uid, gid);
}

// A running daemon holds the lock of its PID file, and the kernel lets go
// of it when the process ends however it ends; a stop in order removes the
// file. So the lock, not the process id (which the system reuses), tells
// whether the daemon runs.
mond_pid_state mond_pid_file_state(const mond_daemon *d, pid_t *holder)
{
    if (holder != nullptr)
        *holder = 0;
    vt::unique_fd fd(open(mond_pid_file_of(d).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return mond_pid_state::none;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // A lock that cannot be looked at counts as held, its holder unknown.
    bool looked = fcntl(fd.get(), F_GETLK, &fl) == 0;
    if (looked && fl.l_type == F_UNLCK)
        return mond_pid_state::left;
    if (looked && holder != nullptr)
        *holder = fl.l_pid;
    return vt::pid_file_marked_stopping(fd.get()) ? mond_pid_state::stopping : mond_pid_state::held;
}

// The socket folder may be the group's to write: a mark counts only as a
// regular file with one name of root's or of the user the daemon runs as
// (who stops it with "-k": an administrator, or the watchdog for its own
// stops, which it takes back), never through a link. A member's file at
// the name keeps no daemon down.
bool mond_stopped_in_order(const mond_daemon *d)
{
    const mond_pid_state state = mond_pid_file_state(d);
    if (state == mond_pid_state::held)
        return false; // started again since: the start takes the mark away
    vt::OwnerFault fault = vt::OwnerFault::none;
    const uid_t user = d->uid != static_cast<uint32_t>(-1) ? static_cast<uid_t>(d->uid) : 0;
    vt::OwnerRule({0, user}, vt::OwnerRule::kGroupOrOthers)
        .open(vt::stopped_mark_path(mond_pid_file_of(d)).c_str(), vt::OwnedKind::file, &fault);
    return fault == vt::OwnerFault::none;
}

void mond_clear_stopped_mark(const mond_daemon *d)
{
    vt::clear_stopped_mark(mond_pid_file_of(d));
}
