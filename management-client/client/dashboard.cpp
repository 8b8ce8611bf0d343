// The dashboard: conditions of an installation that the management server
// lists as problems (an old update, the mail filters off, no Samba share
// scanned on access), each reported when it starts and when it ends, and the
// dashboard policy with which the server orders the fix.
#include "management-client/client/policies.h"
#include "management-client/client/vtem_client.h"
#include "core/settings/reload_keys.h"
#include "core/text/parse_number.h"

#include <vtux/gettext.h>
#include <vtux/xreg.h>

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

namespace {

// An update is old once it is a day old.
constexpr time_t kUpdateOldSeconds = 86399;
const char kDefaultSmbConf[] = "/etc/samba/smb.conf";

} // namespace

// [global] and [homes] count without a look at their keys; a section other than these and
// [printers] needs a path and no "printable = yes". For example, [docs] with only "path =
// /srv/docs" counts, but with "printable = Yes" added it does not.
bool IsSharedSection(const ini_section &section)
{
    if (!section.has_header)
        return false;
    const char *name = section.name.c_str();
    if (strcasecmp(name, "global") == 0 || strcasecmp(name, "homes") == 0)
        return true;
    if (strcasecmp(name, "printers") == 0)
        return false;
    const char *printable = ini_get(&section, "printable");
    return (printable == nullptr || strcasecmp(printable, "yes") != 0) && ini_get(&section, "path") != nullptr;
}

bool HasVfsModule(const ini_section &section)
{
    // Both spellings of the key are accepted, and "vfs objects" is read only when "vfs object" is
    // absent. The module may stand anywhere in a list, as in "recycle vtvfs3".
    const char *modules = ini_get(&section, "vfs object");
    if (modules == nullptr)
        modules = ini_get(&section, "vfs objects");
    return modules != nullptr && strstr(modules, "vtvfs3") != nullptr;
}

void CVTEMClient::CheckDashboard()
{
    CheckLastUpdate();
    if (mail_)
        CheckMailFilters();
    else
        CheckSambaVfs();
}

void CVTEMClient::CheckLastUpdate()
{
    char text[64] = {};
    if (sender_ == nullptr || xreg_get_string("/VTUX/UpraDaemon/LastUpdate", text, sizeof text) != 0)
        return;
    // As strtoll reads it; an empty value is 0, an update never made.
    static constexpr vt::number_form kTime{.blanks = " \t\n\v\f\r", .sign = true, .empty_is_zero = true};
    long long when = 0;
    if (!vt::parse_number(text, LLONG_MIN, LLONG_MAX, &when, kTime))
        return;
    time_t now = time(nullptr);
    // A time in the future, as after the clock was set back, tells nothing about the age, so the
    // reported state stays.
    if (when > now)
        return;
    // An age of 86399 seconds is not old yet, 86400 is. An empty value was read as 0 and is
    // therefore old.
    bool old = now - when > kUpdateOldSeconds;
    // Compared with the last state sent, so repeated checks send one event when the condition
    // starts and one when it ends.
    if (old != update_old_raised_) {
        emevent_send(sender_, EMEVENT_DASH_UPDATE, old ? 1 : 0);
        update_old_raised_ = old;
    }
}

void CVTEMClient::CheckMailFilters()
{
    char text[4] = {};
    if (sender_ == nullptr || xreg_get_string("/VTUX/MailDaemon/Plugins/Antispam/Enable", text, sizeof text) != 0)
        return;
    bool off = strcmp(text, "Y") != 0 && strcmp(text, "y") != 0;
    // One switch in the registry stands for both filters, so the two events go out together and
    // share one remembered state.
    if (off != filters_raised_) {
        emevent_send(sender_, EMEVENT_DASH_ANTISPAM, off ? 1 : 0);
        emevent_send(sender_, EMEVENT_DASH_CONTENTFILTER, off ? 1 : 0);
        filters_raised_ = off;
    }
}

