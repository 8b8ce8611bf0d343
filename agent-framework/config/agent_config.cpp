/*
 * Reads the agent's XML configuration into checked members and writes it back from a fixed
 * template. Load has the base class parse the file, which calls OnElement. Start calls reset the
 * debug section and collect a channel's attributes in m_channel; the other calls carry the text,
 * which is checked and stored, with m_bChanged set when a bad value was replaced. SaveTo builds
 * the whole text first and hands it to WriteConfigFile. Both hold the same mutex, so a load and a
 * save of one object do not mix.
 */
#include "agent-framework/config/agent_config.h"

#include <agentfw/exceptions.h>
#include <agentfw/portability.h>

#include <cwchar>
#include <cwctype>

namespace {

constexpr int kLoadError = 4018;
constexpr int kSaveError = 4014;
constexpr int32_t kDefaultPort = 7072;

// An ASCII decimal digit.
bool IsDigit(wchar_t c)
{
    return c >= L'0' && c <= L'9';
}

// The text narrowed to at most 255 bytes and read as a decimal integer;
// no digits give 0.
int32_t DecimalValue(const wchar_t *text)
{
    return TextToIntW(text);
}

// "%d" of the text: false when it does not scan.
bool ScanInt(const wchar_t *text, int32_t &value)
{
    // As with "%d", leading white space and one sign are accepted and whatever follows the digits
    // is ignored: " 7072x" gives 7072. On false, value is left untouched, which the port check in
    // OnElement relies on.
    const wchar_t *p = text;
    while (iswspace(static_cast<wint_t>(*p)))
        ++p;
    bool negative = false;
    if (*p == L'+' || *p == L'-')
        negative = *p++ == L'-';
    if (!IsDigit(*p))
        return false;
    // Unsigned arithmetic makes a number that is too long wrap modulo 2^32, where a signed
    // overflow would be undefined: 4294967301 ends as 5.
    uint32_t v = 0;
    for (; IsDigit(*p); ++p)
        v = v * 10 + static_cast<uint32_t>(*p - L'0');
    value = static_cast<int32_t>(negative ? 0u - v : v);
    return true;
}

// "yes" or "1" (and "true" when it counts), case ignored.
bool YesText(const wchar_t *text, bool true_counts)
{
    return wcscasecmp(text, L"yes") == 0 || wcscmp(text, L"1") == 0 ||
           (true_counts && wcscasecmp(text, L"true") == 0);
}

// The value in decimal.
std::wstring Number(int32_t value)
{
    return std::to_wstring(value);
}

// The text for an element (or, with quotes, an attribute) of the file.
std::wstring Esc(const std::wstring &text, bool quotes = false)
{
    return XmlEscapedW(text.c_str(), quotes);
}

} // namespace

bool IsGuidText(const wchar_t *text)
{
    // The length test has to come first: it keeps the four fixed indexes below inside the text.
    if (text == nullptr || wcslen(text) != 36)
        return false;
    return text[8] == L'-' && text[13] == L'-' && text[18] == L'-' && text[23] == L'-';
}

bool IsValidServerAddress(const wchar_t *address)
{
    if (address == nullptr || *address == L'\0')
        return false;
    size_t length = wcslen(address);
    int dots = 0;
    bool digits_and_dots = true;
    for (const wchar_t *p = address; *p != L'\0'; ++p) {
        if (*p == L'.')
            ++dots;
        else if (!IsDigit(*p))
            digits_and_dots = false;
    }
    if (!digits_and_dots || dots != 3) {
        // A host name; it also names a folder of the agent's data.
        if (length > 253 || address[0] == L'.' || wcsstr(address, L"..") != nullptr)
            return false;
        for (const wchar_t *p = address; *p != L'\0'; ++p) {
            wchar_t c = *p;
            bool ok = IsDigit(c) || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'-' || c == L'.';
            if (!ok)
                return false;
        }
        return true;
    }
    if (length > 15)
        return false;
    int part = 0;
    const wchar_t *p = address;
    while (part < 4) {
        if (!IsDigit(*p))
            return false;
        int value = 0;
        while (IsDigit(*p))
            value = value * 10 + (*p++ - L'0');
        if (part < 3 ? value > 255 : (value < 1 || value > 254))
            return false;
        ++part;
        // The dot is consumed only between parts. With "1..2.3" the first dot is taken here and
        // the second then fails the digit test at the top of the loop.
        if (part < 4 && *p++ != L'.')
            return false;
    }
    return *p == L'\0';
}

