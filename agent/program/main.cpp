// vtemagentd: the management agent daemon. It parses its command line,
// finds the installation, and either starts the agent or stops the one that
// runs.
//
// Starting: the launcher makes or checks the PID file's folder (by the rule
// of every daemon's socket folder), opens the PID file as every daemon does
// (core/daemon/pid_lock.h: whatever somebody planted at its name is
// removed), tells "already started" when its lock is held, and forks; the
// daemon starts a session, takes the lock without waiting (a start that
// raced it and won makes this one "already started") before it writes the
// file, starts the engine and only then tells the launcher, which exits
// with the daemon's outcome (0 running, 128 already running, 255 the engine failed).
// A daemon whose engine fails removes its PID file. SIGTERM stops it: the
// main thread waits for that signal alone (every other thread has it
// blocked), then stops the engine and removes the PID file.
//
// Stopping: SIGTERM to the process that holds the PID file's lock, up to ten
// one-second waits, then SIGKILL, but only while the lock is still held by
// that process.
#include "agent/engine/agent_engine.h"
#include "agent/engine/agent_version.h"
#include "agent/engine/host_identity.h"
#include "agent/engine/install_path.h"
#include "core/base/ownership.h"
#include "core/daemon/pid_lock.h"
#include "core/daemon/runtime_folder.h"
#include "core/product/owner_rule.h"

#include <agentfw/agent_link.h>
#include <agentfw/exceptions.h>
#include <agentfw/portability.h>
#include <vtux/gettext.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>

namespace {

enum Action { kStart = 1, kStop = 2, kHelp = 4, kVersion = 8 };

// Outcomes the daemon reports to its launcher.
constexpr unsigned char kStarted = 0;
constexpr unsigned char kAlreadyRunning = 128;
constexpr unsigned char kFailed = 255;

// How long "-k" waits for the daemon before it kills it, in seconds, and
// how often it looks in between.
constexpr int kStopWaits = 10;
constexpr int kProbeMs = 50;

std::string ProgramName()
{
    return AgentVersionText("%c %n");
}

void PrintUsage(const char *invocation)
{
    printf("%s\n", AgentVersionText("%F").c_str());
    printf(VT_("Usage: %s <option>\n"), invocation);
    printf("%s\n", VT_("Where <option> can be one of:"));
    printf("%s\n", VT_("  -s, --start                 Create a daemon process"));
    printf("%s\n", VT_("  -k, --stop                  Stop the daemon process"));
    printf("%s\n", VT_("  -h, --help                  Show this help"));
    printf("%s\n", VT_("  -V, --version               Print version information"));
}

// Who holds a write lock on the open file: 0 nobody, -1 the question
// failed, else the process id.
pid_t LockHolder(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &lock) != 0) {
        perror("fcntl");
        return -1;
    }
    return lock.l_type == F_UNLCK ? 0 : lock.l_pid;
}

void AccessMessage(const std::string &path)
{
    fprintf(stderr, VT_("Error: please check that you have the necessary access rights to create/access \"%s\"\n"),
            path.c_str());
}

// The message of a PID file that cannot be taken (errno says why).
void PidFileMessage(const std::string &path)
{
    if (errno == EISDIR)
        fprintf(stderr, VT_("Error: the PID file \"%s\" is a folder that holds something; it is not used\n"),
                path.c_str());
    else
        AccessMessage(path);
}

// The daemon's part of the start, run in the forked child: the PID file
// the launcher opened (`pid_fd`) stays open and locked for the daemon's
// life. Reports its outcome through `report`, closed once the daemon runs,
// and returns the daemon's exit status.
int RunDaemon(vt::unique_fd pid_fd, const std::string &pid_path, vt::unique_fd report)
{
    auto tell = [&report](unsigned char outcome) {
        ssize_t n;
        do {
            n = write(report.get(), &outcome, 1);
        } while (n < 0 && errno == EINTR);
    };
    setsid();
    switch (vt::take_pid_lock(pid_path.c_str(), &pid_fd, getpid())) {
    case vt::pid_take::taken:
        break;
    case vt::pid_take::running:
        fprintf(stderr, VT_("%s is already started\n"), ProgramName().c_str());
        tell(kAlreadyRunning);
        return kAlreadyRunning;
    case vt::pid_take::failed:
        PidFileMessage(pid_path);
        tell(kFailed);
        return kFailed;
    }
    fsync(pid_fd.get());

    // SIGTERM is taken by the main thread alone; the engine's threads are
    // made with it blocked.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    pTheApp = new CEnterpriseManagerAgentApp();
    try {
        pTheApp->m_pAgent = new CEnterpriseManagerAgent();
        pTheApp->m_pAgent->Init();
    } catch (const Exception &) {
        delete pTheApp;
        pTheApp = nullptr;
        unlink(pid_path.c_str());
        tell(kFailed);
        return kFailed;
    }
    tell(kStarted);
    report.reset();
    if (vt::unique_fd null(open("/dev/null", O_RDWR | O_CLOEXEC)); null) {
        fflush(stdout);
        fflush(stderr);
        dup2(null.get(), STDIN_FILENO);
        dup2(null.get(), STDOUT_FILENO);
        dup2(null.get(), STDERR_FILENO);
        if (null.get() <= STDERR_FILENO)
            null.release(); // it is one of the standard descriptors now
    }

    int signal_number = 0;
    while (sigwait(&stop, &signal_number) != 0 || signal_number != SIGTERM) {
    }
    pTheApp->ReleaseAgent();
    delete pTheApp;
    pTheApp = nullptr;
    // Removed while the lock is still held, so that a new start never finds
    // a file that this agent empties or removes after it.
    unlink(pid_path.c_str());
    return 0;
}

