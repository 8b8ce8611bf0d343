// Wide-string utilities of the agent's documents: XML escaping, replacing,
// case, splitting and simple wildcard matching.
#pragma once

#include <list>
#include <string>

const wchar_t *ReplaceText(std::wstring &text, const wchar_t *find, const wchar_t *replacement,
                           int *count = nullptr);
int ReplaceChar(wchar_t *text, wchar_t find, wchar_t replacement);
int ReplaceAll(std::wstring &text, const std::wstring &find, const std::wstring &replacement);
std::wstring ReplacedCopy(const std::wstring &text, const std::wstring &find, const std::wstring &replacement);
const wchar_t *XmlEscape(std::wstring &text);
const wchar_t *XmlEscapeQuotes(std::wstring &text, bool apostrophe);
// Appends the text as UTF-8 with the escapes of XmlEscape (and with `quote`
// '"' as "&quot;", as XmlEscapeQuotes(text, false) gives them): the bytes
// that escaping and then WideToUtf8 make, in one pass and no copy. False,
// with `out` as it was, when a character has no UTF-8 form.
bool AppendXmlEscapedUtf8(std::string &out, const wchar_t *text, size_t length, bool quote);
const wchar_t *QuoteEscape(std::wstring &text, bool apostrophe, bool withXml);
const wchar_t *MakeLower(std::wstring &out, const std::wstring &in);
const wchar_t *MakeUpper(std::wstring &out, const std::wstring &in);
std::wstring IntToString(int value);
void SplitByChars(std::list<std::wstring> &pieces, const std::wstring &text, const std::wstring &delimiters);
void SplitByText(std::list<std::wstring> &pieces, std::wstring &text, const std::wstring &separator);
// Text and pattern of 1 to 256 characters; false outside that range.
bool WildcardMatch(const wchar_t *text, const wchar_t *pattern, bool caseSensitive);
