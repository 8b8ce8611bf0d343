// The refresh console plug-in ("refresh" or "reload"): asks running daemons
// to reload their settings by writing "1" to their signal keys below
// "/temp/UpdateSettings". A daemon creates its own key when it starts, so
// the plug-in never creates one: a missing key means the daemon is not
// running or cannot reload. Its messages go to standard output.
#include "console-plugins/common/console_words.h"
#include "core/base/ownership.h"
#include "core/registry/xreg_owners.h"
#include "core/settings/reload_keys.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/vtsafe_plugin.h>
#include <vtux/xreg.h>

#include <stdio.h>

namespace {

int refresh_init()
{
    XRegRealInit(LOCAL_MACHINE);
    return 0;
}

void refresh_uninit()
{
    XRegUninit(LOCAL_MACHINE);
}

// Writes "1" to the daemon's existing key. Returns the registry result;
// -3 also for a name that cannot be one key (a "/" would reach another key,
// a longer name than the key buffer holds would be cut to another name).
int signal_daemon(const char *daemon)
{
    char key[150];
    if (!console_key_component_ok(daemon))
        return XREG_ENOKEY;
    int n = snprintf(key, sizeof key, "%s/%s", vt::kReloadFolder, daemon);
    if (n < 0 || static_cast<size_t>(n) >= sizeof key)
        return XREG_ENOKEY;
    char value[9];
    int rc = XRegGetValue(LOCAL_MACHINE, key, value, sizeof value);
    if (rc != 0)
        return rc;
    return XRegSetValue(LOCAL_MACHINE, key, "1");
}

// Signals the named daemon, or every daemon that has a key.
int refresh_default(vtsafe_param_t *params, uint32_t count)
{
    const char *daemon = console_param_text(params, count, 0);
    if (daemon != nullptr) {
        int rc = signal_daemon(daemon);
        if (rc == 0)
            return 0;
        if (rc == XREG_ENOKEY)
            console_print("%s",
                          VT_("The specified component is not started or does not support on-the-fly settings "
                              "reloading"));
        else
            console_print(VT_("Registry error: %s"), XRegErrString(rc));
        return static_cast<int>(VT_EFAULT);
    }
    vt::xreg_enum_ptr handle;
    int rc = XRegEnumOpen2(LOCAL_MACHINE, vt::kReloadFolder, vt::out(handle));
    if (rc != 0) {
        console_print(VT_("Registry error: %s"), XRegErrString(rc));
        return static_cast<int>(VT_EFAULT);
    }
    char name[50];
    while (XRegEnumRead2(LOCAL_MACHINE, handle.get(), name, sizeof name) == 0)
        signal_daemon(name);
    return 0;
}

vtsafe_param_t default_params[] = {
    {VTSAFE_PARAM_STRING, nullptr, 0, nullptr, nullptr, const_cast<char *>("daemon"), nullptr, nullptr}};

vtsafe_command_t default_command = {"refresh", "", nullptr, 0, default_params, 1, 0, refresh_default, nullptr,
                                    nullptr, nullptr};

} // namespace

VTSAFE_PLUGIN_INTERFACE = {"refresh", "re:(reload|refresh)", "Vantrel console team",
                           "Instructs daemons to reload their settings", {2, 2, 0, 0},
                           VTSAFE_PLUGIN_INTERFACE_VERSION, refresh_init, refresh_uninit, nullptr, 0,
                           &default_command,
                           "Instruct daemons to reload their settings\n\nUsage:\n    1. ./vtsafe ${bold}refresh${normal} "
                           "[<daemon>]\n",
                           nullptr};
