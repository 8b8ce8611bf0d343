// The framework's "-k": the daemon of the PID file is signalled only as the
// process that holds the file's lock, and only when the file is one a
// daemon made; "-k" leaves the mark of an ordered stop before it signals,
// and never says that nothing runs while a process of its program serves
// the daemon's socket.
#include "core/daemon/daemon_stop.h"

#include <vtux/fileutil.h>
#include <vtux/gettext.h>

#include "core/base/ownership.h"
#include "core/daemon/pid_file.h"
#include "core/product/owner_rule.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace vt {

namespace {

// True while the process exists and is not a zombie waiting to be reaped.
bool process_alive(pid_t pid)
{
    if (kill(pid, 0) != 0 && errno != EPERM)
        return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return true;
    char state = 0;
    int n = fscanf(f, "%*d %*s %c", &state);
    fclose(f);
    return !(n == 1 && (state == 'Z' || state == 'X'));
}

// The PID file lock outlives the main thread of a dying daemon until its
// last thread has ended; only then is the instance really gone.
bool pid_file_locked(const daemon_record &record)
{
    int fd = open(record.pid_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool locked = fd_is_locked(fd) == 1;
    close(fd);
    return locked;
}

bool instance_gone(const daemon_record &record, pid_t pid)
{
    return !process_alive(pid) && !pid_file_locked(record);
}

// Waits up to `seconds` for the process to end, printing a dot per second.
bool wait_gone(const daemon_record &record, pid_t pid, int seconds, bool dots)
{
    for (int s = 0; s < seconds; s++) {
        for (int i = 0; i < 20; i++) {
            if (instance_gone(record, pid))
                return true;
            poll(nullptr, 0, 50);
        }
        if (instance_gone(record, pid))
            return true;
        if (dots) {
            fputs(".", stdout);
            fflush(stdout);
        }
    }
    return instance_gone(record, pid);
}

// The socket the daemon of a PID file serves: its name without ".pid".
std::string socket_of(const char *pid_file)
{
    std::string path = pid_file;
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".pid") == 0)
        path.resize(path.size() - 4);
    return path;
}

// The process that serves the socket at `path` when it runs this very
// program (a daemon of this name whose PID file was removed under it);
// 0 when none does or it cannot be told.
pid_t instance_serving(const std::string &path)
{
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path)
        return 0;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    vt::unique_fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s || connect(s.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return 0;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0)
        return 0;
    struct stat theirs {};
    struct stat mine {};
    const std::string exe = "/proc/" + std::to_string(peer.pid) + "/exe";
    if (stat(exe.c_str(), &theirs) != 0 || stat("/proc/self/exe", &mine) != 0 || theirs.st_dev != mine.st_dev ||
        theirs.st_ino != mine.st_ino)
        return 0;
    return peer.pid;
}

// "-k" that found no running instance by its PID file: nothing is stopped,
// and the daemon counts as stopped in order from now on, unless a process
// of this program still serves its socket.
int stopped_already(const daemon_record &record)
{
    const std::string socket = socket_of(record.pid_file);
    if (pid_t serving = instance_serving(socket); serving > 0) {
        fprintf(stderr, VT_("Error: process %u serves \"%s\" but holds no PID file \"%s\"; nothing is stopped\n"),
                static_cast<unsigned>(serving), socket.c_str(), record.pid_file);
        return static_cast<int>(VT_EUNKNOWN);
    }
    vt::leave_stopped_mark(record.pid_file);
    return 0;
}

// The PID file as "-k" trusts it: a regular file with one name, of root's,
// this user's or the product user's (the watchdog runs daemons as that
// user), that neither group nor others may write. Anything else may be
// anybody's in a socket folder the group may write, and names no daemon.
vt::unique_fd open_trusted_pid_file(const daemon_record &record, vt::OwnerFault *fault)
{
    vt::unique_fd fd =
        vt::OwnerRule({0, geteuid()}, vt::OwnerRule::kGroupOrOthers).open(record.pid_file, vt::OwnedKind::file, fault);
    if (*fault == vt::OwnerFault::owner)
        fd = vt::OwnerRule::product().open(record.pid_file, vt::OwnedKind::file, fault);
    return fd;
}

} // namespace

int daemon_stop(const daemon_record &record, int flags)
{
    if (record.pid_file == nullptr)
        return 0;
    vt::OwnerFault fault = vt::OwnerFault::none;
    vt::unique_fd fd = open_trusted_pid_file(record, &fault);
    if (fault == vt::OwnerFault::unopened && errno == ENOENT)
        return stopped_already(record);
    if (fault == vt::OwnerFault::unopened) {
        fputs(VT_("Failed to open PID file\n"), stderr);
        return static_cast<int>(VT_EUNKNOWN);
    }
    if (fault != vt::OwnerFault::none) {
        fprintf(stderr, VT_("Error: the PID file \"%s\" %s; nothing is stopped\n"), record.pid_file,
                vt::describe(fault).c_str());
        return static_cast<int>(VT_EUNKNOWN);
    }
    if (!fd_is_locked(fd.get()))
        return stopped_already(record);
    pid_t pid = vt::read_pid_file(fd.get(), vt::kCNumberStart);
    const pid_t holder = vt::pid_file_holder(fd.get());
    fd.reset();
    if (pid <= 0) {
        fputs(VT_("Failed to read PID file\n"), stderr);
        return static_cast<int>(VT_EUNKNOWN);
    }
    if (pid != holder) {
        fprintf(stderr,
                VT_("Error: the PID file \"%s\" names process %u, which does not hold it; nothing is stopped\n"),
                record.pid_file, static_cast<unsigned>(pid));
        return static_cast<int>(VT_EUNKNOWN);
    }
    const unsigned upid = static_cast<unsigned>(pid);
    // Marked before the signal: the watchdog must never see the daemon
    // gone and unmarked.
    vt::leave_stopped_mark(record.pid_file);
    if (kill(static_cast<pid_t>(pid), SIGTERM) != 0) {
        vt::clear_stopped_mark(record.pid_file);
        fprintf(stderr, VT_("Failed to stop %s (%u)\n"), record.name, upid);
        return static_cast<int>(VT_EUNKNOWN);
    }
    fputs(VT_("Stopping "), stdout);
    fflush(stdout);
    if (wait_gone(record, static_cast<pid_t>(pid), record.stop_timeout, true)) {
        fputs(VT_(" done\n"), stdout);
        fflush(stdout);
        return 0;
    }
    if (!(flags & DAEMON_ACTION_KILL)) {
        fputs(VT_(" failed\n"), stdout);
        fflush(stdout);
        fprintf(stderr, VT_("Failed to stop %s (%u)\n"), record.name, upid);
        return static_cast<int>(VT_EUNKNOWN);
    }
    if (kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
        fputs(VT_(" failed\n"), stdout);
        fflush(stdout);
        fprintf(stderr, VT_("Failed to send SIGKILL to %s (%u)\n"), record.name, upid);
        return static_cast<int>(VT_EUNKNOWN);
    }
    if (wait_gone(record, static_cast<pid_t>(pid), 5, false)) {
        fputs(VT_(" done (killed)\n"), stdout);
        fflush(stdout);
        unlink(record.pid_file);
        return 0;
    }
    fputs(VT_(" failed\n "), stdout);
    fflush(stdout);
    fprintf(stderr, VT_("Failed to stop %s (%u)\n"), record.name, upid);
    return static_cast<int>(VT_EUNKNOWN);
}

} // namespace vt
