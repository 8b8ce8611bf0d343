// A program built as a deliverable, for the tests: prints its own record,
// the folder its text domain is bound to and whether the translation hook
// points at its own catalogue.
#include <vtux/gettext.h>
#include <vtux/version.h>

#include <libintl.h>

#include <cstdio>

int main()
{
    char line[200];
    libversion_sprintf(line, sizeof line, "%F|%t", &VTUX_VERSION.info);
    std::printf("%s\n", line);
    const char *bound = bindtextdomain(VTUX_VERSION.info.textdomain, nullptr);
    std::printf("%s\n", bound != nullptr ? bound : "(unbound)");
    std::printf("%s\n", __vt_gettext_func_ptr == prodinfo_gettext ? "hook=own" : "hook=other");
    return 0;
}
