// The one checker of outside names, paths and numbers, and the encoders
// beside it: the edge cases on which the copies they replace differed.
#include "core/base/utf8.h"
#include "core/daemon/pid_file.h"
#include "core/text/escape.h"
#include "core/text/hex.h"
#include "core/text/parse_number.h"
#include "core/text/safe_path.h"

#include <vt_test/temp_install.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs every name through six rules that differ in one point or another. All of them refuse an
// empty name, a '/' and an embedded zero. A peer's name may hold no backslash, an entry has a
// length limit, a registry name must be valid UTF-8, a key component may be "." or "..", and the
// loosest rule admits control characters.
TEST(SafePathComponent, EachRuleOverTheNamesTheCopiesTreatedDifferently)
{
    // The pair sits on either side of the entry rule's limit: 255 bytes pass and 256 do not, while
    // the other five rules take both.
    const std::string long255(255, 'a'), long256(256, 'a');
    struct Case {
        // A std::string and not a pointer, so that the row with a zero inside keeps all of its
        // five bytes.
        std::string name;
        bool file, entry, peer, registry, key, any;
    };
    const Case cases[] = {
        // name                file   entry  peer   registry key    any
        {"report.txt", true, true, true, true, true, true},
        {"", false, false, false, false, false, false},
        {".", false, false, false, false, true, false},
        {"..", false, false, false, false, true, false},
        {"...", true, true, true, true, true, true}, // a name, not a step up
        {".hidden", true, true, true, true, true, true},
        {"a/b", false, false, false, false, false, false},
        {"/", false, false, false, false, false, false},
        {"a\\b", true, true, false, true, true, true},          // a separator only for a peer
        {"tab\there", false, false, false, false, false, true}, // leads nowhere: the loose rule takes it
        {"line\n", false, false, false, false, false, true},
        {"del\x7f", false, false, false, false, false, true},
        {std::string("nul\0x", 5), false, false, false, false, false, false}, // would cut the path short
        {long255, true, true, true, true, true, true},
        {long256, true, false, true, true, true, true},
        {"caf\xc3\xa9", true, true, true, true, true, true},
        {"caf\xc3", true, true, true, false, true, true},      // cut short: only the registry asks
        {"\xed\xa0\x80", true, true, true, false, true, true}, // a surrogate
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vt::safe_path_component(c.name, vt::kPlainName), c.file) << c.name;
        EXPECT_EQ(vt::safe_path_component(c.name, vt::kEntryName), c.entry) << c.name;
        EXPECT_EQ(vt::safe_path_component(c.name, vt::kPeerName), c.peer) << c.name;
        EXPECT_EQ(vt::safe_path_component(c.name, vt::kRegistryName), c.registry) << c.name;
        EXPECT_EQ(vt::safe_path_component(c.name, vt::kKeyComponent), c.key) << c.name;
        EXPECT_EQ(vt::safe_path_component(c.name, vt::kAnyCharacterName), c.any) << c.name;
    }
    // The cast picks the overload for C strings; a bare nullptr would not say which one is meant.
    EXPECT_FALSE(vt::safe_path_component(static_cast<const char *>(nullptr), vt::kPlainName));
}

