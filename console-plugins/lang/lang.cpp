// The lang console plug-in: shows and sets the suite's default language,
// "/VTUX/Lang". The word is stored as typed; no daemon is told, since the
// components that read the setting live outside this system.
#include "console-plugins/common/console_words.h"
#include "core/registry/regfmt.h"

#include <vtux/errors.h>
#include <vtux/gettext.h>
#include <vtux/vtsafe_plugin.h>
#include <vtux/xreg.h>

namespace {

int lang_init()
{
    XRegRealInit(LOCAL_MACHINE);
    return 0;
}

void lang_uninit()
{
    XRegUninit(LOCAL_MACHINE);
}

// With a word stores it; without one prints the setting. Returns 0, or
// VT_EFAULT after "Error: " and the registry's text.
int lang_getset(vtsafe_param_t *params, uint32_t count)
{
    char key[512];
    const char *word = console_param_text(params, count, 0);
    if (word != nullptr) {
        int rc = regfmt_set(key, sizeof key, word, "%s", "/VTUX/Lang");
        if (rc != 0) {
            console_error("%s", XRegErrString(rc));
            return static_cast<int>(VT_EFAULT);
        }
        return 0;
    }
    char value[100];
    int rc = regfmt_get_or(key, sizeof key, "", value, sizeof value, "%s", "/VTUX/Lang");
    if (rc != 0 && rc != XREG_ENOKEY) {
        // Only an absent key means no language was set.
        console_error("%s", XRegErrString(rc));
        return static_cast<int>(VT_EFAULT);
    }
    console_print("%s", value[0] != '\0' ? value : VT_("Default language not set"));
    return 0;
}

vtsafe_param_t getset_params[] = {
    {VTSAFE_PARAM_STRING, nullptr, 0, nullptr, nullptr, const_cast<char *>("newlang"), nullptr, nullptr}};

vtsafe_command_t default_command = {"getset", "", nullptr, 0, getset_params, 1, 0, lang_getset, nullptr, nullptr,
                                    nullptr};

} // namespace

VTSAFE_PLUGIN_INTERFACE = {"lang", "lang", "Vantrel console team", "Internationalization (I18n) options for Vantrel",
                           {2, 2, 0, 0}, VTSAFE_PLUGIN_INTERFACE_VERSION, lang_init, lang_uninit, nullptr, 0,
                           &default_command, nullptr, nullptr};
