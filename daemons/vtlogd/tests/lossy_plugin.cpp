// A logger plug-in that gives up on every message whose text holds "fail"
// and appends the text of every other one as a line to "var/lossy.log" below
// the installation directory. It exports logger_plugin_undelivered, which
// tells how many it gave up on since the last call, and why.
#include <vtux/logger_plugin.h>

#include "core/text/install_path.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

logger_config_t g_msg_config = {nullptr, 0, 0, 0, 0, nullptr, PTHREAD_MUTEX_INITIALIZER};
std::atomic<uint64_t> g_undelivered{0};

int lossy_handle(logger_msg_t *message, logger_config_t **, unsigned)
{
    const char *text = static_cast<const char *>(LOGGER_MSG_FIELD(message, 6));
    if (text == nullptr)
        text = "";
    if (strstr(text, "fail") != nullptr) {
        g_undelivered++;
        return 0;
    }
    static const std::string out = vt::install_path() + "/var/lossy.log";
    if (FILE *f = fopen(out.c_str(), "a")) {
        fprintf(f, "%s\n", text);
        fclose(f);
    }
    return 0;
}

} // namespace

extern "C" {

VT_EXPORT uint64_t logger_plugin_undelivered(char *reason, size_t size)
{
    uint64_t count = g_undelivered.exchange(0);
    if (count > 0)
        snprintf(reason, size, "%s", "the test asked it to fail");
    return count;
}

VT_EXPORT LOGGER_PLUGIN_SECTION uint32_t logger_plugin_interface_version = LOGGER_PLUGIN_INTERFACE_VERSION;
VT_EXPORT LOGGER_PLUGIN_SECTION logger_plugin_interface_t logger_plugin_interface = {
    "lossy", "Test plug-in that gives up on some messages and says so", "tests", {2, 2, 0}, "0", &g_msg_config,
    nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, lossy_handle, nullptr, nullptr, nullptr, 0, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // extern "C"
