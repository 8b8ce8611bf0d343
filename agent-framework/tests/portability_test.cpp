/*
 * Checks conversions between wide, UTF-8 and UTF-16 text, formatting, byte codings, wide-path file
 * access, child processes, timed joins, counted events and the exception types. Most cases call a
 * helper directly and compare both its return value and its buffer, since the helpers differ in
 * what they count and in what they leave behind on failure. The locale-bound conversions run
 * inside a fixture that switches the process locale, while the file tests work in a temporary
 * folder of their own. The thread tests first see a waiter blocked and only then signal it, so
 * their result does not hang on timing.
 */
#include <agentfw/exceptions.h>
#include <agentfw/portability.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vt_test/poll.h>
#include <vt_test/thread_waits.h>
#include <vt_test/temp_install.h>

#include <cerrno>
#include <cwchar>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// setlocale changes the whole process, so TearDown goes back to "C" and later tests do not inherit
// the UTF-8 locale. Conversions that rely on the C library's multibyte functions need this fixture
// to handle bytes above 0x7F.
class Utf8Locale : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr); }
    void TearDown() override { setlocale(LC_ALL, "C"); }
};

// One row for MultiToWide. The result 0 stands both for an empty text and for a malformed one, so
// a row needs the expected text as well as the number.
struct MultiCase {
    const char *name;
    const char *src;
    // Counts wide characters including the terminator, so 4 leaves room for three. Zero means no
    // limit, and then the destination must be large enough for the whole text.
    int capacity;
    const wchar_t *expected;
    // Characters written, without the terminator.
    int result;
};

