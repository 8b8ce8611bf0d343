/*
 * Offers helpers for wide text: replacing, escaping for XML and quoted strings, changing case,
 * splitting and wildcard matching. The string replacements and QuoteEscape share one replace loop,
 * and the two case functions share a rule that touches only the first 256 characters. Several
 * functions change their argument in place and return its c_str(), so that pointer is valid only
 * until the string changes again.
 */
#include <agentfw/portability.h>
#include <agentmsg/wide_string.h>

#include "core/text/escape.h"

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <vector>

namespace {

// One left-to-right pass without overlap; the search resumes after each
// replaced occurrence, never inside a replacement.
int ReplaceInPlace(std::wstring &text, const std::wstring &find, const std::wstring &replacement)
{
    // An empty search text would be found at each position without moving forward, and the loop
    // would never end.
    if (find.empty())
        return 0;
    // The text stays unchanged until the result is complete, so find and replacement may refer to
    // the text itself.
    std::wstring result;
    int count = 0;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(find, from);
        if (at == std::wstring::npos)
            break;
        result.append(text, from, at - from);
        result += replacement;
        // Replacing "aa" by "b" in "aaa" gives "ba" and a count of 1: the search goes on at index
        // 2, where only one "a" is left.
        from = at + find.size();
        ++count;
    }
    if (count > 0) {
        result.append(text, from, std::wstring::npos);
        text = std::move(result);
    }
    return count;
}

wchar_t ByteRuleLower(wchar_t c)
{
    return c >= 0 && c < 256 ? static_cast<wchar_t>(towlower(static_cast<wint_t>(c))) : c;
}

wchar_t ByteRuleUpper(wchar_t c)
{
    return c >= 0 && c < 256 ? static_cast<wchar_t>(towupper(static_cast<wint_t>(c))) : c;
}

// Matching "aab" against "*ab" first pairs "a" with "a", fails on the second "a", goes back to
// just after the star with the text one further on, and then succeeds.
bool MatchFrom(const wchar_t *t, const wchar_t *p)
{
    // Iterative matching with one backtrack point for the last '*'.
    const wchar_t *star = nullptr, *resume = nullptr;
    while (*t != L'\0') {
        // Tested before equality, so a star in the pattern is a wildcard even where the text holds
        // a star.
        if (*p == L'*') {
            star = p++;
            resume = t;
        } else if (*p == L'?' || *p == *t) {
            ++p;
            ++t;
        } else if (star != nullptr) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the end match the empty rest; anything else left in the pattern means no
    // match.
    while (*p == L'*')
        ++p;
    return *p == L'\0';
}

} // namespace

const wchar_t *ReplaceText(std::wstring &text, const wchar_t *find, const wchar_t *replacement, int *count)
{
    int n = 0;
    // A null or empty search text changes nothing and counts 0; a null replacement deletes the
    // matches.
    if (find != nullptr && *find != L'\0')
        n = ReplaceInPlace(text, find, replacement ? replacement : L"");
    if (count != nullptr)
        *count = n;
    return text.c_str();
}

// Returns 0 whatever was replaced, so the result is not a count. A null text is accepted.
int ReplaceChar(wchar_t *text, wchar_t find, wchar_t replacement)
{
    for (wchar_t *p = text; p != nullptr && *p != L'\0'; ++p)
        if (*p == find)
            *p = replacement;
    return 0;
}

int ReplaceAll(std::wstring &text, const std::wstring &find, const std::wstring &replacement)
{
    return ReplaceInPlace(text, find, replacement);
}

std::wstring ReplacedCopy(const std::wstring &text, const std::wstring &find, const std::wstring &replacement)
{
    std::wstring copy = text;
    ReplaceInPlace(copy, find, replacement);
    return copy;
}

const wchar_t *XmlEscape(std::wstring &text)
{
    text = vt::xml_escaped(text, vt::kXmlContent);
    return text.c_str();
}

const wchar_t *XmlEscapeQuotes(std::wstring &text, bool apostrophe)
{
    static constexpr vt::xml_form kApostrophe{false, true, false, false};
    text = vt::xml_escaped(text, apostrophe ? kApostrophe : vt::kXmlQuoted);
    return text.c_str();
}

bool AppendXmlEscapedUtf8(std::string &out, const wchar_t *text, size_t length, bool quote)
{
    const vt::xml_form &form = quote ? vt::kXmlQuoted : vt::kXmlContent;
    // The character set and the form are chosen by the same flag and have to change together.
    return AppendUtf8Escaped(out, text, length, quote ? "&<>\"" : "&<>",
                             [&form](wchar_t c) { return vt::xml_reference(c, form); });
}

const wchar_t *QuoteEscape(std::wstring &text, bool apostrophe, bool withXml)
{
    if (withXml)
        XmlEscape(text);
    // Backslashes are doubled before quotes are escaped; the other way round, the backslash added
    // for a quote would be doubled too.
    ReplaceInPlace(text, L"\\", L"\\\\");
    if (apostrophe)
        ReplaceInPlace(text, L"'", L"\\'");
    else
        ReplaceInPlace(text, L"\"", L"\\\"");
    return text.c_str();
}

const wchar_t *MakeLower(std::wstring &out, const std::wstring &in)
{
    out = in;
    for (auto &c : out)
        c = ByteRuleLower(c);
    return out.c_str();
}

const wchar_t *MakeUpper(std::wstring &out, const std::wstring &in)
{
    out = in;
    for (auto &c : out)
        c = ByteRuleUpper(c);
    return out.c_str();
}

std::wstring IntToString(int value)
{
    // The longest result, "-2147483648", needs 12 characters with its terminator.
    wchar_t buffer[16];
    return IntToTextW(value, buffer, 10);
}

// Runs of delimiters count as one and edges are skipped, so no empty piece appears: ",a,,b" gives
// "a" and "b".
void SplitByChars(std::list<std::wstring> &pieces, const std::wstring &text, const std::wstring &delimiters)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t begin = text.find_first_not_of(delimiters, start);
        if (begin == std::wstring::npos)
            break;
        size_t end = text.find_first_of(delimiters, begin);
        if (end == std::wstring::npos)
            end = text.size();
        pieces.push_back(text.substr(begin, end - begin));
        start = end;
    }
}

// Keeps empty pieces between separators but not one at the end: "a,,b," gives "a", "" and "b". The
// text is consumed on the way, leaving only what follows the last separator.
void SplitByText(std::list<std::wstring> &pieces, std::wstring &text, const std::wstring &separator)
{
    if (separator.empty())
        return;
    size_t at;
    while ((at = text.find(separator)) != std::wstring::npos) {
        pieces.push_back(text.substr(0, at));
        text.erase(0, at + separator.size());
    }
    if (!text.empty())
        pieces.push_back(text);
}

bool WildcardMatch(const wchar_t *text, const wchar_t *pattern, bool caseSensitive)
{
    if (text == nullptr || pattern == nullptr)
        return false;
    size_t tn = wcslen(text), pn = wcslen(pattern);
    // An empty text never matches, not even the pattern "*", and longer inputs than 256 characters
    // are refused.
    if (tn < 1 || tn > 256 || pn < 1 || pn > 256)
        return false;
    std::wstring t = text, p = pattern;
    if (!caseSensitive) {
        LowerTextW(t.data());
        LowerTextW(p.data());
    }
    return MatchFrom(t.c_str(), p.c_str());
}
