// Daemon framework: command line, detaching, the PID file and stopping.
//
// A start involves three processes: the launcher waits for the outcome and
// for the intermediate to end, and exits with the outcome; the intermediate
// child starts a new session, forks the daemon and passes the daemon's
// outcome on; the daemon takes the PID file's lock without waiting
// (core/daemon/pid_lock.h), runs the body, and reports SIGUSR1 (ready) or
// SIGUSR2 (failed) upward, the latter with the value kAlreadyStarted when
// another instance took the lock first, so that of two starts at one moment
// the second says "already started" at once. No process of a start waits
// for a lock, and none serves without holding the lock of the file at the
// PID file's name.
#include <vtux/daemon.h>
#include <vtux/fileutil.h>
#include <vtux/gettext.h>
#include <vtux/lipc.h>
#include <vtux/sync.h>

#include "core/base/private_file.h"
#include "core/daemon/pid_file.h"
#include "core/daemon/daemon_stop.h"
#include "core/daemon/pid_lock.h"
#include "core/daemon/runtime_folder.h"
#include "core/daemon/signal_flag.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

// The stop flag was passed as `volatile int *` before it was named for what
// it is; the exported function keeps that ABI.
static_assert(std::is_same_v<sig_atomic_t, int>);

struct daemon_option {
    string_list *names;
    std::string description;
    daemon_handler handler;
    int flags;
    daemon_record *record;
};

namespace {

daemon_record cleared_record()
{
    daemon_record r{};
    r.pid_fd = -1;
    r.peer = -1;
    return r;
}

daemon_record g_record = cleared_record();
const version_info *g_version_info = nullptr; // kept outside the record
std::vector<daemon_option *> g_options;       // registration order
char g_sockpath[4096];

constexpr int kActionMask = DAEMON_ACTION_START | DAEMON_ACTION_VERSION | DAEMON_ACTION_STOP | DAEMON_ACTION_HELP;
constexpr int kDescriptionMax = 255;
constexpr size_t kDescriptionColumn = 30;
constexpr size_t kDescriptionWidth = 49;

// The start-up signal that came (SIGUSR1 ready, SIGUSR2 failed) and the
// value queued with it, for the waiting launcher or intermediate, which has
// one thread.
volatile sig_atomic_t g_start_signal = 0;
volatile sig_atomic_t g_start_value = 0;

// The value of a SIGUSR2 that says another instance holds the PID file.
constexpr int kAlreadyStarted = 128;

void on_start_signal(int sig, siginfo_t *info, void *)
{
    g_start_value = info != nullptr && info->si_code == SI_QUEUE ? info->si_value.sival_int : 0;
    g_start_signal = sig;
    g_record.signalled = 1;
}

bool set_start_handler(int sig)
{
    struct sigaction sa {};
    sa.sa_sigaction = on_start_signal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr) == 0;
}

void on_stop_signal(int sig)
{
    g_record.signalled = 1;
    if (g_record.pid_fd >= 0) {
        int saved_errno = errno;
        vt::mark_pid_file_stopping(g_record.pid_fd);
        errno = saved_errno;
    }
    if (g_record.notification_var != nullptr)
        vt::raise_flag(g_record.notification_var);
    if (g_record.notification_proc != nullptr)
        g_record.notification_proc(sig);
}

bool set_handler(int sig, void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr) == 0;
}

// Signals a daemon gets from terminals, broken pipes and stray timers must
// not end it. A handler that does nothing (rather than SIG_IGN) is reset by
// exec, so programs the daemon starts get the usual dispositions.
void on_ignored_signal(int)
{}

// The daemon's dispositions: SIGTERM, SIGINT and SIGQUIT stop it as "-k"
// does (its state is saved on the way out); SIGHUP, SIGPIPE and SIGALRM are
// taken without effect unless the daemon installs its own handler later.
bool set_daemon_signals()
{
    struct sigaction quiet {};
    quiet.sa_handler = on_ignored_signal;
    quiet.sa_flags = SA_RESTART;
    sigemptyset(&quiet.sa_mask);
    bool ok = true;
    for (int sig : {SIGHUP, SIGPIPE, SIGALRM})
        ok = sigaction(sig, &quiet, nullptr) == 0 && ok;
    for (int sig : {SIGTERM, SIGINT, SIGQUIT})
        ok = set_handler(sig, on_stop_signal) && ok;
    return ok;
}