// Repeats the peer rule for wchar_t texts. A character beyond ASCII is fine, while a backslash, a
// slash, a control character, "." and ".." are refused just as in a narrow name.
TEST(SafePathComponent, WideNamesFromPeers)
{
    struct Case {
        const wchar_t *name;
        bool peer;
    };
    const Case cases[] = {
        {L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", true},
        {L"caf\u00e9", true},
        {L"", false},
        {L".", false},
        {L"..", false},
        {L"a\\b", false},
        {L"a/b", false},
        {L"bell\a", false},
        {L"del\x7f", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vt::safe_path_component(c.name, vt::kPeerName), c.peer) << static_cast<int>(c.name[0]);
    // wchar_t is signed on common Linux targets, so a damaged text can hold a value below zero. A
    // check that only looked for small control codes or large values could miss it.
    const wchar_t negative[] = {L'a', static_cast<wchar_t>(-5), L'\0'};
    EXPECT_FALSE(vt::safe_path_component(negative, vt::kPeerName)) << "no code point is negative";
    // The peer rule with the length limit added: 255 characters is the longest name it takes.
    EXPECT_TRUE(vt::safe_path_component(std::wstring(255, L'x'), vt::kPeerEntryName));
    EXPECT_FALSE(vt::safe_path_component(std::wstring(256, L'x'), vt::kPeerEntryName));
}

// Compares the two ways to read a relative path. The exact form refuses a leading, doubled or
// trailing '/' and a "." step, while the lenient form drops them. Neither takes "..", and neither
// accepts a path that leaves no name at all, such as "/" or "./.".
TEST(SafeRelativePath, ExactAndLenientForms)
{
    using parts = std::vector<std::string>;
    struct Case {
        const char *path;
        bool exact_ok;
        parts exact;
        bool lenient_ok;
        parts lenient;
    };
    const Case cases[] = {
        {"a", true, {"a"}, true, {"a"}},
        {"a/b/c.txt", true, {"a", "b", "c.txt"}, true, {"a", "b", "c.txt"}},
        {"/a/b", false, {}, true, {"a", "b"}},
        {"a//b", false, {}, true, {"a", "b"}},
        {"a/./b", false, {}, true, {"a", "b"}},
        {"a/", false, {}, true, {"a"}},
        {"a/../b", false, {}, false, {}},
        {"..", false, {}, false, {}},
        {"a/..", false, {}, false, {}},
        {"../a", false, {}, false, {}},
        {"a/..b", true, {"a", "..b"}, true, {"a", "..b"}},
        {"", false, {}, false, {}},
        {"/", false, {}, false, {}},
        {"./.", false, {}, false, {}},
        {"a/b\x01", false, {}, false, {}},
        {"a\\..\\b", true, {"a\\..\\b"}, true, {"a\\..\\b"}}, // '\' is a character here
    };
    for (const Case &c : cases) {
        // Starting from a leftover entry shows that the output is replaced on success and emptied
        // on failure, so that a caller never goes on with old names.
        parts got{"stale"};
        EXPECT_EQ(vt::safe_relative_path(c.path, vt::relative_form::exact, vt::kPlainName, &got), c.exact_ok) << c.path;
        EXPECT_EQ(got, c.exact) << c.path;
        got = {"stale"};
        EXPECT_EQ(vt::safe_relative_path(c.path, vt::relative_form::lenient, vt::kPlainName, &got), c.lenient_ok)
            << c.path;
        EXPECT_EQ(got, c.lenient) << c.path;
    }
}

// Under the peer rule a backslash splits the path just as '/' does. It therefore cannot hide a
// ".." step, and a doubled one makes an empty name, which the exact form refuses.
TEST(SafeRelativePath, BackslashSeparatesForAPeer)
{
    std::vector<std::string> got;
    EXPECT_TRUE(vt::safe_relative_path("dir\\sub/f.dat", vt::relative_form::exact, vt::kPeerName, &got));
    EXPECT_EQ(got, (std::vector<std::string>{"dir", "sub", "f.dat"}));
    EXPECT_FALSE(vt::safe_relative_path("dir\\..\\f", vt::relative_form::exact, vt::kPeerName, &got));
    EXPECT_FALSE(vt::safe_relative_path("dir\\\\f", vt::relative_form::exact, vt::kPeerName, &got));
    // The three names from the first call are gone after the calls that failed.
    EXPECT_TRUE(got.empty());
}

// The name rule passed in decides about each piece: a tab is refused by the plain rule and kept by
// the loose one. An embedded zero and a ".." step fail even under the loose rule.
TEST(SafeRelativePath, ControlCharactersOnlyWhereTheRuleTakesThem)
{
    std::vector<std::string> got;
    EXPECT_FALSE(vt::safe_relative_path("bin/vt\td", vt::relative_form::exact, vt::kPlainName, &got));
    EXPECT_TRUE(vt::safe_relative_path("bin/vt\td", vt::relative_form::exact, vt::kAnyCharacterName, &got));
    EXPECT_EQ(got, (std::vector<std::string>{"bin", "vt\td"}));
    // The length of 8 carries the zero and the 'd' into the string. Without it the text would end
    // at "bin/vt", which is an acceptable path.
    EXPECT_FALSE(
        vt::safe_relative_path(std::string("bin/vt\0d", 8), vt::relative_form::exact, vt::kAnyCharacterName, &got));
    EXPECT_FALSE(vt::safe_relative_path("bin/../vtd", vt::relative_form::exact, vt::kAnyCharacterName, &got));
}

// Sets out the default form: an optional '-', then digits to the very end of the text, with both
// bounds included in the range. Blanks, a '+', hexadecimal and exponents are refused. The rows
// around LLONG_MIN and LLONG_MAX check that a number one step too large fails and does not wrap.
TEST(ParseNumber, WholeTextInRange)
{
    struct Case {
        const char *text;
        long long low, high;
        bool ok;
        long long value;
    };
    const Case cases[] = {
        {"0", 0, 10, true, 0},
        {"10", 0, 10, true, 10},
        {"11", 0, 10, false, 0},
        {"65535", 1, 65535, true, 65535},
        {"65536", 1, 65535, false, 0},
        {"0", 1, 65535, false, 0},
        {"007", 0, 10, true, 7},
        {"", 0, 10, false, 0},
        {" 5", 0, 10, false, 0}, // strtol skipped blanks
        {"5 ", 0, 10, false, 0},
        {"+5", 0, 10, false, 0}, // strtol took a sign
        {"-5", 0, 10, false, 0}, // and wrapped it for an unsigned result
        {"-5", -10, 10, true, -5},
        {"-0", -10, 10, true, 0},
        {"-", -10, 10, false, 0},
        {"--5", -10, 10, false, 0},
        {"5x", 0, 10, false, 0},
        {"0x10", 0, 100, false, 0},
        {"1e3", 0, 10000, false, 0},
        {"9223372036854775807", LLONG_MIN, LLONG_MAX, true, LLONG_MAX},
        {"9223372036854775808", LLONG_MIN, LLONG_MAX, false, 0},
        {"-9223372036854775808", LLONG_MIN, LLONG_MAX, true, LLONG_MIN},
        {"-9223372036854775809", LLONG_MIN, LLONG_MAX, false, 0},
        {"99999999999999999999999999", 0, LLONG_MAX, false, 0}, // no wrap
        {"-3", -10, -2, true, -3},
        {"-1", -10, -2, false, 0},
        {"3", -10, -2, false, 0},
    };
    for (const Case &c : cases) {
        // A value that no row expects, so a write on a failed parse would show.
        long long value = 12345;
        EXPECT_EQ(vt::parse_number(c.text, c.low, c.high, &value), c.ok) << c.text;
        EXPECT_EQ(value, c.ok ? c.value : 12345) << c.text << ": untouched on failure";
    }
    long long unused = 0;
    EXPECT_FALSE(vt::parse_number(static_cast<const char *>(nullptr), 0LL, 10LL, &unused));
}

// Repeats the limits for other result types, each with the last value that fits and the first that
// does not. A 16-bit 32768 would turn into -32768 if it were narrowed before the range check.
TEST(ParseNumber, UnsignedAndNarrowTypes)
{
    uint64_t big = 0;
    EXPECT_TRUE(vt::parse_number<uint64_t>("18446744073709551615", 0, UINT64_MAX, &big));
    EXPECT_EQ(big, UINT64_MAX);
    // One more than the largest 64-bit value; unchecked arithmetic would wrap it to 0.
    EXPECT_FALSE(vt::parse_number<uint64_t>("18446744073709551616", 0, UINT64_MAX, &big));
    // A minus sign must not turn into a huge unsigned number, which is what strtoull would make of
    // it.
    EXPECT_FALSE(vt::parse_number<uint64_t>("-1", 0, UINT64_MAX, &big));
    uint32_t uid = 0;
    EXPECT_TRUE(vt::parse_number<uint32_t>("4294967294", 0, 0xFFFFFFFEu, &uid));
    // The text fits a uint32_t, so it is the upper bound of 0xFFFFFFFE that refuses it.
    EXPECT_FALSE(vt::parse_number<uint32_t>("4294967295", 0, 0xFFFFFFFEu, &uid)) << "(uid_t)-1 is no user";
    int16_t small = 0;
    EXPECT_TRUE(vt::parse_number<int16_t>("-32768", INT16_MIN, INT16_MAX, &small));
    EXPECT_EQ(small, INT16_MIN);
    EXPECT_FALSE(vt::parse_number<int16_t>("32768", INT16_MIN, INT16_MAX, &small));
    int port = 0;
    EXPECT_TRUE(vt::parse_number(std::string("8080"), 1, 65535, &port));
    EXPECT_EQ(port, 8080);
    // The count of 5 keeps the zero and the second "80" in the string. A reader that stopped at
    // the zero would report a good port 80.
    EXPECT_FALSE(vt::parse_number(std::string("80\0"
                                              "80",
                                              5),
                                  1, 65535, &port))
        << "a zero inside ends no number";
}

// The forms of the readers that always took more than digits, each row
// under the whole form, strtol's whole text and strtol's start of a text.
TEST(ParseNumber, FormsOfTheReadersThatTookMore)
{
    struct Case {
        const char *text;
        long low, high;
        // The expected answers of kWholeNumber, kCNumber and kCNumberStart, in that order.
        bool whole, c_whole, c_start;
        long value; // where any form took it
    };
    // In each row a form further to the right takes at least what its left neighbour takes: "80"
    // passes all three, " 80" needs the leading blank that strtol skips, and "80x" passes only
    // where the text may go on after the number.
    const Case cases[] = {
        // text          low   high   whole  c      start  value
        {"80", 0, 65535, true, true, true, 80},
        {" 80", 0, 65535, false, true, true, 80},
        {"+80", 0, 65535, false, true, true, 80},
        {"\t\n\v\f\r 80", 0, 65535, false, true, true, 80},
        {" +80", 0, 65535, false, true, true, 80},
        {"-0", 0, 65535, false, true, true, 0}, // strtol reads a '-' whatever the range
        {"-5", 0, 65535, false, false, false, 0},
        {" -5", -10, 10, false, true, true, -5},
        {"+-5", -10, 10, false, false, false, 0},
        {"+ 5", 0, 10, false, false, false, 0},
        {"80 ", 0, 65535, false, false, true, 80}, // the start reads up to the blank
        {"80x", 0, 65535, false, false, true, 80},
        {"4242\n\n", 0, 65535, false, false, true, 4242},
        {"", 0, 65535, false, false, false, 0},
        {" ", 0, 65535, false, false, false, 0},
        {"+", 0, 65535, false, false, false, 0},
        {"x80", 0, 65535, false, false, false, 0},
        {"65536", 0, 65535, false, false, false, 0},
        {" 99999999999999999999x", 0, LONG_MAX, false, false, false, 0}, // never wraps
    };
    for (const Case &c : cases) {
        // Ties each form to its column, so the loop below can name the form that disagreed.
        const struct {
            const char *name;
            const vt::number_form &form;
            bool ok;
        } forms[] = {{"whole", vt::kWholeNumber, c.whole},
                     {"c", vt::kCNumber, c.c_whole},
                     {"start", vt::kCNumberStart, c.c_start}};
        for (const auto &f : forms) {
            long value = 12345;
            EXPECT_EQ(vt::parse_number(c.text, c.low, c.high, &value, f.form), f.ok) << c.text << " " << f.name;
            EXPECT_EQ(value, f.ok ? c.value : 12345) << c.text << " " << f.name;
        }
        // The two forms named after strtol answer as strtol does.
        errno = 0;
        // strtol leaves this at the start of the text when it finds no digits, and otherwise at
        // the first character it did not use.
        char *end = nullptr;
        long by_strtol = strtol(c.text, &end, 10);
        // errno has to be part of the test: for the last row strtol returns LONG_MAX, which lies
        // inside that row's range, and only ERANGE tells that the number was too large.
        bool read = end != c.text && errno == 0 && by_strtol >= c.low && by_strtol <= c.high;
        // The whole-text form differs from the start form only in asking that nothing follows the
        // number: "80x" is read as 80 but stops at 'x'.
        EXPECT_EQ(c.c_whole, read && *end == '\0') << c.text;
        EXPECT_EQ(c.c_start, read) << c.text;
    }
}

// Covers two settings of a form: a cap on the number of digits, leading zeros included and the
// sign left out, and an empty text that stands for zero.
TEST(ParseNumber, DigitCapsAndTheEmptyZero)
{
    constexpr vt::number_form kNine{.max_digits = 9};
    // Up to twelve digits, with '+' taken as well as '-'.
    constexpr vt::number_form kSetting{.sign = true, .max_digits = 12, .empty_is_zero = true};
    int n = 7;
    EXPECT_TRUE(vt::parse_number("000000001", 0, 999999999, &n, kNine));
    EXPECT_EQ(n, 1);
    EXPECT_FALSE(vt::parse_number("0000000001", 0, 999999999, &n, kNine)) << "ten digits, though the value fits";
    EXPECT_TRUE(vt::parse_number("-000000001", -9, 9, &n, kNine)) << "the sign is no digit";
    EXPECT_EQ(n, -1);
    long long v = 5;
    EXPECT_TRUE(vt::parse_number("", LLONG_MIN, LLONG_MAX, &v, kSetting));
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(vt::parse_number(" ", LLONG_MIN, LLONG_MAX, &v, kSetting)) << "blanks are no empty value";
    // The empty text becomes 0 first and is then held against 5 to 7200, so it fails.
    EXPECT_FALSE(vt::parse_number("", 5LL, 7200LL, &v, kSetting)) << "the zero keeps to the range";
    // Exactly twelve digits follow the sign. The negative text two lines below has thirteen and is
    // refused, although its value would fit.
    EXPECT_TRUE(vt::parse_number("+000000000042", LLONG_MIN, LLONG_MAX, &v, kSetting));
    EXPECT_EQ(v, 42);
    EXPECT_FALSE(vt::parse_number("-0000000000042", LLONG_MIN, LLONG_MAX, &v, kSetting));
    EXPECT_FALSE(vt::parse_number("", LLONG_MIN, LLONG_MAX, &v)) << "only where the form says so";
}

// Only the shape of the text counts here: no range applies and no value is produced, so a number
// too large for 64 bits still passes. The second column allows the leading blank and the '+' that
// strtol takes.
TEST(ParseNumber, TextsThatAreNumbersOfAnySize)
{
    struct Case {
        const char *text;
        bool whole, c;
    };
    const Case cases[] = {
        {"80", true, true},
        {"99999999999999999999", true, true},
        {"-99999999999999999999", true, true},
        {" +99999999999999999999", false, true},
        {"80a", false, false},
        {"", false, false},
        {"-", false, false},
        {" ", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vt::is_number_text(c.text, strlen(c.text)), c.whole) << c.text;
        EXPECT_EQ(vt::is_number_text(c.text, strlen(c.text), vt::kCNumber), c.c) << c.text;
    }
}

// Each byte becomes two digits with the high half first, so 0x0f is "0f" and keeps its leading
// zero. No bytes give an empty text.
TEST(HexEncode, BothCasesAndTheTerminator)
{
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff, 0x10};
    EXPECT_EQ(vt::hex_encoded(bytes, sizeof bytes), "000fa5ff10");
    EXPECT_EQ(vt::hex_encoded(bytes, sizeof bytes, vt::hex_case::upper), "000FA5FF10");
    EXPECT_EQ(vt::hex_encoded(bytes, 0), "");
    char out[8];
    // Filled in advance so that a write too far shows: three bytes give six digits and a
    // terminator in out[0] to out[6], and out[7] must stay 'x'.
    memset(out, 'x', sizeof out);
    vt::hex_encode(bytes + 2, 3, out, vt::hex_case::upper);
    EXPECT_STREQ(out, "A5FF10");
    EXPECT_EQ(out[7], 'x') << "nothing written past 2 * count + 1";
}

// The lax form checks lead bytes and continuation bytes but not the value they add up to. The
// strict form also refuses surrogates, overlong encodings and values above U+10FFFF.
TEST(Utf8Valid, StrictAndRegistryForms)
{
    struct Case {
        std::string bytes;
        bool strict, lax;
    };
    // Some values worked out: ed a0 80 gives 0xD000 + 0x800 = U+D800, the first surrogate; f4 90
    // 80 80 gives 0x100000 + 0x10000 = U+110000, one past the last character; e0 80 af gives 0x2F,
    // a '/' that fits in one byte.
    const Case cases[] = {
        {"", true, true},
        {"plain", true, true},
        {"\xc3\xa9", true, true},
        {"\xe2\x82\xac", true, true},
        {"\xf0\x9f\x98\x80", true, true},
        {"\xf4\x8f\xbf\xbf", true, true},  // U+10FFFF
        {"\xf4\x90\x80\x80", false, true}, // above U+10FFFF
        {"\xed\xa0\x80", false, true},     // a surrogate
        {"\xe0\x80\xaf", false, true},     // overlong '/'
        {"\xf0\x80\x80\xaf", false, true}, // overlong '/'
        {"\xc0\xaf", false, false},        // overlong lead bytes are never leads
        {"\xc1\xbf", false, false},
        {"\xf5\x80\x80\x80", false, false},
        {"\xff", false, false},
        {"\x80", false, false}, // a lone continuation byte
        {"\xc3", false, false}, // cut short at the end
        {"\xe2\x82", false, false},
        {"\xc3"
         "a",
         false, false},
        {std::string("a\0b", 3), true, true}, // U+0000 is a character; callers refuse it
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vt_utf8_valid(c.bytes.data(), c.bytes.size(), true), c.strict) << testing::PrintToString(c.bytes);
        EXPECT_EQ(vt_utf8_valid(c.bytes.data(), c.bytes.size(), false), c.lax) << testing::PrintToString(c.bytes);
    }
    // A zero-terminated text is read no further than its terminator.
    uint32_t cp = 0;
    // The lead byte 0xe2 asks for two more bytes. The zero in third place is no continuation byte,
    // so decoding has to fail there and not go on to 0xac.
    const unsigned char cut[] = {0xe2, 0x82, 0x00, 0xac};
    EXPECT_EQ(vt_utf8_decode(cut, &cp), -1);
}

