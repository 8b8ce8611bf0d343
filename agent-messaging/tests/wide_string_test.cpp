/*
 * Checks wide-string helpers for escaping, replacing, case conversion, splitting and wildcard
 * matching against fixed results. Many of them change the string they are given, so a test assigns
 * its input again before the next call. The UTF-8 test has no fixed results: it takes the separate
 * escaping functions followed by WideToUtf8 as the reference for the one-step
 * AppendXmlEscapedUtf8.
 */
#include <agentfw/portability.h>
#include <agentmsg/wide_string.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <list>
#include <string>
#include <vector>

namespace {

TEST(WideString, XmlEscaping)
{
    std::wstring s = L"a<b&c>d";
    EXPECT_STREQ(XmlEscape(s), L"a&lt;b&amp;c&gt;d");
    // Text that is already escaped is escaped once more, so a caller must escape exactly once.
    s = L"&lt;";
    EXPECT_STREQ(XmlEscape(s), L"&amp;lt;");
    // The flag picks the one quote to escape: true the apostrophe, false the double quote.
    s = L"'\"";
    EXPECT_STREQ(XmlEscapeQuotes(s, true), L"&apos;\"");
    s = L"'\"";
    EXPECT_STREQ(XmlEscapeQuotes(s, false), L"'&quot;");
    // The backslash is doubled and the apostrophe gains one of its own, hence three backslashes in
    // a row.
    s = L"a\\'\"<";
    EXPECT_STREQ(QuoteEscape(s, true, true), L"a\\\\\\'\"&lt;");
    s = L"\"";
    EXPECT_STREQ(QuoteEscape(s, false, false), L"\\\"");
}

TEST(WideString, EscapedUtf8IsEscapingThenConverting)
{
    const wchar_t surrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
    const wchar_t *texts[] = {L"", L"plain", L"a<b&c>d\"e'f", L"&&<<>>\"\"", L"\u00e9\u20ac<\U0001F600>",
                              L"\"\u00ff", surrogate};
    // Long texts are copied in blocks of plain ASCII: a character that needs
    // more is put at each place of a block and next to its edges.
    std::vector<std::wstring> long_texts;
    // Nine characters at nine places give 81 texts of 65 characters each. The last two values lie
    // outside the Unicode range.
    for (wchar_t odd : {L'&', L'<', L'>', L'"', L'\u00e9', L'\u20ac', static_cast<wchar_t>(0xD800),
                        static_cast<wchar_t>(-1), static_cast<wchar_t>(0x110000)})
        for (size_t at : {0, 1, 15, 16, 17, 31, 32, 47, 63})
            long_texts.push_back(std::wstring(at, L'x') + odd + std::wstring(64 - at, L'y'));
    // These are pointers into the strings of long_texts, so that vector must not change from here
    // on.
    std::vector<const wchar_t *> all(std::begin(texts), std::end(texts));
    for (const auto &text : long_texts)
        all.push_back(text.c_str());
    for (const wchar_t *text : all) {
        for (bool quote : {false, true}) {
            std::wstring escaped = text;
            if (quote)
                XmlEscapeQuotes(escaped, false);
            else
                XmlEscape(escaped);
            std::string expected;
            bool converts = WideToUtf8(expected, escaped.c_str(), escaped.size());
            // Starting with content shows that the function appends, and that a failed conversion
            // leaves the earlier text as it was.
            std::string out = "kept";
            EXPECT_EQ(AppendXmlEscapedUtf8(out, text, wcslen(text), quote), converts);
            EXPECT_EQ(out, converts ? "kept" + expected : "kept");
        }
    }
}

TEST(WideString, Replacing)
{
    // The search resumes behind the inserted text: "aaa" gives "ba" with one hit, and replacing
    // "a" by "aa" ends after two.
    struct {
        const wchar_t *text, *find, *with, *result;
        int count;
    } cases[] = {
        {L"aaa", L"aa", L"b", L"ba", 1},
        {L"abcabc", L"b", nullptr, L"acac", 2},
        {L"abc", L"", L"x", L"abc", 0},
        {L"abc", nullptr, L"x", L"abc", 0},
        {L"aa", L"a", L"aa", L"aaaa", 2},
        {L"xyz", L"q", L"r", L"xyz", 0},
    };
    for (const auto &c : cases) {
        std::wstring s = c.text;
        // No case expects -1, so a count of 0 must have been written by the function.
        int count = -1;
        EXPECT_STREQ(ReplaceText(s, c.find, c.with, &count), c.result);
        EXPECT_EQ(count, c.count);
    }
    std::wstring s = L"a.b.c";
    EXPECT_EQ(ReplaceAll(s, L".", L"::"), 2);
    EXPECT_EQ(s, L"a::b::c");
    EXPECT_EQ(ReplacedCopy(s, L"::", L"/"), L"a/b/c");
    EXPECT_EQ(s, L"a::b::c");
    wchar_t chars[] = L"a-b-c";
    EXPECT_EQ(ReplaceChar(chars, L'-', L'_'), 0);
    EXPECT_STREQ(chars, L"a_b_c");
    EXPECT_EQ(ReplaceChar(nullptr, L'a', L'b'), 0);
}

TEST(WideString, CaseAndNumbers)
{
    std::wstring out;
    // U+0100 has a lower-case form, yet it is expected to stay unchanged.
    EXPECT_STREQ(MakeLower(out, L"Setup.EXE\u0100"), L"setup.exe\u0100");
    EXPECT_STREQ(MakeUpper(out, L"abc"), L"ABC");
    EXPECT_EQ(IntToString(-12), L"-12");
}

TEST(WideString, Splitting)
{
    std::list<std::wstring> pieces;
    SplitByChars(pieces, L",a,,b,", L",");
    EXPECT_EQ(pieces, (std::list<std::wstring>{L"a", L"b"}));
    pieces.clear();
    // Unlike SplitByChars, this keeps the empty piece between two separators and shortens the text
    // to what follows the last one.
    std::wstring text = L"a,,b";
    SplitByText(pieces, text, L",");
    EXPECT_EQ(pieces, (std::list<std::wstring>{L"a", L"", L"b"}));
    EXPECT_EQ(text, L"b");
    pieces.clear();
    text = L"x::y::";
    SplitByText(pieces, text, L"::");
    EXPECT_EQ(pieces, (std::list<std::wstring>{L"x", L"y"}));
    EXPECT_TRUE(text.empty());
}

TEST(WideString, Wildcards)
{
    // An empty text does not match even "*", while "*b" must look past the first b of "abcb".
    struct {
        const wchar_t *text, *pattern;
        bool sensitive, match;
    } cases[] = {
        {L"setup.exe", L"*.EXE", false, true}, {L"setup.exe", L"*.EXE", true, false},
        {L"setup.exe", L"s?tup.*", true, true}, {L"setup.exe", L"*", true, true},
        {L"abc", L"a*c*", true, true},          {L"abc", L"a?", true, false},
        {L"aXbXc", L"a*b*c", true, true},       {L"abcb", L"*b", true, true},
        {L"", L"*", true, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(WildcardMatch(c.text, c.pattern, c.sensitive), c.match) << c.pattern;
    std::wstring tooLong(257, L'a');
    EXPECT_FALSE(WildcardMatch(tooLong.c_str(), L"*", true));
}

} // namespace
