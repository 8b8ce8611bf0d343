// The info console plug-in: one report on the installation (operating
// system, installed packages, the version each program of the suite reports
// for itself, the last update check and update, the quarantines and their
// size). It changes nothing.
//
// Each program is started directly (fork and exec, no shell) with
// "--version", its standard output and error in one pipe; its output is
// capped and it is killed after a fixed time, so a program that hangs or
// floods costs the report one "unknown", never the report itself.
#include "console-plugins/common/console_print.h"
#include "core/registry/regfmt.h"
#include "core/base/byte_order.h"
#include "core/product/trusted_object.h"
#include "core/text/install_path.h"
#include "core/text/parse_number.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/quarantine.h>
#include <vtux/util.h>
#include <vtux/vtsafe_plugin.h>
#include <vtux/xreg.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kVersionTimeoutMs = 10000;
constexpr size_t kVersionOutputCap = 64 * 1024;

const char *const kComponents[] = {"vtregd",  "vtlogd",  "vtuprad", "vtmond",   "vtscand",    "vtsnmpd",
                                   "vtmaild", "vtfiled", "vtsad",   "vtproxyd", "vtemagentd", "vtemclientd"};
const char *const kAgents[] = {"vtcgated", "vtcourier", "vtmilterd", "vtqmail", "vtsmtpd"};

struct Package {
    const char *word;
    const char *line;
};
const Package kPackages[] = {
    {"common", " - vantrel-common : %s"}, {"mail", " - vantrel-mail   : %s"},  {"samba", " - vantrel-samba  : %s"},
    {"radmin", " - vantrel-radmin : %s"}, {"proxy", " - vantrel-proxy  : %s"},
};

std::vector<std::string> g_report;
std::string g_install;

__attribute__((format(printf, 1, 2))) void add(const char *format, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    g_report.emplace_back(line);
}

// The output of "<path> --version" (standard output and error together),
// or false when the program could not be run, hung or flooded.
bool run_version(const std::string &path, std::string &output)
{
    // The console may run as root: only a program the gate of what runs
    // passes is started, from the descriptor it checked.
    std::string fault;
    vt::unique_fd checked = vt::open_trusted_object(path, &fault);
    if (!checked)
        return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(fds[1], STDOUT_FILENO) < 0 ||
            dup2(fds[1], STDERR_FILENO) < 0)
            _exit(127);
        signal(SIGPIPE, SIG_DFL);
        const char *argv[] = {path.c_str(), "--version", nullptr};
        fexecve(checked.get(), const_cast<char *const *>(argv), environ);
        _exit(127);
    }
    setpgid(pid, pid);
    close(fds[1]);
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(kVersionTimeoutMs);
    auto left_ms = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return ms > 0 ? int(ms) : 0;
    };
    bool ok = true;
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        int n = poll(&p, 1, left_ms());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false; // no end of output in time
            break;
        }
        char piece[100];
        ssize_t got = read(fds[0], piece, 99);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        output.append(piece, size_t(got));
        if (output.size() > kVersionOutputCap) {
            ok = false;
            break;
        }
    }
    close(fds[0]);
    // The program (and whatever it started) has until the deadline to end.
    int status = 0;
    while (ok && waitpid(pid, &status, WNOHANG) == 0) {
        if (left_ms() == 0) {
            ok = false;
            break;
        }
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (!ok) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return ok;
}

// The version a program of the installation reports, or "unknown".
std::string program_version(const char *name)
{
    std::string path = g_install + "/bin/" + name;
    struct stat st;
    std::string output;
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & 0111) == 0 || !run_version(path, output))
        return VT_("unknown");
    int length = 0;
    const char *hit = vtregexp_strstr(output.c_str(), "\\d*\\.\\d*\\.\\d*\\.\\d* \\(\\d*\\)", &length);
    if (hit == nullptr || length <= 0)
        return VT_("unknown");
    return std::string(hit, size_t(length < 29 ? length : 29));
}

// The version text of a package, or false when the package counts as absent.
bool package_version(const char *word, std::string &version)
{
    std::string path = g_install + "/var/" + word + ".inf";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    std::string values[3];
    bool ok = true;
    for (auto &value : values) {
        char line[100];
        if (fgets(line, sizeof line, f) == nullptr) {
            ok = false;
            break;
        }
        line[strcspn(line, "\r")] = '\0';
        line[strcspn(line, "\n")] = '\0';
        const char *eq = strchr(line, '=');
        if (eq == nullptr) {
            ok = false;
            break;
        }
        value = eq + 1;
    }
    fclose(f);
    if (!ok)
        return false;
    version = values[0] + "." + values[1] + "." + values[2];
    if (version.size() > 99)
        version.resize(99);
    return true;
}

std::string format_size(uint64_t size)
{
    char text[64];
    if (size > 1073741824ull)
        snprintf(text, sizeof text, "%3.2fGB", double(size) / 1073741824.0);
    else if (size > 1048576ull)
        snprintf(text, sizeof text, "%3.2fMB", double(size) / 1048576.0);
    else if (size > 1024ull)
        snprintf(text, sizeof text, "%3.2fKB", double(size) / 1024.0);
    else
        snprintf(text, sizeof text, "%" PRIu64 " bytes", size);
    return text;
}

