/*
 * Checks that the engine's deflate output is byte for byte what gzip produces, and that zlib can
 * decode it. Generated samples are written to a scratch folder, compressed by the engine through
 * stdio files, and compared with the output of /bin/gzip run on the same file at the same level.
 * The engine's output has no gzip header, so the helpers strip gzip's header and both trailers
 * before comparing. The samples come from seeded generators, so a failure can be reproduced.
 */
#include "webservices/streams/gzip_deflate.h"

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Returns void because gtest's ASSERT macros need it; a failed check leaves only this helper, and
// the calling test goes on.
void write_bytes(const std::string &path, const Bytes &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // An empty vector may have a null data(), so the write is skipped; the empty file still gets
    // created.
    if (!data.empty()) {
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    }
    fclose(f);
}

Bytes read_bytes(const std::string &path)
{
    std::string s = vt_test::TempInstall::read_file(path);
    return Bytes(s.begin(), s.end());
}

// Output of the engine: raw deflate data followed by the 8-byte trailer.
Bytes engine_compress(const std::string &in_path, const std::string &out_path, int level)
{
    FILE *in = fopen(in_path.c_str(), "rb");
    FILE *out = fopen(out_path.c_str(), "w+b");
    EXPECT_TRUE(in && out);
    deflate_set_level(level);
    EXPECT_EQ(deflate_file(in, out), 0);
    // The level outlasts the call, so it is put back to 9 for whatever compresses next.
    deflate_set_level(9);
    fclose(in);
    fclose(out);
    return read_bytes(out_path);
}

// Runs /bin/gzip with its input redirected from in_path; returns the raw
// deflate data of its output (gzip header of 10 bytes and trailer removed).
Bytes gzip_reference(const std::string &in_path, const std::string &out_path, int level)
{
    std::string level_arg = "-" + std::to_string(level);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child leaves through _exit because exit would run the parent's handlers and flush
        // its copied stdio buffers a second time. Status 127 makes a failed setup or exec show up
        // in the parent's check.
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0)
            _exit(127);
        execl("/bin/gzip", "gzip", level_arg.c_str(), "-n", "-c", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Bytes gz = read_bytes(out_path);
    EXPECT_GE(gz.size(), 18u);
    // Byte 3 holds the header flags. Zero means no optional field follows, so the header is
    // exactly 10 bytes and the cut below starts at the first deflate byte.
    EXPECT_EQ(gz[3], 0) << "no file name expected in the header";
    return Bytes(gz.begin() + 10, gz.end() - 8);
}

Bytes raw_inflate(const Bytes &raw)
{
    z_stream zs{};
    // Negative window bits select raw deflate, without header or checksum; 15 allows the full 32
    // KiB window.
    EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
    Bytes out;
    uint8_t buf[65536];
    zs.next_in = const_cast<uint8_t *>(raw.data());
    zs.avail_in = static_cast<uInt>(raw.size());
    int rc;
    do {
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    // Input left over here would mean stray bytes between the final block and the trailer.
    EXPECT_EQ(zs.avail_in, 0u);
    inflateEnd(&zs);
    return out;
}

struct Sample {
    const char *name;
    Bytes data;
};

Bytes text_sample(size_t size, uint32_t seed)
{
    static const char *words[] = {"update", "server", "patch", "file", "the", "of", "a", "signature",
                                  "index", "mail", "scan", "quarantine", "\n", ", ", ". ", "engine"};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        const char *w = words[rng() % 16];
        out.insert(out.end(), w, w + strlen(w));
        out.push_back(' ');
    }
    out.resize(size);
    return out;
}

Bytes random_sample(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto &b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

// Structured binary data: records with counters, small-alphabet noise, runs
// and back references at all distances, so that every block kind and long
// hash chains occur.
Bytes binary_sample(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        switch (rng() % 5) {
        case 0: {
            uint32_t v = static_cast<uint32_t>(out.size());
            for (int i = 0; i < 4; i++)
                out.push_back(static_cast<uint8_t>(v >> (8 * i)));
            break;
        }
        case 1:
            for (int i = 0, n = static_cast<int>(rng() % 40); i < n; i++)
                out.push_back(static_cast<uint8_t>(rng() % 4));
            break;
        case 2:
            out.insert(out.end(), rng() % 300, static_cast<uint8_t>(rng()));
            break;
        case 3:
            if (out.size() > 10) {
                // Distances go up to 40000, beyond the 32768 that deflate can express, so some
                // repeats are out of the encoder's reach. The size grows with each push, which
                // keeps the distance fixed and lets a copy overlap itself: distance 2 and length 5
                // after "ab" append "ababa".
                size_t dist = 1 + rng() % std::min<size_t>(out.size() - 1, 40000);
                size_t len = 3 + rng() % 300;
                for (size_t i = 0; i < len; i++)
                    out.push_back(out[out.size() - dist]);
            }
            break;
        default:
            out.push_back(static_cast<uint8_t>(rng()));
        }
    }
    out.resize(size);
    return out;
}

