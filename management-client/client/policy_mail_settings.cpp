// The mail-settings policy: one mail group's antivirus, antispam and content
// filter settings (stored through the mail-group library) and the mail
// daemon's antispam network settings (in the registry).
#include "management-client/client/mailgroup.h"
#include "management-client/client/policies.h"
#include "core/settings/reload_keys.h"

#include <vtux/gettext.h>

#include <cwchar>

namespace {

// The parent of the network keys that ApplyNetwork writes; the group settings do not go below it.
const wchar_t kMailDaemon[] = L"/VTUX/MailDaemon";

// Pairs the name a policy uses for a filter with the group setting that switches it.
struct Filter {
    const wchar_t *name;
    const wchar_t *setting;
};

// ApplyGroup walks this whole table, so a filter added here is also written as "N" for policies
// that do not name it.
const Filter kFilters[] = {
    {L"multipurpose", L"Settings/Antispam/Engines/UseMultiFilter"},
    {L"white/black list", L"Settings/Antispam/Engines/UseBWFilter"},
    {L"rbl", L"Settings/Antispam/Engines/UseRblFilter"},
    {L"image", L"Settings/Antispam/Engines/UseIMGFilter"},
    {L"url", L"Settings/Antispam/Engines/UseURLFilter"},
    {L"bayesian", L"Settings/Antispam/Engines/UseBayesFilter"},
    {L"pretrained bayesian", L"Settings/Antispam/Engines/UsePBayesFilter"},
    {L"heuristic", L"Settings/Antispam/Engines/UseHeurFilter"},
    {L"signatures", L"Settings/Antispam/Engines/UseSigFilter"},
};

} // namespace

// Collects the settings while the policy document is parsed. Nothing is written yet: a bad value
// only records an error, parsing goes on, and Apply later sees the error and leaves the settings
// alone. An element whose path is not listed is passed over.
void CVTEMMailSettingsPolicyData::OnElement(bool start, const wchar_t *, const wchar_t *const *,
                                           const wchar_t *text)
{
    // Values are taken at the end of an element; its start is ignored.
    if (start || text == nullptr)
        return;
    struct FlagElement {
        const wchar_t *path;
        bool *value;
    } const flags[] = {
        {L"/policy/settings/enableAntivirus", &enableAntivirus},
        {L"/policy/settings/addAntivirusHeader", &addAntivirusHeader},
        {L"/policy/settings/commonActions", &commonActions},
        {L"/policy/settings/enableAntispam", &enableAntispam},
        {L"/policy/settings/addAntispamHeaders", &addAntispamHeaders},
        {L"/policy/settings/antispamModifySubject", &antispamModifySubject},
        {L"/policy/settings/enableCf", &enableCf},
        {L"/policy/settings/addCfHeader", &addCfHeader},
        {L"/policy/settings/rblCache", &rblCache},
        {L"/policy/settings/markAsian", &markAsian},
        {L"/policy/settings/markCyrillic", &markCyrillic},
        {L"/policy/settings/addFooter", &addFooter},
    };
    // By ReadFlag only the exact text "1" switches a flag on; "true", "Y" or an empty element
    // switches it off.
    for (const FlagElement &f : flags)
        if (PathIs(f.path)) {
            *f.value = ReadFlag(text);
            return;
        }
    struct TextElement {
        const wchar_t *path;
        OptText *value;
    } const texts[] = {
        {L"/policy/settings/virusActions", &virusActions},
        {L"/policy/settings/suspectedActions", &suspectedActions},
        {L"/policy/settings/riskwareActions", &riskwareActions},
        {L"/policy/settings/antispamAggressivity", &antispamAggressivity},
        {L"/policy/settings/antispamFilters", &antispamFilters},
        {L"/policy/settings/antispamActions", &antispamActions},
    };
    // These texts are kept unchecked. They end up as setting values, or are compared with the
    // filter names, and never become part of a registry key path.
    for (const TextElement &t : texts)
        if (PathIs(t.path)) {
            *t.value = text;
            return;
        }
    // The order of the tests matters: the library must be loaded before it can be asked for the
    // group, and the name is kept only once the group is known to exist.
    if (PathIs(L"/policy/settings/groupName")) {
        if (*text == L'\0')
            SetInvalid("group name");
        else if (!mailgroup_loaded())
            SetResult("%s", VT_("internal error"));
        else if (!mailgroup_group_exists(text))
            SetResult(VT_("group '%ls' does not exist"), text);
        else
            groupName = text;
    } else if (PathIs(L"/policy/settings/rblTimeout")) {
        long long seconds;
        // The limits are 1 and 2147483647. The text is stored, not the number read from it, so
        // "05" stays "05" in the registry.
        if (ReadWholeNumber(text, 1, INT32_MAX, seconds))
            rblTimeout = text;
        else
            SetInvalid("rbl timeout");
    } else if (PathIs(L"/policy/settings/dnsServers")) {
        // Each server names a key of its own.
        for (const std::wstring &server : vt::split_nonempty(text, kListSeparators))
            if (!CheckValue(kIpv4Pattern, server)) {
                // One bad address refuses the whole list: the servers stay unset and the recorded
                // error stops Apply.
                SetInvalid("dns servers");
                return;
            }
        // An empty element leaves the list unset, which ApplyNetwork takes as the order to clear
        // the stored servers.
        if (*text != L'\0')
            dnsServers = text;
    } else if (PathIs(L"/policy/settings/rblServers")) {
        // Each entry is "name,address"; the name names a key of its own.
        for (const std::wstring &entry : vt::split_nonempty(text, kListSeparators)) {
            size_t comma = entry.find(L',');
            // The missing comma is tested first, because adding 1 to npos would wrap to 0. For
            // "list,a" the comma is at 4 and 5 is below the size 6, so it passes; "list," has size
            // 5 and fails, and ",a" fails for its empty name.
            if (comma == std::wstring::npos || comma + 1 >= entry.size() || !IsPlainKeyName(entry.substr(0, comma))) {
                SetInvalid("rbl servers");
                return;
            }
        }
        // As with the DNS servers, an empty element means that the stored list is cleared.
        if (*text != L'\0')
            rblServers = text;
    }
}