std::string update_time(const char *key_name)
{
    char key[512], value[128];
    regfmt_get_or(key, sizeof key, "0", value, sizeof value, "/VTUX/UpraDaemon/%s", key_name);
    unsigned long long seconds = 0;
    vt::parse_number(value, 0ULL, ULLONG_MAX, &seconds); // stays 0 when the value is no number
    time_t t = time_t(seconds);
    struct tm tm;
    char text[100];
    if (seconds == 0 || localtime_r(&t, &tm) == nullptr ||
        strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S %z (%Z)", &tm) == 0)
        return VT_("unknown");
    return text;
}

void add_system()
{
    struct utsname u;
    if (uname(&u) != 0)
        return;
    std::string text = std::string(u.sysname) + " " + u.release + " " + u.machine;
    text.resize(strcspn(text.c_str(), "\n"));
    text.resize(strcspn(text.c_str(), "\r"));
    if (text.empty())
        return;
    std::string line = "Vantrel Security for " + text;
    if (line.size() > 79)
        line.resize(79);
    g_report.push_back(line);
    g_report.emplace_back();
}

void add_components(bool mail, bool samba, bool proxy)
{
    add("%-40s%-40s", "Vantrel Core Components", mail ? "Vantrel Agents" : "");
    std::vector<std::string> agents;
    if (mail)
        for (const char *a : kAgents)
            agents.push_back(program_version(a));
    size_t row = 0;
    for (const char *c : kComponents) {
        bool skip = (strcmp(c, "vtfiled") == 0 && !samba) ||
                    ((strcmp(c, "vtsad") == 0 || strcmp(c, "vtproxyd") == 0) && !proxy) ||
                    (strcmp(c, "vtmaild") == 0 && !mail);
        if (skip)
            continue;
        std::string version = program_version(c);
        if (!mail)
            add(" - %-11s : %-24s", c, version.c_str());
        else if (row < 5)
            add(" - %-11s : %-24s %s %-10s %s %-19s", c, version.c_str(), "-", kAgents[row], ":", agents[row].c_str());
        else
            add(" - %-11s : %-24s %s %-10s %s %-19s", c, version.c_str(), "", "", "", "");
        ++row;
    }
}

void add_quarantines()
{
    libquar2_qdir **table = nullptr;
    int count = 0;
    libquar2_get_qdirs(&table, &count);
    if (table == nullptr || count <= 0)
        return;
    g_report.emplace_back("Vantrel quarantine directories");
    for (int i = 0; i < count; ++i) {
        libquar2_qdir *entry = table[i];
        // A quarantine that cannot be opened shows as empty to root (it
        // holds nothing yet); to anybody else its index is closed, so what
        // it holds is unknown.
        std::string size = "0KB";
        uint32_t files = 0;
        libquar2_qdir *open = nullptr;
        if (libquar2_open_quarantine(entry->name, 0, &open) == VT_OK) {
            files = vt::get_le32(open->quarantine->header + VTQ_HDR_ITEM_COUNT);
            size = format_size(vt::get_le64(open->quarantine->header + VTQ_HDR_TOTAL_SIZE));
            libquar2_close_quarantine(open);
        } else if (geteuid() != 0) {
            add(" - %-10s : %9s (only root may count its files) in %s", entry->name, "unknown", entry->path);
            continue;
        }
        add(" - %-10s : %9s (%5u files) in %s", entry->name, size.c_str(), files, entry->path);
    }
}

int info_show(vtsafe_param_t *, uint32_t)
{
    add_system();
    std::string versions[5];
    bool present[5];
    bool any = false;
    for (size_t i = 0; i < 5; ++i) {
        present[i] = package_version(kPackages[i].word, versions[i]);
        any = any || present[i];
    }
    if (any) {
        g_report.emplace_back("Package versions:");
        for (size_t i = 0; i < 5; ++i)
            if (present[i])
                add(kPackages[i].line, versions[i].c_str());
    }
    add_components(present[1], present[2], present[4]);
    g_report.emplace_back("Upra! Update");
    add(" - Last check  : %s", update_time("LastCheck").c_str());
    add(" - Last update : %s", update_time("LastUpdate").c_str());
    add_quarantines();
    for (const std::string &line : g_report)
        printf("%s\n", line.c_str());
    return 0;
}

int info_init()
{
    char root[512];
    int rc = XRegRealInit(LOCAL_MACHINE);
    if (rc == 0)
        rc = XRegGetValue(LOCAL_MACHINE, "/", root, sizeof root);
    if (rc != 0) {
        console_error("%s", XRegErrString(rc));
        return static_cast<int>(VT_EFAULT);
    }
    if (libquar2_init() != VT_OK) {
        console_error("%s", VT_("Failed to initialize the quarantine library"));
        return static_cast<int>(VT_EFAULT);
    }
    g_report.clear();
    g_install = vt::install_path();
    return 0;
}

void info_uninit()
{
    XRegUninit(LOCAL_MACHINE);
    g_report.clear();
}

// The console never reads the value of this table; it keeps the word the
// list is about.
vtsafe_param_t info_params[] = {
    {VTSAFE_PARAM_LIST, nullptr, 0, nullptr, nullptr, const_cast<char *>("items"), nullptr, nullptr},
};
vtsafe_command_t info_default = {"show", "", nullptr, 0, info_params, 1, 0, info_show, nullptr, nullptr, nullptr};

} // namespace

VTSAFE_PLUGIN_INTERFACE = {
    "info",        "info",
    "Vantrel",     "Provides information about your Vantrel installation",
    {2, 2, 0, 0},  VTSAFE_PLUGIN_INTERFACE_VERSION,
    info_init,     info_uninit,
    nullptr,       0,
    &info_default, nullptr,
    nullptr,
};
