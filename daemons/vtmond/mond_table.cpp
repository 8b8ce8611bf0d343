// The table of watched daemons, read once from the registry, and the start
// and stop operations: each runs the daemon's own program with the daemon
// framework's options, forked and executed with an argument vector.
#include "daemons/vtmond/mond.h"
#include "core/base/ownership.h"
#include "core/daemon/pid_file.h"
#include "core/registry/xreg_owners.h"
#include "core/product/owner_rule.h"
#include "core/text/install_path.h"
#include "core/text/parse_number.h"

#include <vtux/daemon.h>
#include <vtux/fileutil.h>
#include <vtux/install.h>
#include <vtux/liblog.h>
#include <vtux/util.h>
#include <vtux/xreg.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

constexpr int kDefaultKillTimeout = 1200;
constexpr size_t kMaxArguments = 126;
constexpr size_t kArgumentBuffer = 32768;
constexpr int kExitAlreadyStarted = 128;
constexpr int kExitStopFailed = 255;
// A number of the watchdog's settings: one sign at most, at most 12 digits,
// nothing else; the empty value is 0.
constexpr vt::number_form kSettingNumber{.sign = true, .max_digits = 12, .empty_is_zero = true};

struct mond_table {
    mond_daemon *head = nullptr;
    mond_daemon *tail = nullptr;
    std::mutex lock;
    int uses = 0;
    uint32_t default_uid = static_cast<uint32_t>(-1);
    uint32_t default_gid = static_cast<uint32_t>(-1);
    int kill_timeout = kDefaultKillTimeout;
    bool failure_count = false;
};

mond_table g_table;

// A registry value as text; values longer than `max` characters count as
// unreadable.
bool reg_get(const std::string &path, std::string &value, size_t max)
{
    char *text = nullptr;
    uint32_t size = 0;
    if (XRegGetValue2(LOCAL_MACHINE, path.c_str(), &text, &size) != 0 || text == nullptr) {
        free(text);
        return false;
    }
    value = text;
    free(text);
    return value.size() <= max;
}

bool is_flag(const std::string &v)
{
    return v == "1" || v == "Y" || v == "y";
}

// A base-10 number in kSettingNumber's form.
bool whole_number(const std::string &v, long long *out)
{
    return vt::parse_number(v, LLONG_MIN, LLONG_MAX, out, kSettingNumber);
}

bool number_in(const std::string &path, long long lo, long long hi, long long *out)
{
    std::string v;
    long long n = 0;
    if (!reg_get(path, v, 1023) || !whole_number(v, &n) || n < lo || n > hi)
        return false;
    *out = n;
    return true;
}

bool user_id(const std::string &name, uint32_t *uid, uint32_t *primary_gid)
{
    std::vector<char> buf(16384);
    passwd pw{}, *res = nullptr;
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr)
        return false;
    *uid = pw.pw_uid;
    if (primary_gid != nullptr)
        *primary_gid = pw.pw_gid;
    return true;
}

bool group_id(const std::string &name, uint32_t *gid)
{
    std::vector<char> buf(16384);
    group gr{}, *res = nullptr;
    if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res) != 0 || res == nullptr)
        return false;
    *gid = gr.gr_gid;
    return true;
}

int default_priority(const std::string &name)
{
    if (strcasecmp(name.c_str(), "vtmaild") == 0)
        return 0;
    if (strcasecmp(name.c_str(), "vtscand") == 0)
        return 1;
    if (strcasecmp(name.c_str(), "vtlogd") == 0)
        return 2;
    return -1;
}

// The identity field "Uid" or "Gid": a number, else a user name (for the
// group: that user's primary group). False with `bad` set when the name is
// unknown.
bool read_identity(const std::string &key, bool group, uint32_t *out, bool *bad)
{
    std::string v;
    *bad = false;
    if (!reg_get(key, v, 1023))
        return false;
    long long n = 0;
    if (whole_number(v, &n)) {
        if (n < 0 || n > UINT32_MAX - 1) {
            *bad = true;
            return false;
        }
        *out = static_cast<uint32_t>(n);
        return true;
    }
    uint32_t uid = 0, gid = 0;
    if (!user_id(v, &uid, &gid)) {
        *bad = true;
        return false;
    }
    *out = group ? gid : uid;
    return true;
}

bool printable_command(const std::string &text)
{
    for (unsigned char c : text)
        if (c < 0x20 && c != '\t')
            return false;
    return true;
}

} // namespace