// Descriptors a launcher left open (without close-on-exec) would live as
// long as the daemon and leak into what it starts: all above standard error
// are closed before the daemon opens its own.
void close_inherited_descriptors()
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0)
        return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max > 0 ? max : 65536); fd++)
        close(static_cast<int>(fd));
}

// A daemon serves many clients at once: its soft descriptor limit goes up
// to the hard limit, which only an administrator sets.
void raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void free_option(daemon_option *o)
{
    if (o->names != nullptr) {
        string_list_uninit(o->names);
        free(o->names);
    }
    delete o;
}

void free_options()
{
    for (daemon_option *o : g_options)
        free_option(o);
    g_options.clear();
}

std::vector<std::string> names_of(const daemon_option *o)
{
    return std::vector<std::string>(o->names->items, o->names->items + o->names->count);
}

daemon_option *find_option(const char *arg)
{
    for (daemon_option *o : g_options)
        for (int i = 0; i < o->names->count; i++)
            if (o->names->items[i][0] != '\0' && strcmp(o->names->items[i], arg) == 0)
                return o;
    return nullptr;
}

const char *program_name()
{
    return g_record.argc > 0 && g_record.argv != nullptr && g_record.argv[0] != nullptr
               ? g_record.argv[0]
               : (g_record.name != nullptr ? g_record.name : "");
}

void print_version()
{
    if (g_version_info != nullptr) {
        char line[200];
        libversion_sprintf(line, sizeof line, "%F", g_version_info);
        printf("%s\n", line);
        fflush(stdout);
        return;
    }
    printf(VT_("%s version %d.%d.%d\n"), g_record.name != nullptr ? g_record.name : "", g_record.version_major,
           g_record.version_minor, static_cast<int>(g_record.version_build));
    fflush(stdout);
}

void print_usage()
{
    print_version();
    std::string out;
    char head[4200];
    if (g_record.usage_style == DAEMON_USAGE_LINE) {
        snprintf(head, sizeof head, VT_("Usage: %s "), program_name());
        out = head;
        bool first = true;
        for (const daemon_option *o : g_options) {
            if (o->flags & DAEMON_ACTION_HIDDEN)
                continue;
            if (!first)
                out += " | ";
            first = false;
            std::vector<std::string> names = names_of(o);
            for (size_t i = 0; i < names.size(); i++)
                out += (i != 0 ? ", " : "") + names[i];
        }
        out += "\n";
    } else {
        snprintf(head, sizeof head, VT_("Usage: %s <option>\nWhere <option> can be one of:\n"), program_name());
        out = head;
        std::vector<size_t> widths;
        for (const daemon_option *o : g_options) {
            if (o->flags & DAEMON_ACTION_HIDDEN)
                continue;
            std::vector<std::string> names = names_of(o);
            for (size_t i = 0; i < names.size(); i++) {
                if (widths.size() <= i)
                    widths.push_back(0);
                widths[i] = std::max(widths[i], names[i].size());
            }
        }
        for (const daemon_option *o : g_options) {
            if (o->flags & DAEMON_ACTION_HIDDEN)
                continue;
            std::vector<std::string> names = names_of(o);
            std::string line = "  ";
            for (size_t i = 0; i < names.size(); i++) {
                if (i != 0)
                    line += names[i - 1].empty() ? "  " : ", ";
                line += names[i];
                size_t column_end = std::min(line.size() - names[i].size() + widths[i], kDescriptionColumn);
                if (line.size() < column_end)
                    line.append(column_end - line.size(), ' ');
            }
            if (line.size() >= kDescriptionColumn)
                line += "\n" + std::string(kDescriptionColumn, ' ');
            else
                line.append(kDescriptionColumn - line.size(), ' ');
            const std::string &d = o->description;
            for (size_t pos = 0; pos < d.size(); pos += kDescriptionWidth) {
                if (pos != 0)
                    line += "\n" + std::string(kDescriptionColumn, ' ');
                line += d.substr(pos, kDescriptionWidth);
            }
            out += line + "\n";
        }
    }
    fputs(out.c_str(), stdout);
    fflush(stdout);
}