// Reports the values this object holds, also after a refusal: a group name that does not exist was
// never stored, so it appears only in the response text.
bool CVTEMMailSettingsPolicyData::Save()
{
    return WriteResponse([&](FILE *out) {
        auto text = [&](const wchar_t *name, const OptText &value) { return Element(out, name, L"", TextOf(value)); };
        auto flag = [&](const wchar_t *name, bool value) { return Element(out, name, L"", OneZero(value)); };
        // The chain fixes the order of the elements and stops at the first one that cannot be
        // written, which makes WriteResponse fail.
        return text(L"groupName", groupName) && flag(L"enableAntivirus", enableAntivirus) &&
               flag(L"addAntivirusHeader", addAntivirusHeader) && flag(L"commonActions", commonActions) &&
               text(L"virusActions", virusActions) && text(L"suspectedActions", suspectedActions) &&
               text(L"riskwareActions", riskwareActions) && flag(L"enableAntispam", enableAntispam) &&
               flag(L"addAntispamHeaders", addAntispamHeaders) &&
               flag(L"antispamModifySubject", antispamModifySubject) &&
               text(L"antispamAggressivity", antispamAggressivity) && text(L"antispamFilters", antispamFilters) &&
               text(L"antispamActions", antispamActions) && flag(L"enableCf", enableCf) &&
               flag(L"addCfHeader", addCfHeader) && text(L"rblTimeout", rblTimeout) &&
               text(L"dnsServers", dnsServers) && text(L"rblServers", rblServers) && flag(L"rblCache", rblCache) &&
               flag(L"markAsian", markAsian) && flag(L"markCyrillic", markCyrillic) && flag(L"addFooter", addFooter);
    });
}

