// Walking the file arguments and the work around one file: the name
// pattern, the plain-text check of mails, the temporary copy that is handed
// to a daemon instead of the file, and its removal.
//
// The walk budget (--count) is shared by every walk of the run: each entry
// of a walk, directories included, uses one unit, and an entry met when the
// budget was already below zero ends the walk; files named directly are not
// counted. A count of n therefore admits n + 1 walk entries.
#include "daemons/vtconsole/vtconsole.h"

#include "core/base/ownership.h"
#include "core/text/install_path.h"

#include <vtux/install.h>
#include <vtux/util.h>
#include <vtux/xreg.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kWalkDescriptors = 64;
constexpr size_t kBlock = 4096;

// The walk's callback has no argument of its own.
file_processor g_walk_process = nullptr;

void stat_failed(const char *path, int error)
{
    vtconsole_error("Error: stat() has failed on \"%s\" (%d : %s)\n", path, error, strerror(error));
    g_settings.any_failed = true;
}

int walk_entry(const char *path, const struct stat *st, int type)
{
    if (g_settings.count != kNoCountLimit) {
        bool exhausted = g_settings.count < 0;
        g_settings.count--;
        if (exhausted)
            return static_cast<int>(VT_EABORT);
    }
    if (type == FTW_NS) {
        // The entry went away between the directory listing and its stat.
        stat_failed(path, errno);
        return 0;
    }
    if (type != FTW_F || !S_ISREG(st->st_mode))
        return 0;
    return static_cast<int>(g_walk_process(path));
}

bool write_all(int fd, const char *data, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The installation directory, looked up once with the registry client open
// (the product group of the copies is read from the registry as well).
bool temp_pattern(std::string &pattern)
{
    if (g_settings.install_path.empty()) {
        if (libxreg_init() != 0)
            return false;
        g_settings.install_path = vt::install_path();
        libxreg_uninit();
    }
    pattern = g_settings.install_path + "/var/tmp/vtconsole-XXXXXX";
    return true;
}

// The daemons do not share our working folder: a relative path is handed
// to them joined to it (the output keeps the path as given).
std::string daemon_path(const char *path)
{
    if (path[0] == '/')
        return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return path;
    return std::string(cwd) + "/" + path;
}

} // namespace

int vtconsole_check_plain_text(const char *path)
{
    vt::unique_fd in(open(path, O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        vtconsole_error("Warning: failed to open \"%s\" (%d : %s)\n", path, errno, strerror(errno));
        return 0;
    }
    unsigned char block[kBlock];
    for (int number = 0;; number++) {
        ssize_t n = read(in.get(), block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        if (g_settings.verbose_level >= 5)
            vtconsole_print("  checking block #%d, size %d byte(s)\n", number, static_cast<int>(n));
        for (ssize_t i = 0; i < n; i++) {
            unsigned char c = block[i];
            if (c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c <= 126))
                continue;
            if (g_settings.verbose_level >= 5)
                vtconsole_print("    -> found non-smtp character (code: %02x)\n", c);
            vtconsole_error("Error: file \"%s\" is not and EML. Use --force option to scan it anyway\n", path);
            return 1;
        }
    }
}

std::string vtconsole_temp_copy(const char *path)
{
    std::string pattern;
    bool have_pattern = temp_pattern(pattern);
    struct stat st {};
    if (stat(path, &st) != 0) {
        vtconsole_error("Error: stat() has failed on \"%s\" (%d : %s)\n", path, errno, strerror(errno));
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        vtconsole_error("Error: \"%s\" is not a regular file\n", path);
        return {};
    }
    vt::unique_fd in(open(path, O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        vtconsole_error("Error: open() has failed on \"%s\" (%d : %s)\n", path, errno, strerror(errno));
        return {};
    }
    std::string copy = have_pattern ? pattern : std::string();
    vt::unique_fd out(have_pattern ? mkstemp(copy.data()) : (errno = ENOENT, -1));
    if (out.get() < 0) {
        vtconsole_error("Error: mkstemp() has failed on \"%s\" (%d : %s)\n", pattern.c_str(), errno, strerror(errno));
        return {};
    }
    // Readable by the outside daemons (root or the product group), no one else.
    fchmod(out.get(), 0640);
    gid_t group = vtgid(nullptr, 0);
    if (group != static_cast<gid_t>(-1) && fchown(out.get(), static_cast<uid_t>(-1), group) != 0) {
        // Not a member of the product group: the copy keeps the caller's group.
    }
    char block[kBlock];
    for (;;) {
        ssize_t n = read(in.get(), block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            break;
        if (n < 0 || !write_all(out.get(), block, static_cast<size_t>(n))) {
            vtconsole_error("Error: write() failed (%d : %s)\n", errno, strerror(errno));
            unlink(copy.c_str());
            return {};
        }
    }
    return copy;
}

core_error_code vtconsole_process_file(const char *path, scan_mode_t mode, file_submitter submit)
{
    if (g_settings.file_pattern != nullptr && globcmp(path, g_settings.file_pattern) != 0)
        return VT_OK;
    if (mode == MODE_MAIL && !g_settings.force && vtconsole_check_plain_text(path) != 0) {
        g_settings.any_failed = true;
        return 1;
    }
    std::string copy;
    if (g_settings.use_temp) {
        copy = vtconsole_temp_copy(path);
        if (copy.empty()) {
            g_settings.any_failed = true;
            return 1;
        }
    }
    vtconsole_print("%s => ", path);
    fflush(stdout);
    core_error_code rc = submit(daemon_path(copy.empty() ? path : copy.c_str()).c_str());
    if (rc != VT_OK)
        g_settings.any_failed = true;
    if (!copy.empty() && !g_settings.keep_temp && unlink(copy.c_str()) != 0 && errno != ENOENT)
        vtconsole_error("Error: failed to delete \"%s\" (%d : %s)\n", copy.c_str(), errno, strerror(errno));
    return rc;
}

core_error_code vtconsole_walk(scan_mode_t mode, file_processor process)
{
    g_walk_process = process;
    for (const char *argument : g_settings.scan_files) {
        struct stat st {};
        if (stat(argument, &st) != 0) {
            stat_failed(argument, errno);
            if (mode == MODE_FILE)
                return 1;
            if (mode == MODE_SEND)
                return VT_OK;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int rc = ftw(argument, walk_entry, kWalkDescriptors);
            if (rc == -1)
                return VT_EUNKNOWN;
            continue;
        }
        core_error_code rc = process(argument);
        if (rc != VT_OK)
            return mode == MODE_SEND ? VT_OK : rc;
    }
    return VT_OK;
}
