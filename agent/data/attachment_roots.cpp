#include "agent/data/attachment_roots.h"

#include "agent-framework/config/file_ut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// realpath(3) into a string; false when the path does not resolve.
bool Resolve(const std::string &path, std::string &real)
{
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr)
        return false;
    real = buffer;
    return true;
}

} // namespace

void CAttachmentRoots::Add(const std::wstring &path)
{
    std::string narrow;
    if (NarrowAgentPath(narrow, path))
        roots_.push_back(narrow);
}

bool CAttachmentRoots::Below(const std::string &real) const
{
    for (const std::string &root : roots_) {
        std::string resolved;
        if (!Resolve(root, resolved))
            continue;
        bool folder = !root.empty() && root.back() == '/';
        if (folder ? (real.size() > resolved.size() && real.compare(0, resolved.size(), resolved) == 0 &&
                      (resolved == "/" || real[resolved.size()] == '/'))
                   : real == resolved)
            return true;
    }
    return false;
}

bool CAttachmentRoots::Admits(const std::wstring &path) const
{
    std::string narrow, real;
    if (!NarrowAgentPath(narrow, path))
        return false;
    while (narrow.size() > 1 && narrow.back() == '/')
        narrow.pop_back();
    if (Resolve(narrow, real))
        return Below(real);
    // A file that does not exist yet is judged by its folder.
    size_t slash = narrow.rfind('/');
    if (errno != ENOENT || slash == std::string::npos)
        return false;
    std::string name = narrow.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !Resolve(slash == 0 ? "/" : narrow.substr(0, slash), real))
        return false;
    return Below(real == "/" ? "/" + name : real + "/" + name);
}

int CAttachmentRoots::Open(const std::wstring &path) const
{
    return OpenChecked(this, path);
}

int CAttachmentRoots::OpenChecked(const CAttachmentRoots *roots, const std::wstring &path)
{
    std::string narrow;
    if (!NarrowAgentPath(narrow, path))
        return -1;
    int fd = open(narrow.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    if (roots != nullptr) {
        char link[64], real[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, real, sizeof real - 1);
        if (n <= 0 || !roots->Below(std::string(real, static_cast<size_t>(n)))) {
            close(fd);
            errno = EACCES;
            return -1;
        }
    }
    return fd;
}
