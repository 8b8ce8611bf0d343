/*
 * Feeds XML to Expat and passes its UTF-8 callbacks on as wide strings. ParseText and ParseFile
 * create a parser, run it and free it again, so CurrentByteIndex and GetRawMarkup give results
 * just while a callback is running. Character data gathers in text_ and is handed over, trimmed,
 * when an element ends. CXMLData joins the start and end callbacks into OnElement and keeps the
 * path of the open elements, which PathIs compares.
 */
#include <agentfw/portability.h>
#include <agentfw/xml_data.h>

#include "core/base/ownership.h"
#include "core/text/escape.h"

#include <expat.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <vector>

namespace {

// Names are cut to 4095 characters, as the documents never come close.
constexpr size_t kNameCapacity = 4096;

std::wstring Widen(const char *utf8)
{
    std::wstring out;
    if (utf8 != nullptr)
        Utf8ToWide(out, utf8, strlen(utf8));
    // This also applies to attribute values: 4095 characters stay whole, while a value of 5000
    // loses its last 905.
    if (out.size() >= kNameCapacity)
        out.resize(kNameCapacity - 1);
    return out;
}

} // namespace

CXMLParser::CXMLParser() = default;

CXMLParser::~CXMLParser()
{
    FreeInstance();
}

bool CXMLParser::CreateInstance()
{
    FreeInstance();
    parser_ = XML_ParserCreate(nullptr);
    if (parser_ == nullptr)
        return false;
    // The handlers are static functions and get the object back through this pointer.
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &CXMLParser::StartElementHnd, &CXMLParser::EndElementHnd);
    XML_SetCharacterDataHandler(parser_, &CXMLParser::TextHnd);
    text_.clear();
    have_text_ = false;
    failed_ = false;
    error_line_ = 0;
    return true;
}

void CXMLParser::FreeInstance()
{
    if (parser_ != nullptr) {
        XML_ParserFree(parser_);
        parser_ = nullptr;
    }
    text_.clear();
    have_text_ = false;
}

bool CXMLParser::ParseText(const char *data, size_t size, bool final)
{
    // The limit is checked before the size is narrowed to int for Expat. Null data is accepted
    // with size 0.
    if (size > kMaxDocumentSize || (data == nullptr && size != 0))
        return false;
    if (!CreateInstance())
        return false;
    // With final false Expat is not told that the document ends here, so an unfinished one is no
    // error.
    bool ok = XML_Parse(parser_, data, static_cast<int>(size), final ? 1 : 0) == XML_STATUS_OK && !failed_;
    // The line number has to be read before FreeInstance destroys the parser.
    error_line_ = ok ? 0 : static_cast<long>(XML_GetCurrentLineNumber(parser_));
    FreeInstance();
    return ok;
}

bool CXMLParser::ParseFile(const wchar_t *path, bool whole)
{
    FreeInstance();
    vt::unique_file file(OpenFileW(path, L"r"));
    if (!file)
        return false;
    // Whole mode reads everything before parsing, so a file that is too large or unreadable causes
    // no callback at all. In the block mode below, callbacks may already have been made when an
    // error turns up.
    if (whole) {
        std::vector<char> content;
        char block[4096];
        size_t n;
        while ((n = fread(block, 1, sizeof block, file.get())) > 0) {
            if (content.size() + n > kMaxDocumentSize)
                return false;
            content.insert(content.end(), block, block + n);
        }
        if (ferror(file.get()))
            return false;
        // The file is closed before the parse, so the callbacks run without it being held open.
        file.reset();
        return ParseText(content.data(), content.size(), false);
    }
    if (!CreateInstance())
        return false;
    bool ok = true;
    size_t total = 0;
    for (;;) {
        char block[4096];
        size_t n = fread(block, 1, sizeof block, file.get());
        if (ferror(file.get())) {
            ok = false;
            break;
        }
        total += n;
        // A file of exactly 8192 bytes fills two blocks without reaching the end mark; a third
        // pass with no bytes then tells Expat that the document is complete.
        bool last = feof(file.get()) != 0;
        if (total > kMaxDocumentSize || XML_Parse(parser_, block, static_cast<int>(n), last ? 1 : 0) != XML_STATUS_OK ||
            failed_) {
            ok = false;
            error_line_ = static_cast<long>(XML_GetCurrentLineNumber(parser_));
            break;
        }
        if (last)
            break;
    }
    FreeInstance();
    return ok;
}

void CXMLParser::StartElementHnd(void *owner, const char *name, const char **attributes)
{
    auto *self = static_cast<CXMLParser *>(owner);
    std::wstring wide_name = Widen(name);
    size_t count = 0;
    while (attributes != nullptr && attributes[count] != nullptr)
        ++count;
    // The strings here own the characters that list points to, so values must not change once list
    // is filled. The pointers are valid during OnStartElement; a callee that needs them longer has
    // to copy the text.
    std::vector<std::wstring> values;
    values.reserve(count);
    for (size_t i = 0; i < count; ++i)
        values.push_back(Widen(attributes[i]));
    std::vector<const wchar_t *> list;
    list.reserve(count + 1);
    for (const auto &v : values)
        list.push_back(v.c_str());
    // Names and values alternate and a null ends them, the form FindAttribute walks: two
    // attributes give four entries and the null.
    list.push_back(nullptr);
    // Character data before a child element is not part of any value.
    self->text_.clear();
    self->have_text_ = false;
    self->OnStartElement(wide_name.c_str(), list.data());
}

