/*
 * Checks the virtual file functions over their two kinds of storage, a growing memory buffer and a
 * window onto a FILE. Most tests open a stream in an owning pointer, move data through it, and
 * compare return values, position and size. The file tests use content whose byte values equal
 * their offsets modulo 256, so a value read back tells where it came from. Failures are checked
 * through the library's error code, which has to be read before another call fails. Some tests
 * also look into the stream structure to see how its buffer grew.
 */
#include <vtux/errors.h>
#include <vtux/vfile.h>

#include "scripting/vfile/vfile_owner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using VfPtr = vt::unique_vfile;

core_error_code last_error()
{
    // Returns the code left by the latest failure, so it is meaningful only right after a call
    // that reported one.
    return *__debug_get_error();
}

// A temporary file holding the bytes 0, 1, 2, ... (mod 256).
FILE *counting_file(size_t length)
{
    FILE *file = tmpfile();
    std::vector<unsigned char> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    fwrite(bytes.data(), 1, bytes.size(), file);
    // The FILE is returned positioned at its end. The caller owns it until it hands it to a stream
    // opened with own set to 1.
    fflush(file);
    return file;
}

TEST(Vfile, MemoryLimitBoundsEveryWrite)
{
    VfPtr vf(vfmopen(10));
    ASSERT_TRUE(vf);
    char data[11] = "0123456789";
    // One byte too many refuses the whole write: nothing is stored and the size stays 0. Exactly
    // 10 bytes then fit, and after that not even one more.
    EXPECT_EQ(vfwrite(data, 1, 11, vf.get()), -1);
    EXPECT_EQ(last_error(), VT_ENOSPC);
    EXPECT_EQ(vfsize(vf.get()), 0u);
    EXPECT_EQ(vfwrite(data, 1, 10, vf.get()), 10);
    EXPECT_EQ(vfsize(vf.get()), 10u);
    EXPECT_EQ(vfwrite(data, 1, 1, vf.get()), -1);
    EXPECT_EQ(last_error(), VT_ENOSPC);
}

TEST(Vfile, MemoryGrowsInPageStepsAndReadsStopAtSize)
{
    VfPtr vf(vfmopen(VFILE_NO_LIMIT));
    std::vector<unsigned char> data(5000, 'x');
    data[4999] = 'y';
    EXPECT_EQ(vfwrite(data.data(), 1, data.size(), vf.get()), 5000);
    // 5000 bytes do not fit the initial 4096, and both doubling and rounding up to a 4096 step
    // give 8192.
    EXPECT_EQ(vf->capacity, 8192u);
    EXPECT_EQ(vf->size, 5000u);
    vfrewind(vf.get());
    std::vector<unsigned char> back(6000);
    // The read asks for 6000 bytes and stops at the 5000 written, not at the capacity of 8192. At
    // the end a read gives 0, not an error.
    EXPECT_EQ(vfread(back.data(), 1, back.size(), vf.get()), 5000);
    EXPECT_EQ(back[4999], 'y');
    EXPECT_EQ(vfread(back.data(), 1, back.size(), vf.get()), 0);
}

// A memory stream filled piece by piece at least doubles its buffer when
// it grows, so that each byte is copied a bounded number of times whatever
// the pieces: growing by what each piece needs copied the whole buffer
// again for every piece. Never past the stream's limit.
TEST(Vfile, MemoryGrowsByDoublingUpToItsLimit)
{
    struct Case {
        uint64_t limit;
        size_t piece;
        size_t total;
    } cases[] = {
        {VFILE_NO_LIMIT, 384 << 10, 16 << 20},      // the pieces of a decompressed directory
        {VFILE_NO_LIMIT, 1, 100000},                // byte by byte
        {(8 << 20) + 123, 100000, (8 << 20) + 123}, // up to a limit that is no page multiple
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.total);
        VfPtr vf(vfmopen(c.limit));
        ASSERT_TRUE(vf);
        std::vector<unsigned char> piece(c.piece, 'z');
        int growths = 0;
        for (size_t done = 0; done < c.total;) {
            // The last piece is cut so that the total is met exactly, which in the limited case
            // fills the stream to its very last byte.
            const size_t n = std::min(c.piece, c.total - done);
            const uint64_t before = vf->capacity;
            ASSERT_EQ(vfwrite(piece.data(), 1, n, vf.get()), static_cast<int64_t>(n));
            done += n;
            if (vf->capacity != before) {
                growths++;
                // With the limit of 8388731 the buffer doubles from 102400 up to 6553600; the next
                // doubling would pass the limit, so that step lands on the limit itself.
                EXPECT_TRUE(vf->capacity >= 2 * before || vf->capacity == c.limit) << before << " -> " << vf->capacity;
            }
            ASSERT_LE(vf->capacity, c.limit);
        }
        EXPECT_EQ(vf->size, c.total);
        // 4096 is the initial capacity. For 100000 single bytes the bound is ceil(4.6) + 1 = 6,
        // while the buffer grows five times, up to 131072.
        EXPECT_LE(growths, std::ceil(std::log2(c.total / 4096.0)) + 1);
    }
}