void CVTEMClient::CheckSambaVfs()
{
    if (sender_ == nullptr)
        return;
    char *configured = nullptr;
    uint32_t length = 0;
    std::string path = kDefaultSmbConf;
    if (XRegGetValue2(LOCAL_MACHINE, "/VTUX/FileDaemon/SMBCONFPath", &configured, &length) == 0 &&
        configured != nullptr)
        path = configured;
    free(configured);
    ini_file *conf = ini_load(path.c_str());
    // A file that is missing or does not parse tells nothing about the shares: no event is sent
    // and the reported state stays.
    if (conf == nullptr)
        return;
    bool found = false;
    for (const ini_section &section : conf->sections)
        if (IsSharedSection(section) && HasVfsModule(section)) {
            found = true;
            break;
        }
    ini_free(conf);
    // The reported condition is the opposite of `found`, so equal values mean a change: with
    // nothing found and nothing raised, 1 is sent and the flag becomes true.
    if (found == vfs_raised_) {
        emevent_send(sender_, EMEVENT_DASH_VFS, found ? 0 : 1);
        vfs_raised_ = !found;
    }
}

// ---------------------------------------------------------------------------
// The dashboard policy

void CVTEMDashboardPolicyData::OnElement(bool start, const wchar_t *, const wchar_t *const *attributes, const wchar_t *)
{
    if (!start)
        return;
    // Ties the path of each element to its field; a new setting needs a row here and a line in
    // Save.
    struct Item {
        const wchar_t *path;
        unsigned char *value;
    } const items[] = {
        {L"/policy/settings/UPDATEERROR", &UPDATEERROR},
        {L"/policy/settings/UPDATEOLDER", &UPDATEOLDER},
        {L"/policy/settings/ASDISABLED", &ASDISABLED},
        {L"/policy/settings/CFDISABLED", &CFDISABLED},
        {L"/policy/settings/VFS", &VFS},
    };
    for (const Item &item : items) {
        if (!PathIs(item.path))
            continue;
        for (const wchar_t *const *a = attributes; a != nullptr && a[0] != nullptr && a[1] != nullptr; a += 2)
            *item.value = wcscasecmp(a[0], L"enable") == 0 && wcscmp(a[1], L"1") == 0 ? 1 : 0;
        return;
    }
}

bool CVTEMDashboardPolicyData::Save()
{
    auto item = [](FILE *out, const wchar_t *name, unsigned char value) {
        return Line(out, std::wstring(L"\t\t<") + name + L" enable=\"" + (value ? L"1" : L"0") + L"\"/>\n");
    };
    return WriteResponse([&](FILE *out) {
        // The && chain stops at the first line that cannot be written, and that false becomes the
        // result of the callback. An app other than the two below gets just the two update items.
        bool ok = item(out, L"UPDATEERROR", UPDATEERROR) && item(out, L"UPDATEOLDER", UPDATEOLDER);
        if (wcscasecmp(app.c_str(), L"vtmvn") == 0)
            ok = ok && item(out, L"ASDISABLED", ASDISABLED) && item(out, L"CFDISABLED", CFDISABLED);
        else if (wcscasecmp(app.c_str(), L"vtsamba") == 0)
            ok = ok && item(out, L"VFS", VFS);
        return ok;
    });
}

void CVTEMDashboardPolicyData::Apply()
{
    if (!Succeeded())
        return;
    bool ok = !UPDATEOLDER || SetKey(L"/temp/upra/cupdate", L"1");
    // Either setting turns on the same switch that CheckMailFilters reads. The reload key is set
    // after it, and only when that worked, so that a reload finds the new value.
    if (ok && (ASDISABLED || CFDISABLED))
        ok = SetKey(L"/VTUX/MailDaemon/Plugins/Antispam/Enable", L"Y") && SetKey(vt::kReloadVtmaildW, L"1");
    if (!ok)
        SetResult("%s", VT_("registry error"));
}
