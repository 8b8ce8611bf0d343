// Crash recovery. Auto-recovery keeps what the re-execution needs in
// page-aligned blocks made read-only while armed, so that a wild write that
// caused the fault cannot also ruin the way back; the handler then replaces
// the process image directly, after unblocking the signals the new image
// must receive. The crash handler runs the console's "ch" command on the
// crashed process.
//
// Both run a program as whoever the process runs as, root for the
// watchdog: the program passes the gate of what runs
// (core/product/trusted_object.h) when the handler is set up, which keeps
// the descriptor it checked, and the handler runs that very file with the
// execveat system call (safe in a signal handler, as execve is). A program
// the gate refuses is never run: the setup says why and arms nothing.
#include <vtux/crash.h>

#include "core/log/log_report.h"
#include "core/product/trusted_object.h"
#include "core/text/format.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr size_t kPathMax = 4096;
constexpr size_t kArgumentMax = 4084;

// The state of auto-recovery; its page is read-only while armed.
struct alignas(4096) RecoveryState {
    pthread_t armed_thread;
    bool armed;
    bool vector; // armed by autorecovery_enable
    char path[kPathMax];
    char argument[kArgumentMax];
    char **argv;   // read-only block of pointers (autorecovery_enable)
    char *strings; // read-only block of the strings
    size_t argv_bytes;
    size_t strings_bytes;
    bool has_program;
    int program; // the descriptor of the program the gate checked
};

RecoveryState g_recovery;

size_t page_size()
{
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

bool protect_state(int protection)
{
    return mprotect(&g_recovery, sizeof g_recovery, protection) == 0;
}

void *alloc_pages(size_t bytes, size_t *rounded)
{
    size_t page = page_size();
    *rounded = (bytes + page - 1) / page * page;
    void *p = nullptr;
    if (posix_memalign(&p, page, *rounded) != 0)
        return nullptr;
    memset(p, 0, *rounded);
    return p;
}

// Runs the program of the descriptor `program` (execveat on the
// descriptor itself: no name is looked up again) and returns only when
// that fails.
void run_checked(int program, char *const *argv)
{
    syscall(SYS_execveat, program, "", argv, environ, AT_EMPTY_PATH);
}

// Opens `path` through the gate of what runs, or says why it is refused
// (the last error, and a line in the log) and gives -1; `refusal` is the
// line's printf format, with "%s" for the path and then for the fault.
int open_program(const char *path, const char *refusal)
{
    std::string fault;
    vt::unique_fd program = vt::open_trusted_object(path, &fault);
    if (program)
        return program.release();
    const std::string line = vt::format(refusal, path, fault.c_str());
    log_report(LOG_MSG_ERROR, line);
    vt_set_last_error(VT_EACCESS, "%s", line.c_str());
    return -1;
}

[[noreturn]] void reexecute()
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGSEGV, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (g_recovery.vector) {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        setitimer(ITIMER_VIRTUAL, &off, nullptr);
        setitimer(ITIMER_PROF, &off, nullptr);
        run_checked(g_recovery.program, g_recovery.argv);
    } else {
        char *const argv[] = {const_cast<char *>(g_recovery.path), const_cast<char *>(g_recovery.argument), nullptr};
        run_checked(g_recovery.program, argv);
    }
    abort();
}

void recovery_handler(int)
{
    if (pthread_equal(pthread_self(), g_recovery.armed_thread))
        reexecute();
    // Another thread crashed: the arming thread re-executes the process.
    pthread_detach(pthread_self());
    pthread_kill(g_recovery.armed_thread, SIGSEGV);
    for (;;)
        sleep(1);
}

bool threads_share_pid()
{
    pid_t mine = getpid();
    pid_t theirs = -1;
    try {
        std::thread([&theirs] { theirs = getpid(); }).join();
    } catch (...) {
        return false;
    }
    return theirs == mine;
}

core_error_code arm_checks()
{
    if (!threads_share_pid())
        return VT_ENOSYS;
    const char *bind = getenv("LD_BIND_NOW");
    if (bind == nullptr || *bind == '\0')
        return VT_EINVAL;
    if (g_recovery.armed)
        return VT_EUNKNOWN; // disarm first: the state is read-only
    return VT_OK;
}