TEST_F(Utf8Locale, MultiToWideTable)
{
    // Malformed input discards the valid part before it too: "ab" followed by a lone 0xC3 gives an
    // empty text, not "ab". The literal with 0xFF is split in two because b is a hex digit and
    // would otherwise be read as part of the escape.
    const MultiCase cases[] = {
        {"plain", "abc", 10, L"abc", 3},
        {"capacity one writes only the terminator", "abc", 1, L"", 0},
        {"capacity cuts", "abcdef", 4, L"abc", 3},
        {"capacity zero converts all", "abcdef", 0, L"abcdef", 6},
        {"two-byte and three-byte sequences", "\xc3\xa9\xe2\x82\xac", 10, L"\u00e9\u20ac", 2},
        {"four-byte sequence", "\xf0\x9f\x98\x80", 10, L"\U0001F600", 1},
        {"empty", "", 10, L"", 0},
        {"invalid lead byte", "a\xff" "b", 10, L"", 0},
        {"truncated sequence", "ab\xc3", 10, L"", 0},
        {"overlong form", "\xc0\xaf", 10, L"", 0},
        {"encoded surrogate", "\xed\xa0\x80", 10, L"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        wchar_t dst[32];
        // The fill exposes a missing terminator: with capacity 1 the first element must have
        // become zero, as a leftover '#' would not match the empty text.
        wmemset(dst, L'#', 32);
        EXPECT_EQ(MultiToWide(dst, c.capacity, c.src), c.result);
        EXPECT_STREQ(dst, c.expected);
    }
}

TEST_F(Utf8Locale, MultiToWideWithoutDestinationCountsEverything)
{
    // Without a destination the capacity is ignored: 2 is passed, yet all 6 characters are
    // counted. Malformed and null sources both count as 0.
    EXPECT_EQ(MultiToWide(nullptr, 2, "abcdef"), 6);
    EXPECT_EQ(MultiToWide(nullptr, 0, "\xc3\xa9x"), 2);
    EXPECT_EQ(MultiToWide(nullptr, 0, "\xff"), 0);
    EXPECT_EQ(MultiToWide(nullptr, 0, nullptr), 0);
}

TEST_F(Utf8Locale, WideToMultiTable)
{
    char dst[32];
    // The return value counts bytes without the terminator: 2 + 1 + 2 = 5.
    EXPECT_EQ(WideToMulti(dst, 32, L"\u00e9t\u00e9"), 5);
    EXPECT_STREQ(dst, "\xc3\xa9t\xc3\xa9");
    // A character never split: 3 bytes of room hold "a" and one 2-byte char.
    EXPECT_EQ(WideToMulti(dst, 4, L"a\u00e9\u00e9"), 3);
    EXPECT_STREQ(dst, "a\xc3\xa9");
    // Room for one byte is used up by the terminator, so the text comes out empty.
    EXPECT_EQ(WideToMulti(dst, 1, L"abc"), 0);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(WideToMulti(nullptr, 0, L"\u20ac"), 3);
    // A lone surrogate has no UTF-8 form. The whole conversion fails and the buffer is emptied,
    // although the 'a' before it was valid.
    const wchar_t surrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
    EXPECT_EQ(WideToMulti(dst, 32, surrogate), 0);
    EXPECT_STREQ(dst, "");
}

// Takes an explicit byte length and tells success by a bool, so an empty text and a malformed one
// can be told apart here, unlike with MultiToWide.
TEST(Portability, Utf8ToWideIsStrict)
{
    // Refused forms: a cut sequence, C0 80 (zero in two bytes), ED B0 80 (surrogate U+DC00), F4 90
    // 80 80 (U+110000, one past the last code point) and a continuation byte with no lead. The
    // longer rows put the odd byte at block edges: after 15 letters the two bytes of U+00E9 sit at
    // offsets 15 and 16, across the first sixteen-byte edge. After 32 ASCII bytes the cut lead
    // byte starts a new block, and after 31 the stray 0x80 is the last byte of the second one.
    struct {
        const char *src;
        bool ok;
        const wchar_t *expected;
    } cases[] = {
        {"abc", true, L"abc"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, L"\u00e9\u20ac\U0001F600"},
        {"\xc3", false, L""},
        {"\xc0\x80", false, L""},
        {"\xed\xb0\x80", false, L""},
        {"\xf4\x90\x80\x80", false, L""},
        {"\x80", false, L""},
        // Past eight ASCII bytes (read a word at a time) the checks hold too.
        {"abcdefghij\xc3\xa9klmnopqrstu\xe2\x82\xac", true, L"abcdefghij\u00e9klmnopqrstu\u20ac"},
        {"abcdefgh\xc3", false, L""},
        {"abcdefghijklmnop\xed\xb0\x80", false, L""},
        // Past sixteen ASCII bytes (widened a block at a time).
        {"abcdefghijklmnopqrstuvwxyz0123456789\xc3\xa9" "ABCDEFGHIJKLMNOP", true,
         L"abcdefghijklmnopqrstuvwxyz0123456789\u00e9ABCDEFGHIJKLMNOP"},
        {"abcdefghijklmno\xc3\xa9pqrstuvwxyz0123456", true, L"abcdefghijklmno\u00e9pqrstuvwxyz0123456"},
        {"abcdefghijklmnopqrstuvwxyz012345\xc3", false, L""},
        {"abcdefghijklmnopqrstuvwxyz01234\x80z", false, L""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.src);
        // The old content must go in both outcomes: replaced on success, cleared on failure.
        std::wstring out = L"old";
        EXPECT_EQ(Utf8ToWide(out, c.src, strlen(c.src)), c.ok);
        EXPECT_EQ(out, c.expected);
        // Only well-formed rows can be turned back into the same bytes.
        if (c.ok) {
            std::string back = "old";
            ASSERT_TRUE(WideToUtf8(back, c.expected, wcslen(c.expected)));
            EXPECT_EQ(back, c.src);
        }
    }
    std::string back;
    // The length is in wide characters. wchar_t has 32 bits on Linux, so U+1F600 is a single one
    // and the length is 2, not 3.
    ASSERT_TRUE(WideToUtf8(back, L"\u00e9\U0001F600", 2));
    EXPECT_EQ(back, "\xc3\xa9\xf0\x9f\x98\x80");
}

// The appending forms treat failure differently from Utf8ToWide: the target keeps its earlier
// content instead of being cleared, and nothing of the failed text stays in it.
TEST(Portability, AppendingConversionsKeepWhatIsThereOnFailure)
{
    std::wstring wide = L"ab";
    EXPECT_TRUE(AppendUtf8ToWide(wide, "c\xc3\xa9", 3));
    EXPECT_EQ(wide, L"abc\u00e9");
    // The 'd' is valid and comes before the damage, yet it may not remain in the target.
    EXPECT_FALSE(AppendUtf8ToWide(wide, "d\xc3", 2));
    EXPECT_EQ(wide, L"abc\u00e9");

    std::string narrow = "ab";
    // Texts that grow past one byte per character, early and late.
    EXPECT_TRUE(AppendWideToUtf8(narrow, L"\U0001F600\U0001F600cd", 4));
    // Here the growth comes last: three characters need 1 + 1 + 3 = 5 bytes. The call before had
    // it first, with four characters needing 4 + 4 + 1 + 1 = 10.
    EXPECT_TRUE(AppendWideToUtf8(narrow, L"ef\u20ac", 3));
    EXPECT_EQ(narrow, "ab\xf0\x9f\x98\x80\xf0\x9f\x98\x80" "cdef\xe2\x82\xac");
    // 0x110000 lies just above the Unicode range, so the append fails and the 'x' is taken back.
    const wchar_t bad[] = {L'x', static_cast<wchar_t>(0x110000)};
    EXPECT_FALSE(AppendWideToUtf8(narrow, bad, 2));
    EXPECT_EQ(narrow, "ab\xf0\x9f\x98\x80\xf0\x9f\x98\x80" "cdef\xe2\x82\xac");
}

TEST(Portability, Utf16ToWideTakesUnitsUnsigned)
{
    // 0xFFFF read as a signed 16-bit value would be -1 and would widen to 0xFFFFFFFF, or be taken
    // for an end or error mark.
    const uint16_t src[] = {0xFFFF, 'a', 0xFFFF, 0xD83D, 0};
    wchar_t dst[8];
    // A source length of 0 means to read up to the zero unit, here after four units.
    EXPECT_EQ(Utf16ToWide(dst, 8, src, 0), 4);
    EXPECT_EQ(dst[0], static_cast<wchar_t>(0xFFFF));
    EXPECT_EQ(dst[1], L'a');
    EXPECT_EQ(dst[2], static_cast<wchar_t>(0xFFFF));
    EXPECT_EQ(dst[3], static_cast<wchar_t>(0xD83D)); // surrogates not combined
    // Capacity 3 includes the terminator, so two units are copied and dst[2] becomes zero.
    EXPECT_EQ(Utf16ToWide(dst, 3, src, 0), 2);
    EXPECT_EQ(dst[2], L'\0');
    // With a source length given and no destination, the call just reports the length.
    EXPECT_EQ(Utf16ToWide(nullptr, 0, src, 3), 3);
    const uint16_t empty[] = {0, 0};
    // An empty source returns 0 and writes nothing, not even a terminator. Callers have to look at
    // the result before they read the buffer.
    dst[0] = L'x';
    EXPECT_EQ(Utf16ToWide(dst, 8, empty, 0), 0);
    EXPECT_EQ(dst[0], L'x');
}

TEST_F(Utf8Locale, NarrowPathFailsInsteadOfCutting)
{
    std::string out;
    // The limit is in bytes and includes the terminator: "/tmp/a" takes 6, U+00E9 takes 2, the
    // terminator 1, together 9. With 8 the call fails and empties the output, since a shortened
    // path could name a different file.
    EXPECT_TRUE(NarrowPath(out, L"/tmp/a\u00e9", 9));
    EXPECT_EQ(out, "/tmp/a\xc3\xa9");
    EXPECT_FALSE(NarrowPath(out, L"/tmp/a\u00e9", 8));
    EXPECT_TRUE(out.empty());
    std::wstring longPath(300, L'a');
    EXPECT_EQ(RemoveFileW(longPath.c_str()), -1);
    // 5000 characters exceed the 4096 bytes of PATH_MAX on Linux, so the open has to fail.
    EXPECT_EQ(OpenFileW(std::wstring(5000, L'b').c_str(), L"r"), nullptr);
}

TEST(Portability, GuidTextRoundTrip)
{
    unsigned char guid[16];
    // The pattern shows whether a refused text has touched the output: guid[0] must still be 0xAA
    // after each failure.
    memset(guid, 0xAA, sizeof guid);
    EXPECT_EQ(GuidFromText(L"{7786D885-FE61-457b-B76D-DBEF32771BBE}", guid), -1);
    EXPECT_EQ(guid[0], 0xAA);
    // The second text moves a digit into the place of a hyphen but keeps the length at 36, so a
    // check of the length alone would let it pass. The others are empty, hold a letter that is no
    // hex digit, lack one digit or start with a space.
    const wchar_t *bad[] = {L"", L"7786D885FE61-457b-B76D-DBEF32771BBE0", L"7786D885-FE61-457b-B76D-DBEF32771BBG",
                            L"7786D885-FE61-457b-B76D-DBEF32771BB", L" 7786D885-FE61-457b-B76D-DBEF32771BBE"};
    for (const wchar_t *text : bad) {
        EXPECT_EQ(GuidFromText(text, guid), -1);
        EXPECT_EQ(guid[0], 0xAA);
    }
    ASSERT_EQ(GuidFromText(L"7786D885-FE61-457b-B76D-DBEF32771BBE", guid), 0);
    // Bytes are stored in the order of the text. In the little-endian layout of a Windows GUID
    // structure the first byte would be 0x85 instead.
    EXPECT_EQ(guid[0], 0x77);
    EXPECT_EQ(guid[15], 0xBE);
    // 32 digits, 4 hyphens and the terminator make 37. The output is in lower case whatever the
    // case of the text that was read.
    wchar_t text[37];
    EXPECT_EQ(GuidToText(guid, text), 36);
    EXPECT_STREQ(text, L"7786d885-fe61-457b-b76d-dbef32771bbe");
}

TEST(Portability, FixWideFormat)
{
    // In glibc's wide printf functions %s and %c take narrow arguments, so wide ones need the l
    // added. Only a letter directly after the percent sign is changed: %10s has a width in between
    // and stays as it is, and %ls is not given a second l.
    struct {
        const wchar_t *in;
        const wchar_t *out;
    } cases[] = {
        {L"%s and %d", L"%ls and %d"},
        {L"%c%s", L"%lc%ls"},
        {L"%10s %ls", L"%10s %ls"},
        {L"100%%s", L"100%%ls"},
        {L"no format", L"no format"},
    };
    for (const auto &c : cases) {
        // The result can be longer than the input, as each changed conversion adds one character.
        wchar_t dst[64];
        EXPECT_STREQ(FixWideFormat(dst, c.in), c.out);
    }
}

TEST(Portability, FormatWide)
{
    wchar_t buffer[kWideFormatCapacity];
    // A plain %s accepts a wide argument here. The result is the length without the terminator: 1
    // + 3 + 1 + 2 + 1 + 1 + 1 = 10.
    EXPECT_EQ(FormatWide(buffer, L"<%s=%d/%c>", L"key", 42, L'x'), 10);
    EXPECT_STREQ(buffer, L"<key=42/x>");
    std::wstring huge(5000, L'a');
    // Text that does not fit is reported by a negative result, not by a shortened length.
    EXPECT_LT(FormatWide(buffer, L"%s", huge.c_str()), 0);
    wchar_t small[4];
    // "abcd" needs five places with its terminator and fails, while "123" fills the four exactly.
    EXPECT_LT(FormatWideSized(small, 4, L"%s", L"abcd"), 0);
    EXPECT_EQ(FormatWideSized(small, 4, L"%d", 123), 3);
}

TEST(Portability, PrintWideKeepsStdoutByteOriented)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(PrintWide(L"%s=%d\n", L"n", 5), 4);
    // A stdio stream takes its orientation from its first use. Had PrintWide made stdout wide,
    // this narrow printf would fail and its line would be missing from the capture.
    printf("narrow\n");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "n=5\nnarrow\n");
}

