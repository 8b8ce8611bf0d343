/*
 * Keeps log entries in memory and moves them to and from an XML file. Loading streams the file
 * through Expat in blocks; the three static handlers receive the object as user data and share
 * m_nState, which says which element is open, and m_Entry, the entry being built. An entry joins
 * m_Entries when its event element ends. Saving runs the other way: the list becomes one text that
 * is written through CAtomicFile. Both need m_szPath, which OpenFile sets before it loads.
 */
#include "agent/data/event_log.h"
#include "core/base/ownership.h"
#include "core/text/escape.h"

#include <agentfw/exceptions.h>
#include <agentfw/portability.h>
#include <agentfw/xml_data.h>

#include <expat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <climits>
#include <memory>
#include <vector>

namespace {

enum State { kBeforeRoot = 1, kInRoot = 2, kInEvent = 3, kInSubject = 4, kInMessage = 5 };

// The index is the entry type: TypeFromText turns a text into it and Save turns it back, so the
// order must match the numbers in CEventLogEntry.
const wchar_t *const kTypeTexts[] = {L"information", L"warning", L"critical", L"error"};

// Largest event log file that is read.
constexpr size_t kMaxFileSize = CXMLParser::kMaxDocumentSize;

// The parser's UTF-8 as wide text (empty when it is not UTF-8).
std::wstring Wide(const char *utf8, size_t length)
{
    std::wstring out;
    Utf8ToWide(out, utf8, length);
    return out;
}

// The same for a zero-ended text (absent: empty).
std::wstring Wide(const char *utf8)
{
    return utf8 != nullptr ? Wide(utf8, strlen(utf8)) : std::wstring();
}

// The entry type of a type text (case ignored); -1 for any other.
int TypeFromText(const std::wstring &text)
{
    for (int i = 0; i < 4; ++i)
        if (wcscasecmp(text.c_str(), kTypeTexts[i]) == 0)
            return i;
    return -1;
}

// A decimal time stamp other than 0 that fits 32 bits.
bool DecimalTimestamp(const std::wstring &text, int32_t &value)
{
    // An empty text and a lone "-" both fail the length check below: "-" gives i = 1 with size 1.
    // Eleven characters are enough for "-2147483648" and keep the sum far from overflowing a long
    // long.
    size_t i = text[0] == L'-' ? 1 : 0;
    if (i >= text.size() || text.size() > 11)
        return false;
    long long v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < L'0' || text[i] > L'9')
            return false;
        v = v * 10 + (text[i] - L'0');
    }
    if (text[0] == L'-')
        v = -v;
    // The range is tested after the sign is applied, so "-2147483648" passes while "2147483648"
    // does not.
    if (v == 0 || v < INT32_MIN || v > INT32_MAX)
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

// The text with the escapes of the file (and '"' with `quote`).
std::wstring Escaped(const std::wstring &text, bool quote)
{
    return vt::xml_escaped(text, quote ? vt::kXmlQuoted : vt::kXmlContent);
}

[[noreturn]] void ThrowSystem(int code)
{
    wchar_t text[1025];
    SystemErrorText(code, text, 1025);
    throw Exception(text, nullptr, code);
}

} // namespace

CEventLog::CEventLog()
{
    Clear();
}

void CEventLog::SetSource(const wchar_t *source)
{
    m_szSource = source != nullptr ? source : L"";
}

void CEventLog::AddEntry(int32_t type, const wchar_t *subject, const wchar_t *message)
{
    CEventLogEntry e;
    e.timestamp = static_cast<int32_t>(time(nullptr));
    e.type = type;
    // The source is copied into the entry, so a later SetSource leaves earlier entries as they
    // are.
    e.source = m_szSource;
    e.subject = subject != nullptr ? subject : L"";
    e.message = message != nullptr ? message : L"";
    m_Entries.push_back(std::move(e));
}

void CEventLog::Clear()
{
    m_Entries.clear();
}

void CFileEventLog::OpenFile(const wchar_t *path)
{
    m_szPath = path != nullptr ? path : L"";
    Load();
}

void CFileEventLog::Load()
{
    if (m_szPath.empty())
        throw Exception(L"No event log file specified", nullptr, 0);
    vt::unique_file file(OpenFileW(m_szPath.c_str(), L"rb"));
    if (!file)
        ThrowSystem(errno);
    vt::c_ptr<XML_ParserStruct, XML_ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser)
        throw MemoryException();
    XML_SetUserData(parser.get(), this);
    XML_SetElementHandler(parser.get(), &XmlStartElementHandler, &XmlEndElementHandler);
    XML_SetCharacterDataHandler(parser.get(), &XmlCharacterDataHandler);
    // An earlier load may have stopped inside an element, so the state starts afresh. The old list
    // is dropped only here, after the file and parser exist; a failed open leaves it in place.
    m_bError = false;
    m_nState = kBeforeRoot;
    Clear();
    size_t total = 0;
    char block[4096];
    for (;;) {
        size_t n = fread(block, 1, sizeof block, file.get());
        // A read error may leave errno at 0, so EIO stands in to give the exception a real code.
        if (ferror(file.get()))
            ThrowSystem(errno != 0 ? errno : EIO);
        total += n;
        if (total > kMaxFileSize)
            throw Exception(L"Event log file too large", nullptr, EFBIG);
        // Expat must be told where the document ends, even with no bytes left. An 8192-byte file
        // gives two full blocks without end of file, then a read of 0 bytes that makes the last
        // call.
        bool last = feof(file.get()) != 0;
        if (XML_Parse(parser.get(), block, static_cast<int>(n), last ? 1 : 0) != XML_STATUS_OK) {
            m_bError = true;
            wchar_t text[1100];
            std::wstring reason = Wide(XML_ErrorString(XML_GetErrorCode(parser.get())));
            swprintf(text, 1100, L"%ls (line %d)", reason.c_str(),
                     static_cast<int>(XML_GetCurrentLineNumber(parser.get())));
            throw Exception(text, nullptr, 0);
        }
        if (last)
            break;
    }
}