// One seek on a 100-byte stream. SEEK_END counts backwards here, unlike fseek: an offset of 10
// means position 90, and -1 would lie past the end.
struct SeekCase {
    int64_t offset;
    int whence;
    int64_t expected; // -1: refused with VT_EINVAL
};

TEST(Vfile, SeekTable)
{
    VfPtr vf(vfmopen(VFILE_NO_LIMIT));
    std::string data(100, 'a');
    vfwrite(data.data(), 1, data.size(), vf.get());
    const SeekCase cases[] = {
        {0, SEEK_END, 100}, {10, SEEK_END, 90}, {-1, SEEK_END, -1}, {101, SEEK_END, -1},
        {0, SEEK_SET, 0},   {100, SEEK_SET, 100}, {101, SEEK_SET, -1}, {-5, SEEK_SET, -1},
        {7, 3, -1},
    };
    for (const auto &c : cases) {
        // Each case starts from 50, so that a refused seek can be seen to leave the position
        // alone.
        vfseek(vf.get(), 50, SEEK_SET);
        int rc = vfseek(vf.get(), c.offset, c.whence);
        if (c.expected < 0) {
            EXPECT_EQ(rc, -1) << c.offset << "/" << c.whence;
            EXPECT_EQ(last_error(), VT_EINVAL);
            EXPECT_EQ(vftello(vf.get()), 50);
        } else {
            EXPECT_EQ(rc, 0) << c.offset << "/" << c.whence;
            EXPECT_EQ(vftello(vf.get()), c.expected);
        }
    }
    vfseek(vf.get(), 50, SEEK_SET);
    // SEEK_CUR takes a signed distance forwards, so -20 moves back from 50 to 30.
    EXPECT_EQ(vfseek(vf.get(), -20, SEEK_CUR), 0);
    EXPECT_EQ(vftello(vf.get()), 30);
}

TEST(Vfile, SeekFromEndOfEmptyStreamFails)
{
    VfPtr vf(vfmopen(VFILE_NO_LIMIT));
    // With size 0, -1 aims at position 1 and 1 aims at position -1; both lie outside, and only 0
    // is the end itself.
    EXPECT_EQ(vfseek(vf.get(), -1, SEEK_END), -1);
    EXPECT_EQ(vfseek(vf.get(), 1, SEEK_END), -1);
    EXPECT_EQ(vfseek(vf.get(), 0, SEEK_END), 0);
}

TEST(Vfile, LimitedWindowOverFile)
{
    FILE *file = counting_file(1000);
    VfPtr vf(vfoverlay(file, 100, 50, 1));
    ASSERT_TRUE(vf);
    EXPECT_EQ(vfsize(vf.get()), 50u);
    unsigned char buf[80];
    // The window covers file offsets 100 to 149, so a request for 80 bytes is cut to 50 although
    // the file goes on.
    EXPECT_EQ(vfread(buf, 1, 80, vf.get()), 50);
    EXPECT_EQ(buf[0], 100);
    EXPECT_EQ(buf[49], 149);
    EXPECT_EQ(vfread(buf, 1, 80, vf.get()), 0);
    EXPECT_EQ(vfseek(vf.get(), 0, SEEK_END), 0);
    EXPECT_EQ(vftello(vf.get()), 50);
    // The seek really moved the FILE: window start 100 plus position 50.
    EXPECT_EQ(ftello(file), 150);
}

TEST(Vfile, LimitedWindowShortTailGivesNoItem)
{
    FILE *file = counting_file(1000);
    VfPtr vf(vfoverlay(file, 0, 13, 1));
    unsigned char buf[16];
    // Two items of 8 are asked for, but 13 / 8 leaves one whole item.
    EXPECT_EQ(vfread(buf, 8, 2, vf.get()), 1);
    EXPECT_EQ(vfread(buf, 8, 1, vf.get()), 0); // 5 bytes left
    // The call returned no item, yet the 5 remaining bytes, 8 to 12, were copied and the position
    // moved to the end of the window.
    EXPECT_EQ(buf[4], 12);
    EXPECT_EQ(vftello(vf.get()), 13);
}