TEST(Portability, SmallTextHelpers)
{
    wchar_t w[32];
    EXPECT_STREQ(IntToTextW(-45, w, 10), L"-45");
    // A radix of 16 is answered with an empty text, not with hex digits.
    EXPECT_STREQ(IntToTextW(45, w, 16), L"");
    char n[32];
    EXPECT_STREQ(IntToText(7, n, 10), "7");
    wchar_t mixed[] = L"AbC\u00c9\u0100z";
    LowerTextW(mixed);
    EXPECT_EQ(mixed[0], L'a');
    EXPECT_EQ(mixed[2], L'c');
    EXPECT_EQ(mixed[4], static_cast<wchar_t>(0x100)); // above 255 untouched
    // Leading blanks are skipped and reading stops at the first character that is no digit.
    EXPECT_EQ(TextToIntW(L"  -12abc"), -12);
    EXPECT_STREQ(GetLoggedUserW(w), L"");
    EXPECT_EQ(NotSupported(), -1);
}

TEST(Portability, TimeText)
{
    wchar_t text[100];
    TimeToText(text, -1);
    // Only the shape is checked, as in "2025-01-01 00:00:00": 19 characters, a hyphen at index 4
    // and a colon at 13.
    EXPECT_EQ(wcslen(text), 19u);
    EXPECT_EQ(text[4], L'-');
    EXPECT_EQ(text[13], L':');
    time_t t = 1700000000;
    TimeToText(text, t);
    // The round trip is compared with t and not with a fixed text, which would depend on the time
    // zone of the machine.
    EXPECT_EQ(TextToTime(text), t);
    struct tm parts;
    localtime_r(&t, &parts);
    wchar_t *asc = AscTimeW(&parts);
    ASSERT_NE(asc, nullptr);
    // As with the C library's asctime, the text ends in a newline that callers have to expect.
    EXPECT_EQ(asc[wcslen(asc) - 1], L'\n');
}