int StartAgent()
{
    if (*GetInstallPath() == L'\0') {
        fputs(VT_("Error: the product install path is missing. Please use the `-i' option\n"), stderr);
        return -1;
    }
    std::string pid_path = PidFilePath();
    std::string refused = vt::prepare_runtime_folder(vt::folder_of(pid_path));
    if (!refused.empty()) {
        fputs(refused.c_str(), stderr);
        return -1;
    }
    vt::unique_fd fd;
    switch (vt::open_pid_file(pid_path.c_str(), &fd)) {
    case vt::pid_take::taken:
        break;
    case vt::pid_take::running:
        fprintf(stderr, VT_("%s is already started\n"), ProgramName().c_str());
        return kAlreadyRunning;
    case vt::pid_take::failed:
        PidFileMessage(pid_path);
        return -1;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    vt::unique_fd report_in(ends[0]), report_out(ends[1]);
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        report_in.reset();
        _exit(RunDaemon(std::move(fd), pid_path, std::move(report_out)));
    }
    // Only the daemon holds the writing end now: a daemon that ends before
    // it tells ends the read.
    fd.reset();
    report_out.reset();
    unsigned char outcome = kFailed;
    ssize_t n;
    do {
        n = read(report_in.get(), &outcome, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1)
        return -1; // the daemon ended before it could tell
    return outcome == kStarted ? 0 : (outcome == kAlreadyRunning ? kAlreadyRunning : -1);
}

int StopAgent()
{
    std::string pid_path = PidFilePath();
    // Only a regular file of root's (or this user's) with one name is the
    // agent's: in a socket folder the group may write anything else may be
    // anybody's, and its lock holder no agent.
    vt::OwnerFault fault = vt::OwnerFault::none;
    vt::unique_fd fd = vt::OwnerRule({0, geteuid()}, vt::OwnerRule::kGroupOrOthers)
                           .open(pid_path.c_str(), vt::OwnedKind::file, &fault);
    if (fault == vt::OwnerFault::unopened && errno == ENOENT)
        return 0;
    if (fault == vt::OwnerFault::unopened) {
        fputs(VT_("Failed to open PID file\n"), stderr);
        return -1;
    }
    if (fault != vt::OwnerFault::none) {
        fprintf(stderr, VT_("Error: the PID file \"%s\" %s; nothing is stopped\n"), pid_path.c_str(),
                vt::describe(fault).c_str());
        return -1;
    }
    pid_t holder = LockHolder(fd.get());
    if (holder <= 0) {
        // Left behind by an agent that no longer runs.
        fd.reset();
        if (holder == 0)
            unlink(pid_path.c_str());
        return 0;
    }
    // The holder of the lock is the agent, whatever the file's text says.
    pid_t pid = holder;
    if (kill(pid, SIGTERM) != 0) {
        fprintf(stderr, VT_("Failed to stop %s (%d)\n"), ProgramName().c_str(), static_cast<int>(pid));
        return -1;
    }
    // Gone once the process is, or once it let go of the PID file (a
    // process that ended can stay visible a while as a zombie).
    auto gone = [&]() { return kill(pid, 0) != 0 || LockHolder(fd.get()) != pid; };
    printf("%s", VT_("Stopping "));
    fflush(stdout);
    for (int second = 0; second < kStopWaits; ++second) {
        for (int waited = 0; waited < 1000; waited += kProbeMs) {
            if (gone()) {
                printf("%s\n", VT_(" done"));
                return 0;
            }
            poll(nullptr, 0, kProbeMs);
        }
        printf(".");
        fflush(stdout);
    }
    if (gone()) {
        printf("%s\n", VT_(" done"));
        return 0;
    }
    // Still the lock holder: it is the agent, not a process that took its
    // number later.
    if (kill(pid, SIGKILL) == 0) {
        printf("%s\n", VT_(" done (killed)"));
        unlink(pid_path.c_str());
        return 0;
    }
    fprintf(stderr, VT_(" failed\nFailed to stop %s (%d)\n"), ProgramName().c_str(), static_cast<int>(pid));
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    UseUtf8Texts();
    if (argc < 2) {
        PrintUsage(argv[0]);
        return 1;
    }
    int actions = 0;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strcmp(a, "-s") == 0 || strcmp(a, "--start") == 0) {
            actions |= kStart;
        } else if (strcmp(a, "-k") == 0 || strcmp(a, "--stop") == 0) {
            actions |= kStop;
        } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            actions |= kHelp;
        } else if (strcmp(a, "-V") == 0 || strcmp(a, "--version") == 0) {
            actions |= kVersion;
        } else if (strcmp(a, "-i") == 0 || strcmp(a, "--ipath") == 0) {
            if (i + 1 >= argc) {
                fputs(VT_("Error: the product install path is missing\n"), stderr);
                return 255;
            }
            const char *path = argv[++i];
            wchar_t wide[4097];
            if (strlen(path) >= 4096 || MultiToWide(wide, 4097, path) == 0) {
                fputs(VT_("Error: the product install path is too long or cannot be read\n"), stderr);
                return 255;
            }
            wcscpy(szInstallPath, wide);
        } else {
            printf(VT_("Unknown option \"%s\"\n\n"), a);
            PrintUsage(argv[0]);
            return 255;
        }
    }
    int result;
    switch (actions) {
    case kStart:
        result = StartAgent();
        break;
    case kStop:
        result = StopAgent();
        break;
    case kHelp:
        PrintUsage(argv[0]);
        result = 0;
        break;
    case kVersion:
        printf("%s\n", AgentVersionText("%F").c_str());
        result = 0;
        break;
    default:
        fputs(VT_("Invalid combination of parameters\n"), stderr);
        result = 251;
        break;
    }
    return result & 0xFF;
}