TEST(Vfile, WindowsOverOneFileKeepTheirOwnPositions)
{
    FILE *file = counting_file(1000);
    // Neither window owns the FILE, so both can be closed before the test closes it once itself.
    VfPtr first(vfoverlay(file, 0, 100, 0));
    VfPtr second(vfoverlay(file, 500, 100, 0));
    unsigned char a = 0, b = 0;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(vfread(&a, 1, 1, first.get()), 1);
        ASSERT_EQ(vfread(&b, 1, 1, second.get()), 1);
        EXPECT_EQ(a, i);
        // Interleaved reads work because each call seeks to its own stream's position first.
        // Offset 500 holds 244, the value modulo 256.
        EXPECT_EQ(b, static_cast<unsigned char>(500 + i));
    }
    first.reset();
    second.reset();
    fclose(file);
}

TEST(Vfile, UnboundedWindowGrowsAsWrittenAndIsBoundedBySize)
{
    FILE *file = counting_file(10);
    VfPtr vf(vfoverlay(file, 10, VFILE_NO_LIMIT, 1));
    // The window starts at the file's end and has no limit, so its size begins at 0 and follows
    // the writes. Seeking beyond what was written is refused.
    EXPECT_EQ(vfsize(vf.get()), 0u);
    EXPECT_EQ(vfwrite("abc", 1, 3, vf.get()), 3);
    EXPECT_EQ(vfsize(vf.get()), 3u);
    EXPECT_EQ(vfseek(vf.get(), 4, SEEK_SET), -1);
    vfrewind(vf.get());
    char back[3];
    EXPECT_EQ(vfread(back, 1, 3, vf.get()), 3);
    EXPECT_EQ(std::string(back, 3), "abc");
}

TEST(Vfile, WholeFileTakesLengthAndStartsAtZero)
{
    FILE *file = counting_file(300);
    VfPtr vf(vfopen(file, 1));
    EXPECT_EQ(vfsize(vf.get()), 300u);
    // counting_file leaves the FILE at its end, yet the stream starts at 0 and takes its size from
    // the file's length.
    EXPECT_EQ(vftello(vf.get()), 0);
    unsigned char buf[4];
    vfseek(vf.get(), 4, SEEK_END);
    EXPECT_EQ(vfread(buf, 1, 4, vf.get()), 4);
    // Four bytes back from the end are offsets 296 to 299; 299 modulo 256 is 43.
    EXPECT_EQ(buf[3], static_cast<unsigned char>(299));
}

TEST(Vfile, OpenFailuresSetTheirCodes)
{
    EXPECT_EQ(vfopen(nullptr, 0), nullptr);
    EXPECT_EQ(last_error(), VT_EINVAL);
    EXPECT_EQ(vffopen("/nonexistent/dir/file", "r"), nullptr);
    EXPECT_EQ(last_error(), VT_ESYSTEM);
    EXPECT_EQ(vfclose(nullptr), 0);
    EXPECT_EQ(vftello(nullptr), -1);
    // The size is unsigned, so its error value is the largest one instead of -1.
    EXPECT_EQ(vfsize(nullptr), UINT64_MAX);
}

TEST(Vfile, DetachHandsOverTheBuffer)
{
    VfPtr vf(vfmopen(VFILE_NO_LIMIT));
    vfwrite("hello", 1, 5, vf.get());
    unsigned char *buffer = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(vfdetachbuffer(vf.get(), &buffer, &length), 0);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 5), "hello");
    // The detached buffer belongs to the caller, who releases it with free.
    free(buffer);
    char c;
    EXPECT_EQ(vfread(&c, 1, 1, vf.get()), -1); // position 5 lies past the empty stream
    EXPECT_EQ(last_error(), VT_EINVAL);
    // With its buffer gone the stream has nothing more to hand over, but after a rewind it can be
    // written again and allocates a new one.
    EXPECT_EQ(vfdetachbuffer(vf.get(), &buffer, &length), -1);
    vfrewind(vf.get());
    EXPECT_EQ(vfwrite("x", 1, 1, vf.get()), 1);
}

TEST(Vfile, BorrowedBufferIsReadOnlyAndSurvivesClose)
{
    static const char text[] = "script";
    VFILE *vf = vfmopen_borrowed(text, 6);
    char back[6];
    EXPECT_EQ(vfread(back, 1, 6, vf), 6);
    vfrewind(vf);
    EXPECT_EQ(vfwrite("X", 1, 1, vf), -1);
    // Closing must not free the borrowed text, which is static storage here.
    EXPECT_EQ(vfclose(vf), 0);
    EXPECT_STREQ(text, "script");
}

} // namespace
