// vtux_write_about: installs the built-in about page of the suite.
#include <vtux/version.h>

#include "core/base/full_io.h"
#include "core/base/replace_file.h"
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
    return vt::replace_file(path, vt::kAboutPage, sizeof vt::kAboutPage - 1, 0444) ? 0 : -1;
}

} // namespace vt

extern "C" int vtux_write_about(const char *install_dir)
{
    return vt::write_about_page(vt::core_version_info()->company, install_dir);
}