// SIGUSR2 to the peer, queued with `value` (kAlreadyStarted, or 0).
core_error_code signal_peer_failure(int value = 0)
{
    if (g_record.peer <= 0)
        return VT_OK;
    sigval why{};
    why.sival_int = value;
    if (sigqueue(g_record.peer, SIGUSR2, why) != 0) {
        fprintf(stderr, "Failed to kill process %u\n", static_cast<unsigned>(g_record.peer));
        return VT_EUNKNOWN;
    }
    g_record.peer = -1;
    return VT_OK;
}

// Waits for the start-up signal of `child`; a child that is gone without
// signalling counts as a failure.
core_error_code wait_for_start_signal(pid_t child)
{
    // A signal sent just before the child ended is delivered by the time
    // the child is seen gone.
    while (!g_record.signalled && !(kill(child, 0) != 0 && errno == ESRCH))
        poll(nullptr, 0, 250); // cut short by the signal's arrival
    if (g_record.signalled && g_start_signal == SIGUSR1)
        g_record.start_result = VT_OK;
    else if (g_record.signalled && g_start_value == kAlreadyStarted)
        g_record.start_result = VT_EINPROGRESS;
    else
        g_record.start_result = VT_EUNKNOWN;
    return g_record.start_result;
}

int do_start(daemon_option *opt)
{
    close_inherited_descriptors();
    raise_descriptor_limit();
    if (int taken = vt::take_pid_file(0); taken != 0)
        return taken;
    g_record.signalled = 0;
    g_start_signal = 0;
    g_start_value = 0;
    if (!set_start_handler(SIGUSR1) || !set_start_handler(SIGUSR2) || !set_handler(SIGCHLD, SIG_IGN))
        return static_cast<int>(VT_EUNKNOWN);
    g_record.peer = getpid();
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0)
        return static_cast<int>(VT_EUNKNOWN);
    if (child > 0) {
        // Launcher: the outcome is the exit status. It ends only after the
        // intermediate, which ends as soon as it passed the outcome on: a
        // service manager reads the PID file when the launcher has ended
        // and must find the daemon its own child (reparented) by then.
        if (g_record.pid_fd >= 0) {
            close(g_record.pid_fd);
            g_record.pid_fd = -1;
        }
        g_record.remove_pid_file = 0;
        core_error_code outcome = wait_for_start_signal(child);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return static_cast<int>(outcome);
    }
    if (setsid() < 0) {
        signal_peer_failure();
        return static_cast<int>(VT_EUNKNOWN);
    }
    pid_t daemon_pid = fork();
    if (daemon_pid < 0) {
        signal_peer_failure();
        return static_cast<int>(VT_EUNKNOWN);
    }
    if (daemon_pid > 0) {
        // Intermediate: pass the daemon's outcome on to the launcher. A
        // daemon that failed says why itself; one that is gone without a
        // word was killed or crashed, which the launcher's caller is told.
        g_record.remove_pid_file = 0;
        core_error_code outcome = wait_for_start_signal(daemon_pid);
        if (outcome != VT_OK && !g_record.signalled)
            fprintf(stderr, VT_("Error: %s (PID %d) ended before it was ready: it was killed or crashed\n"),
                    g_record.name, static_cast<int>(daemon_pid));
        if (outcome == VT_OK)
            daemon_detach();
        else
            signal_peer_failure(outcome == VT_EINPROGRESS ? kAlreadyStarted : 0);
        return 0;
    }
    // The daemon.
    g_record.peer = getppid();
    g_record.signalled = 0;
    if (!set_handler(SIGCHLD, SIG_DFL) || !set_handler(SIGUSR1, SIG_DFL) || !set_handler(SIGUSR2, SIG_DFL)) {
        signal_peer_failure();
        return static_cast<int>(VT_EUNKNOWN);
    }
    // Told on the launcher's standard error: "already started" when
    // another start took the lock since the launcher looked.
    if (int taken = vt::take_pid_file(getpid()); taken != 0) {
        signal_peer_failure(static_cast<core_error_code>(taken) == VT_EINPROGRESS ? kAlreadyStarted : 0);
        return taken;
    }
    set_daemon_signals();
    int result = opt->handler(opt);
    if (g_record.peer > 0) {
        core_error_code sent = result != 0 ? signal_peer_failure() : daemon_detach();
        if (sent != VT_OK) {
            fprintf(stderr, "Error: failed to detach\n");
            if (result == 0)
                result = static_cast<int>(sent);
        }
    }
    return result;
}

