// Statistics files against hand-built bytes, round trips, gap filling and
// the damaged files a reader must refuse.
#include <vtux/stats.h>

#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Stores v with its lowest byte first, whatever the byte order of the host. The index is
// unchecked, so b must already reach at + 4. The value 1064 (0x428) becomes 28 04 00 00.
void put32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

void put64(Bytes &b, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// A header laid out by hand from the format's description.
Bytes header(const std::vector<std::string> &names, int64_t last, uint32_t mode)
{
    // 24 leading bytes and 16 name slots of 64 bytes end at 1048, followed by the 8-byte stamp and
    // the 4-byte mode. The last 4 bytes stay zero, as do bytes 20 to 23, which the damaged-header
    // test sets to provoke a refusal.
    Bytes b(1064, 0);
    const unsigned char magic[13] = {0xE7, 0x00, 'V', 'T', 'S', 'F', 'F', 'S', 'T', 'V', 0x00, 0x7E, 0x00};
    memcpy(b.data(), magic, sizeof magic);
    put32(b, 16, static_cast<uint32_t>(names.size()));
    // The zero fill ends each name, so a name may have 63 characters at the most. A seventeenth
    // name would land on the stamp at 1048.
    for (size_t i = 0; i < names.size(); i++)
        memcpy(b.data() + 24 + 64 * i, names[i].data(), names[i].size());
    put64(b, 1048, static_cast<uint64_t>(last));
    put32(b, 1056, mode);
    return b;
}

void add_row(Bytes &b, const std::vector<uint32_t> &counters)
{
    // The old size is where the new row starts, so it must be taken before the resize. A row holds
    // 16 counters of 4 bytes, and those not listed stay zero.
    size_t at = b.size();
    b.resize(at + 64, 0);
    for (size_t i = 0; i < counters.size(); i++)
        put32(b, at + 4 * i, counters[i]);
}

class StatsTest : public ::testing::Test {
protected:
    // No file is made at path itself, so each test starts without a statistics file and either
    // writes one or lets the library create it.
    void SetUp() override
    {
        // The product user and group come from the owner of the installed
        // core library file: the test's own user.
        install.write_file("var/lib/libvtux.so", "");
        path = install.path("var/stats/test.stats");
        install.write_file("var/stats/.keep", "");
    }
    void write(const Bytes &b) const
    {
        install.write_file("var/stats/test.stats", std::string(b.begin(), b.end()));
    }
    Bytes read() const
    {
        std::string s = vt_test::TempInstall::read_file(path);
        return Bytes(s.begin(), s.end());
    }
    vt_test::TempInstall install;
    std::string path;
};

// Closes the library handle at the end of the scope, also when a failed ASSERT leaves the test
// early. Where a test needs the file closed before its next step, the Handle sits in an inner
// block.
struct Handle {
    libstats_handle *h = nullptr;
    ~Handle() { libstats_file_close(h); }
};

TEST_F(StatsTest, NewFileIsExactlyTheDescribedHeader)
{
    Handle f;
    // The 2 is the mode that ends up at offset 1056, and the 1 opens for writing and creates a
    // missing file. The column names end with a null pointer.
    ASSERT_EQ(libstats_file_open(&f.h, path.c_str(), 2, 1, "vtregd", "vtscand", nullptr), VT_OK);
    // Comparing whole files also fixes the unused bytes at zero, the stamp at 0 until a row is
    // written, and the absence of rows.
    EXPECT_EQ(read(), header({"vtregd", "vtscand"}, 0, 2));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(StatsTest, WriterNeverFollowsALinkPlantedAtTheName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to plant the link as another user";
    // The folder belongs to another user ("nobody"), who links the name to a
    // file of root's; the writer (root) must neither cut nor own that file.
    const uid_t other = 65534;
    // The child process below runs as the other user and has to pass through this folder to reach
    // var/stats.
    ASSERT_EQ(chmod(install.root().c_str(), 0755), 0);
    ASSERT_EQ(chown(install.path("var/stats").c_str(), other, other), 0);
    std::string target = install.path("etc/root-only");
    // Sized like a header, one whole row and 10 stray bytes, so that cutting a partial row through
    // the link would show as changed content.
    std::string content(1064 + 64 + 10, 'r');
    install.write_file("etc/root-only", content);
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    // Root cannot be regained after setuid, hence the separate process. The group has to change
    // first, while the process still has the right to do so. Result 1 means the switch failed, 2
    // that the link could not be made.
    ASSERT_EQ(vt_test::in_child([&] {
                  if (setgid(other) != 0 || setuid(other) != 0)
                      return 1;
                  return symlink(target.c_str(), path.c_str()) == 0 ? 0 : 2;
              }),
              0);
    Handle f;
    EXPECT_EQ(libstats_file_open(&f.h, path.c_str(), 2, 1, "vtregd", nullptr), VT_EFAULT);
    EXPECT_EQ(vt_test::TempInstall::read_file(target), content);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // The wider mask 07777 also catches a change to the set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(StatsTest, MissingFileWithoutCreateFails)
{
    Handle f;
    EXPECT_EQ(libstats_file_open(&f.h, path.c_str(), 2, 0, nullptr), VT_EFAULT);
    EXPECT_EQ(f.h, nullptr);
}

TEST_F(StatsTest, ReaderTakesHandBuiltRowsAtTheEndOfItsArrays)
{
    // The columns are deliberately out of alphabetical order, so a reader that sorted them would
    // return the wrong counters. Row r holds r for "b" and 100 + r for "a".
    Bytes b = header({"b", "a"}, time(nullptr), 2);
    for (uint32_t r = 1; r <= 5; r++)
        add_row(b, {r, 100 + r});
    write(b);
    Handle f;
    ASSERT_EQ(libstats_file_open(&f.h, path.c_str(), 0, 0, nullptr), VT_OK);
    EXPECT_EQ(f.h->column_count, 2u);
    EXPECT_STREQ(f.h->columns[1], "a");
    EXPECT_EQ(f.h->row_count, 5u);
    uint32_t current = 0;
    ASSERT_EQ(libstats_get_current(f.h, "a", &current), VT_OK);
    // The current value comes from the last row: 100 + 5.
    EXPECT_EQ(current, 105u);
    const char *names[] = {"a", "nope", "b"};
    uint32_t **rows = nullptr;
    // Twelve positions for five rows: the rows are aligned to the end, so positions 0 to 6 are
    // zero and 7 to 11 hold rows 1 to 5. At position 7, "a" gives 100 + 7 - 6 = 101. An unknown
    // name does not fail the call, its array just holds zeros.
    ASSERT_EQ(libstats_read_stats(f.h, names, 3, 12, &rows), VT_OK);
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(rows[0][i], 0u);
        EXPECT_EQ(rows[2][i], 0u);
    }
    for (uint32_t i = 7; i < 12; i++) {
        EXPECT_EQ(rows[0][i], 100 + i - 6);
        EXPECT_EQ(rows[1][i], 0u);
        EXPECT_EQ(rows[2][i], i - 6);
    }
    libstats_free_stats(rows, 3);
}

// Long windows are read in blocks of rows: every row lands in its place,
// across block boundaries, whether the window starts at the first row or
// inside the file.
TEST_F(StatsTest, LongWindowsReadEveryRow)
{
    Bytes b = header({"n"}, time(nullptr), 2);
    // No row holds 0, so a skipped row cannot pass for the zero padding in front of the data.
    for (uint32_t r = 0; r < 2500; r++)
        add_row(b, {r * 3 + 1});
    write(b);
    Handle f;
    ASSERT_EQ(libstats_file_open(&f.h, path.c_str(), 0, 0, nullptr), VT_OK);
    const char *names[] = {"n"};
    // With 2500 rows, a window of 2048 starts at row 452, 2500 covers the file exactly, and 3000
    // begins with 500 zeros.
    for (uint32_t window : {2048u, 2500u, 3000u}) {
        uint32_t **rows = nullptr;
        ASSERT_EQ(libstats_read_stats(f.h, names, 1, window, &rows), VT_OK);
        for (uint32_t i = 0; i < window; i++) {
            // The sum has to be signed: position 0 of the 3000 window is row -500, which means
            // padding.
            const int64_t row = static_cast<int64_t>(i) + 2500 - window; // row of the file at position i
            ASSERT_EQ(rows[0][i], row < 0 ? 0u : static_cast<uint32_t>(row) * 3 + 1) << window << " at " << i;
        }
        libstats_free_stats(rows, 1);
    }
}

TEST_F(StatsTest, RowsRoundTripThroughASecondHandle)
{
    {
        Handle w;
        ASSERT_EQ(libstats_file_open(&w.h, path.c_str(), 2, 1, "x", nullptr), VT_OK);
        ASSERT_EQ(libstats_add_column(w.h, "y"), VT_OK);
        for (uint32_t i = 0; i < 3; i++) {
            ASSERT_EQ(libstats_set_current(w.h, "x", i), VT_OK);
            ASSERT_EQ(libstats_set_current(w.h, "y", 1000 * i), VT_OK);
            ASSERT_EQ(libstats_write_stats(w.h), VT_OK);
        }
        EXPECT_EQ(libstats_set_current(w.h, "z", 1), VT_ENOENT);
    }
    // The writer was closed with the block above, so this sees its final file: one row for each of
    // the three writes.
    Bytes b = read();
    ASSERT_EQ(b.size(), 1064u + 3 * 64);
    Bytes expect = header({"x", "y"}, 0, 2);
    int64_t stamp = 0;
    // The stamp depends on the clock. It is decoded and checked to within 5 seconds, then copied
    // into the expected bytes so that everything else can be compared exactly.
    for (int i = 0; i < 8; i++)
        stamp |= static_cast<int64_t>(b[1048 + i]) << (8 * i);
    EXPECT_LE(std::abs(stamp - time(nullptr)), 5);
    put64(expect, 1048, static_cast<uint64_t>(stamp));
    for (uint32_t i = 0; i < 3; i++)
        add_row(expect, {i, 1000 * i});
    EXPECT_EQ(b, expect);

    Handle r;
    ASSERT_EQ(libstats_file_open(&r.h, path.c_str(), 0, 0, nullptr), VT_OK);
    const char *names[] = {"y"};
    uint32_t **rows = nullptr;
    // A window shorter than the file gives the newest rows, here the second and third.
    ASSERT_EQ(libstats_read_stats(r.h, names, 1, 2, &rows), VT_OK);
    EXPECT_EQ(rows[0][0], 1000u);
    EXPECT_EQ(rows[0][1], 2000u);
    libstats_free_stats(rows, 1);
}

TEST_F(StatsTest, ReopeningFillsTheUnrecordedIntervals)
{
    struct Case {
        uint32_t mode;
        int64_t age;
        size_t added;
        uint32_t filled;
    };
    // Mode 1 repeats the last row's counter in the added rows and mode 2 adds zeros. An age of
    // 1000 seconds yields three rows, 200 seconds none.
    for (const Case &c : {Case{1, 1000, 3, 7}, Case{2, 1000, 3, 0}, Case{1, 200, 0, 0}}) {
        Bytes b = header({"n"}, time(nullptr) - c.age, c.mode);
        add_row(b, {7});
        write(b);
        Handle f;
        // The open passes mode 0, yet the cases differ, so the mode stored in the file decides the
        // filling. The file is read while the handle is open, which shows that the rows are added
        // by the open itself.
        ASSERT_EQ(libstats_file_open(&f.h, path.c_str(), 0, 1, nullptr), VT_OK);
        Bytes after = read();
        ASSERT_EQ(after.size(), 1064 + 64 * (1 + c.added)) << "mode " << c.mode << " age " << c.age;
        for (size_t r = 0; r < c.added; r++)
            EXPECT_EQ(after[1064 + 64 * (1 + r)], c.filled);
    }
}

TEST_F(StatsTest, WriterCutsAPartialRowAndReaderLeavesIt)
{
    // With a stamp of 0 the writer must add no rows, or the final size check would fail.
    Bytes b = header({"n"}, 0, 2);
    for (uint32_t r = 0; r < 5; r++)
        add_row(b, {r});
    // The file is now 1394 bytes long: the header, 320 bytes of rows and 10 bytes that make no
    // row.
    b.resize(b.size() + 10, 0xAA);
    write(b);
    {
        Handle reader;
        ASSERT_EQ(libstats_file_open(&reader.h, path.c_str(), 0, 0, nullptr), VT_OK);
        EXPECT_EQ(reader.h->row_count, 5u);
        EXPECT_EQ(read().size(), 1064u + 320 + 10);
    }
    Handle writer;
    ASSERT_EQ(libstats_file_open(&writer.h, path.c_str(), 0, 1, nullptr), VT_OK);
    EXPECT_EQ(read().size(), 1064u + 320);
}

TEST_F(StatsTest, ColumnLimitsAndDuplicates)
{
    Handle f;
    ASSERT_EQ(libstats_file_open(&f.h, path.c_str(), 2, 1, "c0", nullptr), VT_OK);
    EXPECT_EQ(libstats_add_column(f.h, "c0"), VT_EFAULT);
    // "c0" and these fifteen fill all 16 name slots of the header, so the next name has no place.
    for (int i = 1; i < 16; i++)
        ASSERT_EQ(libstats_add_column(f.h, ("c" + std::to_string(i)).c_str()), VT_OK);
    EXPECT_EQ(libstats_add_column(f.h, "c16"), VT_ENOMEM);
    // A long name is cut to 63 characters in the file and in look-ups.
    Handle g;
    std::string long_name(80, 'q');
    std::string other = install.path("var/stats/other.stats");
    ASSERT_EQ(libstats_file_open(&g.h, other.c_str(), 2, 1, long_name.c_str(), nullptr), VT_OK);
    EXPECT_EQ(strlen(g.h->columns[0]), 63u);
    EXPECT_EQ(libstats_set_current(g.h, long_name.substr(0, 63).c_str(), 1), VT_OK);
}

TEST_F(StatsTest, DamagedHeadersAreRefused)
{
    // Each buffer departs from the plain header in one point: a count above 16, a non-zero
    // reserved field, a wrong magic byte, or a length below 1064.
    Bytes count17 = header({}, 0, 2);
    put32(count17, 16, 17);
    Bytes reserved = header({}, 0, 2);
    put32(reserved, 20, 1);
    Bytes magic = header({}, 0, 2);
    magic[2] = 'X';
    Bytes shortened = header({}, 0, 2);
    shortened.resize(100);
    for (const Bytes &b : {count17, reserved, magic, shortened}) {
        write(b);
        Handle f;
        EXPECT_EQ(libstats_file_open(&f.h, path.c_str(), 0, 0, nullptr), VT_EFAULT);
        EXPECT_EQ(f.h, nullptr);
    }
}

} // namespace