// Runs one text with every special character through each form. '&', '<' and '>' are replaced in
// all of them. The four flags add, in order, the double quote, the apostrophe, the carriage
// return, and tab together with newline.
TEST(XmlEscape, EachFormOverEveryMarkupCharacter)
{
    const std::string all = "a&b<c>d\"e'f\rg\th\ni";
    struct Case {
        const char *name;
        vt::xml_form form;
        const char *expected;
    };
    const Case cases[] = {
        {"content", vt::kXmlContent, "a&amp;b&lt;c&gt;d\"e'f\rg\th\ni"},
        {"quoted", vt::kXmlQuoted, "a&amp;b&lt;c&gt;d&quot;e'f\rg\th\ni"},
        {"all quotes", vt::kXmlAllQuotes, "a&amp;b&lt;c&gt;d&quot;e&apos;f\rg\th\ni"},
        {"apostrophe only", vt::xml_form{false, true, false, false}, "a&amp;b&lt;c&gt;d\"e&apos;f\rg\th\ni"},
        {"store content", vt::xml_form{true, false, true, false}, "a&amp;b&lt;c&gt;d&quot;e'f&#13;g\th\ni"},
        {"store attribute", vt::xml_form{true, false, true, true}, "a&amp;b&lt;c&gt;d&quot;e'f&#13;g&#9;h&#10;i"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vt::xml_escaped(all, c.form), c.expected) << c.name;
        // Every character in the sample is ASCII, so widening one by one gives the same text, and
        // the wide overload has to produce the same result as the narrow one.
        std::wstring wide(all.begin(), all.end()), expected_wide;
        for (const char *p = c.expected; *p != '\0'; ++p)
            expected_wide += static_cast<wchar_t>(*p);
        EXPECT_EQ(vt::xml_escaped(wide, c.form), expected_wide) << c.name;
    }
    // The length of 3 brings the zero into the text; it is dropped and the 'b' after it is kept.
    EXPECT_EQ(vt::xml_escaped(std::string("a\0b", 3), vt::kXmlContent), "ab") << "no document holds a zero";
    EXPECT_EQ(vt::xml_escaped("caf\xc3\xa9 & co", vt::kXmlContent), "caf\xc3\xa9 &amp; co") << "8-bit bytes pass";
    EXPECT_EQ(vt::xml_escaped(L"\u20ac<", vt::kXmlContent), L"\u20ac&lt;");
    EXPECT_EQ(vt::xml_escaped(static_cast<const char *>(nullptr), vt::kXmlContent), "");
}

