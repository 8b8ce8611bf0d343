#include "logger-plugins/vtem/vtem_files.h"

#include "core/base/full_io.h"
#include "core/base/replace_file.h"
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
    vt::replacement_file file(path, ".vtem.XXXXXX");
    if (!file.valid())
        return false;
    if (fchown(file.fd(), vtuid(nullptr, 0), vtgid(nullptr, 0)) != 0) {
        // root keeps the file; its mode still keeps others out
    }
    return vt::write_full(file.fd(), content.data(), content.size()) && file.commit(0640);
}

} // namespace vtem