int perform_action(daemon_option *opt)
{
    if (opt->flags & DAEMON_ACTION_HELP) {
        print_usage();
        return 0;
    }
    if ((opt->flags & DAEMON_ACTION_START) && opt->handler != nullptr)
        return do_start(opt);
    if (opt->flags & DAEMON_ACTION_VERSION) {
        print_version();
        return 0;
    }
    if (opt->flags & DAEMON_ACTION_STOP)
        return vt::daemon_stop(g_record, opt->flags);
    print_usage();
    return 1;
}

} // namespace

extern "C" {

core_error_code daemon_init(int argc, char **argv, const char *name, const char *pid_file, int usage_style)
{
    if (name == nullptr)
        return VT_EINVAL;
    g_record = cleared_record();
    g_record.argc = argc;
    g_record.argv = argv;
    g_record.usage_style = usage_style;
    g_record.stop_timeout = 5;
    g_record.remove_pid_file = 1;
    g_record.pid_fd = -1;
    g_record.peer = -1;
    // The watchdog starts a daemon from the descriptor it checked, and
    // kernels before 6.12 then name the process after the descriptor's
    // number; named after its program again, `ps` and `pgrep` find it.
    if (argc > 0 && argv != nullptr && argv[0] != nullptr) {
        const char *slash = strrchr(argv[0], '/');
        prctl(PR_SET_NAME, slash != nullptr ? slash + 1 : argv[0]);
    }
    g_record.name = strdup(name);
    if (pid_file != nullptr)
        g_record.pid_file = strdup(pid_file);
    if (g_record.name == nullptr || (pid_file != nullptr && g_record.pid_file == nullptr)) {
        fprintf(stderr, "Out of memory\n");
        free(g_record.name);
        free(g_record.pid_file);
        g_record = cleared_record();
        return VT_ENOMEM;
    }
    return VT_OK;
}

void daemon_uninit(void)
{
    free(g_record.name);
    if (g_record.pid_fd >= 0) {
        // Removed while the lock is still held, so that a new instance never
        // finds the file unlocked and then loses it to us; and only while
        // the name is still ours (somebody may have removed it and a new
        // instance made its own).
        if (g_record.remove_pid_file && g_record.pid_file != nullptr &&
            vt::pid_file_named(g_record.pid_fd, g_record.pid_file))
            unlink(g_record.pid_file);
        close(g_record.pid_fd);
    }
    free(g_record.pid_file);
    free_options();
    g_record = cleared_record();
    g_version_info = nullptr;
}

int daemon_set_stop_timeout(int seconds)
{
    g_record.stop_timeout = seconds;
    return seconds;
}

int daemon_set_version(int number, int which)
{
    switch (which) {
    case 0:
        g_record.version_major = static_cast<uint8_t>(number);
        break;
    case 1:
        g_record.version_minor = static_cast<uint8_t>(number);
        break;
    case 2:
        g_record.version_build = static_cast<uint32_t>(number);
        break;
    default:
        break;
    }
    return which;
}

void daemon_set_version_info(const version_info *record)
{
    g_version_info = record;
}

void daemon_set_notification_var(volatile sig_atomic_t *variable)
{
    g_record.notification_var = variable;
}

void daemon_set_notification_proc(daemon_notification_proc proc)
{
    g_record.notification_proc = proc;
}

void daemon_keep_pid_file(void)
{
    g_record.remove_pid_file = 0;
}

void daemon_get_version_string(char *buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return;
    snprintf(buffer, static_cast<size_t>(size), VT_("%d.%d build %d"), g_record.version_major, g_record.version_minor,
             static_cast<int>(g_record.version_build));
}

core_error_code daemon_add_option(const char *names, const char *description, daemon_handler handler, int flags)
{
    if (names == nullptr)
        return VT_EINVAL;
    daemon_option *o = nullptr;
    try {
        o = new daemon_option{};
        o->names = string_list_split(names, ';');
        if (o->names == nullptr) {
            free_option(o);
            return VT_ENOMEM;
        }
        o->description = description != nullptr ? description : "";
        if (o->description.size() > kDescriptionMax)
            o->description.resize(kDescriptionMax);
        o->handler = handler;
        o->flags = flags;
        o->record = &g_record;
        g_options.push_back(o);
    } catch (const std::bad_alloc &) {
        if (o != nullptr)
            free_option(o);
        return VT_ENOMEM;
    }
    return VT_OK;
}

int daemon_run(void)
{
    int combined = 0;
    for (int i = 1; i < g_record.argc; i++) {
        daemon_option *o = find_option(g_record.argv[i]);
        if (o == nullptr)
            break;
        combined |= o->flags;
    }
    int actions = combined & kActionMask;
    if (actions != 0 && actions != DAEMON_ACTION_START && actions != DAEMON_ACTION_VERSION &&
        actions != DAEMON_ACTION_STOP && actions != DAEMON_ACTION_HELP) {
        fputs(VT_("Invalid combination of parameters\n"), stderr);
        return static_cast<int>(VT_EINVAL);
    }
    int result = 0;
    daemon_option *opt = g_record.argc > 1 ? find_option(g_record.argv[1]) : nullptr;
    if (opt == nullptr) {
        if (g_record.argc > 1) {
            printf(VT_("Unknown option \"%s\"\n\n"), g_record.argv[1]);
            result = static_cast<int>(VT_EUNKNOWN);
        }
        print_usage();
        if (result == 0)
            result = 1;
    } else if ((opt->flags & ~DAEMON_ACTION_HIDDEN) != 0) {
        result = perform_action(opt);
    } else if (opt->handler != nullptr) {
        result = opt->handler(opt);
    } else {
        print_usage();
        result = 1;
    }
    if (result < 0)
        return static_cast<core_error_code>(result) == VT_EINPROGRESS ? 128 : -1;
    return result;
}

core_error_code daemon_do_run(pid_t pid)
{
    if (g_record.pid_file == nullptr)
        return VT_OK;
    vt::unique_fd fd(g_record.pid_fd);
    g_record.pid_fd = -1;
    if (!fd) {
        std::string refused = vt::prepare_runtime_folder(vt::folder_of(g_record.pid_file));
        if (!refused.empty()) {
            fputs(refused.c_str(), stderr);
            return VT_EACCESS;
        }
    }
    vt::pid_take got = vt::pid_take::taken;
    if (pid != 0)
        got = vt::take_pid_lock(g_record.pid_file, &fd, pid);
    else if (!fd)
        got = vt::open_pid_file(g_record.pid_file, &fd);
    switch (got) {
    case vt::pid_take::taken:
        g_record.pid_fd = fd.release();
        // Running again: no longer stopped in order.
        if (pid != 0)
            vt::clear_stopped_mark(g_record.pid_file);
        return VT_OK;
    case vt::pid_take::running:
        g_record.remove_pid_file = 0;
        return VT_EINVAL;
    case vt::pid_take::failed:
        break;
    }
    return errno == EISDIR ? VT_EEXIST : VT_EUNKNOWN;
}

core_error_code daemon_detach(void)
{
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        fflush(stdout);
        fflush(stderr);
        dup2(fd, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        if (fd > STDERR_FILENO)
            close(fd);
    }
    if (g_record.peer > 0) {
        if (kill(g_record.peer, SIGUSR1) != 0) {
            fprintf(stderr, "Failed to kill process %u\n", static_cast<unsigned>(g_record.peer));
            return VT_EUNKNOWN;
        }
        g_record.peer = -1;
    }
    return VT_OK;
}

void daemon_catch_keyboard(void)
{
    set_daemon_signals();
}

daemon_record *daemon_self(void)
{
    return &g_record;
}

core_error_code daemon_sockpath(const char *name, char *buffer, size_t size)
{
    return lipc_sockpath(name, buffer, size);
}

const char *daemon_sockpath2(const char *name)
{
    lipc_sockpath(name, g_sockpath, sizeof g_sockpath);
    return g_sockpath;
}

} // extern "C"