// After the window has slid, the bytes just past the end of the input are
// left-overs from 32 KiB earlier. The input ends with a string T that occurs
// twice before: once followed by two zero bytes, once by those left-overs.
// Which occurrence the encoder picks shows what it sees past the end.
Bytes stale_window_tail()
{
    const size_t n = 100000;
    Bytes d = random_sample(n, 10);
    // With the top bit set, filler bytes are 128 or more, so T, made of 1 to 10, occurs only where
    // it is placed.
    for (auto &b : d)
        b |= 0x80;
    const Bytes t = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::copy(t.begin(), t.end(), d.begin() + 80000);
    d[80010] = 0;
    d[80011] = 0;
    std::copy(t.begin(), t.end(), d.begin() + 90000);
    // These are d[67232] and d[67233], exactly 32768 before positions 100000 and 100001, the first
    // two past the end.
    d[90010] = d[n - 32768];
    d[90011] = d[n - 32767];
    std::copy(t.begin(), t.end(), d.end() - 10);
    return d;
}

std::vector<Sample> corpus()
{
    std::vector<Sample> c;
    c.push_back({"empty", {}});
    c.push_back({"one_byte", {'x'}});
    c.push_back({"short_text", text_sample(300, 1)});
    c.push_back({"text_200k", text_sample(200000, 2)});
    c.push_back({"binary_300k", binary_sample(300000, 3)});
    c.push_back({"incompressible_150k", random_sample(150000, 4)});
    c.push_back({"zeros_100k", Bytes(100000, 0)});
    Bytes mixed = binary_sample(2500000, 5);
    Bytes rnd = random_sample(70000, 6);
    // The noise is longer than the 32 KiB window, so data after it cannot match data before it.
    mixed.insert(mixed.begin() + 1000000, rnd.begin(), rnd.end());
    mixed.insert(mixed.end(), 5000, 0); // input that ends inside a run, after slides
    c.push_back({"large_mixed", mixed});
    Bytes window_edge = text_sample(65536 + 262, 7);
    c.push_back({"window_edge", window_edge});
    c.push_back({"stale_window_tail", stale_window_tail()});
    return c;
}

} // namespace

class GzipDeflate : public ::testing::Test {
protected:
    vt_test::TempInstall dir;
};

TEST_F(GzipDeflate, EmptyInputIsOneFixedBlockAndZeroTrailer)
{
    std::string in = dir.path("empty"), out = dir.path("empty.z");
    write_bytes(in, {});
    Bytes got = engine_compress(in, out, 9);
    // Bits are packed from the low end: 1 for the final block, 01 for fixed codes, then the seven
    // zero bits of end-of-block. These 10 bits fill 03 00; checksum and length are both zero.
    EXPECT_EQ(got, (Bytes{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(GzipDeflate, MatchesGzipLevel9ByteForByteAndInflates)
{
    for (const Sample &s : corpus()) {
        SCOPED_TRACE(s.name);
        std::string in = dir.path(s.name), out = dir.path(std::string(s.name) + ".vt"),
                    ref = dir.path(std::string(s.name) + ".gz");
        write_bytes(in, s.data);
        Bytes got = engine_compress(in, out, 9);
        // Must stop here on short output, since the next line steps back 8 bytes from the end.
        ASSERT_GE(got.size(), 8u);
        Bytes raw(got.begin(), got.end() - 8);
        EXPECT_TRUE(raw == gzip_reference(in, ref, 9)) << "compressed bytes differ from gzip -9 -n";
        EXPECT_TRUE(raw_inflate(raw) == s.data);

        uint32_t crc = static_cast<uint32_t>(crc32(0, s.data.data(), static_cast<uInt>(s.data.size())));
        uint32_t len = static_cast<uint32_t>(s.data.size());
        const uint8_t *t = got.data() + got.size() - 8;
        // The trailer is the CRC-32, then the input length, both little-endian. The top byte is
        // cast first so that its shift cannot overflow a signed int.
        EXPECT_EQ(t[0] | t[1] << 8 | t[2] << 16 | uint32_t(t[3]) << 24, crc);
        EXPECT_EQ(t[4] | t[5] << 8 | t[6] << 16 | uint32_t(t[7]) << 24, len);
    }
}

TEST_F(GzipDeflate, OtherLevelsMatchGzipToo)
{
    Bytes data = binary_sample(400000, 11);
    Bytes text = text_sample(100000, 12);
    data.insert(data.end(), text.begin(), text.end());
    std::string in = dir.path("levels");
    write_bytes(in, data);
    // gzip matches greedily up to level 3 and lazily from 4 on, so both methods are covered.
    for (int level : {1, 2, 3, 4, 6, 8}) {
        SCOPED_TRACE(level);
        Bytes got = engine_compress(in, dir.path("levels.vt"), level);
        Bytes raw(got.begin(), got.end() - 8);
        EXPECT_TRUE(raw == gzip_reference(in, dir.path("levels.gz"), level));
    }
}

TEST_F(GzipDeflate, SameInputTwiceGivesIdenticalOutput)
{
    std::string in = dir.path("twice");
    write_bytes(in, binary_sample(150000, 8));
    Bytes first = engine_compress(in, dir.path("a"), 9);
    write_bytes(dir.path("other"), random_sample(90000, 9));
    // Compressing unrelated data in between would expose any state that one run leaves behind for
    // the next.
    engine_compress(dir.path("other"), dir.path("b"), 9);
    Bytes second = engine_compress(in, dir.path("c"), 9);
    EXPECT_EQ(first, second);
}