void CXMLParser::TextHnd(void *owner, const char *data, int length)
{
    auto *self = static_cast<CXMLParser *>(owner);
    std::wstring piece;
    if (length > 0 && Utf8ToWide(piece, data, static_cast<size_t>(length))) {
        // Expat may deliver one text in several pieces, so the limit applies to the sum. Stopping
        // the parser makes XML_Parse report an error, and failed_ records the reason on our side.
        if (self->text_.size() + piece.size() > kMaxDocumentSize) {
            self->failed_ = true;
            XML_StopParser(self->parser_, XML_FALSE);
            return;
        }
        self->text_ += piece;
    }
    self->have_text_ = true;
}

void CXMLParser::EndElementHnd(void *owner, const char *name)
{
    auto *self = static_cast<CXMLParser *>(owner);
    std::wstring wide_name = Widen(name);
    std::wstring text;
    if (self->have_text_) {
        // Just the outer white space goes. For "<a> x <b>y</b> z </a>", b gets "y" and a gets "z":
        // the start of b drops " x " and its end drops "y".
        size_t first = 0, last = self->text_.size();
        while (first < last && iswspace(static_cast<wint_t>(self->text_[first])))
            ++first;
        while (last > first && iswspace(static_cast<wint_t>(self->text_[last - 1])))
            --last;
        text = self->text_.substr(first, last - first);
    }
    self->OnEndElement(wide_name.c_str(), text.c_str());
    self->text_.clear();
    self->have_text_ = false;
}

long CXMLParser::CurrentByteIndex() const
{
    return parser_ == nullptr ? -1 : static_cast<long>(XML_GetCurrentByteIndex(parser_));
}

// Copies the source text between two byte positions. Called at an end tag with the element's start
// position, name "a" gives "<a>text</a>", and a null name gives just "text".
bool CXMLParser::GetRawMarkup(std::wstring &out, const wchar_t *name, long start, long end)
{
    out.clear();
    if (parser_ == nullptr)
        return false;
    int offset = 0, size = 0;
    const char *buffer = XML_GetInputContext(parser_, &offset, &size);
    if (buffer == nullptr)
        return false;
    // Positions are absolute byte indexes; the context covers the bytes
    // around the current position only.
    long base = static_cast<long>(XML_GetCurrentByteIndex(parser_)) - offset;
    // A negative end means the current position. With the position at 5000 and an offset of 1000,
    // base is 4000, so a start of 3900 is refused: those bytes have already left Expat's buffer.
    if (end < 0)
        end = base + offset;
    if (start < base || end > base + size || start > end)
        return false;
    std::string raw(buffer + (start - base), static_cast<size_t>(end - start));
    if (name == nullptr) {
        size_t gt = raw.find('>');
        raw = gt == std::string::npos ? std::string() : raw.substr(gt + 1);
    }
    std::vector<wchar_t> wide(raw.size() + 1);
    MultiToWide(wide.data(), static_cast<int>(wide.size()), raw.c_str());
    out = wide.data();
    if (name != nullptr && !out.empty())
        out += std::wstring(L"</") + name + L">";
    return true;
}

// ---------------------------------------------------------------------------

void CXMLData::OnStartElement(const wchar_t *name, const wchar_t *const *attributes)
{
    path_ += L'/';
    path_ += name;
    OnElement(true, name, attributes, nullptr);
}

void CXMLData::OnEndElement(const wchar_t *name, const wchar_t *text)
{
    // OnElement is called before the path is cut, so PathIs sees the same path at the end of an
    // element as at its start. Closing b then turns "/a/b" into "/a".
    OnElement(false, name, nullptr, text);
    size_t cut = wcslen(name) + 1;
    if (path_.size() >= cut)
        path_.resize(path_.size() - cut);
}

// The type behind out depends on format: without one it must be a std::wstring, otherwise whatever
// the single conversion in format stores. The result counts converted values, so text that does
// not match gives 0.
int CXMLData::GetValue(void *out, const wchar_t *text, const wchar_t *format)
{
    if (out == nullptr || text == nullptr)
        return 0;
    if (format != nullptr) {
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#endif
        int n = swscanf(text, format, out);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
        return n < 0 ? 0 : n;
    }
    *static_cast<std::wstring *>(out) = text;
    return 1;
}

bool CXMLData::PathIs(const wchar_t *path) const
{
    // Case folding keeps the length: a path of another length never
    // matches, and most of the paths a document class tries are such.
    return path != nullptr && wcslen(path) == path_.size() && wcscasecmp(path_.c_str(), path) == 0;
}

void CXMLData::ClearPath()
{
    // A parse that breaks off leaves the names of the open elements in path_, as no end callback
    // comes for them.
    path_.clear();
    path_.shrink_to_fit();
}

const wchar_t *CXMLData::FindAttribute(const wchar_t *const *attributes, const wchar_t *name)
{
    // OnEndElement passes null attributes, so a lookup at the end of an element finds nothing.
    if (attributes == nullptr || name == nullptr)
        return nullptr;
    // An exact match is found without folding the case of each character.
    for (const wchar_t *const *a = attributes; a[0] != nullptr && a[1] != nullptr; a += 2)
        if (wcscmp(a[0], name) == 0 || wcscasecmp(a[0], name) == 0)
            return a[1];
    return nullptr;
}

std::wstring XmlEscapedW(const wchar_t *text, bool quotes)
{
    return vt::xml_escaped(text, quotes ? vt::kXmlAllQuotes : vt::kXmlContent);
}