// Opens the program to re-execute through the gate; VT_EACCESS (said why)
// when it is refused.
core_error_code take_program(const char *path)
{
    int program = open_program(path, "auto-recovery: program \"%s\" %s; auto-recovery is not armed");
    if (program < 0)
        return VT_EACCESS;
    g_recovery.program = program;
    g_recovery.has_program = true;
    return VT_OK;
}

core_error_code finish_arming()
{
    g_recovery.armed_thread = pthread_self();
    g_recovery.armed = true;
    struct sigaction sa {};
    sa.sa_handler = recovery_handler;
    sigemptyset(&sa.sa_mask);
    if (!protect_state(PROT_READ) || sigaction(SIGSEGV, &sa, nullptr) != 0) {
        protect_state(PROT_READ | PROT_WRITE);
        return VT_EUNKNOWN;
    }
    return VT_OK;
}

void clear_state()
{
    if (g_recovery.has_program)
        close(g_recovery.program);
    free(g_recovery.argv);
    free(g_recovery.strings);
    memset(&g_recovery, 0, sizeof g_recovery);
}

// Crash handler state.
struct CrashState {
    bool installed;
    struct sigaction old_segv;
    struct sigaction old_abrt;
    char console[kPathMax];
    int console_fd = -1; // the descriptor of the console the gate checked
    int entries;         // read and set in one atomic exchange by the handler
};

CrashState g_crash;

void close_console()
{
    if (g_crash.console_fd >= 0)
        close(g_crash.console_fd);
    g_crash.console_fd = -1;
}

void crash_handler(int signal_number)
{
    vtch_on_fatal_signal(signal_number);
}

// Decimal text of a process id, without the C library's formatting.
void format_pid(pid_t pid, char *out)
{
    char digits[24];
    int n = 0;
    auto v = static_cast<unsigned long>(pid);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = 0; i < n; i++)
        out[i] = digits[n - 1 - i];
    out[n] = '\0';
}

} // namespace

extern "C" {

core_error_code vtautorecovery_enable(const char *path, const char *argument)
{
    core_error_code rc = arm_checks();
    if (rc != VT_OK)
        return rc;
    if (path == nullptr || strlen(path) >= kPathMax || (argument != nullptr && strlen(argument) >= kArgumentMax))
        return VT_EINVAL;
    g_recovery.vector = false;
    strcpy(g_recovery.path, path);
    strcpy(g_recovery.argument, argument != nullptr ? argument : "");
    rc = take_program(path);
    if (rc == VT_OK)
        rc = finish_arming();
    if (rc != VT_OK)
        clear_state();
    return rc;
}

core_error_code autorecovery_enable(void *, char *const *argv)
{
    core_error_code rc = arm_checks();
    if (rc != VT_OK)
        return rc;
    if (argv == nullptr || argv[0] == nullptr)
        return VT_EINVAL;
    size_t count = 0, total = 0;
    for (; argv[count] != nullptr; count++)
        total += strlen(argv[count]) + 1;
    size_t argv_bytes = 0, strings_bytes = 0;
    auto **copy = static_cast<char **>(alloc_pages((count + 1) * sizeof(char *), &argv_bytes));
    auto *strings = static_cast<char *>(alloc_pages(total, &strings_bytes));
    if (copy == nullptr || strings == nullptr) {
        free(copy);
        free(strings);
        return VT_ENOMEM;
    }
    char *p = strings;
    for (size_t i = 0; i < count; i++) {
        size_t n = strlen(argv[i]) + 1;
        memcpy(p, argv[i], n);
        copy[i] = p;
        p += n;
    }
    if (mprotect(strings, strings_bytes, PROT_READ) != 0 || mprotect(copy, argv_bytes, PROT_READ) != 0) {
        mprotect(strings, strings_bytes, PROT_READ | PROT_WRITE);
        mprotect(copy, argv_bytes, PROT_READ | PROT_WRITE);
        free(copy);
        free(strings);
        return VT_EUNKNOWN;
    }
    g_recovery.vector = true;
    g_recovery.argv = copy;
    g_recovery.strings = strings;
    g_recovery.argv_bytes = argv_bytes;
    g_recovery.strings_bytes = strings_bytes;
    rc = take_program(copy[0]);
    if (rc == VT_OK)
        rc = finish_arming();
    if (rc != VT_OK) {
        mprotect(strings, strings_bytes, PROT_READ | PROT_WRITE);
        mprotect(copy, argv_bytes, PROT_READ | PROT_WRITE);
        clear_state();
    }
    return rc;
}

void vtautorecovery_disable(void)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    if (sigaction(SIGSEGV, &dfl, nullptr) != 0)
        return;
    if (!protect_state(PROT_READ | PROT_WRITE))
        return;
    if (g_recovery.argv != nullptr && mprotect(g_recovery.argv, g_recovery.argv_bytes, PROT_READ | PROT_WRITE) != 0)
        return;
    if (g_recovery.strings != nullptr &&
        mprotect(g_recovery.strings, g_recovery.strings_bytes, PROT_READ | PROT_WRITE) != 0)
        return;
    clear_state();
}

