// A logger plug-in built against an older interface version, for the
// daemon's version check: its init leaves a marker file, and fails when a
// fail marker exists (both below the installation directory).
#include <vtux/install.h>
#include <vtux/logger_plugin.h>

#include "core/text/install_path.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace {

std::string below_install(const char *name)
{
    return vt::install_path() + "/var/" + name;
}

int oldver_init(void)
{
    struct stat st;
    if (stat(below_install("oldver-fail").c_str(), &st) == 0)
        return 1;
    FILE *f = fopen(below_install("oldver-init").c_str(), "w");
    if (f != nullptr)
        fclose(f);
    return 0;
}

void oldver_receive(logger_msg_t *) {}

} // namespace

extern "C" {

VT_EXPORT LOGGER_PLUGIN_SECTION uint32_t logger_plugin_interface_version = 0x02020001u;
VT_EXPORT LOGGER_PLUGIN_SECTION logger_plugin_interface_t logger_plugin_interface = {
    "oldver", "Test plug-in of an older interface", "tests", {2, 1, 0}, "0", nullptr, nullptr, nullptr, 0,
    oldver_init, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, oldver_receive, nullptr,
};

} // extern "C"