// Only a program named below the installation directory, whatever a
// registry writer put into "Path", and trusted by the owner rule of what
// root runs, on the way to it as on itself: the installation directory and
// every folder below it on the way root's, written by neither group nor
// others, none of them a link; the program a regular file with one name,
// root's, that neither group nor others may write. The descriptor that was
// checked is the one the program is run from (see mond_spawn).
vt::unique_fd mond_open_program(const std::string &path, std::string *fault)
{
    std::string base = vt::install_path();
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::string prefix = base == "/" ? "/" : base + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) {
        *fault = vt::describe(vt::OwnerFault::outside);
        return {};
    }
    vt::OwnerFault found = vt::OwnerFault::none;
    std::string where;
    vt::unique_fd program = vt::OwnerRule({0}, vt::OwnerRule::kGroupOrOthers)
                                .open_below(base, path.substr(prefix.size()), vt::OwnedKind::file, &found, &where);
    if (found != vt::OwnerFault::none)
        *fault = vt::describe(found, where, path, errno);
    return program;
}

std::string mond_program_fault(const std::string &path)
{
    std::string fault;
    mond_open_program(path, &fault);
    return fault;
}

namespace {

// Loads one entry; null (after a log line) when it must be skipped.
mond_daemon *mond_load_daemon(const std::string &key, const std::string &subkey)
{
    std::string path;
    if (!reg_get(key + "/Path", path, 4095) || path.empty()) {
        mond_log(LOG_MSG_ERROR, nullptr, "watched daemon \"%s\" has no program; skipped", key.c_str());
        return nullptr;
    }
    // A program named without a folder is one of the installation's own.
    if (path[0] != '/')
        path = vt::install_path() + "/bin/" + path;
    if (access(path.c_str(), X_OK) != 0) {
        mond_log(LOG_MSG_ERROR, nullptr, "watched daemon \"%s\": program \"%s\" cannot be run; skipped", key.c_str(),
                 path.c_str());
        return nullptr;
    }
    std::string fault = mond_program_fault(path);
    if (!fault.empty()) {
        mond_log(LOG_MSG_ERROR, nullptr, "watched daemon \"%s\": program \"%s\" %s; skipped", key.c_str(), path.c_str(),
                 fault.c_str());
        return nullptr;
    }
    auto *d = new mond_daemon;
    d->key = key;
    d->path = path;
    bool bad_uid = false, bad_gid = false;
    bool has_uid = read_identity(key + "/Uid", false, &d->uid, &bad_uid);
    bool has_gid = read_identity(key + "/Gid", true, &d->gid, &bad_gid);
    if (bad_uid || bad_gid) {
        mond_log(LOG_MSG_ERROR, nullptr, "watched daemon \"%s\" names an unknown user; skipped", key.c_str());
        delete d;
        return nullptr;
    }
    std::string v;
    d->name = reg_get(key + "/Name", v, 1023) && !v.empty() ? v : subkey;
    d->no_kill = reg_get(key + "/NoKill", v, 1023) && is_flag(v);
    d->no_alternate = reg_get(key + "/NoAlternate", v, 1023) && is_flag(v);
    long long n = 0;
    if (reg_get(key + "/Priority", v, 1023) && !v.empty() && whole_number(v, &n) && n >= 0 && n <= 255)
        d->priority = static_cast<int32_t>(n);
    else
        d->priority = default_priority(d->name);
    // The update daemon conducts the hand-shake: stopped by it, it would
    // abandon the update it asked for and, started again, ask anew.
    d->no_update_restart = (reg_get(key + "/NoUpdateRestart", v, 1023) && is_flag(v)) || d->name == kMondUpdateDaemon;
    if (number_in(key + "/KillTimeout", 5, 7200, &n))
        d->kill_timeout = static_cast<int32_t>(n);
    if (number_in(key + "/Failures", INT32_MIN, UINT32_MAX, &n))
        d->failures = static_cast<int32_t>(static_cast<uint32_t>(n));
    d->update_notification = reg_get(key + "/UpdateNotification", v, 1023) && is_flag(v);
    if (reg_get(key + "/Command", v, 1023)) {
        if (!printable_command(v)) {
            mond_log(LOG_MSG_ERROR, nullptr, "watched daemon \"%s\" has a malformed command line; skipped",
                     key.c_str());
            delete d;
            return nullptr;
        }
        d->command = v;
        d->has_command = true;
    }
    if (!has_uid)
        d->uid = g_table.default_uid;
    if (!has_gid)
        d->gid = g_table.default_gid;
    return d;
}

void insert_sorted(mond_daemon *d)
{
    mond_daemon *e = g_table.head;
    while (e != nullptr && !(e->priority == -1 || (d->priority != -1 && d->priority < e->priority)))
        e = e->next;
    if (e == nullptr) {
        d->prev = g_table.tail;
        if (g_table.tail != nullptr)
            g_table.tail->next = d;
        else
            g_table.head = d;
        g_table.tail = d;
        return;
    }
    d->next = e;
    d->prev = e->prev;
    if (e->prev != nullptr)
        e->prev->next = d;
    else
        g_table.head = d;
    e->prev = d;
}

std::string argument_text(const char *option, const mond_daemon *d)
{
    std::string text = option;
    if (d->has_command)
        text += " " + d->command;
    if (text.size() >= kArgumentBuffer)
        text.resize(kArgumentBuffer - 1);
    return text;
}

// SIGKILL only for the process that still holds the lock of its PID file,
// so that a recycled process id is never hit.
bool pid_file_locked_by(const std::string &pid_file, pid_t pid)
{
    vt::unique_fd fd(open(pid_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return fd && vt::pid_file_holder(fd.get()) == pid;
}

// How long a killed daemon may take to end, as the framework's own "-k"
// waits after its SIGKILL.
constexpr int kKilledEndSeconds = 5;

core_error_code kill_by_pid_file(mond_daemon *d)
{
    pid_t pid = mond_read_pid(d, nullptr, nullptr);
    if (pid <= 0)
        return VT_EUNKNOWN;
    const std::string pid_file = mond_pid_file_of(d);
    if (!pid_file_locked_by(pid_file, pid))
        return kill(pid, 0) == 0 ? VT_EUNKNOWN : VT_OK; // gone (or not ours to kill)
    if (kill(pid, SIGKILL) != 0 && errno != ESRCH)
        return VT_EUNKNOWN;
    // Stopped only once the process has let go of its PID file: the kernel
    // ends a killed process when it next runs, and a start before that
    // finds the daemon "already started" and starts nothing.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kKilledEndSeconds);
    while (pid_file_locked_by(pid_file, pid)) {
        if (std::chrono::steady_clock::now() >= end)
            return VT_EUNKNOWN;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return VT_OK;
}

long monotonic_seconds()
{
    using namespace std::chrono;
    return static_cast<long>(duration_cast<seconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace

std::vector<std::string> mond_split_arguments(const char *text)
{
    std::vector<std::string> args;
    if (text == nullptr)
        return args;
    std::string current;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == ' ' || *p == '\t') {
            args.push_back(current);
            current.clear();
            if (args.size() == kMaxArguments)
                return args;
        } else {
            current += *p;
        }
    }
    if (!current.empty() && args.size() < kMaxArguments)
        args.push_back(current);
    return args;
}

core_error_code mond_load_defaults()
{
    std::string root = kMondRoot;
    // Without the registry every key below would read as missing, and the
    // start would blame an empty default user instead of the registry.
    char *probe = nullptr;
    uint32_t probe_size = 0;
    int reached = XRegGetValue2(LOCAL_MACHINE, kMondRoot, &probe, &probe_size);
    free(probe);
    if (reached != 0 && reached != XREG_ENOKEY) {
        fprintf(stderr, "Error: failed to read \"%s\" from the registry daemon: %s\n", kMondRoot,
                XRegErrString(reached));
        return VT_EUNKNOWN;
    }
    std::string user, group;
    char name[256] = {};
    if (!reg_get(root + "/DefaultUser", user, 255)) {
        vtuid(name, sizeof name);
        user = name;
    }
    if (!reg_get(root + "/DefaultGroup", group, 255)) {
        name[0] = '\0';
        vtgid(name, sizeof name);
        group = name;
    }
    uint32_t uid = 0, gid = 0;
    // Only the start reads the defaults: standard error is still the launcher's.
    if (!user_id(user, &uid, nullptr)) {
        fprintf(stderr, "Error: unknown default user \"%s\" (\"%s/DefaultUser\", else the product user)\n",
                user.c_str(), kMondRoot);
        return VT_EUNKNOWN;
    }
    if (!group_id(group, &gid)) {
        fprintf(stderr, "Error: unknown default group \"%s\" (\"%s/DefaultGroup\", else the product group)\n",
                group.c_str(), kMondRoot);
        return VT_EUNKNOWN;
    }
    long long n = 0;
    std::lock_guard<std::mutex> lock(g_table.lock);
    g_table.default_uid = uid;
    g_table.default_gid = gid;
    g_table.kill_timeout = number_in(root + "/KillTimeout", 5, 7200, &n) ? static_cast<int>(n) : kDefaultKillTimeout;
    std::string v;
    g_table.failure_count = reg_get(root + "/EnableFailureCount", v, 1023) && is_flag(v);
    return VT_OK;
}

core_error_code mond_load_table()
{
    std::string watch = std::string(kMondRoot) + "/Watch";
    std::vector<std::string> names;
    {
        vt::xreg_enum_ptr e;
        int rc = XRegEnumOpen2(LOCAL_MACHINE, watch.c_str(), vt::out(e));
        if (rc == XREG_ENOKEY)
            return VT_OK; // nothing to watch
        if (rc != 0 || !e)
            return VT_EUNKNOWN;
        char sub[1024];
        while (XRegEnumRead2(LOCAL_MACHINE, e.get(), sub, sizeof sub) == 0)
            names.emplace_back(sub);
    }
    for (const std::string &sub_name : names) {
        std::string key = watch + "/" + sub_name;
        if (key.size() > 1023)
            continue;
        mond_daemon *d = mond_load_daemon(key, sub_name);
        if (d == nullptr)
            continue;
        std::lock_guard<std::mutex> lock(g_table.lock);
        insert_sorted(d);
    }
    return VT_OK;
}

mond_daemon *mond_find_daemon(const char *name)
{
    if (name == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_table.lock);
    for (mond_daemon *d = g_table.head; d != nullptr; d = d->next)
        if (strcasecmp(d->name.c_str(), name) == 0) {
            g_table.uses++;
            return d;
        }
    return nullptr;
}

void mond_release_daemon(const char *)
{
    std::lock_guard<std::mutex> lock(g_table.lock);
    if (g_table.uses > 0)
        g_table.uses--;
}

core_error_code mond_free_table()
{
    std::lock_guard<std::mutex> lock(g_table.lock);
    if (g_table.uses != 0)
        return VT_EAGAIN;
    while (g_table.head != nullptr) {
        mond_daemon *d = g_table.head;
        g_table.head = d->next;
        delete d;
    }
    g_table.tail = nullptr;
    return VT_OK;
}

std::vector<std::string> mond_table_names()
{
    std::vector<std::string> names;
    std::lock_guard<std::mutex> lock(g_table.lock);
    for (mond_daemon *d = g_table.head; d != nullptr; d = d->next)
        names.push_back(d->name);
    return names;
}

namespace {

// Whether the program the descriptor holds is a script ("#!" first): the
// kernel then starts its interpreter, which opens the script again by the
// name it is given. Run from a descriptor, that name is /dev/fd/N, which a
// close-on-exec descriptor no longer has by then (and a descriptor left
// open would live on in the daemon); so a script runs by its path. What
// was checked still holds there: every folder on its way is root's alone,
// so only root could put another file at that path meanwhile.
bool is_script(int program)
{
    char head[2] = {};
    return pread(program, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
}

} // namespace

core_error_code mond_spawn(const std::string &path, const char *arguments, uint32_t uid, uint32_t gid, int *exit_code,
                           int program, int timeout_ms)
{
    if (exit_code != nullptr)
        *exit_code = 0;
    // Kept apart from the standard descriptors the child replaces.
    vt::unique_fd moved;
    if (program >= 0 && program < 3) {
        moved.reset(fcntl(program, F_DUPFD_CLOEXEC, 3));
        if (!moved)
            return VT_EUNKNOWN;
        program = moved.get();
    }
    if (program >= 0 && is_script(program))
        program = -1;
    // Everything the child needs is prepared here: after a fork in a
    // threaded process the child may only make plain system calls.
    std::vector<std::string> args = mond_split_arguments(arguments);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // A daemon gets its own user's groups, never those of the watchdog: as
    // root, every change of identity sets the supplementary groups too.
    const bool change_gid = gid != static_cast<uint32_t>(-1) && gid > getgid();
    const bool change_uid = uid != static_cast<uint32_t>(-1) && uid > getuid();
    const bool set_groups = geteuid() == 0 && (change_gid || change_uid);
    std::vector<gid_t> groups;
    if (set_groups) {
        gid_t primary = change_gid ? gid : getgid();
        std::vector<char> buf(16384);
        passwd pw{}, *res = nullptr;
        if (change_uid && getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr) {
            int n = 64;
            groups.resize(static_cast<size_t>(n));
            if (getgrouplist(pw.pw_name, primary, groups.data(), &n) < 0) {
                groups.resize(static_cast<size_t>(n));
                if (getgrouplist(pw.pw_name, primary, groups.data(), &n) < 0)
                    n = 0;
            }
            groups.resize(static_cast<size_t>(n));
        }
        if (groups.empty())
            groups.push_back(primary);
    }
    pid_t child = fork();
    if (child < 0)
        return VT_EUNKNOWN;
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (set_groups && setgroups(groups.size(), groups.data()) != 0)
            _exit(100);
        if (change_gid && setgid(gid) != 0)
            _exit(100);
        if (change_uid && setuid(uid) != 0)
            _exit(101);
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
        }
        // No descriptor of the watchdog (its socket, its registry
        // connection) may live on in a daemon; the program's own is
        // close-on-exec.
        if (program < 0) {
            syscall(SYS_close_range, 3U, ~0U, 0U);
            execv(path.c_str(), argv.data());
        } else {
            if (program > 3)
                syscall(SYS_close_range, 3U, static_cast<unsigned>(program - 1), 0U);
            syscall(SYS_close_range, static_cast<unsigned>(program + 1), ~0U, 0U);
            fexecve(program, argv.data(), environ);
        }
        _exit(1);
    }
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const pid_t ended = waitpid(child, &status, timeout_ms > 0 ? WNOHANG : 0);
        if (ended == child)
            break;
        if (ended < 0 && errno != EINTR)
            return VT_EUNKNOWN;
        if (ended == 0 && std::chrono::steady_clock::now() >= end) {
            kill(child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return VT_ETIMEOUT;
        }
        if (ended == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!WIFEXITED(status))
        return VT_EUNKNOWN;
    if (WEXITSTATUS(status) == 0)
        return VT_OK;
    if (exit_code != nullptr)
        *exit_code = WEXITSTATUS(status);
    return VT_EUNKNOWN;
}

core_error_code mond_start_one(mond_daemon *d, int flags)
{
    // Checked again at every start: the program may have been replaced
    // since the table was read.
    std::string fault;
    vt::unique_fd program = mond_open_program(d->path, &fault);
    if (!program) {
        mond_log(LOG_MSG_ERROR, nullptr, "watched daemon \"%s\": program \"%s\" %s; not started", d->key.c_str(),
                 d->path.c_str(), fault.c_str());
        return VT_EACCESS;
    }
    int code = 0;
    const bool alternate = (flags & MOND_ALTERNATE) && !d->no_alternate;
    const char *option = alternate ? "-a" : "-s";
    // Bounded: the launcher of a daemon that never gets ready (or, before
    // starts lost no race, one that waited for the lock) would hold the
    // recovery, and with it the daemon's recovering lock, for ever.
    core_error_code rc = mond_spawn(d->path, argument_text(option, d).c_str(), d->uid, d->gid, &code, program.get(),
                                    mond_forward_timeout_ms);
    if (rc == VT_ETIMEOUT) {
        mond_log(LOG_MSG_ERROR, d, "Daemon %s: \"%s\" did not end within %d seconds; its launcher was killed",
                 d->name.c_str(), option, mond_forward_timeout_ms / 1000);
        return rc;
    }
    if (rc != VT_OK && code != kExitAlreadyStarted)
        return rc;
    if (alternate) {
        if (rc == VT_OK)
            d->alternate_running = true;
    } else {
        d->alternate_running = false;
    }
    return VT_OK;
}

bool mond_wait_ordered_stop(const mond_daemon *d)
{
    const int timeout = d->kill_timeout != 0 ? d->kill_timeout : g_table.kill_timeout;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    while (mond_pid_file_state(d) == mond_pid_state::stopping) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return true;
}

core_error_code mond_stop_daemon(mond_daemon *d, int flags)
{
    uid_t owner = static_cast<uid_t>(-1);
    gid_t owner_group = static_cast<gid_t>(-1);
    if (mond_read_pid(d, &owner, &owner_group) > 0) {
        if (owner == static_cast<uid_t>(-1))
            owner = d->uid;
        if (owner_group == static_cast<gid_t>(-1))
            owner_group = d->gid;
    }
    // "-k" runs as "-s" does: only a program the owner rule trusts, from
    // the descriptor it judged. One that is not trusted is not run; like a
    // "-k" that failed for good, that goes straight to the kill where the
    // flags allow it.
    std::string fault;
    vt::unique_fd program = mond_open_program(d->path, &fault);
    if (!program) {
        mond_log(LOG_MSG_ERROR, nullptr, "watched daemon \"%s\": program \"%s\" %s; not run to stop it", d->key.c_str(),
                 d->path.c_str(), fault.c_str());
        return (flags & MOND_KILL) && !d->no_kill ? kill_by_pid_file(d) : VT_EACCESS;
    }
    std::string text = argument_text("-k", d);
    long started = monotonic_seconds();
    int code = 0;
    // The watchdog starts again what it stops: the mark its "-k" leaves is
    // not an administrator's stop.
    struct TakeBack {
        const mond_daemon *d;
        ~TakeBack() { mond_clear_stopped_mark(d); }
    } take_back{d};
    core_error_code rc = mond_spawn(d->path, text.c_str(), owner, owner_group, &code, program.get());
    if (rc == VT_OK)
        return VT_OK;
    if (!(flags & MOND_KILL) || d->no_kill)
        return rc;
    int timeout = d->kill_timeout != 0 ? d->kill_timeout : g_table.kill_timeout;
    bool first = true;
    while (first || monotonic_seconds() - started < timeout) {
        if (!first)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        first = false;
        rc = mond_spawn(d->path, text.c_str(), owner, owner_group, &code, program.get());
        if (rc == VT_OK)
            return VT_OK;
        if (code != kExitStopFailed)
            break;
    }
    return kill_by_pid_file(d);
}

core_error_code mond_start_daemon(const char *name, int flags)
{
    mond_daemon *d = mond_find_daemon(name);
    if (d == nullptr)
        return VT_ENOENT;
    core_error_code rc = VT_OK;
    if ((flags & MOND_UPDATE) && d->no_update_restart) {
        // kept running through updates
    } else if (mond_stopped_in_order(d)) {
        rc = VT_ECANCEL;
    } else {
        rc = mond_start_one(d, flags);
        if (rc == VT_OK)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    mond_release_daemon(name);
    return rc;
}

core_error_code mond_stop_by_name(const char *name, int flags)
{
    mond_daemon *d = mond_find_daemon(name);
    if (d == nullptr)
        return VT_ENOENT;
    core_error_code rc = VT_OK;
    // An update leaves down what was stopped in order before it.
    if (!((flags & MOND_UPDATE) && (d->no_update_restart || mond_stopped_in_order(d))))
        rc = mond_stop_daemon(d, flags);
    mond_release_daemon(name);
    return rc;
}

namespace {

// Walks the list (or its reverse) holding a use of the table, so that the
// entries stay while their programs run without the lock.
core_error_code for_all(bool reverse, core_error_code (*op)(const char *, int), int flags)
{
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(g_table.lock);
        g_table.uses++;
        for (mond_daemon *d = g_table.head; d != nullptr; d = d->next)
            names.push_back(d->name);
    }
    if (reverse)
        std::reverse(names.begin(), names.end());
    bool failed = false;
    for (const std::string &n : names)
        failed |= op(n.c_str(), flags) != VT_OK;
    mond_release_daemon(nullptr);
    return failed ? VT_EUNKNOWN : VT_OK;
}

} // namespace

core_error_code mond_stop_all(int flags)
{
    return for_all(false, mond_stop_by_name, flags);
}

core_error_code mond_start_all(int flags)
{
    return for_all((flags & MOND_REVERSE) != 0, mond_start_daemon, flags);
}

void mond_save_failures()
{
    std::lock_guard<std::mutex> lock(g_table.lock);
    if (!g_table.failure_count)
        return;
    for (mond_daemon *d = g_table.head; d != nullptr; d = d->next) {
        char value[16];
        snprintf(value, sizeof value, "%u", static_cast<unsigned>(d->failures.load()));
        XRegSetValue(LOCAL_MACHINE, (d->key + "/Failures").c_str(), value);
    }
}

int mond_set_update_keys()
{
    std::lock_guard<std::mutex> lock(g_table.lock);
    for (mond_daemon *d = g_table.head; d != nullptr; d = d->next) {
        if (!d->update_notification)
            continue;
        char key[256];
        snprintf(key, sizeof key, "/temp/update/%s", d->name.c_str());
        XRegSetValue(LOCAL_MACHINE, key, "1");
    }
    return 0;
}
