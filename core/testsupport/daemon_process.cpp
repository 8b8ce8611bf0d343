#include <vt_test/daemon_process.h>
#include <vt_test/time_factor.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

extern char **environ;

namespace vt_test {

namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reaps exited children of this process that run `program` (the
// intermediates of daemon starts, re-parented to us as subreaper).
void reap_exited(const std::string &program)
{
    std::string base = program.substr(program.rfind('/') + 1).substr(0, 15);
    for (int i = 0; i < 64; i++) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
            return;
        std::ifstream comm("/proc/" + std::to_string(info.si_pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name != base)
            return; // not ours to reap
        waitpid(info.si_pid, nullptr, WNOHANG);
    }
}

// Runs argv with env added; standard input is /dev/null without `input`,
// else a pipe that gets `input` and is closed after it (or, with
// `hold_input`, when the program has ended); as `uid` and `gid` when they
// are set.
RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              const std::string *input, bool hold_input, int timeout_ms, uid_t uid = static_cast<uid_t>(-1),
              gid_t gid = static_cast<gid_t>(-1))
{
    RunResult result;
    std::vector<std::string> envs;
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const std::string &o : env)
            overridden = overridden || o.compare(0, name.size() + 1, name + "=") == 0;
        if (!overridden)
            envs.push_back(entry);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char *> cargv, cenv;
    for (const std::string &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const std::string &e : envs)
        cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
    auto close_all = [](std::initializer_list<int> fds) {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    };
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        (input != nullptr && pipe2(in, O_CLOEXEC) != 0)) {
        close_all({out[0], out[1], err[0], err[1], in[0], in[1]});
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        int source = input != nullptr ? in[0] : open("/dev/null", O_RDONLY);
        dup2(source, STDIN_FILENO);
        if (gid != static_cast<gid_t>(-1) && (setgroups(1, &gid) != 0 || setgid(gid) != 0))
            _exit(126);
        if (uid != static_cast<uid_t>(-1) && setuid(uid) != 0)
            _exit(126);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    close_all({out[1], err[1], in[0]});
    // Readable once the program has ended, so that the wait for its output
    // also ends when it does, however its pipes went. Without pidfd_open
    // (before Linux 5.3) the wait looks again every 50 ms instead.
    int ended = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    // The input is written while the output is read, so neither side blocks.
    int in_fd = in[1];
    size_t written = 0;
    if (in_fd >= 0)
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    auto feed_input = [&]() {
        while (in_fd >= 0 && written < input->size()) {
            ssize_t n = write(in_fd, input->data() + written, input->size() - written);
            if (n > 0) {
                written += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EAGAIN)
                return;
            break; // the program closed its input
        }
        if (in_fd >= 0 && (!hold_input || written < input->size())) {
            close(in_fd);
            in_fd = -1;
        }
    };
    signal(SIGPIPE, SIG_IGN);
    feed_input();
    auto deadline = Clock::now() + scaled(std::chrono::milliseconds(timeout_ms));
    bool exited = false;
    int status = 0;
    pollfd fds[4] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {-1, POLLOUT, 0}, {-1, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    while (true) {
        if (!exited && pid > 0 && waitpid(pid, &status, WNOHANG) == pid)
            exited = true;
        fds[2].fd = in_fd >= 0 && written < input->size() ? in_fd : -1;
        bool open_pipes = fds[0].fd >= 0 || fds[1].fd >= 0;
        if (!open_pipes && exited)
            break;
        int left = ms_left(deadline);
        if (left == 0)
            break;
        // Once the program ended, only drain what is already in the pipes:
        // a daemon it left running may hold them.
        fds[3].fd = exited ? -1 : ended;
        int n = poll(fds, 4, exited ? 0 : ended >= 0 ? left : std::min(left, 50));
        if (n <= 0) {
            if (exited)
                break;
            continue;
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0)
            feed_input();
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                sinks[i]->append(buf, static_cast<size_t>(r));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    close_all({fds[0].fd, fds[1].fd, in_fd, ended});
    if (!exited && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return result; // status stays -1
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The start of the process `pid` (a zombie's too) in clock ticks since
// boot; 0 when there is no such process.
unsigned long long start_ticks(pid_t pid)
{
    if (pid <= 0)
        return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size())
        return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    // The start is the 20th field after the name.
    for (int i = 1; i <= 20 && fields >> field; ++i)
        if (i == 20)
            return strtoull(field.c_str(), nullptr, 10);
    return 0;
}

// True when a process that started `ticks` after boot started after the
// wall-clock time `written`: later than a PID file written then could name
// it. The margin holds the file time's coarse clock and the ticks' rounding;
// a daemon that wrote the file and ended, and a number that came round to
// another process, all within it, cannot happen.
bool started_after(unsigned long long ticks, const struct timespec &written)
{
    struct timespec real {}, boot {};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const double booted = static_cast<double>(real.tv_sec - boot.tv_sec) +
                          static_cast<double>(real.tv_nsec - boot.tv_nsec) / 1e9;
    const double started = booted + static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    const double file = static_cast<double>(written.tv_sec) + static_cast<double>(written.tv_nsec) / 1e9;
    return started > file + 0.1;
}

} // namespace

bool process_alive(pid_t pid)
{
    if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM))
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, comm;
    char state = 0;
    stat >> id >> comm >> state;
    return !(state == 'Z' || state == 'X');
}

std::vector<pid_t> live_children(const std::string &program)
{
    const std::string base = program.substr(program.rfind('/') + 1).substr(0, 15);
    std::vector<pid_t> live;
    DIR *proc = opendir("/proc");
    for (dirent *e = proc != nullptr ? readdir(proc) : nullptr; e != nullptr; e = readdir(proc)) {
        char *end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        // A process may end between the listing and the read, which then
        // fails; getline takes that failure for an empty line.
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string all;
        std::getline(stat, all);
        const size_t open_paren = all.find('('), close_paren = all.rfind(')');
        if (open_paren == std::string::npos || close_paren == std::string::npos ||
            all.substr(open_paren + 1, close_paren - open_paren - 1) != base)
            continue;
        char state = 0;
        long parent = 0;
        if (sscanf(all.c_str() + close_paren + 1, " %c %ld", &state, &parent) != 2 || parent != getpid())
            continue;
        if (state == 'Z' || state == 'X')
            waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
        else
            live.push_back(static_cast<pid_t>(pid));
    }
    if (proc != nullptr)
        closedir(proc);
    return live;
}

RunResult run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                      int timeout_ms)
{
    return run(argv, env, nullptr, false, timeout_ms);
}

RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options)
{
    return run(argv, options.env, &options.input, options.hold_input, options.timeout_ms, options.uid, options.gid);
}

bool wait_for_socket(const std::string &path, int timeout_ms)
{
    auto deadline = Clock::now() + scaled(std::chrono::milliseconds(timeout_ms));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    while (true) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok)
            return true;
        if (ms_left(deadline) == 0)
            return false;
        poll(nullptr, 0, 10);
    }
}

pid_t wait_for_pid_lock(const std::string &path, int timeout_ms)
{
    auto deadline = Clock::now() + scaled(std::chrono::milliseconds(timeout_ms));
    while (true) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            bool held = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
            close(fd);
            if (held)
                return lock.l_pid;
        }
        if (ms_left(deadline) == 0)
            return 0;
        poll(nullptr, 0, 10);
    }
}

DaemonProcess::DaemonProcess(const TempInstall &install, std::string program,
                             std::string socket_name, std::string pid_file_name)
    : program_(std::move(program)), sockdir_(install.sockdir()),
      socket_name_(std::move(socket_name)), pid_file_name_(std::move(pid_file_name))
{
    // Daemons detach by a double fork; as subreaper we can still reap them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

DaemonProcess::~DaemonProcess()
{
    if (running())
        stop();
    // Only the processes started here, never one that took the number of
    // one of them since.
    for (const Started &p : started_) {
        if (!same(p))
            continue;
        if (process_alive(p.pid)) {
            kill(p.pid, SIGKILL);
            wait_gone(p, 5000);
        }
        waitpid(p.pid, nullptr, WNOHANG);
    }
    reap_exited(program_);
}

DaemonProcess::Started DaemonProcess::started(pid_t pid)
{
    return {pid, start_ticks(pid)};
}

bool DaemonProcess::same(const Started &process)
{
    return process.ticks != 0 && start_ticks(process.pid) == process.ticks;
}

RunResult DaemonProcess::run(const std::vector<std::string> &args,
                             const std::vector<std::string> &env) const
{
    std::vector<std::string> argv{program_};
    argv.insert(argv.end(), args.begin(), args.end());
    if (uid_ == static_cast<uid_t>(-1) && gid_ == static_cast<gid_t>(-1))
        return run_program(argv, env, patience_or(30000));
    RunOptions options;
    options.env = env;
    options.timeout_ms = patience_or(30000);
    options.uid = uid_;
    options.gid = gid_;
    return run_program(argv, options);
}

RunResult DaemonProcess::start(const std::vector<std::string> &env, const std::string &option)
{
    RunResult r = run({option}, env);
    reap_exited(program_);
    pid_t p = pid();
    if (p > 0)
        started_.push_back(started(p));
    // A start that failed readies nothing: waiting for its socket would only
    // cost a test that expects the refusal the whole patience.
    if (r.status != 0)
        return r;
    int wait_ms = patience_or(10000);
    bool ready = socket_name_.empty() ? wait_for_pid_lock(pid_file(), wait_ms) > 0
                                      : wait_for_socket(socket_path(), wait_ms);
    if (r.status == 0 && !ready)
        r.status = -1;
    return r;
}

RunResult DaemonProcess::stop(const std::string &option)
{
    const Started p = started(pid());
    RunResult r = run({option});
    if (p.pid > 0 && !wait_gone(p, patience_or(10000)) && same(p)) {
        kill(p.pid, SIGKILL);
        wait_gone(p, 5000);
    }
    reap_exited(program_);
    return r;
}

void DaemonProcess::kill_hard()
{
    const Started p = started(pid());
    if (p.pid <= 0)
        return;
    kill(p.pid, SIGKILL);
    wait_gone(p, 5000);
}

bool DaemonProcess::terminate()
{
    const Started p = started(pid());
    if (p.pid <= 0 || kill(p.pid, SIGTERM) != 0)
        return false;
    bool gone = wait_gone(p, patience_or(10000));
    reap_exited(program_);
    return gone;
}

pid_t DaemonProcess::pid() const
{
    FILE *f = fopen(pid_file().c_str(), "re");
    if (f == nullptr)
        return 0;
    long value = 0;
    struct stat st {};
    const bool read = fscanf(f, "%ld", &value) == 1 && value > 0 && fstat(fileno(f), &st) == 0;
    fclose(f);
    if (!read)
        return 0;
    const pid_t p = static_cast<pid_t>(value);
    const unsigned long long ticks = start_ticks(p);
    return ticks != 0 && started_after(ticks, st.st_mtim) ? 0 : p;
}

bool DaemonProcess::running() const
{
    return process_alive(pid());
}

bool DaemonProcess::wait_gone(Started p, int timeout_ms) const
{
    auto deadline = Clock::now() + scaled(std::chrono::milliseconds(timeout_ms));
    while (true) {
        // As our child it can be reaped once all its threads have ended;
        // otherwise a zombie counts as gone.
        if (!same(p))
            return true;
        pid_t w = waitpid(p.pid, nullptr, WNOHANG);
        if (w == p.pid || (w < 0 && !process_alive(p.pid)))
            return true;
        if (ms_left(deadline) == 0)
            return false;
        poll(nullptr, 0, 10);
    }
}

int in_child(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) != pid)
        if (errno != EINTR)
            return -1;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

bool drop_file_mode_override()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        data[cap / 32].effective &= ~(1u << (cap % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace vt_test