TEST(Portability, ByteCodings)
{
    const unsigned char bytes[] = {'a', 0, '#'};
    char text[16];
    // A zero byte becomes "#0" and '#' becomes "##", so the result can be kept as a C string. The
    // count includes the terminator: 1 + 2 + 2 + 1 = 6.
    EXPECT_EQ(HashEscape(text, bytes, 3), 6);
    EXPECT_STREQ(text, "a#0##");
    EXPECT_EQ(HashEscape(nullptr, bytes, 3), 6);
    unsigned char back[16];
    // Read from the left: 'a', then "#0" gives zero, "##" gives '#', and the last '#' stands
    // before 'x', forms no pair and is kept. That makes five bytes, with no terminator counted.
    EXPECT_EQ(HashUnescape(back, "a#0###x"), 5);
    EXPECT_EQ(0, memcmp(back, "a\0##x", 5));

    const unsigned char one[] = {0x12};
    // The low half comes first: 0x12 gives 'A' + 2 = 'C' and then 'A' + 1 = 'B'. With the
    // terminator that is 3.
    EXPECT_EQ(NibbleEncode(text, one, 1), 3);
    EXPECT_STREQ(text, "CB");
    // The values sit on both sides of the sign bit, because the upper half of a byte from 0x80 on
    // is taken as negative. Decoding has to undo that.
    const unsigned char all[] = {0x00, 0x7F, 0x80, 0xFF};
    EXPECT_EQ(NibbleEncode(text, all, 4), 9);
    EXPECT_EQ(text[5], 0x39); // 0x80: second letter 'A' - 8
    EXPECT_EQ(NibbleDecode(back, text), 4);
    EXPECT_EQ(0, memcmp(back, all, 4));
}

