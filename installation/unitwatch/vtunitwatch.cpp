// vtunitwatch: the main process of the systemd unit of a daemon that the
// watchdog replaces (vtlogd, vtscand, vtuprad, vtemclientd).
//
// systemd cannot follow such a daemon: the watchdog stops it and starts a
// new process of its own, in its own control group, when a request to it
// fails, when it goes silent and around an update. A unit whose main
// process were the daemon would go "inactive" (or be restarted by systemd,
// racing the watchdog) although a new daemon runs; a oneshot unit says
// "active" whatever happened since its start. So the unit's main process is
// this small watcher instead:
//
//   1. it runs "PROGRAM -s" and waits for its outcome; a start that failed
//      ends the watcher with the daemon's status, so that the unit's start
//      (and that of a target requiring it) fails; "already started" (128)
//      takes over the instance that runs;
//   2. it tells systemd it is ready (READY=1 on $NOTIFY_SOCKET, Type=notify),
//      and from then on, once a second, which process holds the lock of the
//      daemon's PID file, the lock every running instance holds whoever
//      started it: STATUS= "... runs as PID N" or "... does not run", which
//      `systemctl status` shows, and a line in the unit's journal at each
//      change;
//   3. it ends on SIGTERM, which systemd sends after the unit's ExecStop=
//      ("PROGRAM -k") has stopped the daemon; where "-k" gave up waiting
//      and the daemon still runs (a process the watchdog started runs
//      outside the unit's processes, where systemd does not see it), it
//      ends only once no process holds the PID file's lock, or after
//      kStoppingMostMs, so that the unit shows "deactivating" rather than
//      stopped while a daemon runs.
//
// It never starts, stops or signals the daemon after step 1 and never takes
// the PID file's lock (F_GETLK only), so it cannot stand in the way of the
// watchdog's restarts; a daemon that exits is not the unit's main process,
// so systemd neither kills nor restarts anything when it does.
#include "core/product/trusted_object.h"

#include <vtux/lipc.h>
#include <vtux/version.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;
// The longest the watcher waits on SIGTERM for a daemon still stopping:
// systemd's default stop time-out, which ends it sooner where a unit sets
// a shorter one.
constexpr int kStoppingMostMs = 90000;

void on_stop(int)
{
    g_stop = 1;
}

// Sends one notification to the service manager (sd_notify's protocol: one
// datagram of "KEY=value" lines to the socket $NOTIFY_SOCKET names, "@" for
// an abstract name). Without that variable (run by hand) it does nothing.
void notify(const std::string &message)
{
    const char *socket_name = getenv("NOTIFY_SOCKET");
    if (socket_name == nullptr || socket_name[0] == '\0')
        return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t length = strlen(socket_name);
    if (length >= sizeof addr.sun_path || (socket_name[0] != '/' && socket_name[0] != '@'))
        return;
    memcpy(addr.sun_path, socket_name, length);
    if (addr.sun_path[0] == '@')
        addr.sun_path[0] = '\0';
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length)) < 0)
        fprintf(stderr, "vtunitwatch: cannot notify the service manager: %s\n", strerror(errno));
    close(fd);
}

// The process that holds the lock of the PID file at `path`, or 0 when the
// file is missing or unlocked (a daemon killed outright leaves it unlocked).
pid_t lock_holder(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const int rc = fcntl(fd, F_GETLK, &fl);
    close(fd);
    return rc == 0 && fl.l_type != F_UNLCK ? fl.l_pid : 0;
}

// Runs "program -s" with this process's standard output and error (the
// unit's journal); its exit status, or 255 when it could not be run or was
// killed.
int start_daemon(const std::string &program)
{
    // Run as root by systemd: only a program the gate of what runs passes,
    // from the descriptor it checked (core/product/trusted_object.h).
    std::string fault;
    vt::unique_fd checked = vt::open_trusted_object(program, &fault);
    if (!checked) {
        fprintf(stderr, "vtunitwatch: cannot run %s: it %s\n", program.c_str(), fault.c_str());
        return 255;
    }
    pid_t child = fork();
    if (child < 0) {
        fprintf(stderr, "vtunitwatch: cannot start %s: %s\n", program.c_str(), strerror(errno));
        return 255;
    }
    if (child == 0) {
        char *argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>("-s"), nullptr};
        fexecve(checked.get(), argv, environ);
        fprintf(stderr, "vtunitwatch: cannot run %s: %s\n", program.c_str(), strerror(errno));
        _exit(255);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return 255;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

std::string status_text(const std::string &name, const std::string &pid_file, pid_t holder)
{
    if (holder > 0)
        return name + " runs as PID " + std::to_string(holder);
    return name + " does not run: no process holds " + pid_file;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || argv[1][0] != '/') {
        char line[200];
        libversion_sprintf(line, sizeof line, "%F", &VTUX_VERSION.info);
        fprintf(stderr, "%s\nUsage: %s <daemon program, a full path>\n", line, argv[0]);
        return 2;
    }
    const std::string program = argv[1];
    const std::string name = program.substr(program.rfind('/') + 1);
    char path[4096];
    lipc_sockpath((name + ".pid").c_str(), path, sizeof path);
    const std::string pid_file = path;

    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const int started = start_daemon(program);
    if (started != 0 && started != 128)
        return started;

    pid_t holder = lock_holder(pid_file);
    notify("READY=1\nSTATUS=" + status_text(name, pid_file, holder));
    while (!g_stop) {
        poll(nullptr, 0, 1000); // cut short by SIGTERM
        pid_t now = lock_holder(pid_file);
        if (now == holder)
            continue;
        holder = now;
        const std::string text = status_text(name, pid_file, holder);
        notify("STATUS=" + text);
        fprintf(stderr, "%s\n", text.c_str());
    }
    for (int waited = 0; (holder = lock_holder(pid_file)) > 0 && waited < kStoppingMostMs; waited += 200) {
        if (waited == 0) {
            const std::string text = name + " is still stopping: it runs as PID " + std::to_string(holder);
            notify("STATUS=" + text);
            fprintf(stderr, "%s\n", text.c_str());
        }
        poll(nullptr, 0, 200);
    }
    return 0;
}
