// The policies of single daemons: the update settings ("update-settings"),
// the SMTP proxy ("protocol-smtp") and the file daemon ("protocol-samba").
#include "management-client/client/policies.h"
#include "core/registry/xreg_owners.h"
#include "core/settings/reload_keys.h"

#include <vtux/encoding.h>
#include <vtux/gettext.h>
#include <vtux/xreg.h>

#include <cwchar>
#include <vector>

namespace {

// Turns three kinds of policy document into registry settings of the daemons they concern.
// OnElement checks and converts values one by one into optional members, so a missing element can
// be told from an empty one; a value that fails its check goes to SetInvalid, except the password,
// whose refusal waits for Apply. Apply does nothing unless Succeeded holds, then writes in chains
// that stop at the first failed write and sets the reload keys last, so no daemon is told to
// reload half a set. Save reports the members in their converted form, not as the server sent
// them.
const wchar_t kUpra[] = L"/VTUX/UpraDaemon";
const wchar_t kMailDaemon[] = L"/VTUX/MailDaemon";
const wchar_t kSmtpProxy[] = L"/VTUX/Agents/SmtpProxy";
const wchar_t kFileDaemon[] = L"/VTUX/FileDaemon";
// The longest check interval the update daemon takes: a day.
constexpr long long kMaxIntervalHours = 24;
// Bytes of an encoded password, with its terminating zero.
constexpr int kPasswordBytes = 2048;
// Characters of one entry of the network and domain lists.
constexpr size_t kNetworkEntryChars = 255;
constexpr size_t kDomainEntryChars = 1023;
// Stands in for the word "executables" in the samba policy; the entries are separated by
// semicolons and carry no dots.
const wchar_t kExecutables[] = L"exe;com;dll;ocx;scr;bin;dat;386;vxd;sys;wdm;cla;class;ovl;ole";

// Reads a number element into `out` (kept as its text) or refuses it.
void ReadNumber(CVTEMPolicyData &data, const wchar_t *text, long long min, long long max, const char *field,
                OptText &out)
{
    long long value;
    // The parsed number serves the range check alone: `out` gets the text exactly as it came, and
    // stays unset when the value is refused.
    if (!ReadWholeNumber(text, min, max, value)) {
        data.SetInvalid(field);
        return;
    }
    out = text;
}

void ReadNotEmpty(CVTEMPolicyData &data, const wchar_t *text, const char *field, OptText &out)
{
    // The text is dereferenced without a null check, so callers must have returned on a null text
    // before.
    if (*text == L'\0') {
        data.SetInvalid(field);
        return;
    }
    out = text;
}

// The password in the stored form; null when done, else the refusal.
const char *EncodePassword(const std::wstring &text, std::wstring &out)
{
    std::string password;
    // The first EncodeString call has no output buffer and only yields the length. Text that
    // cannot be narrowed gives 0 as well, so both failures end in the same refusal.
    int length = NarrowText(text, password) ? EncodeString(password.c_str(), nullptr) : 0;
    if (length == 0)
        return VT_("invalid passwd");
    // The length does not count the terminating zero: 2047 still fits the 2048 bytes, 2048 is
    // refused. This check must stay ahead of the second EncodeString call, which is not told the
    // buffer size.
    if (length + 1 > kPasswordBytes)
        return VT_("password is too big");
    std::vector<char> encoded(kPasswordBytes, '\0');
    EncodeString(password.c_str(), encoded.data());
    std::vector<wchar_t> wide(kPasswordBytes);
    MultiToWide(wide.data(), kPasswordBytes, encoded.data());
    out = wide.data();
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Update settings

void CVTEMUpdateSettingsPolicyData::OnElement(bool start, const wchar_t *, const wchar_t *const *,
                                             const wchar_t *text)
{
    // Values are taken from the calls that carry text; the start call of an element has nothing to
    // store here.
    if (start || text == nullptr)
        return;
    if (PathIs(L"/policy/settings/updateServer")) {
        ReadNotEmpty(*this, text, "update server", updateServer);
    } else if (PathIs(L"/policy/settings/interval")) {
        // The policy gives hours, the registry takes seconds: "6" becomes 21600, and the longest
        // allowed value, "24", becomes 86400. An empty element is not an error but selects 28800,
        // which is eight hours. A missing element leaves the member unset, and Apply then keeps
        // the present CheckSecs.
        long long hours;
        if (*text == L'\0')
            interval = L"28800";
        else if (ReadWholeNumber(text, 1, kMaxIntervalHours, hours))
            interval = std::to_wstring(hours * 3600);
        else
            SetInvalid("interval");
    } else if (PathIs(L"/policy/settings/pushUpdate")) {
        pushUpdate = ReadFlag(text);
    } else if (PathIs(L"/policy/settings/useProxy")) {
        useProxy = ReadFlag(text);
    } else if (PathIs(L"/policy/settings/insecureUpdate")) {
        insecureUpdate = ReadFlag(text);
    } else if (PathIs(L"/policy/settings/proxyHost")) {
        // Host and port are read only once useProxy is true, so the useProxy element has to come
        // before them in the policy. With the proxy off their text is ignored, and an empty host
        // is no error.
        if (useProxy)
            ReadNotEmpty(*this, text, "proxy host", proxyHost);
    } else if (PathIs(L"/policy/settings/proxyPort")) {
        if (useProxy)
            ReadNumber(*this, text, 1, 65535, "proxy port", proxyPort);
    } else if (PathIs(L"/policy/settings/proxyUser")) {
        proxyUser = text;
    } else if (PathIs(L"/policy/settings/proxyDomain")) {
        proxyDomain = text;
    } else if (PathIs(L"/policy/settings/proxyPassword")) {
        proxyPassword = text;
        // The refusal is only remembered here. Whether it matters depends on useProxy, so a
        // password that is too big does not fail a policy that leaves the proxy off.
        passwordRefusal = EncodePassword(text, encodedPassword);
    }
}

bool CVTEMUpdateSettingsPolicyData::Save()
{
    // Every element of this response carries enabled="0", whatever its value. The interval goes
    // back in seconds, so "6" in the policy returns as 21600, and members that were never read go
    // back empty.
    const wchar_t *off = L" enabled=\"0\"";
    return WriteResponse([&](FILE *out) {
        return Element(out, L"updateServer", off, TextOf(updateServer)) &&
               Element(out, L"interval", off, TextOf(interval)) &&
               Element(out, L"pushUpdate", off, OneZero(pushUpdate)) &&
               Element(out, L"useProxy", off, OneZero(useProxy)) &&
               Element(out, L"insecureUpdate", off, OneZero(insecureUpdate)) &&
               Element(out, L"proxyHost", off, TextOf(proxyHost)) && Element(out, L"proxyPort", off, TextOf(proxyPort)) &&
               Element(out, L"proxyUser", off, TextOf(proxyUser)) &&
               Element(out, L"proxyDomain", off, TextOf(proxyDomain)) &&
               // A secret never goes back to the server.
               Element(out, L"proxyPassword", off, std::wstring());
    });
}

void CVTEMUpdateSettingsPolicyData::Apply()
{
    if (!Succeeded())
        return;
    // A missing element is not refused while reading, so Succeeded can still hold without a server
    // or proxy host. Both are dereferenced below and must be present from here on.
    if (!updateServer || (useProxy && !proxyHost)) {
        SetResult("%s", VT_("out of memory"));
        return;
    }
    if (useProxy && proxyPassword && passwordRefusal != nullptr) {
        SetResult("%s", passwordRefusal);
        return;
    }
    const std::wstring upra = kUpra, server = upra + L"/UpdateServers/Default";
    // A missing interval counts as success and skips its write. PushUpdate belongs to the mail
    // daemon, which is why that daemon is told to reload at the end too.
    bool ok = SetKey(server + L"/Host", *updateServer) && (!interval || SetKey(upra + L"/CheckSecs", *interval)) &&
              SetKey(std::wstring(kMailDaemon) + L"/PushUpdate", YesNo(pushUpdate));
    if (ok) {
        std::string locations;
        NarrowText(upra + L"/UpdateLocations", locations);
        vt::xreg_enum_ptr list(XRegEnumOpen(LOCAL_MACHINE, locations.c_str()));
        // Without an enumeration `ok` turns false, so neither the proxy settings nor the reload
        // keys are written.
        ok = list != nullptr;
        // The names are collected first and the keys written afterwards, so that nothing changes
        // below UpdateLocations between two reads of the enumeration.
        std::vector<std::wstring> names;
        char name[1024];
        while (list != nullptr && XRegEnumRead(LOCAL_MACHINE, list.get(), name, sizeof name) == 0) {
            // A multibyte name never has more wide characters than bytes, so its byte length plus
            // one for the zero is enough room.
            std::vector<wchar_t> wide(strlen(name) + 1);
            if (MultiToWide(wide.data(), static_cast<int>(wide.size()), name) > 0)
                names.emplace_back(wide.data());
        }
        for (const std::wstring &n : names)
            ok = ok && SetKey(upra + L"/UpdateLocations/" + n + L"/AllowInsecureUpdate", YesNo(insecureUpdate));
    }
    // This key takes "true" or "false", not the YesNo form of the other flags. With the proxy off
    // it is the only proxy key written; the stored host, user and password stay as they are.
    ok = ok && SetKey(server + L"/UseProxy", useProxy ? L"true" : L"false");
    if (ok && useProxy) {
        // The port has no key of its own but is joined to the host: "proxy" and "3128" are stored
        // as "proxy:3128", and without a port "proxy" stands alone.
        std::wstring host = proxyPort ? *proxyHost + L":" + *proxyPort : *proxyHost;
        ok = SetKey(server + L"/UseProxy/Host", host) && (!proxyUser || SetKey(server + L"/UseProxy/User", *proxyUser)) &&
             (!proxyDomain || SetKey(server + L"/UseProxy/UserDomain", *proxyDomain));
        // The encoded password is usable here because Apply has already returned if there was a
        // refusal.
        if (ok && proxyPassword)
            ok = SetKey(server + L"/UseProxy/Password", encodedPassword);
    }
    ok = ok && SetKey(vt::kReloadVtupradW, L"1") && SetKey(vt::kReloadVtmaildW, L"1");
    if (!ok)
        SetResult("%s", VT_("registry error"));
}

// ---------------------------------------------------------------------------
// SMTP proxy

void CVTEMSmtpProtocolPolicyData::OnElement(bool start, const wchar_t *, const wchar_t *const *,
                                           const wchar_t *text)
{
    if (start || text == nullptr)
        return;
    if (PathIs(L"/policy/settings/realServer")) {
        ReadNotEmpty(*this, text, "real server", realServer);
    } else if (PathIs(L"/policy/settings/realPort")) {
        ReadNumber(*this, text, 1, 65535, "real port", realPort);
    } else if (PathIs(L"/policy/settings/smtpPort")) {
        ReadNumber(*this, text, 1, 65535, "smtp port", smtpPort);
    } else if (PathIs(L"/policy/settings/timeout")) {
        ReadNumber(*this, text, 0, INT32_MAX, "timeout", timeout);
    } else if (PathIs(L"/policy/settings/threads")) {
        ReadNumber(*this, text, 0, INT32_MAX, "threads", threads);
    } else if (PathIs(L"/policy/settings/maximumMailSize")) {
        ReadNumber(*this, text, 0, INT32_MAX, "maximum mail size", maximumMailSize);
    } else if (PathIs(L"/policy/settings/networks")) {
        // Each entry is "address,mask"; the address names a key of its own.
        for (const std::wstring &entry : vt::split_nonempty(text, kListSeparators)) {
            // The order of the tests matters: a missing comma has to be caught before substr(comma
            // + 1), since npos + 1 wraps to 0 and would check the whole entry as the mask. One bad
            // entry refuses the whole list.
            size_t comma = entry.find(L',');
            if (entry.size() > kNetworkEntryChars || comma == std::wstring::npos ||
                !CheckValue(kIpv4Pattern, entry.substr(0, comma)) || !CheckValue(kIpv4Pattern, entry.substr(comma + 1))) {
                SetInvalid("networks");
                return;
            }
        }
        // Empty text leaves the member unset, which Apply takes as the order to empty the list.
        if (*text != L'\0')
            networks = text;
    } else if (PathIs(L"/policy/settings/domains")) {
        // Each domain names a key of its own.
        for (const std::wstring &domain : vt::split_nonempty(text, kListSeparators))
            if (!IsPlainKeyName(domain) || domain.size() > kDomainEntryChars) {
                SetInvalid("domains");
                return;
            }
        domains = text;
    }
}

bool CVTEMSmtpProtocolPolicyData::Save()
{
    const wchar_t *on = L" enabled=\"1\"";
    return WriteResponse([&](FILE *out) {
        return Element(out, L"realServer", on, TextOf(realServer)) && Element(out, L"realPort", on, TextOf(realPort)) &&
               Element(out, L"smtpPort", on, TextOf(smtpPort)) && Element(out, L"timeout", on, TextOf(timeout)) &&
               Element(out, L"threads", on, TextOf(threads)) &&
               Element(out, L"maximumMailSize", on, TextOf(maximumMailSize)) &&
               Element(out, L"networks", on, TextOf(networks)) && Element(out, L"domains", on, TextOf(domains));
    });
}

void CVTEMSmtpProtocolPolicyData::Apply()
{
    if (!Succeeded())
        return;
    const std::wstring p = kSmtpProxy;
    // Server and port share one value: "relay" and "25" give "relay:25". Unlike a missing update
    // interval, a missing timeout, thread count or mail size is not skipped but written as an
    // empty value.
    bool ok = SetKey(p + L"/SMTPServer", TextOf(realServer) + L":" + TextOf(realPort)) &&
              SetKey(p + L"/Port", TextOf(smtpPort)) && SetKey(p + L"/Timeout", TextOf(timeout)) &&
              SetKey(p + L"/Threads", TextOf(threads)) && SetKey(p + L"/MaxMailSize", TextOf(maximumMailSize));
    if (ok && !networks) {
        // Deleting the key takes its entries with it; it is then made again, empty, so that the
        // key itself remains.
        ok = DeleteKey(p + L"/TrustedNetworks") && SetKey(p + L"/TrustedNetworks", L"");
    } else if (ok) {
        for (const std::wstring &entry : vt::split_nonempty(*networks, kListSeparators)) {
            // A comma is certain to be found, because OnElement refused every entry without one.
            // The address becomes the name of the key and the mask its value.
            size_t comma = entry.find(L',');
            if (!SetKey(p + L"/TrustedNetworks/" + entry.substr(0, comma), entry.substr(comma + 1))) {
                ok = false;
                break;
            }
        }
    }
    if (ok && !domains) {
        ok = DeleteKey(p + L"/RelayDomains") && SetKey(p + L"/RelayDomains", L"");
    } else if (ok) {
        for (const std::wstring &domain : vt::split_nonempty(*domains, kListSeparators))
            ok = ok && SetKey(p + L"/RelayDomains/" + domain, L"");
    }
    // After a failed write the reload key is not touched; a failing reload key is itself reported
    // as a registry error.
    if (!ok || !SetKey(vt::kReloadVtsmtpdW, L"1"))
        SetResult("%s", VT_("registry error"));
}

// ---------------------------------------------------------------------------
// File daemon

void CVTEMSambaProtocolPolicyData::OnElement(bool start, const wchar_t *, const wchar_t *const *,
                                            const wchar_t *text)
{
    if (start || text == nullptr)
        return;
    if (PathIs(L"/policy/settings/commonActions")) {
        // Only stored here and evaluated in Apply, so this element may come before or after the
        // action lists.
        commonActions = ReadFlag(text);
    } else if (PathIs(L"/policy/settings/infectedActions")) {
        ReadNotEmpty(*this, text, "infected actions", infectedActions);
    } else if (PathIs(L"/policy/settings/suspectedActions")) {
        ReadNotEmpty(*this, text, "suspected actions", suspectedActions);
    } else if (PathIs(L"/policy/settings/riskwareActions")) {
        ReadNotEmpty(*this, text, "riskware actions", riskwareActions);
    } else if (PathIs(L"/policy/settings/extensions")) {
        // Nothing is refused here: empty text or "all" in any case becomes "*", "executables"
        // becomes the built-in list, and other text is taken as it stands.
        if (*text == L'\0' || wcscasecmp(text, L"all") == 0)
            extensions = L"*";
        else if (wcscasecmp(text, L"executables") == 0)
            extensions = kExecutables;
        else
            extensions = text;
    } else if (PathIs(L"/policy/settings/maximumFileSize")) {
        // Empty text is accepted as a value of its own and never reaches the number check; Apply
        // writes it as an empty MaximumSize.
        if (*text == L'\0')
            maximumFileSize = L"";
        else
            ReadNumber(*this, text, 0, INT64_MAX, "maximum file size", maximumFileSize);
    }
}

bool CVTEMSambaProtocolPolicyData::Save()
{
    // The extensions go back as they were converted, so "executables" returns as the full list and
    // "all" as "*".
    const wchar_t *on = L" enabled=\"1\"";
    return WriteResponse([&](FILE *out) {
        return Element(out, L"commonActions", on, OneZero(commonActions)) &&
               Element(out, L"infectedActions", on, TextOf(infectedActions)) &&
               Element(out, L"suspectedActions", on, TextOf(suspectedActions)) &&
               Element(out, L"riskwareActions", on, TextOf(riskwareActions)) &&
               Element(out, L"extensions", on, TextOf(extensions)) &&
               Element(out, L"maximumFileSize", on, TextOf(maximumFileSize));
    });
}

void CVTEMSambaProtocolPolicyData::Apply()
{
    if (!Succeeded())
        return;
    const std::wstring f = kFileDaemon;
    std::wstring infected = TextOf(infectedActions);
    // With commonActions on, the infected actions are written to all three keys and the other two
    // lists are ignored: infected "a" and suspected "b" store "a" twice. Save still reports "b".
    bool ok = SetKey(f + L"/Actions/OnInfected", infected) &&
              SetKey(f + L"/Actions/OnSuspected", commonActions ? infected : TextOf(suspectedActions)) &&
              SetKey(f + L"/Actions/OnRiskware", commonActions ? infected : TextOf(riskwareActions)) &&
              SetKey(f + L"/Targets/Extensions", TextOf(extensions)) &&
              SetKey(f + L"/Targets/MaximumSize", TextOf(maximumFileSize)) &&
              SetKey(vt::kReloadVtfiledW, L"1");
    if (!ok)
        SetResult("%s", VT_("registry error"));
}
