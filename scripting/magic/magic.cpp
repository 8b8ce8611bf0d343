// File-type detection (vtmagic_*) over the magic database built into the
// library, so that detection does not depend on a database installed on the
// machine. libmagic loads databases from files: each vtmagic_init writes the
// unpacked database to a file of its own below the installation's
// "var/tmp" (created exclusively, mode 0600, the first free counter),
// loads it and removes it again before returning.
#include <vtux/errors.h>
#include <vtux/export.h>
#include <vtux/gettext.h>
#include <vtux/util.h>
#include <vtux/vtscript.h>

#include "core/embed/embedded.h"
#include "core/text/install_path.h"

#include <fcntl.h>
#include <magic.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

extern "C" const vt_embedded_blob vt_magic_database;

namespace {

// Counters tried before giving up on finding a free file name.
constexpr int kMaxCounter = 10000;

// The system error number itself is the last error code here (ENOENT for a
// missing "var/tmp", say), with the C library's text as its message.
int system_failed(int err)
{
    vt_set_last_error(static_cast<core_error_code>(err), "%s", strerror(err));
    return -1;
}

// Creates the temporary database file: its descriptor, or -1 with the
// last error.
int create_database_file(std::string *path)
{
    const std::string install = vt::install_path();
    for (int n = 0; n < kMaxCounter; ++n) {
        char name[64];
        snprintf(name, sizeof name, "/var/tmp/magic.%d.mgc", n);
        *path = install + name;
        int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            return system_failed(errno);
    }
    return system_failed(EEXIST);
}

int write_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return system_failed(n < 0 ? errno : ENOSPC);
        done += static_cast<size_t>(n);
    }
    return 0;
}

magic_t load_database(int flags, int fd, const std::string &path)
{
    {
        std::string database;
        bool unpacked = vt::embedded_contents(vt_magic_database, database);
        // A database that does not unpack leaves the file empty; the load
        // below then fails with libmagic's own message.
        int rc = unpacked ? write_all(fd, database) : 0;
        explicit_bzero(database.data(), database.size());
        if (close(fd) != 0 && rc == 0)
            rc = system_failed(errno);
        if (rc != 0)
            return nullptr;
    }
    magic_t context = magic_open(flags);
    if (context == nullptr) {
        vt_set_last_error(VT_EUNKNOWN, "%s", VT_("failed to initialise the magic library"));
        return nullptr;
    }
    if (magic_load(context, path.c_str()) != 0) {
        const char *text = magic_error(context);
        vt_set_last_error(VT_EUNKNOWN, "%s", text != nullptr ? text : "magic_load");
        magic_close(context);
        return nullptr;
    }
    return context;
}

} // namespace

extern "C" {

VT_EXPORT magic_t vtmagic_init(int flags)
{
    std::string path;
    int fd = create_database_file(&path);
    if (fd < 0)
        return nullptr;
    magic_t context = load_database(flags, fd, path);
    unlink(path.c_str());
    return context;
}

VT_EXPORT const char *vtmagic_file(magic_t context, const char *path)
{
    if (context == nullptr || path == nullptr) {
        vt_set_last_error(VT_EINVAL, nullptr);
        return nullptr;
    }
    return magic_file(context, path);
}

VT_EXPORT void vtmagic_uninit(magic_t context)
{
    if (context != nullptr)
        magic_close(context);
}

} // extern "C"
