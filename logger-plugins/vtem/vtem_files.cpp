#include "logger-plugins/vtem/vtem_files.h"

#include "core/base/full_io.h"
#include "core/text/install_path.h"

#include <vtux/install.h>
#include <vtux/util.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtem {

std::string install_path(const char *relative)
{
    return vt::install_path() + relative;
}

bool readable(const char *relative)
{
    return access(install_path(relative).c_str(), R_OK) == 0;
}

bool replace_file(const std::string &path, const std::string &content)
{
    size_t slash = path.rfind('/');
    std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".vtem.XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return false;
    uid_t uid = vtuid(nullptr, 0);
    gid_t gid = vtgid(nullptr, 0);
    if (fchown(fd, uid, gid) != 0) {
        // root keeps the file; its mode still keeps others out
    }
    bool ok = fchmod(fd, 0640) == 0 && vt::write_full(fd, content.data(), content.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}

} // namespace vtem