CEnterpriseAgentConfiguration::CEnterpriseAgentConfiguration()
{
    // Gives an object that has loaded nothing, or a file without a Debug section, the same
    // channels as an empty Debug section.
    SetDefaultChannels();
}

void CEnterpriseAgentConfiguration::SetDefaultChannels()
{
    // Appended through the channel record, which a Channel element without
    // a state or name then takes its values from.
    for (const CDebugChannel &d : {CDebugChannel{1, true, L"error"}, CDebugChannel{51, true, L"log1"},
                                   CDebugChannel{52, false, L"log2"}, CDebugChannel{53, false, L"log3"}}) {
        // After the loop m_channel still holds the last default, 53, inactive, "log3".
        m_channel = d;
        Channels.push_back(m_channel);
    }
}

void CEnterpriseAgentConfiguration::Load(const wchar_t *path)
{
    // m_bChanged is not cleared here or by a save, so a caller that loads twice and wants to know
    // about the second file must reset it in between.
    std::lock_guard<std::mutex> lock(m_mutex);
    ClearPath();
    if (path == nullptr || !ParseFile(path, true))
        throw Exception(nullptr, nullptr, kLoadError);
}

void CEnterpriseAgentConfiguration::Save(const wchar_t *path)
{
    // Default options let the writer take the folder lock itself and leave the owner alone. Each
    // failure status ends in the same exception code; callers that need the difference or errno
    // use SaveTo.
    if (SaveTo(path, ConfigSaveOptions{}, false) != ConfigWriteStatus::kOk)
        throw Exception(nullptr, nullptr, kSaveError);
}

ConfigWriteStatus CEnterpriseAgentConfiguration::SaveTo(const wchar_t *path, const ConfigSaveOptions &options,
                                                        bool keep_language, int *error)
{
    // Held over building the text as well as writing it, so the file shows one state of the
    // members. Text takes no lock itself, because this mutex is not recursive and a second lock
    // here would hang.
    std::lock_guard<std::mutex> lock(m_mutex);
    return WriteConfigFile(path, Text(keep_language), options, error);
}