// The number at a PID file's start, as strtol reads it (the framework's own
// stop, the management client) and as the watchdog reads it (the blanks
// the framework pads with, digits; no sign).
TEST(PidFile, TextTheFrameworkAndOtherWritersLeave)
{
    // Skips spaces but no other white space, and lets anything follow the number.
    constexpr vt::number_form kPadded{.blanks = " ", .prefix = true};
    struct Case {
        std::string text;
        // The expected number under each form, where -1 means that no usable PID was found.
        pid_t c_start, padded;
    };
    // Zero and negative numbers are refused because kill() takes them for process groups and not
    // for one process. 2147483647 is the largest pid_t, and the next number up has to fail and not
    // wrap.
    const Case cases[] = {
        {"      4242", 4242, 4242}, // the framework's "%10d"
        {"4242", 4242, 4242},
        {"4242\n", 4242, 4242},
        {"  4242  ", 4242, 4242},
        {"2147483647", INT32_MAX, INT32_MAX},
        {"2147483648", -1, -1},
        {"99999999999999999999", -1, -1},
        {"0", -1, -1},
        {"-1", -1, -1},
        {"", -1, -1},
        {"   ", -1, -1},
        {"\n", -1, -1},
        {"42x", 42, 42}, // what follows the number is not looked at
        {"42\n\n", 42, 42},
        {"4 2", 4, 4},
        {std::string("42\0", 3), 42, 42},
        {"+42", 42, -1}, // a sign and other white space only as strtol takes them
        {"\t42", 42, -1},
        {"\n 42", 42, -1},
        {std::string("\0"
                     "42",
                     3),
         -1, -1},
    };
    // The length is passed along, so a zero byte inside a text is part of what the parser sees:
    // after "42" it ends the number, and in front of it there is no number to find.
    for (const Case &c : cases) {
        EXPECT_EQ(vt::parse_pid_text(c.text.data(), c.text.size(), vt::kCNumberStart), c.c_start)
            << testing::PrintToString(c.text);
        EXPECT_EQ(vt::parse_pid_text(c.text.data(), c.text.size(), kPadded), c.padded)
            << testing::PrintToString(c.text);
    }
}

