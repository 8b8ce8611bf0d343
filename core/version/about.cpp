// vtux_write_about: installs the built-in about page of the suite.
#include <vtux/version.h>

#include "core/base/full_io.h"
#include "core/version/about_page.h"
#include "core/version/core_record.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

// The page is replaced through a temporary file and a rename, so that a
// reader never sees half a page and an existing read-only page is no
// obstacle.
namespace vt {

int write_about_page(const char *company, const char *install_dir)
{
    if (company[0] != '\0') {
        int differs = strcasecmp(company, "vantrel");
        if (differs != 0)
            return differs;
    }
    if (install_dir == nullptr)
        return -1;
    std::string path = std::string(install_dir) + "/var/lib/about.html";
    std::string temp = path + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0)
        return -1;
    bool ok = vt::write_full(fd, vt::kAboutPage, sizeof vt::kAboutPage - 1) && fchmod(fd, 0444) == 0 &&
              fsync(fd) == 0;
    int closed = close(fd);
    if (!ok || closed != 0 || rename(name.data(), path.c_str()) != 0) {
        unlink(name.data());
        return -1;
    }
    return closed;
}

} // namespace vt

extern "C" int vtux_write_about(const char *install_dir)
{
    return vt::write_about_page(vt::core_version_info()->company, install_dir);
}
