// Mail mode and the misc daemon: mails go to the mail daemon through the
// mail client, which answers what to do with each mail and which changes it
// asks for; with -M, mails (command 0) and files (command 1) go to the misc
// daemon through the misc client instead. Each client is opened once per
// run and closed at the end.
#include "daemons/vtconsole/vtconsole.h"
#include "core/base/error_table.h"
#include "core/text/escape.h"

#include <vtux/libmail.h>
#include <vtux/libmisc.h>

#include <cstdio>
#include <string>

namespace {

constexpr size_t kRemoteAddressMax = 45;

constexpr uint32_t kActions = LIBMAIL_FORWARD | LIBMAIL_DROP | LIBMAIL_REJECT | LIBMAIL_REFUSE;

// Misc daemon result bits.
constexpr uint32_t kMiscClean = 0x01;
constexpr uint32_t kMiscInfected = 0x02 | 0x04;
constexpr uint32_t kMiscError = 0x08;
constexpr uint32_t kMiscReplaced = 0x400;
constexpr uint32_t kMiscModified = 0x800;
constexpr uint32_t kMiscRemoved = 0x1000;

// Misc commands: what the file is.
constexpr uint32_t kMiscMail = 0;
constexpr uint32_t kMiscFile = 1;

const char *field_kind(uint32_t kind)
{
    switch (kind) {
    case LIBMAIL_HEADER_ADD:
        return "(header add)";
    case LIBMAIL_HEADER_MODIFY:
        return "(header modify)";
    case LIBMAIL_HEADER_DELETE:
        return "(header delete)";
    case LIBMAIL_BODY_MODIFY:
        return "(body modify)";
    case LIBMAIL_FOOTER_SET:
        return "(footer set)";
    case LIBMAIL_SUBJECT_SET:
        return "(subject set)";
    default:
        return "(unknown)";
    }
}

// The verdict word of a mail: its one action, "unknown" without any,
// "malformed" with several.
void print_mail_action(uint32_t result)
{
    switch (result & kActions) {
    case LIBMAIL_FORWARD:
        vtconsole_colour(2, "forward");
        break;
    case LIBMAIL_DROP:
        vtconsole_colour(4, "drop");
        break;
    case LIBMAIL_REJECT:
        vtconsole_colour(5, "reject");
        break;
    case LIBMAIL_REFUSE:
        vtconsole_colour(1, "refuse");
        break;
    case 0:
        vtconsole_colour(1, "unknown");
        break;
    default:
        vtconsole_colour(1, "malformed");
        break;
    }
}

// The changes the mail daemon asks for; 0 or the code of the first one
// that cannot be read.
core_error_code print_modifications(libmail_request &request)
{
    if (request.fields == nullptr) {
        vtconsole_error("Error: Bogus info report\n");
        return VT_OK;
    }
    uint32_t kind = 0;
    const char *name = nullptr, *value = nullptr;
    core_error_code rc = libmail_first_field(&request, &kind, &name, &value);
    if (rc != VT_OK) {
        vtconsole_error("Error: failed to get the first field\n");
        return rc;
    }
    do {
        if (g_settings.verbose_level >= 2)
            vtconsole_print("   %s \"%s\" => \"%s\"\n", field_kind(kind), vt::escaped(name, vt::kAsciiEscapes).c_str(),
                            vt::escaped(value, vt::kAsciiEscapes).c_str());
    } while (libmail_next_field(&request, &kind, &name, &value) == VT_OK);
    return VT_OK;
}

core_error_code mail_submit(const char *path)
{
    const std::string &fallback = vtconsole_default_address();
    libmail_request request{};
    request.mail_path = path;
    request.sender = g_settings.scan_sender != nullptr ? g_settings.scan_sender : fallback.c_str();
    request.agent_id = static_cast<uint32_t>(g_settings.agent_id);
    if (g_settings.remote_ip != nullptr)
        snprintf(request.remote_address, kRemoteAddressMax + 1, "%s", g_settings.remote_ip);
    core_error_code rc = libmail_set_recipients(
        &request, g_settings.scan_recipient != nullptr ? g_settings.scan_recipient : fallback.c_str());
    if (rc == VT_OK)
        rc = libmail_analyse(&request);
    if (rc != VT_OK) {
        vtconsole_error("Error: failed to analyse mail (%s)\n", vt::error_name(rc).c_str());
    } else {
        print_mail_action(request.result);
        if (g_settings.verbose_level >= 1)
            vtconsole_print(" (0x%08x)", request.result);
        vtconsole_print("\n");
        bool attached = (request.result & LIBMAIL_MODIFIED) != 0;
        if (g_settings.verbose_level >= 2)
            vtconsole_print(" Info attached: %s\n", attached ? "yes" : "no");
        if (attached)
            rc = print_modifications(request);
    }
    libmail_destroy_request(&request);
    return rc;
}

core_error_code misc_submit(const char *path, uint32_t command)
{
    libmisc_request request;
    libmisc_request_init(&request);
    request.mail_path = path;
    request.command = command;
    core_error_code rc = libmisc_send_request(&request);
    if (rc != VT_OK) {
        vtconsole_colour(1, "error");
        if (g_settings.verbose_level >= 1)
            vtconsole_print(" (library: %s)", vt::error_name(rc).c_str());
        vtconsole_print("\n");
        libmisc_request_uninit(&request);
        return rc;
    }
    uint32_t flags = request.result;
    if (flags & kMiscClean) {
        vtconsole_colour(2, "clean ");
    } else if (flags & kMiscInfected) {
        vtconsole_colour(5, "infected ");
    } else if (flags & kMiscError) {
        vtconsole_colour(1, "error ");
        // The daemon could not handle the file: the run fails, the walk goes on.
        g_settings.any_failed = true;
    } else {
        vtconsole_colour(6, "unknown ");
    }
    if (flags & kMiscReplaced)
        vtconsole_print("(replaced)");
    else if (flags & kMiscModified)
        vtconsole_print("(modified)");
    else if (flags & kMiscRemoved)
        vtconsole_print("(removed)");
    else
        vtconsole_print("(unmodified)");
    if (g_settings.verbose_level >= 1)
        vtconsole_print(" (0x%x)", flags);
    vtconsole_print("\n");
    libmisc_request_uninit(&request);
    return VT_OK;
}

core_error_code process_mail(const char *path)
{
    return vtconsole_process_file(path, MODE_MAIL, mail_submit);
}

core_error_code process_misc_mail(const char *path)
{
    return vtconsole_process_file(path, MODE_MAIL, [](const char *p) { return misc_submit(p, kMiscMail); });
}

core_error_code process_misc_file(const char *path)
{
    return vtconsole_process_file(path, MODE_FILE, [](const char *p) { return misc_submit(p, kMiscFile); });
}

} // namespace

core_error_code vtconsole_misc_mode(scan_mode_t mode)
{
    // Every open counts a user, whatever its result, and is paired with a close.
    core_error_code rc = libmisc_init();
    if (rc != VT_OK) {
        vtconsole_error("Error: failed to initialze 'libmisc' (%s)\n", vt::error_name(rc).c_str());
        libmisc_uninit();
        return 1;
    }
    rc = vtconsole_walk(mode, mode == MODE_MAIL ? process_misc_mail : process_misc_file);
    libmisc_uninit();
    return rc;
}

core_error_code vtconsole_mail_mode()
{
    if (g_settings.scan_files.empty()) {
        vtconsole_error("Error: no files to scan\n");
        return 1;
    }
    if (g_settings.use_vtmiscd)
        return vtconsole_misc_mode(MODE_MAIL);
    core_error_code rc = libmail_init();
    if (rc != VT_OK) {
        vtconsole_error("Error: failed to initialize 'libmail' (%s)\n", vt::error_name(rc).c_str());
        libmail_uninit();
        return 1;
    }
    rc = vtconsole_walk(MODE_MAIL, process_mail);
    libmail_uninit();
    return rc;
}