std::wstring CEnterpriseAgentConfiguration::Text(bool keep_language) const
{
    std::wstring t = L"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
    // The version is a constant of the template; the Version member read from a file is not
    // written back.
    t += L"<AgentConfiguration Version=\"1.0\">\n";
    t += L"\t<Debug>\n";
    t += L"\t\t<File>" + std::wstring(DebugFile ? L"yes" : L"no") + L"</File>\n";
    t += L"\t\t<BeepOnError>" + std::wstring(BeepOnError ? L"yes" : L"no") + L"</BeepOnError>\n";
    // The name stands in an attribute, so its quotes are escaped too. Leaving a default channel
    // out of the list does not remove it for good: the next load puts the four defaults back
    // before it applies these elements.
    for (const CDebugChannel &c : Channels)
        t += L"\t\t<Channel id=\"" + Number(c.number) + L"\" state=\"" + (c.active ? L"active" : L"inactive") +
             L"\" name=\"" + Esc(c.name, true) + L"\"></Channel>\n";
    t += L"\t</Debug>\n";
    t += L"\t<Connection>\n";
    t += L"\t\t<ServerAddress>" + Esc(ServerAddress) + L"</ServerAddress>\n";
    t += L"\t\t<ServerPort>" + Number(ServerPort) + L"</ServerPort>\n";
    t += L"\t</Connection>\n";
    t += L"\t<PrevConnection>\n";
    t += L"\t\t<PrevServerAddress>" + Esc(PrevServerAddress) + L"</PrevServerAddress>\n";
    t += L"\t\t<PrevServerPort>" + Number(PrevServerPort) + L"</PrevServerPort>\n";
    t += L"\t</PrevConnection>\n";
    t += L"\t<Identification>\n";
    t += L"\t\t<OriginalID>" + Esc(OriginalID) + L"</OriginalID>\n";
    t += L"\t\t<ID>" + Esc(ID) + L"</ID>\n";
    t += L"\t\t<HWID>" + Esc(HWID) + L"</HWID>\n";
    // Free text goes into CDATA sections, where markup characters need no escaping but the closing
    // mark does.
    t += L"\t\t<CompName><![CDATA[" + CdataEscaped(CompName) + L"]]></CompName>\n";
    t += L"\t\t<Description><![CDATA[" + CdataEscaped(Description) + L"]]></Description>\n";
    t += L"\t</Identification>\n";
    t += L"\t<Timers>\n";
    t += L"\t\t<ConnectionMinPeriod>" + Number(ConnectionMinPeriod) + L"</ConnectionMinPeriod>\n";
    t += L"\t\t<GetPoliciesPeriod>" + Number(GetPoliciesPeriod) + L"</GetPoliciesPeriod>\n";
    t += L"\t\t<SendEventsPeriod>" + Number(SendEventsPeriod) + L"</SendEventsPeriod>\n";
    t += L"\t</Timers>\n";
    if (keep_language && m_bHasLanguage) {
        // Only the console keeps it: the agent reads the section and drops it.
        t += L"\t<Language Type=\"" + Esc(LanguageType, true) + L"\">\n";
        t += L"\t\t<Name>" + Esc(LanguageName) + L"</Name>\n";
        t += L"\t\t<File>" + Esc(LanguageFile) + L"</File>\n";
        t += L"\t</Language>\n";
    }
    t += L"</AgentConfiguration>\n";
    return t;
}

