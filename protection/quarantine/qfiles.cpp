// Files of the quarantine: folders and files made for the product user
// and group, copies into existing files, item paths.
#include "protection/quarantine/quar_internal.h"

#include "core/base/ownership.h"
#include "core/base/private_file.h"

#include <vtux/install.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The product user and group, looked up once per process.
bool product_owner(uid_t &uid, gid_t &gid)
{
    static std::mutex m;
    static bool known = false;
    static uid_t u;
    static gid_t g;
    std::lock_guard<std::mutex> guard(m);
    if (!known) {
        u = vtuid(nullptr, 0);
        g = vtgid(nullptr, 0);
        if (u == static_cast<uid_t>(-1) || g == static_cast<gid_t>(-1))
            return false;
        known = true;
    }
    uid = u;
    gid = g;
    return true;
}

int make_parent(const char *path)
{
    std::string p(path);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return 0;
    return lq_mkdir_owned(p.substr(0, slash).c_str());
}

} // namespace

int64_t lq_fd_size(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int lq_mkdir_owned(const char *path)
{
    if (path == nullptr || *path == 0) {
        errno = EINVAL;
        return -1;
    }
    struct stat st {};
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 0;
        errno = ENOTDIR;
        return -1;
    }
    uid_t u;
    gid_t g;
    if (!product_owner(u, g))
        return -1;
    std::string p(path);
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i != p.size() && p[i] != '/')
            continue;
        std::string part = p.substr(0, i);
        if (part.empty() || part.back() == '/')
            continue;
        if (stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return -1;
            }
            continue;
        }
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
        // Owner through the descriptor: a link put in its place is not followed.
        vt::unique_fd dir(open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir || fchown(dir.get(), u, g) != 0)
            return -1;
    }
    return 0;
}

bool lq_own_fd(int fd)
{
    uid_t u;
    gid_t g;
    if (!product_owner(u, g))
        return false;
    return fchown(fd, u, g) == 0;
}

int lq_open_owned(const char *path, int flags, mode_t mode)
{
    uid_t u;
    gid_t g;
    if (make_parent(path) != 0 || !product_owner(u, g))
        return -1;
    // The quarantine folder belongs to the product user, who could have put
    // a link at this name: the name is made anew and never followed.
    return vt::create_fresh(path, flags, mode, u, g);
}

int lq_open_or_create_owned(const char *path, int flags, mode_t mode)
{
    uid_t u;
    gid_t g;
    if (make_parent(path) != 0 || !product_owner(u, g))
        return -1;
    return vt::open_or_create_plain(path, flags, mode, u, g);
}

int lq_open_existing(const char *path, int flags)
{
    return vt::open_existing_plain(path, flags);
}

FILE *lq_fopen_owned(const char *path, const char *mode)
{
    uid_t u;
    gid_t g;
    if (make_parent(path) != 0 || !product_owner(u, g))
        return nullptr;
    // A new file gets the product user and group; an existing one keeps its
    // owner and mode, but only a plain file is written through.
    int flags = strchr(mode, '+') != nullptr ? O_RDWR : O_WRONLY;
    flags |= mode[0] == 'a' ? O_APPEND : O_TRUNC;
    vt::unique_fd fd(open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
        if (!lq_own_fd(fd.get()) || fchmod(fd.get(), 0640) != 0)
            return nullptr;
    } else if (errno == EEXIST) {
        fd.reset(vt::open_existing_plain(path, flags));
        if (!fd || ((flags & O_TRUNC) && ftruncate(fd.get(), 0) != 0))
            return nullptr;
    }
    if (!fd)
        return nullptr;
    FILE *f = fdopen(fd.get(), mode);
    if (f != nullptr)
        fd.release();
    return f;
}

int lq_copy_into(const char *source, const char *destination)
{
    vt::unique_fd in(vt::open_existing_plain(source, O_RDONLY));
    if (!in)
        return -1;
    vt::unique_fd out(lq_open_existing(destination, O_RDWR | O_TRUNC));
    if (!out)
        return -1;
    char block[4096];
    int rc = ftruncate(out.get(), 0) == 0 ? 0 : -1;
    while (rc == 0) {
        ssize_t n = read(in.get(), block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = -1;
            break;
        }
        if (n == 0)
            break;
        if (write(out.get(), block, size_t(n)) != n) {
            rc = -1;
            break;
        }
    }
    if (rc == 0 && fdatasync(out.get()) != 0)
        rc = -1;
    return rc;
}

std::string lq_item_path(const libquar2_quarantine *q, uint64_t id)
{
    return std::string(q->directory) + "/" + q->name + "_" + std::to_string(static_cast<unsigned long long>(id));
}

void lq_scramble(unsigned char *bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        bytes[i] ^= kScrambleKey;
}

