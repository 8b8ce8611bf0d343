// vtconsole: hands files and mails from a shell to the scanning daemons, to
// an SMTP server or to the mail-splitting library, and prints each verdict.
#include "daemons/vtconsole/vtconsole.h"

#include <clocale>
#include <cstdio>

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    if (!vtconsole_parse_options(argc, argv))
        return 1;
    core_error_code result = VT_OK;
    switch (g_settings.scan_mode) {
    case MODE_HELP:
        vtconsole_usage();
        break;
    case MODE_VERSION:
        vtconsole_version();
        break;
    case MODE_MAIL:
        result = vtconsole_mail_mode();
        break;
    case MODE_FILE:
        result = g_settings.use_vtmiscd ? vtconsole_misc_mode(MODE_FILE) : vtconsole_file_mode();
        break;
    case MODE_SEND:
        result = static_cast<core_error_code>(vtconsole_send());
        break;
    case MODE_SPLIT:
        result = vtconsole_split_mode();
        break;
    default:
        vtconsole_error("Nothing to do\n");
        return 1;
    }
    fflush(stdout);
    // A failed file fails the run, and no failure may read as success.
    if (result == VT_OK && g_settings.any_failed)
        return 1;
    int status = static_cast<int>(result & 0xFFu);
    return result != VT_OK && status == 0 ? 1 : status;
}