void autorecovery_disable(void)
{
    vtautorecovery_disable();
}

core_error_code vtch_init(const char *install_dir)
{
    if (g_crash.installed)
        return VT_OK;
    const char *on = getenv("VTCH");
    if (on == nullptr || *on == '\0' || strcmp(on, "0") == 0)
        return VT_OK;
    if (install_dir == nullptr || strlen(install_dir) + sizeof "/bin/vtsafe" > kPathMax)
        return VT_EINVAL;
    strcpy(g_crash.console, install_dir);
    strcat(g_crash.console, "/bin/vtsafe");
    int console = open_program(g_crash.console, "crash handler: console \"%s\" %s; the crash handler is not installed");
    if (console < 0)
        return VT_EACCESS;
    struct sigaction sa {};
    sa.sa_handler = crash_handler;
    sigemptyset(&sa.sa_mask);
    // The handler's own signal stays deliverable while it runs: a second
    // fault in the crashing thread must reach the handler (which then ends
    // the process with 133) rather than kill it outright, and the console's
    // child, which inherits the mask, must be able to raise the signal again
    // when the console cannot be started.
    sa.sa_flags = SA_NODEFER;
    g_crash.console_fd = console;
    if (sigaction(SIGSEGV, &sa, &g_crash.old_segv) != 0) {
        memset(&g_crash.old_segv, 0, sizeof g_crash.old_segv);
        close_console();
        return VT_EUNKNOWN;
    }
    if (sigaction(SIGABRT, &sa, &g_crash.old_abrt) != 0) {
        memset(&g_crash.old_abrt, 0, sizeof g_crash.old_abrt);
        sigaction(SIGSEGV, &g_crash.old_segv, nullptr);
        close_console();
        return VT_EUNKNOWN;
    }
    __atomic_store_n(&g_crash.entries, 0, __ATOMIC_SEQ_CST);
    g_crash.installed = true;
    return VT_OK;
}

void vtch_uninit(void)
{
    if (!g_crash.installed)
        return;
    sigaction(SIGSEGV, &g_crash.old_segv, nullptr);
    sigaction(SIGABRT, &g_crash.old_abrt, nullptr);
    close_console();
    g_crash.installed = false;
}

void vtch_on_fatal_signal(int signal_number)
{
    // One exchange, so that two threads faulting at the same instant cannot
    // both pass: the second ends the process as any second entry does.
    if (__atomic_exchange_n(&g_crash.entries, 1, __ATOMIC_SEQ_CST) != 0)
        _exit(133);
    signal(SIGALRM, SIG_DFL);
    alarm(5);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        _exit(135);
    unsigned last =
        limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > ~0U ? ~0U : static_cast<unsigned>(limit.rlim_cur);
    // All but the console's descriptor, which is what the child runs.
    const int console = g_crash.console_fd;
    unsigned from = 3;
    if (console >= 3) {
        if (static_cast<unsigned>(console) > from)
            syscall(SYS_close_range, from, static_cast<unsigned>(console) - 1, 0U);
        from = static_cast<unsigned>(console) + 1;
    }
    if (last > from)
        syscall(SYS_close_range, from, last - 1, 0U);
    pid_t crashed = getpid();
    pid_t child = fork();
    if (child < 0)
        _exit(134);
    if (child == 0) {
        char pid_text[24];
        format_pid(crashed, pid_text);
        char *const argv[] = {g_crash.console, const_cast<char *>("ch"), pid_text, nullptr};
        if (console >= 0)
            run_checked(console, argv);
        signal(signal_number, SIG_DFL);
        raise(signal_number);
        sleep(1);
        _exit(1);
    }
    alarm(0);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(137);
}

} // extern "C"
