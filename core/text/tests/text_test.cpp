/*
 * Pins down the exact results of the text helpers, from glob matching, number and address parsing
 * and escaping to regular expressions, splitting and formatting. Many tests walk a table of cases
 * and print the input with a failure, so a bad row names itself. Output buffers and variables are
 * often filled with a marker first, which tells a written result from an untouched one. The tests
 * share no fixture, but the language and formatting tests depend on the process locale being "C".
 */
#include <vtux/errors.h>
#include <vtux/util.h>

#include "core/text/escape.h"
#include "core/text/format.h"
#include "core/text/lang.h"
#include "core/text/split.h"

#include <vt_test/temp_install.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(Glob, MatchesWholeText)
{
    // The result follows strcmp(): 0 stands for a match and 1 for no match.
    struct Case {
        const char *text, *pattern;
        int result;
    };
    // A star has to be retried at later positions: for "abcbc" and "a*bc" the first "bc" leaves
    // text over, so the star must stretch to "bc" before the second one fits the end. In "a?*?"
    // against "ab" the first question mark takes the b, the star takes nothing and the last
    // question mark finds no character, hence 1.
    const Case cases[] = {
        {"abc", "a*c", 0},  {"abc", "a?c", 0},   {"abc", "ab", 1},     {"", "*", 0},
        {"", "?", 1},       {"", "", 0},         {"a", "", 1},         {"abc", "*", 0},
        {"abcbc", "a*bc", 0}, {"abcbd", "a*bc", 1}, {"mississippi", "m*iss*ppi", 0},
        {"file.tar.gz", "*.gz", 0}, {"file.tar.gz", "*.tar", 1}, {"ABC", "abc", 1},
        {"abc", "a**c", 0}, {"ab", "a?*?", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(globcmp(c.text, c.pattern), c.result) << c.text << " ~ " << c.pattern;
}

TEST(Glob, CaseInsensitiveVariantsAndDualMatch)
{
    EXPECT_EQ(globicmp("ABC.TXT", "*.txt"), 0);
    EXPECT_EQ(compare_case_glob("ABC.TXT", "a?c.*"), 1);
    EXPECT_EQ(compare_glob("ABC.TXT", "*.txt"), 0);
    // Either argument may hold the pattern, so both orders succeed. Success is 1 here, the reverse
    // of globcmp(), and two different plain texts give 0.
    EXPECT_EQ(compare_dual_glob("*.txt", "a.txt"), 1);
    EXPECT_EQ(compare_dual_glob("a.txt", "*.txt"), 1);
    EXPECT_EQ(compare_dual_glob("a.txt", "b.txt"), 0);
    EXPECT_EQ(compare_dual_case_glob("A.TXT", "*.txt"), 1);
    EXPECT_EQ(is_glob("a?b"), 1);
    EXPECT_EQ(is_glob("a*"), 1);
    EXPECT_EQ(is_glob("plain"), 0);
}

TEST(Glob, TooManyStarsNeverMatch)
{
    // Each star counts towards the limit, even when several stand side by side. With exactly
    // VT_GLOB_MAX_STARS the pattern still matches; one more makes the call report no match,
    // although the pattern means the same.
    std::string stars(VT_GLOB_MAX_STARS, '*');
    EXPECT_EQ(globcmp("anything", stars.c_str()), 0);
    stars += '*';
    EXPECT_EQ(globcmp("anything", stars.c_str()), 1);
}

TEST(Numbers, UnsignedParsingRefusesOverflowExactly)
{
    struct Case {
        const char *text;
        size_t length;
        int rc;
        uint32_t value;
    };
    // 4294967295 is the largest 32-bit value and the next number is refused. The 20-digit row
    // would not fit 64 bits either, so a wider accumulator that is checked only at the end would
    // not be enough. The length rules over the terminator: "12x" with length 2 reads just 12.
    // Empty text counts as 0, while a sign or a leading blank is refused.
    const Case cases[] = {
        {"0", 1, 0, 0},
        {"4294967295", 10, 0, 4294967295u},
        {"4294967296", 10, -22, 0},
        {"9999999999", 10, -22, 0},
        {"99999999999999999999", 20, -22, 0},
        {"12x", 3, -22, 0},
        {"12x", 2, 0, 12},
        {"", 0, 0, 0},
        {"-1", 2, -22, 0},
        {" 1", 2, -22, 0},
    };
    for (const auto &c : cases) {
        // The marker 77 must survive a refused parse, so callers can keep a default in the
        // variable.
        uint32_t value = 77;
        EXPECT_EQ(a2ui(c.text, c.length, &value), c.rc) << c.text;
        EXPECT_EQ(value, c.rc == 0 ? c.value : 77u) << c.text;
    }
}

TEST(Numbers, SmallAndSignedRanges)
{
    uint16_t us = 0;
    int16_t s = 0;
    int32_t i = 0;
    EXPECT_EQ(a2us("65535", 5, &us), 0);
    EXPECT_EQ(us, 65535);
    EXPECT_EQ(a2us("65536", 5, &us), -22);
    EXPECT_EQ(a2s("32767", 5, &s), 0);
    EXPECT_EQ(s, 32767);
    EXPECT_EQ(a2s("32768", 5, &s), -22);
    // The signed 16-bit parser takes no minus sign, unlike a2i() below.
    EXPECT_EQ(a2s("-1", 2, &s), -22);
    EXPECT_EQ(a2i("-15", 3, &i), 0);
    EXPECT_EQ(i, -15);
    EXPECT_EQ(a2i("2147483647", 10, &i), 0);
    EXPECT_EQ(i, 2147483647);
    // The lowest value has a magnitude of 2147483648, one more than the largest positive int, so a
    // parser that builds the positive number in 32 bits before negating it would fail this row.
    EXPECT_EQ(a2i("-2147483648", 11, &i), 0);
    EXPECT_EQ(i, INT32_MIN);
    EXPECT_EQ(a2i("2147483648", 10, &i), -22);
    EXPECT_EQ(a2i("-2147483649", 11, &i), -22);
    // A minus sign counts only in front of the digits.
    EXPECT_EQ(a2i("1-1", 3, &i), -22);
}

TEST(Addresses, AddressWithPort)
{
    struct Case {
        const char *text;
        int rc;
        const char *address;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:25", 0, "127.0.0.1", 25},
        {"10.1.2.3:65535", 0, "10.1.2.3", 65535},
        {"255.255.255.255:9", 0, "255.255.255.255", 9},
        {"255.255.255.255:25", -22, nullptr, 0}, // 18 characters
        {"127.0.0.1", -22, nullptr, 0},
        {"127.0.0.1:", -22, nullptr, 0},
        {"127.0.0.1:x", -22, nullptr, 0},
        {"1.2.3.4:70000", -22, nullptr, 0},
        {"1.2.3.4:-5", -22, nullptr, 0},
        {"1.2.3.999:5", -22, nullptr, 0},
        {"host:25", -22, nullptr, 0},
    };
    for (const auto &c : cases) {
        uint32_t address = 0;
        int port = -1;
        EXPECT_EQ(a2ip_port(c.text, strlen(c.text), &address, &port), c.rc) << c.text;
        if (c.rc == 0) {
            // inet_addr() returns network byte order, so the parsed address must be in that order
            // too, whereas the port is compared as a plain host number.
            EXPECT_EQ(address, inet_addr(c.address)) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(Addresses, Ip2aIsAlwaysTerminated)
{
    uint32_t address = inet_addr("192.168.100.200");
    char buffer[32];
    EXPECT_EQ(ip2a(address, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "192.168.100.200");
    char small[8];
    // Filling the buffer with a letter makes a missing terminator visible. Eight bytes leave room
    // for the seven characters of "192.168" and the terminator.
    memset(small, 'x', sizeof small);
    ip2a(address, small, sizeof small);
    EXPECT_STREQ(small, "192.168");
}

TEST(Addresses, FirstDottedQuadInText)
{
    struct Case {
        const char *text;
        const char *found; // nullptr: none
    };
    const Case cases[] = {
        {"from host 10.0.0.1 by relay", "10.0.0.1"},
        {"10.0.0.1", "10.0.0.1"},
        {"[192.168.1.20]", "192.168.1.20"},
        {"0.1.2.3", nullptr},
        {"300.1.2.3", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.", nullptr},
        {"1234.5.6.7", nullptr},
        {"v1.2 then 8.8.4.4.", "8.8.4.4"},
        {"1.2.3.999 and 5.6.7.8", "5.6.7.8"},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        char buffer[32];
        // The marker shows that the buffer is emptied when nothing is found, and not merely left
        // alone.
        memset(buffer, 'x', sizeof buffer);
        core_error_code rc = vtgetip(c.text, buffer, sizeof buffer);
        if (c.found != nullptr) {
            EXPECT_EQ(rc, VT_OK) << c.text;
            EXPECT_STREQ(buffer, c.found) << c.text;
        } else {
            EXPECT_EQ(rc, VT_ENOENT) << c.text;
            EXPECT_STREQ(buffer, "") << c.text;
        }
    }
}

TEST(Addresses, FullBufferEndsTheSearch)
{
    char buffer[8];
    EXPECT_EQ(vtgetip("10.0.0.1", buffer, sizeof buffer), VT_ENOENT);
    EXPECT_STREQ(buffer, "");
    char exact[9];
    EXPECT_EQ(vtgetip("10.0.0.1", exact, sizeof exact), VT_OK);
    EXPECT_STREQ(exact, "10.0.0.1");
}

TEST(EscapeXml, FitsOrIsCutButAlwaysTerminated)
{
    struct Case {
        const char *source;
        size_t size;
        const char *written;
        size_t result;
    };
    // The result counts the terminator: the first row becomes 28 characters, so 29. When the text
    // is cut, the result equals the size, and a replacement can be split, as "<<" in 6 bytes gives
    // "&lt;&". A null source is treated like an empty one.
    const Case cases[] = {
        {"a<b>&\"c'", 64, "a&lt;b&gt;&amp;&quot;c&apos;", 29},
        {"plain", 6, "plain", 6},
        {"plain", 5, "plai", 5},
        {"<<", 6, "&lt;&", 6},
        {"", 4, "", 1},
        {nullptr, 4, "", 1},
    };
    for (const auto &c : cases) {
        char buffer[64];
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(vtescape_xml(c.source, buffer, c.size), c.result) << (c.source ? c.source : "null");
        EXPECT_STREQ(buffer, c.written);
    }
}

TEST(EscapeXml, MeasuringWithoutDestination)
{
    // Without a destination the result is the size needed: 1 + 4 + 1 + 5 characters and the
    // terminator make 12. Ordinary characters are counted even with size 0, as the next row shows.
    EXPECT_EQ(vtescape_xml("a<b&", nullptr, 1000), 12u);
    EXPECT_EQ(vtescape_xml("plain", nullptr, 0), 6u);
    // Replacement characters count only while the count is below size.
    EXPECT_EQ(vtescape_xml("<", nullptr, 2), 3u);
}

TEST(Platform, FixedNames)
{
    // The names are compared with fixed strings and not with what the running system reports.
    EXPECT_STREQ(vtget_os(), "Linux");
    EXPECT_STREQ(vtget_platform(), "linux-gcc3x");
    EXPECT_STREQ(vtget_arch(), "i586");
}

TEST(Platform, LanguageFromLocaleName)
{
    // The encoding after the dot and the modifier after the at sign are dropped, and letter case
    // is normalised, so "EN_us" becomes "en_US". An unusable region is left out and "de" stays; an
    // unusable language, a null name or the C and POSIX locales fall back to "en".
    const std::pair<const char *, const char *> cases[] = {
        {"C", "en"},          {"POSIX", "en"},     {"posix", "en"},   {"", "en"},
        {nullptr, "en"},      {"de_DE.UTF-8", "de_DE"}, {"de", "de"}, {"de_1", "de"},
        {"EN_us", "en_US"},   {"fr_FR@euro", "fr_FR"}, {"pt_BR.utf8@x", "pt_BR"},
        {"1x_DE", "en"},      {"c.UTF-8", "en"},
    };
    for (auto [locale, lang] : cases)
        EXPECT_EQ(vt::lang_from_locale(locale), lang) << (locale ? locale : "null");
    EXPECT_STREQ(vtget_lang(), "en"); // tests run in the "C" locale
}

TEST(Platform, TerminalAttributeSequence)
{
    // The arguments are attribute, foreground and background. Colours are offset by 30 and 40, so
    // 2 and 3 become 32 and 43, and -1 leaves its part out together with the semicolon.
    EXPECT_EQ(vt::text_attr_sequence(1, 2, 3), "\033[1;32;43m");
    EXPECT_EQ(vt::text_attr_sequence(-1, 1, -1), "\033[31m");
    EXPECT_EQ(vt::text_attr_sequence(0, -1, 7), "\033[0;47m");
    EXPECT_EQ(vt::text_attr_sequence(-1, -1, -1), "\033[m");
}

TEST(InstallPath, FollowsTheEnvironmentAndIsCut)
{
    vt_test::TempInstall install;
    char buffer[4096];
    EXPECT_STREQ(vtget_install_path(buffer, sizeof buffer), install.root().c_str());
    // Six bytes hold the first five characters of the path and the terminator.
    char small[6];
    vtget_install_path(small, sizeof small);
    EXPECT_EQ(std::string(small), install.root().substr(0, 5));
}

TEST(LogIds, DistinctAndMadeOfSecondsAndMicroseconds)
{
    log_id_init();
    std::set<uint64_t> seen;
    for (int i = 0; i < 10000; i++) {
        uint64_t id = log_id_generate();
        // insert() reports false in second for a value already in the set, so one repeated id
        // among the 10000 fails the test.
        EXPECT_TRUE(seen.insert(id).second);
        // The low 20 bits hold the microseconds. They could reach 1048575, so staying below
        // 1000000 is a real condition; the seconds sit in the upper 32 bits.
        EXPECT_LT(id & 0xFFFFF, 1000000u);
    }
    uint64_t id = log_id_generate();
    EXPECT_NEAR(static_cast<double>(id >> 32), static_cast<double>(time(nullptr)), 2.0);
}

TEST(Strings, MemoryAndTextHelpers)
{
    const char data[] = "abc\0def";
    // The data has a zero byte at offset 3 and "de" starts at offset 4, so the search must go by
    // the given length and not stop at the zero. An empty needle is found at the start.
    EXPECT_EQ(vtmemmem(data, 7, "de", 2), data + 4);
    EXPECT_EQ(vtmemmem(data, 7, "xy", 2), nullptr);
    EXPECT_EQ(vtmemmem(data, 7, "", 0), data);
    EXPECT_STREQ(vtstrcasestr("Hello World", "WORLD"), "World");
    const char *hello = "Hello";
    EXPECT_EQ(vtstrcasestr(hello, ""), hello);
    // The duplicating helpers return malloc memory that the caller has to free().
    char *copy = vtstrndup("abcdef", 3);
    EXPECT_STREQ(copy, "abc");
    free(copy);
    wchar_t *wide = vtwcsdup(L"wide");
    EXPECT_EQ(std::wstring(wide), L"wide");
    free(wide);

    // The splitter modifies its input, so this has to be an array and not a pointer to a literal.
    // After the last piece the cursor becomes null, and a further call returns null.
    char text[] = "a,b;c";
    char *cursor = text;
    EXPECT_STREQ(vtstrsep(&cursor, ",;"), "a");
    EXPECT_STREQ(vtstrsep(&cursor, ",;"), "b");
    EXPECT_STREQ(vtstrsep(&cursor, ",;"), "c");
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(vtstrsep(&cursor, ",;"), nullptr);
}

TEST(Strings, TimeValuesCarryAndBorrow)
{
    timeval a{5, 700000}, b{1, 400000}, r{};
    vttimeradd(&a, &b, &r);
    EXPECT_EQ(r.tv_sec, 7);
    EXPECT_EQ(r.tv_usec, 100000);
    // 1.4 s minus 5.7 s is -4.3 s, stored as -5 s plus 700000 microseconds: the microseconds stay
    // between 0 and 999999 and only the seconds carry the sign.
    vttimersub(&b, &a, &r);
    EXPECT_EQ(r.tv_sec, -5);
    EXPECT_EQ(r.tv_usec, 700000);
}

TEST(Strings, AllocatingCopiesReportTheirErrors)
{
    char *out = nullptr;
    EXPECT_EQ(strdup2("abcdef", 4, &out), 0);
    EXPECT_STREQ(out, "abcd");
    free(out);
    EXPECT_EQ(strdup2(nullptr, 4, &out), -22);
    // Null entries in the list are skipped, while an empty list or a null list is refused.
    const char *texts[] = {"a", nullptr, "bc"};
    EXPECT_EQ(strcat2(texts, 3, &out), 0);
    EXPECT_STREQ(out, "abc");
    free(out);
    EXPECT_EQ(strcat2(texts, 0, &out), -22);
    EXPECT_EQ(strcat2(nullptr, 2, &out), -22);
}

TEST(Regexp, MatchingWithAndWithoutCache)
{
    EXPECT_EQ(vtregexp("b+c", "abbbcd", nullptr), VT_OK);
    EXPECT_EQ(vtregexp("^b", "abc", nullptr), VT_ENOENT);
    EXPECT_EQ(vtregexp("B", "abc", nullptr), VT_ENOENT);
    EXPECT_EQ(vtregexp_nocase("B", "abc", nullptr), VT_OK);
    // A pattern that does not compile has its own code, so it can be told from a text that does
    // not match.
    EXPECT_EQ(vtregexp("(unclosed", "abc", nullptr), VT_EUNKNOWN);

    // The cache must start as null; the first call fills it, and the caller frees it with
    // vtregexp_free().
    vtregexp_cache *cache = nullptr;
    EXPECT_EQ(vtregexp("^x\\d+$", "x123", &cache), VT_OK);
    ASSERT_NE(cache, nullptr);
    // A filled cache is used; the pattern argument is ignored.
    EXPECT_EQ(vtregexp("never", "x9", &cache), VT_OK);
    // The cached pattern wants an x in front. The row before is the real proof of its use, since
    // "never" does not occur in "x9".
    EXPECT_EQ(vtregexp("never", "y9", &cache), VT_ENOENT);
    vtregexp_free(cache);
}

TEST(Regexp, PositionOfFirstMatch)
{
    const char *text = "key = Value42;";
    int length = -1;
    EXPECT_EQ(vtregexp_strstr(text, "[A-Z][a-z]+\\d*", &length), text + 6);
    EXPECT_EQ(length, 7);
    EXPECT_EQ(vtregexp_strcasestr(text, "VALUE", &length), text + 6);
    EXPECT_EQ(length, 5);
    EXPECT_EQ(vtregexp_strstr(text, "VALUE", &length), nullptr);
    // A broken pattern gives null just like a missing match, so callers of this function cannot
    // tell the two apart.
    EXPECT_EQ(vtregexp_strstr(text, "(", &length), nullptr);
    // An empty pattern is found at the start of the text without writing the length, which
    // therefore keeps its -1.
    length = -1;
    EXPECT_EQ(vtregexp_strstr(text, "", &length), text);
    EXPECT_EQ(length, -1);
}

// The list splitters: every piece (empty ones kept) or only the non-empty
// ones between runs of separators.
TEST(Split, KeepsOrDropsEmptyPieces)
{
    using List = std::vector<std::string>;
    // There is one piece more than there are separators: three commas give four pieces, and empty
    // text gives one empty piece.
    EXPECT_EQ((List{"a", "", "b", ""}), vt::split_all("a,,b,", ','));
    EXPECT_EQ((List{""}), vt::split_all("", ','));
    // Each character of the second argument is a separator of its own, not part of one longer
    // separator.
    EXPECT_EQ((List{"a", "b", "c"}), vt::split_nonempty(" a, b,,\tc ", " ,\t"));
    EXPECT_EQ((List{}), vt::split_nonempty(" ,, ", " ,"));
    EXPECT_EQ((List{"a", "b"}), vt::split_nonempty("/a//b/", '/'));
    using WideList = std::vector<std::wstring>;
    EXPECT_EQ((WideList{L"a b", L"\u00e9"}), vt::split_nonempty(std::wstring(L";a b;;\u00e9;"), L";"));
}

// One text with a byte of every kind (tab, line breaks, another control
// byte, ESC, DEL, UTF-8, a lone 8-bit byte) in each form of the escaper:
// what the log files, the console and the scan client print.
// The whole text, however long and whatever bytes it holds; empty where
// vsnprintf() fails.
TEST(Format, WholeTextOrEmptyOnFailure)
{
    // Long enough that a small fixed buffer inside format() would cut it.
    const std::string long_word(5000, 'w');
    EXPECT_EQ(vt::format("%s=%d;", "key", -42), "key=-42;");
    EXPECT_EQ(vt::format("<%s>", long_word.c_str()), "<" + long_word + ">");
    // The expected string is built with an explicit length, because a plain literal would end at
    // the zero byte and hide a result cut there.
    EXPECT_EQ(vt::format("a%cb", 0), std::string("a\0b", 3));
    EXPECT_EQ(vt::format("%s", ""), "");
    // A wide character above 0x7f has no form in the C locale.
    ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
    const wchar_t unencodable[] = {0x20ac, 0};
    // The x in front could be written, yet it is dropped too: a failed conversion leaves no
    // partial text.
    EXPECT_EQ(vt::format("x%lsy", unencodable), "");
}

TEST(Escape, EachFormWritesTheBytesItsWay)
{
    // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
    // the letter e would become part of it.
    const char input[] = "a\tb\nc\rd\x01"
                         "e\x1b[\x7f\xc3\xa9\xff";
    // The log form keeps \n and \r readable and writes other control bytes in upper-case hex; the
    // console form writes the line breaks in hex as well. Both let bytes from 0x80 up pass
    // unchanged. The ASCII form escapes those too, in lower-case hex, and has a short form for the
    // tab.
    const struct {
        const char *form_name;
        vt::escape_form form;
        const char *expected;
    } cases[] = {
        {"log line", vt::kLogLineEscapes, "a\\x09b\\nc\\rd\\x01e\\x1B[\\x7F\xc3\xa9\xff"},
        {"console", vt::kConsoleEscapes, "a\\x09b\\x0Ac\\x0Dd\\x01e\\x1B[\\x7F\xc3\xa9\xff"},
        {"ASCII", vt::kAsciiEscapes, "a\\tb\\nc\\rd\\x01e\\x1b[\\x7f\\xc3\\xa9\\xff"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, vt::escaped(input, c.form)) << c.form_name;
        // Text already in the target must stay in front of the appended part.
        std::string appended = "kept ";
        vt::append_escaped(appended, input, c.form);
        EXPECT_EQ(std::string("kept ") + c.expected, appended) << c.form_name;
        EXPECT_EQ("", vt::escaped(nullptr, c.form)) << c.form_name;
    }
}

} // namespace
