// Trust checks of the files the script host opens by name (see trust.h).
//
// The real path comes from the open descriptor, and the file is opened again
// by the owner rule's walk from the installation directory down to it, no
// link followed; the walk must find the same inode as the first descriptor,
// so a rename during the check cannot make an untrusted file pass. Nobody
// but root or the product user can change a chain of folders that passed.
#include "scripting/script/trust.h"
#include "core/base/ownership.h"
#include "core/product/owner_rule.h"
#include "core/text/format.h"
#include "core/text/install_path.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/util.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vt_script {
namespace {

TrustedOpen refuse(const char *path, const std::string &rule)
{
    vt_set_last_error(VT_EACCESS, VT_("'%s' is not trusted: %s"), path, rule.c_str());
    return TrustedOpen::refused;
}

bool real_path_of(int fd, std::string *out)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::vector<char> target(PATH_MAX + 1);
    ssize_t n = readlink(link, target.data(), PATH_MAX);
    if (n <= 0)
        return false;
    out->assign(target.data(), static_cast<size_t>(n));
    return true;
}

} // namespace

TrustedOpen open_trusted(const char *path, FILE **file)
{
    *file = nullptr;
    // Opened first as any regular file: where it lies decides before its
    // owner does.
    struct stat st {};
    vt::OwnerFault fault = vt::OwnerFault::none;
    vt::unique_fd fd = vt::OwnerRule::any_owner(0).open(path, vt::OwnedKind::file, &fault, &st);
    if (fault == vt::OwnerFault::unopened) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return TrustedOpen::missing;
        return refuse(path, strerror(err));
    }
    if (fault != vt::OwnerFault::none)
        return refuse(path, "it " + vt::describe(fault));

    const std::string install = vt::install_path();
    char *resolved = realpath(install.c_str(), nullptr);
    if (resolved == nullptr)
        return refuse(path, vt::format(VT_("the installation directory '%s' cannot be resolved"), install.c_str()));
    std::string base(resolved);
    free(resolved);
    std::string real;
    if (!real_path_of(fd.get(), &real))
        return refuse(path, strerror(errno));
    std::string prefix = base == "/" ? base : base + "/";
    if (real.compare(0, prefix.size(), prefix) != 0 || real.size() == prefix.size())
        return refuse(path, vt::format(VT_("it lies outside the installation directory '%s'"), base.c_str()));

    std::string where;
    struct stat walked {};
    fd = vt::OwnerRule::product().open_below(base, real.substr(prefix.size()), vt::OwnedKind::file, &fault, &where,
                                             &walked);
    if (fault != vt::OwnerFault::none)
        return refuse(path, "it " + vt::describe(fault, where, real, errno));
    if (walked.st_dev != st.st_dev || walked.st_ino != st.st_ino)
        return refuse(path, VT_("it was moved while it was checked"));

    *file = fdopen(fd.get(), "r");
    if (*file == nullptr) {
        vt_set_last_error(VT_ENOMEM, nullptr);
        return TrustedOpen::refused;
    }
    fd.release();
    return TrustedOpen::opened;
}

} // namespace vt_script