// Stores the group's settings one by one through the mail-group library. The first failure ends
// the work with an error; what was stored before it is not taken back here.
bool CVTEMMailSettingsPolicyData::ApplyGroup()
{
    const std::wstring group = TextOf(groupName);
    std::wstring virus = TextOf(virusActions);
    // With commonActions set, the virus actions replace the other two: virus "a", suspected "b"
    // and riskware "c" are stored as "a" three times.
    const std::pair<const wchar_t *, std::wstring> settings[] = {
        {L"Settings/Antivirus/Enable", YesNo(enableAntivirus)},
        {L"Settings/Antivirus/AddHeaders", YesNo(addAntivirusHeader)},
        {L"Settings/Antivirus/ActionsOnVirus", virus},
        {L"Settings/Antivirus/ActionsOnSuspected", commonActions ? virus : TextOf(suspectedActions)},
        {L"Settings/Antivirus/ActionsOnRiskware", commonActions ? virus : TextOf(riskwareActions)},
        {L"Settings/Antispam/Enable", YesNo(enableAntispam)},
        {L"Settings/Antispam/AddHeaders", YesNo(addAntispamHeaders)},
        {L"Settings/Antispam/ModifySubject", YesNo(antispamModifySubject)},
        {L"Settings/Antispam/Aggressivity", TextOf(antispamAggressivity)},
    };
    for (const auto &[key, value] : settings)
        if (!mailgroup_set_setting(group, key, value)) {
            SetResult("%s", VT_("group management error"));
            return false;
        }
    std::vector<std::wstring> named = vt::split_nonempty(TextOf(antispamFilters), kListSeparators);
    // Each filter in the table is written, marked or not, so one that left the policy's list is
    // switched off. "rbl;Bayesian" gives "Y" to UseRblFilter and UseBayesFilter and "N" to the
    // other seven.
    for (const Filter &f : kFilters) {
        bool marked = false;
        // Whole names are compared without regard to case, so "bayesian" does not also mark
        // "pretrained bayesian". A name missing from the table has no effect.
        for (const std::wstring &n : named)
            marked = marked || wcscasecmp(n.c_str(), f.name) == 0;
        if (!mailgroup_set_setting(group, f.setting, YesNo(marked))) {
            SetResult("%s", VT_("group management error"));
            return false;
        }
    }
    const std::pair<const wchar_t *, std::wstring> more[] = {
        {L"Settings/Antispam/Actions", TextOf(antispamActions)},
        {L"Settings/ContentFilter/Enable", YesNo(enableCf)},
        {L"Settings/ContentFilter/AddHeaders", YesNo(addCfHeader)},
    };
    for (const auto &[key, value] : more)
        if (!mailgroup_set_setting(group, key, value)) {
            SetResult("%s", VT_("group management error"));
            return false;
        }
    return true;
}

bool CVTEMMailSettingsPolicyData::ApplyNetwork()
{
    const std::wstring m = kMailDaemon;
    // Records the error and returns false, so that a failing branch can report and leave in one
    // statement.
    auto registry_error = [&] {
        SetResult("%s", VT_("registry error"));
        return false;
    };
    if (!SetKey(m + L"/Antispam/RblTimeout", TextOf(rblTimeout)))
        return registry_error();
    if (!dnsServers) {
        // Deletes the key with the servers below it, then makes it again with an empty value, so
        // that the key itself still exists.
        if (!DeleteKey(m + L"/Antispam/DnsServers") || !SetKey(m + L"/Antispam/DnsServers", L""))
            return registry_error();
    } else {
        // The address itself is the key name and the value stays empty; OnElement has already
        // matched it against the IPv4 pattern.
        for (const std::wstring &server : vt::split_nonempty(*dnsServers, kListSeparators))
            if (!SetKey(m + L"/Antispam/DnsServers/" + server, L""))
                return registry_error();
    }
    if (!rblServers) {
        if (!DeleteKey(m + L"/Antispam/RblServers") || !SetKey(m + L"/Antispam/RblServers", L""))
            return registry_error();
    } else {
        for (const std::wstring &entry : vt::split_nonempty(*rblServers, kListSeparators)) {
            // OnElement let no entry pass without a comma. The first one divides: "list,a,b"
            // becomes the key "list" with the value "a,b".
            size_t comma = entry.find(L',');
            if (!SetKey(m + L"/Antispam/RblServers/" + entry.substr(0, comma), entry.substr(comma + 1)))
                return registry_error();
        }
    }
    // These keys take "1" and "0", unlike the group settings, which take "Y" and "N".
    if (!SetKey(m + L"/Antispam/eml/filter/rbl/CacheEnabled", OneZero(rblCache)) ||
        !SetKey(m + L"/Antispam/eml/filter/multi/AsianCharsets", OneZero(markAsian)) ||
        !SetKey(m + L"/Antispam/eml/filter/multi/CyrilicCharsets", OneZero(markCyrillic)))
        return registry_error();
    return true;
}

// Runs in a fixed order: group settings, registry keys, footer setting, reload signal. Each
// failure returns at once, so later steps are not reached.
void CVTEMMailSettingsPolicyData::Apply()
{
    if (!Succeeded())
        return;
    // Needed although OnElement asks the same question, because a policy without a group name
    // element never gets there.
    if (!mailgroup_loaded()) {
        SetResult("%s", VT_("internal error"));
        return;
    }
    // A failure in the group settings keeps the network keys untouched.
    if (!ApplyGroup() || !ApplyNetwork())
        return;
    if (!mailgroup_set_setting(TextOf(groupName), L"Settings/AddFooters", YesNo(addFooter))) {
        SetResult("%s", VT_("group management error"));
        return;
    }
    // Comes last, so that the mail daemon is told to reload only after the settings have been
    // written.
    if (!SetKey(vt::kReloadVtmaildW, L"1"))
        SetResult("%s", VT_("registry error"));
}