TEST(Portability, FilesOnWidePaths)
{
    vt_test::TempInstall install;
    // Widening byte by byte is right only while the path is plain ASCII.
    std::wstring dir(install.root().begin(), install.root().end());
    wchar_t name[256];
    ASSERT_NE(MakeTempFileW(dir.c_str(), L"pre", name), nullptr);
    std::wstring made = name;
    // rfind with position 0 tests for a prefix without searching the rest of the text.
    EXPECT_EQ(made.rfind(dir + L"/pre", 0), 0u);
    struct stat st;
    EXPECT_EQ(StatFileW(name, &st), 0);
    EXPECT_EQ(RemoveFileW(name), 0);
    EXPECT_EQ(StatFileW(name, &st), -1);

    std::wstring file = dir + L"/wide.txt";
    // The ccs suffix asks for UTF-8 output. This test runs outside the locale fixture, and the
    // accented letters must still reach the file as UTF-8 bytes.
    FILE *f = OpenFileW(file.c_str(), L"w, ccs=utf-8");
    ASSERT_NE(f, nullptr);
    EXPECT_GT(PrintWideToFile(f, L"%s\n", L"\u00e9t\u00e9"), 0);
    fclose(f);
    EXPECT_EQ(vt_test::TempInstall::read_file(install.path("wide.txt")), "\xc3\xa9t\xc3\xa9\n");
    f = OpenFileW(file.c_str(), L"a+, ccs=utf-8");
    ASSERT_NE(f, nullptr);
    // Success is 0 here, whereas PrintWideToFile returns a positive count. The "a+" mode keeps the
    // earlier line, as the next read shows.
    EXPECT_EQ(PutWideToFile(f, L"\u20ac"), 0);
    fclose(f);
    EXPECT_EQ(vt_test::TempInstall::read_file(install.path("wide.txt")), "\xc3\xa9t\xc3\xa9\n\xe2\x82\xac");
    int fd = OpenFdW(file.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    close(fd);
    DIR *d = OpenDirW(dir.c_str());
    ASSERT_NE(d, nullptr);
    closedir(d);
    wchar_t exe[4096];
    ASSERT_NE(GetExePathW(exe, 4096), nullptr);
    EXPECT_EQ(exe[0], L'/');
}

TEST(Portability, AtomicFileReplacesWholeOrNothing)
{
    vt_test::TempInstall install;
    install.write_file("doc.xml", "old");
    // 0604 is an unusual mode, so finding it after Commit shows that it was carried over from the
    // replaced file and did not come from a default.
    chmod(install.path("doc.xml").c_str(), 0604);
    std::string p = install.path("doc.xml");
    std::wstring path(p.begin(), p.end());
    {
        // Goes out of scope without Commit, so the half-written text is dropped and the old
        // content stays in place.
        CAtomicFile dropped;
        FILE *f = dropped.Open(path.c_str());
        ASSERT_NE(f, nullptr);
        PrintWideToFile(f, L"half");
    }
    EXPECT_EQ(vt_test::TempInstall::read_file(p), "old");
    CAtomicFile file;
    ASSERT_NE(file.Open(path.c_str()), nullptr);
    PrintWideToFile(file.Stream(), L"new \u00e9");
    ASSERT_TRUE(file.Commit());
    EXPECT_EQ(vt_test::TempInstall::read_file(p), "new \xc3\xa9");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    DIR *d = opendir(install.root().c_str());
    int entries = 0;
    // Names with a leading dot are skipped except those starting with ".tmp", so a forgotten
    // temporary file would raise the count.
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.' || strncmp(e->d_name, ".tmp", 4) == 0)
            ++entries;
    closedir(d);
    EXPECT_EQ(entries, 2); // doc.xml and the sockets folder, no leftovers
}

TEST(Portability, RunCommandUsesNoShell)
{
    vt_test::TempInstall install;
    std::string marker = install.path("made");
    // A shell would end the command at the semicolon and create "made". Without one, touch gets a
    // single argument and creates "made;x".
    std::wstring cmd = L"/bin/touch " + std::wstring(marker.begin(), marker.end()) + L";x";
    // The result is a wait status, not an exit code, so it has to go through WIFEXITED and
    // WEXITSTATUS.
    int status = RunCommandW(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The ';' reached touch as part of the file name.
    struct stat st;
    EXPECT_EQ(stat((marker + ";x").c_str(), &st), 0);
    EXPECT_NE(stat(marker.c_str(), &st), 0);
}

// A file the kernel cannot execute is never run as shell text, whether it is
// named by path or found through PATH.
TEST(Portability, RunCommandNeverFallsBackToTheShell)
{
    vt_test::TempInstall install;
    std::string marker = install.path("ran");
    std::string script = install.path("noformat");
    // With no "#!" line the kernel refuses the file with ENOEXEC. The C library's execvp would
    // then hand it to /bin/sh, and the redirection would create the marker.
    install.write_file("noformat", ": > " + marker + "\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    const char *old_path = getenv("PATH");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string saved = old_path != nullptr ? old_path : "";
    // With the temporary folder as the whole PATH, the bare name "noformat" can only be found
    // there.
    setenv("PATH", install.root().c_str(), 1);
    for (const std::wstring &cmd : {std::wstring(script.begin(), script.end()), std::wstring(L"noformat")}) {
        int status = RunCommandW(cmd.c_str());
        // 127 is the exit code by which a child reports that it could not execute the command.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << status;
        struct stat st;
        EXPECT_NE(stat(marker.c_str(), &st), 0);
    }
    setenv("PATH", saved.c_str(), 1);
}

TEST(Portability, JoinThreadTimed)
{
    pthread_t quick;
    ASSERT_EQ(pthread_create(&quick, nullptr, [](void *) -> void * { return nullptr; }, nullptr), 0);
    EXPECT_EQ(JoinThreadTimed(quick, vt_test::scaled_ms(5000)), 0);

    // Static because a lambda passed to pthread_create as a plain function pointer cannot capture
    // anything.
    static std::atomic<bool> release{false};
    pthread_t slow;
    ASSERT_EQ(pthread_create(&slow, nullptr,
                             [](void *) -> void * {
                                 while (!release)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                 return nullptr;
                             },
                             nullptr),
              0);
    // A timeout of 0 only looks and does not wait. After -1 the thread is still joinable, which is
    // why the same handle can be tried again below.
    EXPECT_EQ(JoinThreadTimed(slow, 0), -1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(JoinThreadTimed(slow, 250), -1);
    auto took = std::chrono::steady_clock::now() - start;
    // The wait may last longer than asked but must not end early.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    // Has to come before the join without a limit, which would otherwise never return.
    release = true;
    EXPECT_EQ(JoinThreadTimed(slow, -1), 0);
}

TEST(Portability, SyncEventCounts)
{
    SyncEvent event{};
    // A refused creation leaves the marker at 0, so the event does not pass for a created one.
    EXPECT_EQ(CreateSyncEvent(&event, true, false), -1);
    EXPECT_EQ(event.marker, 0u);
    ASSERT_EQ(CreateSyncEvent(&event, false, false), 0);
    // Signals add up instead of merging: two sets let two waits through, and the third wait times
    // out.
    SetSyncEvent(&event);
    SetSyncEvent(&event);
    EXPECT_EQ(WaitSyncEvent(&event, 0), 0);
    EXPECT_EQ(WaitSyncEvent(&event, 0), 0);
    EXPECT_EQ(WaitSyncEvent(&event, 10), ETIMEDOUT);

    std::atomic<bool> woke{false};
    // Declared after the event and the flag it uses, so on leaving the test it is joined before
    // they are destroyed.
    std::jthread waiter([&] {
        EXPECT_EQ(WaitSyncEvent(&event, -1), 0);
        woke = true;
    });
    // Without a signal the wait goes on; the signal ends it.
    EXPECT_TRUE(vt_test::poll_until_waiting_on(event.condition));
    EXPECT_FALSE(woke);
    SetSyncEvent(&event);
    ASSERT_TRUE(vt_test::poll_until([&] { return woke.load(); }));
    // The waiter must have left the event before the event is destroyed.
    waiter.join();
    EXPECT_EQ(event.count, 0);
    EXPECT_EQ(DestroySyncEvent(&event), 0);
    // Destroying clears the marker, and a second destroy then still returns 0.
    EXPECT_NE(event.marker, kSyncEventMarker);
    EXPECT_EQ(DestroySyncEvent(&event), 0);
}

TEST(Portability, SyncEventWaitersShareSignalsExactly)
{
    SyncEvent event{};
    ASSERT_EQ(CreateSyncEvent(&event, false, false), 0);
    std::atomic<int> woken{0};
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            // The limit turns a lost signal into a failed count instead of a test that hangs.
            if (WaitSyncEvent(&event, vt_test::scaled_ms(10000)) == 0)
                ++woken;
        });
    // Every waiter waits before the first signal comes.
    EXPECT_TRUE(vt_test::poll_until_waiting_on(event.condition, 4));
    for (int i = 0; i < 4; ++i)
        SetSyncEvent(&event);
    // Joining first makes the count final and ensures that nobody still uses the event when it is
    // destroyed.
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(woken, 4);
    EXPECT_EQ(event.count, 0);
    DestroySyncEvent(&event);
}

TEST(Exceptions, CopiesOwnTexts)
{
    auto *first = new Exception(L"text", nullptr, 7);
    Exception copy(*first);
    // With the original gone, the copy can pass only if it holds the text itself. A null detail
    // stays null in the copy.
    delete first;
    EXPECT_STREQ(copy.GetText(), L"text");
    EXPECT_EQ(copy.GetDetail(), nullptr);
    EXPECT_EQ(copy.GetCode(), 7);
    Exception empty;
    EXPECT_EQ(empty.GetText(), nullptr);
    EXPECT_EQ(empty.GetCode(), 0);
    empty = copy;
    EXPECT_STREQ(empty.GetText(), L"text");
}

TEST(Exceptions, SystemTexts)
{
    MemoryException memory;
    // 12 is ENOMEM on Linux, and the text must be the one SystemErrorText gives for that code.
    EXPECT_EQ(memory.GetCode(), 12);
    wchar_t expected[256];
    SystemErrorText(ENOMEM, expected, 256);
    EXPECT_STREQ(memory.GetText(), expected);
    // The constructor reads errno, so it has to be set right before, with no call in between that
    // could change it.
    errno = 2;
    SystemException system;
    EXPECT_EQ(system.GetCode(), 2);
    SystemErrorText(2, expected, 256);
    EXPECT_STREQ(system.GetText(), expected);
    EXPECT_EQ(system.GetDetail(), nullptr);
    try {
        errno = EACCES;
        // The handler takes the base type, which shows that the code survives being caught as a
        // plain Exception.
        throw SystemException();
    } catch (const Exception &e) {
        EXPECT_EQ(e.GetCode(), EACCES);
    }
}

} // namespace
