#include "agent/data/attachment_roots.h"

#include "agent-framework/config/file_ut.h"
#include "core/product/owner_rule.h"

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
    // A file a message names is one that root or this process's user made
    // there, with one name: the group may write "var/tmp", and a file of
    // theirs, a FIFO or a hard link to a file of root's must lead nowhere.
    // The agent's own calls (no roots) read what it chose itself.
    vt::OwnerRule rule = roots != nullptr ? vt::OwnerRule({0, geteuid()}, vt::OwnerRule::kGroupOrOthers)
                                          : vt::OwnerRule::any_owner(0);
    vt::OwnerFault fault = vt::OwnerFault::none;
    int fd = rule.open(narrow.c_str(), vt::OwnedKind::file, &fault).release();
    if (fd < 0) {
        if (fault != vt::OwnerFault::unopened)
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
