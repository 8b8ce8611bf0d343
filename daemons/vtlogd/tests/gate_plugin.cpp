// A logger plug-in that stores nothing while a gate is closed: its
// handle_message waits as long as "var/gate-closed" exists below the
// installation directory, then appends the message's text as a line to
// "var/gate.log". It stands for a plug-in that cannot keep up.
#include <vtux/logger_plugin.h>

#include "core/text/install_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

logger_config_t g_msg_config = {nullptr, 0, 0, 0, 0, nullptr, PTHREAD_MUTEX_INITIALIZER};

std::string below_install(const char *name)
{
    return vt::install_path() + "/var/" + name;
}

int gate_handle(logger_msg_t *message, logger_config_t **, unsigned)
{
    static const std::string gate = below_install("gate-closed");
    static const std::string out = below_install("gate.log");
    struct stat st;
    while (stat(gate.c_str(), &st) == 0)
        usleep(1000);
    const char *text = static_cast<const char *>(LOGGER_MSG_FIELD(message, 6));
    FILE *f = fopen(out.c_str(), "a");
    if (f == nullptr)
        return 1;
    fprintf(f, "%s\n", text != nullptr ? text : "");
    fclose(f);
    return 0;
}

} // namespace

extern "C" {

VT_EXPORT LOGGER_PLUGIN_SECTION uint32_t logger_plugin_interface_version = LOGGER_PLUGIN_INTERFACE_VERSION;
VT_EXPORT LOGGER_PLUGIN_SECTION logger_plugin_interface_t logger_plugin_interface = {
    "gate", "Test plug-in that waits while its gate is closed", "tests", {2, 2, 0}, "0", &g_msg_config, nullptr,
    nullptr, 0, nullptr, nullptr, nullptr, nullptr, gate_handle, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // extern "C"
