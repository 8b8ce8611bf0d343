// A plug-in built as a deliverable, for the tests: tells its product name and
// where its translation function lies.
#include <vtux/export.h>
#include <vtux/gettext.h>
#include <vtux/version.h>

extern "C" VT_EXPORT const char *probe_plugin_name(void)
{
    return VTUX_VERSION.info.name;
}

extern "C" VT_EXPORT vt_gettext_func probe_plugin_gettext(void)
{
    return prodinfo_gettext;
}
