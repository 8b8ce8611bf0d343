// A logger plug-in whose one per-message option must differ between the
// message selections that enable it, for the daemon's check of such options.
#include <vtux/logger_plugin.h>

namespace {

char g_tag_key[] = "Tag";
logger_config_option_t g_options[] = {
    {g_tag_key, "a value no two selections share", LOGGER_OPT_UNIQUE, LOGGER_OPT_STRING, 0, nullptr, 0, nullptr, 1},
};
logger_config_t g_msg_config = {g_options, 1, 0, 0, 0, nullptr, PTHREAD_MUTEX_INITIALIZER};

int uniq_handle(logger_msg_t *, logger_config_t **, unsigned)
{
    return 0;
}

} // namespace

extern "C" {

VT_EXPORT LOGGER_PLUGIN_SECTION uint32_t logger_plugin_interface_version = LOGGER_PLUGIN_INTERFACE_VERSION;
VT_EXPORT LOGGER_PLUGIN_SECTION logger_plugin_interface_t logger_plugin_interface = {
    "uniq", "Test plug-in with a unique option", "tests", {2, 2, 0}, "0", &g_msg_config, nullptr, nullptr, 0,
    nullptr, nullptr, nullptr, nullptr, uniq_handle, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // extern "C"