void CEnterpriseAgentConfiguration::OnElement(bool start, const wchar_t *name, const wchar_t *const *attributes,
                                              const wchar_t *text)
{
    if (start) {
        if (PathIs(L"/AgentConfiguration")) {
            if (const wchar_t *v = FindAttribute(attributes, L"Version"))
                Version = v;
        } else if (PathIs(L"/AgentConfiguration/Language")) {
            m_bHasLanguage = true;
            if (const wchar_t *v = FindAttribute(attributes, L"Type"))
                LanguageType = v;
        } else if (PathIs(L"/AgentConfiguration/Debug")) {
            // The section starts afresh, so a missing File or BeepOnError means off here, whereas
            // missing elements of other sections leave their members as they were. A second Debug
            // section discards the first.
            DebugFile = false;
            BeepOnError = false;
            Channels.clear();
            SetDefaultChannels();
        } else if (PathIs(L"/AgentConfiguration/Debug/Channel")) {
            // Only the number is reset. A missing state or name comes from the Channel element
            // before, or from the last default for the first one; a missing id leaves 0, and the
            // channel is dropped at its end.
            m_channel.number = 0;
            // Names and values alternate in the array, and a null entry ends it.
            for (const wchar_t *const *a = attributes; a != nullptr && a[0] != nullptr && a[1] != nullptr; a += 2) {
                if (wcscasecmp(a[0], L"id") == 0)
                    m_channel.number = DecimalValue(a[1]);
                else if (wcscasecmp(a[0], L"state") == 0)
                    m_channel.active = wcscasecmp(a[1], L"active") == 0;
                else if (wcscasecmp(a[0], L"name") == 0)
                    m_channel.name = a[1];
            }
        }
        return;
    }
    // An empty element is checked like any other text: an empty server address becomes "localhost"
    // and an empty identifier stays empty, both with the changed flag set.
    if (text == nullptr)
        text = L"";
    auto address = [&](std::wstring &member) {
        member = text;
        if (!IsValidServerAddress(text)) {
            member = L"localhost";
            m_bChanged = true;
        }
    };
    auto port = [&](int32_t &member) {
        int32_t value;
        // Text that is no number leaves both the port and the changed flag as they were.
        if (!ScanInt(text, value))
            return;
        member = value;
        if (value >= 1 && value <= 65534)
            return;
        // An out-of-range port keeps its low 16 bits: 70000 becomes 4464. 65536 leaves 0, which is
        // replaced by the default port.
        member = value & 0xFFFF;
        if (member == 0)
            member = kDefaultPort;
        m_bChanged = true;
    };
    auto guid = [&](std::wstring &member) {
        member = text;
        if (!IsGuidText(text)) {
            member.clear();
            m_bChanged = true;
        }
    };
    auto period = [&](int32_t &member, int32_t low, int32_t high, int32_t fallback) {
        // A value out of range is replaced, not clamped: a ConnectionMinPeriod of 7200 becomes 5,
        // not 3600. Text without digits reads as 0, which lies below each lower bound used here,
        // so it takes the fallback too.
        member = DecimalValue(text);
        if (member < low || member > high) {
            member = fallback;
            m_bChanged = true;
        }
    };
    if (PathIs(L"/AgentConfiguration/Connection/ServerAddress"))
        address(ServerAddress);
    else if (PathIs(L"/AgentConfiguration/PrevConnection/PrevServerAddress"))
        address(PrevServerAddress);
    else if (PathIs(L"/AgentConfiguration/Connection/ServerPort"))
        port(ServerPort);
    else if (PathIs(L"/AgentConfiguration/PrevConnection/PrevServerPort"))
        port(PrevServerPort);
    else if (PathIs(L"/AgentConfiguration/Identification/OriginalID"))
        guid(OriginalID);
    else if (PathIs(L"/AgentConfiguration/Identification/ID"))
        guid(ID);
    else if (PathIs(L"/AgentConfiguration/Identification/HWID"))
        guid(HWID);
    else if (PathIs(L"/AgentConfiguration/Identification/CompName"))
        CompName = text;
    else if (PathIs(L"/AgentConfiguration/Identification/Description"))
        Description = text;
    else if (PathIs(L"/AgentConfiguration/Language/Name"))
        LanguageName = text;
    else if (PathIs(L"/AgentConfiguration/Language/File"))
        LanguageFile = text;
    else if (PathIs(L"/AgentConfiguration/Timers/ConnectionMinPeriod"))
        period(ConnectionMinPeriod, 5, 3600, 5);
    else if (PathIs(L"/AgentConfiguration/Timers/GetPoliciesPeriod"))
        period(GetPoliciesPeriod, 60, 14400, 60);
    else if (PathIs(L"/AgentConfiguration/Timers/SendEventsPeriod"))
        period(SendEventsPeriod, 60, 14400, 60);
    else if (PathIs(L"/AgentConfiguration/Debug/File"))
        DebugFile = YesText(text, false);
    else if (PathIs(L"/AgentConfiguration/Debug/BeepOnError"))
        BeepOnError = YesText(text, true);
    else if (PathIs(L"/AgentConfiguration/Debug/Channel")) {
        if (m_channel.number == 0)
            return;
        // A known number is updated in place, so the list keeps its order and one entry per
        // number; when a file repeats an id, the later element wins.
        for (CDebugChannel &c : Channels)
            if (c.number == m_channel.number) {
                c.active = m_channel.active;
                c.name = m_channel.name;
                return;
            }
        Channels.push_back(m_channel);
    }
}