void CFileEventLog::Save()
{
    if (m_szPath.empty())
        throw Exception(L"No event log file specified", nullptr, 0);
    CAtomicFile file;
    FILE *out = file.Open(m_szPath.c_str(), 0640, 0640);
    if (out == nullptr)
        return;
    std::wstring text = L"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlog version=\"1.0\">\n";
    for (const CEventLogEntry &e : m_Entries) {
        // The range check keeps the index inside kTypeTexts.
        const wchar_t *type = e.type >= 0 && e.type < 4 ? kTypeTexts[e.type] : L"unknown";
        // The attribute order matters: XmlStartElementHandler finds source, timestamp and type by
        // position.
        text += L"\t<event source=\"" + Escaped(e.source, true) + L"\" timestamp=\"" + std::to_wstring(e.timestamp) +
                L"\" type=\"" + type + L"\">\n";
        text += L"\t\t<subject>" + Escaped(e.subject, false) + L"</subject>\n";
        text += L"\t\t<message>" + Escaped(e.message, false) + L"</message>\n";
        text += L"\t</event>\n";
    }
    text += L"</eventlog>\n";
    // Commit is reached only after the whole text has been written.
    if (PutWideToFile(out, text.c_str()) == 0)
        file.Commit();
}

void CFileEventLog::XmlStartElementHandler(void *owner, const char *name_utf8, const char **attributes)
{
    auto *self = static_cast<CFileEventLog *>(owner);
    std::wstring name = Wide(name_utf8);
    std::vector<std::wstring> attrs;
    // Expat passes names and values in turn, ended by a null pointer: attrs[0] is a name and
    // attrs[1] its value, so three attributes make six items. Further ones after those are
    // tolerated.
    for (const char **a = attributes; a != nullptr && *a != nullptr; ++a)
        attrs.push_back(Wide(*a));
    switch (self->m_nState) {
    case kBeforeRoot:
        if (wcscasecmp(name.c_str(), L"eventlog") == 0 && attrs.size() >= 2 &&
            wcscasecmp(attrs[0].c_str(), L"version") == 0 && wcscasecmp(attrs[1].c_str(), L"1.0") == 0) {
            self->m_nState = kInRoot;
            return;
        }
        break;
    case kInRoot:
        if (wcscasecmp(name.c_str(), L"event") == 0 && attrs.size() >= 6 &&
            wcscasecmp(attrs[0].c_str(), L"source") == 0 && wcscasecmp(attrs[2].c_str(), L"timestamp") == 0 &&
            wcscasecmp(attrs[4].c_str(), L"type") == 0) {
            int type = TypeFromText(attrs[5]);
            int32_t stamp;
            if (type >= 0 && DecimalTimestamp(attrs[3], stamp)) {
                // Subject and message start empty because the character handler appends to them.
                self->m_Entry = CEventLogEntry{stamp, type, attrs[1], L"", L""};
                self->m_nState = kInEvent;
                return;
            }
        }
        break;
    case kInEvent:
        if (wcscasecmp(name.c_str(), L"subject") == 0) {
            self->m_nState = kInSubject;
            return;
        }
        if (wcscasecmp(name.c_str(), L"message") == 0) {
            self->m_nState = kInMessage;
            return;
        }
        break;
    default:
        break;
    }
    // The state stays as it was, so parsing goes on and the element's children are judged as if it
    // were not there. After an event with an unknown type the state is still kInRoot, so its
    // subject and message are turned down too.
    self->m_bError = true;
}

void CFileEventLog::XmlEndElementHandler(void *owner, const char *name_utf8)
{
    auto *self = static_cast<CFileEventLog *>(owner);
    std::wstring name = Wide(name_utf8);
    switch (self->m_nState) {
    case kInSubject:
        if (wcscasecmp(name.c_str(), L"subject") == 0) {
            self->m_nState = kInEvent;
            return;
        }
        break;
    case kInMessage:
        if (wcscasecmp(name.c_str(), L"message") == 0) {
            self->m_nState = kInEvent;
            return;
        }
        break;
    case kInEvent:
        if (name == L"event") {
            // A parse error before this point leaves the unfinished entry out of the list.
            self->m_Entries.push_back(self->m_Entry);
            self->m_nState = kInRoot;
            return;
        }
        break;
    default:
        return; // ends outside an event are ignored
    }
    // Reached, for example, when an unknown child of an event ends; the state is kept, so the
    // event can still be completed.
    self->m_bError = true;
}

void CFileEventLog::XmlCharacterDataHandler(void *owner, const char *data, int length)
{
    auto *self = static_cast<CFileEventLog *>(owner);
    if (length <= 0)
        return;
    // Expat may deliver one text in several calls, so each piece is appended. Text in other
    // states, such as the indentation Save writes between elements, is dropped.
    if (self->m_nState == kInSubject)
        self->m_Entry.subject += Wide(data, static_cast<size_t>(length));
    else if (self->m_nState == kInMessage)
        self->m_Entry.message += Wide(data, static_cast<size_t>(length));
}