TEST(PidFile, ReadsFromTheStartWithoutFollowingALink)
{
    vt_test::TempInstall install;
    const std::string file = install.path("run.pid"), link = install.path("link.pid");
    // A fatal assertion inside this lambda leaves only the lambda, and the test itself goes on.
    // O_TRUNC keeps the end of a longer earlier text from staying behind the new one.
    auto write_pid_file = [&](const std::string &text) {
        vt::unique_fd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    write_pid_file("       123");
    vt::unique_fd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    char skip[4];
    // Moves the file position to 4, as an earlier reader of the same descriptor would have done.
    ASSERT_EQ(read(fd.get(), skip, sizeof skip), 4);
    EXPECT_EQ(vt::read_pid_file(fd.get(), vt::kCNumberStart), 123) << "read from the start, whatever the position";
    struct stat st {};
    // The path overload can also hand back the file's status, which lets a caller check who owns
    // the file.
    EXPECT_EQ(vt::read_pid_file(file.c_str(), vt::kCNumberStart, &st), 123);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    // The link points to a good PID file, so -1 comes from refusing the link itself. The status
    // still held the owner from the call before, and the next check shows that it was overwritten.
    EXPECT_EQ(vt::read_pid_file(link.c_str(), vt::kCNumberStart, &st), -1);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(-1)) << "no owner of a file never opened";
    EXPECT_EQ(vt::read_pid_file(install.path("missing.pid").c_str(), vt::kCNumberStart), -1);
    // The number is read from the first 31 bytes, as the readers always did;
    // what follows them is not looked at.
    write_pid_file("      4242\n" + std::string(40, 'x'));
    // The file has 51 bytes, and the cut after 31 falls among the 'x' characters, well behind the
    // number.
    EXPECT_EQ(vt::read_pid_file(file.c_str(), vt::kCNumberStart), 4242);
    // The only digit is byte 32, just outside the part that is read.
    write_pid_file(std::string(31, ' ') + "1");
    EXPECT_EQ(vt::read_pid_file(file.c_str(), vt::kCNumberStart), -1) << "no number in the first 31 bytes";
}

} // namespace
