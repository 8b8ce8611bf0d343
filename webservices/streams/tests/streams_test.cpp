#include "webservices/streams/streams.h"

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes deflate bit fields: plain values least-significant bit first,
// Huffman codes most-significant bit first.
struct BitWriter {
    Bytes out;
    int used = 8;
    void bit(int b)
    {
        if (used == 8) {
            out.push_back(0);
            used = 0;
        }
        out.back() = static_cast<uint8_t>(out.back() | (b << used++));
    }
    void bits(unsigned value, int count)
    {
        for (int i = 0; i < count; i++)
            bit((value >> i) & 1);
    }
    void code(unsigned value, int length)
    {
        for (int i = length - 1; i >= 0; i--)
            bit((value >> i) & 1);
    }
    // Fixed-code literal/length symbol.
    void fixed(unsigned sym)
    {
        if (sym < 144)
            code(0x30 + sym, 8);
        else if (sym < 256)
            code(0x190 + sym - 144, 9);
        else if (sym < 280)
            code(sym - 256, 7);
        else
            code(0xC0 + sym - 280, 8);
    }
};

struct Decoded {
    Bytes data;
    int error;
    int state;
    uint32_t delivered;
};

// Decodes raw deflate data one ReadByte at a time, or with Read in pieces
// of `piece` bytes.
Decoded decode(const Bytes &raw, int piece = 0)
{
    FILE *f = tmpfile();
    fwrite(raw.data(), 1, raw.size(), f);
    rewind(f);
    CFileStream file;
    CBufferedStream buffered;
    CDeflateStream inflater;
    file.Attach(f);
    EXPECT_TRUE(buffered.Attach(&file));
    inflater.Attach(&buffered);
    Decoded d;
    uint8_t b;
    Bytes buf(static_cast<size_t>(piece));
    if (piece > 0)
        for (int n; (n = inflater.Read(buf.data(), piece)) > 0;)
            d.data.insert(d.data.end(), buf.begin(), buf.begin() + n);
    else
        while (inflater.ReadByte(&b))
            d.data.push_back(b);
    d.error = inflater.error();
    d.delivered = inflater.delivered();
    d.state = inflater.state();
    fclose(f);
    return d;
}

Bytes zlib_raw_deflate(const Bytes &in, int level, int strategy)
{
    z_stream zs{};
    deflateInit2(&zs, level, Z_DEFLATED, -15, 9, strategy);
    Bytes out(deflateBound(&zs, in.size()) + 16);
    zs.next_in = const_cast<uint8_t *>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

} // namespace

TEST(FileStream, ReadsWritesLittleEndianAndSizes)
{
    FILE *f = tmpfile();
    CFileStream s;
    s.Attach(f);
    EXPECT_TRUE(s.WriteU32(0x11223344));
    EXPECT_TRUE(s.WriteU16(0xA1B2));
    EXPECT_EQ(s.WriteU8(0x7F), 1);
    EXPECT_EQ(s.Size(), 7);
    EXPECT_EQ(s.Tell(), 7);
    EXPECT_TRUE(s.AtEnd());
    ASSERT_TRUE(s.Seek(0));
    uint8_t raw[7];
    EXPECT_EQ(s.Read(raw, 7), 7);
    EXPECT_EQ(Bytes(raw, raw + 7), (Bytes{0x44, 0x33, 0x22, 0x11, 0xB2, 0xA1, 0x7F}));
    ASSERT_TRUE(s.Seek(0));
    uint32_t v32;
    uint16_t v16;
    EXPECT_TRUE(s.ReadU32(&v32));
    EXPECT_TRUE(s.ReadU16(&v16));
    EXPECT_EQ(v32, 0x11223344u);
    EXPECT_EQ(v16, 0xA1B2);
    EXPECT_FALSE(s.ReadU16(&v16)) << "only one byte is left";
    fclose(f);
}

TEST(BufferedStream, HoldsTheRestOfItsSourceAndBoundsSeeks)
{
    FILE *f = tmpfile();
    fwrite("0123456789", 1, 10, f);
    fseek(f, 0, SEEK_SET);
    CFileStream file;
    file.Attach(f);
    CBufferedStream b;
    ASSERT_TRUE(b.Attach(&file));
    EXPECT_EQ(b.Size(), 10);
    char buf[16] = {};
    EXPECT_EQ(b.Read(buf, 16), 10);
    EXPECT_STREQ(buf, "0123456789");
    EXPECT_TRUE(b.Seek(10));
    EXPECT_TRUE(b.AtEnd());
    EXPECT_FALSE(b.Seek(11));
    EXPECT_TRUE(b.Seek(3));
    uint8_t c;
    EXPECT_TRUE(b.ReadByte(&c));
    EXPECT_EQ(c, '3');
    EXPECT_EQ(b.Write("x", 1), 0);
    EXPECT_FALSE(b.Attach(nullptr));
    // The source's whole size must be read from its current position.
    fseek(f, 4, SEEK_SET);
    EXPECT_FALSE(b.Attach(&file));
    fclose(f);
}

TEST(DeflateStream, DecodesWhatZlibProducesWithEveryBlockKind)
{
    std::mt19937 rng(42);
    Bytes data;
    for (int i = 0; i < 200000; i++)
        data.push_back(static_cast<uint8_t>(i % 7 == 0 ? rng() : 'a' + (rng() % 5)));
    Bytes noise(40000);
    for (auto &x : noise)
        x = static_cast<uint8_t>(rng());
    data.insert(data.end(), noise.begin(), noise.end());
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) {
        for (int level : {0, 1, 9}) {
            SCOPED_TRACE(testing::Message() << "level " << level << " strategy " << strategy);
            Decoded d = decode(zlib_raw_deflate(data, level, strategy));
            EXPECT_EQ(d.error, 0);
            EXPECT_EQ(d.state, 0);
            EXPECT_TRUE(d.data == data);
        }
    }
}

// Bulk reads decode into the caller's buffer and take matches from it or,
// for what lies before the read, from the window: every piece size (matches
// inside a piece, across pieces, near and far, overlapping) must give the
// same bytes, and the window must carry over between reads.
TEST(DeflateStream, ReadsInPiecesOfAnySizeGiveTheSameBytes)
{
    std::mt19937 rng(7);
    Bytes data;
    for (int i = 0; i < 150000; i++)
        data.push_back(static_cast<uint8_t>(i % 11 == 0 ? rng() : "abcab"[rng() % 5]));
    for (int i = 0; i < 30000; i++) // long runs: matches of distance 1 to 3
        data.push_back(static_cast<uint8_t>('x' + (i / 1000) % 3));
    Bytes raw = zlib_raw_deflate(data, 9, Z_DEFAULT_STRATEGY);
    for (int piece : {1, 2, 7, 258, 4096, 40000, 1 << 20}) {
        Decoded d = decode(raw, piece);
        EXPECT_TRUE(d.data == data) << "pieces of " << piece;
        EXPECT_EQ(d.error, 0);
        EXPECT_EQ(d.delivered, data.size());
    }
}

TEST(DeflateStream, StoredBlockThenCleanEnd)
{
    // One final stored block of 5 bytes; its complement copy is wrong on
    // purpose: it is not compared.
    Bytes raw = {0x01, 0x05, 0x00, 0x12, 0x34, 'h', 'e', 'l', 'l', 'o'};
    FILE *f = tmpfile();
    fwrite(raw.data(), 1, raw.size(), f);
    rewind(f);
    CFileStream file;
    file.Attach(f);
    CBufferedStream buffered;
    ASSERT_TRUE(buffered.Attach(&file));
    CDeflateStream s;
    s.Attach(&buffered);
    char out[8] = {};
    EXPECT_EQ(s.Read(out, 8), 5);
    EXPECT_STREQ(out, "hello");
    uint8_t b;
    EXPECT_FALSE(s.ReadByte(&b));
    EXPECT_FALSE(s.ReadByte(&b));
    EXPECT_EQ(s.error(), 0);
    EXPECT_TRUE(s.AtEnd());
    EXPECT_EQ(s.delivered(), 5u);
    EXPECT_FALSE(s.Seek(0));
    EXPECT_EQ(s.Size(), 0);
    EXPECT_EQ(s.Tell(), 0);
    fclose(f);
}

TEST(DeflateStream, ErrorsStopTheStream)
{
    struct Case {
        const char *name;
        Bytes raw;
        int error;
        size_t delivered;
    };
    std::vector<Case> cases;
    {
        BitWriter w; // literal, then a match of distance 32768 (allowed by the format)
        w.bits(1, 1);
        w.bits(1, 2);
        w.fixed('a');
        w.fixed(257);     // length 3
        w.code(29, 5);    // distance code 29: base 24577
        w.bits(8191, 13); // 24577 + 8191 = 32768
        w.fixed(256);
        cases.push_back({"distance 32768", w.out, 3, 1});
    }
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(3, 2);
        cases.push_back({"block type 3", w.out, 2, 0});
    }
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        w.fixed('z');
        w.fixed(286);
        cases.push_back({"length symbol 286", w.out, 4, 1});
    }
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        w.fixed(257);
        w.code(30, 5);
        cases.push_back({"distance symbol 30", w.out, 4, 0});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = decode(c.raw);
        EXPECT_EQ(d.error, c.error);
        EXPECT_EQ(d.state, 0);
        EXPECT_EQ(d.data.size(), c.delivered);
    }
}

// A dynamic block whose code-length codes are 0, 1, 16 and 18 (2 bits each)
// and whose literal code has only 'A' and end-of-block; its one distance
// code has `distance_length` bits (0: no distance code at all).
static Bytes dynamic_block(bool leading_repeat, bool overrun, unsigned distance_length = 1)
{
    BitWriter w;
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(0, 5);  // HLIT 257
    w.bits(0, 5);  // HDIST 1
    w.bits(14, 4); // HCLEN 18: up to symbol 1 in the transmission order
    const int order[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (int sym : order)
        w.bits(sym == 0 || sym == 1 || sym == 16 || sym == 18 ? 2 : 0, 3);
    // canonical codes: 0 -> 00, 1 -> 01, 16 -> 10, 18 -> 11
    if (leading_repeat) {
        w.code(2, 2);
        w.bits(3, 2);
    }
    w.code(3, 2);
    w.bits(65 - 11, 7); // 65 zeros
    w.code(1, 2);       // 'A' length 1
    w.code(3, 2);
    w.bits(138 - 11, 7);
    w.code(3, 2);
    w.bits(overrun ? 127 : 52 - 11, 7);
    w.code(1, 2); // end-of-block length 1
    w.code(distance_length, 2); // the one distance code's length
    w.code(0, 1); // 'A'
    w.code(0, 1); // 'A'
    w.code(1, 1); // end of block
    return w.out;
}

TEST(DeflateStream, LeadingRepeatIsIgnoredAndOverrunningRepeatFails)
{
    Decoded plain = decode(dynamic_block(false, false));
    EXPECT_EQ(plain.data, (Bytes{'A', 'A'}));
    EXPECT_EQ(plain.error, 0);
    Decoded with16 = decode(dynamic_block(true, false));
    EXPECT_EQ(with16.data, plain.data);
    EXPECT_EQ(with16.error, 0);
    Decoded overrun = decode(dynamic_block(false, true));
    EXPECT_TRUE(overrun.data.empty());
    EXPECT_EQ(overrun.error, 1);
}

// zlib's raw inflate of the whole input, or nothing when it does not decode
// all of it.
static std::optional<Bytes> zlib_raw_inflate(const Bytes &raw)
{
    z_stream zs{};
    inflateInit2(&zs, -15);
    Bytes out(1024);
    zs.next_in = const_cast<uint8_t *>(raw.data());
    zs.avail_in = static_cast<uInt>(raw.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? std::optional<Bytes>(out) : std::nullopt;
}

// Literal-only data: a dynamic block without any distance code, which zlib
// decodes. Its set of distance code lengths is all zero and cannot be
// built, so this decoder refuses the block with error 2 before delivering
// any of it; the second input is the 25 bytes a fuzz run found.
TEST(DeflateStream, LiteralOnlyBlockIsRefusedAsAnUnbuildableSet)
{
    const Bytes found = {0xed, 0xc4, 0xc1, 0x0d, 0x80, 0x30, 0x08, 0x46, 0xe1, 0xf4, 0x92, 0xb5, 0xf8,
                         0x56, 0x2a, 0x05, 0xe3, 0xf8, 0x76, 0x00, 0x47, 0xe0, 0x92, 0xf8, 0x56};
    for (const Bytes &raw : {dynamic_block(false, false, 0), found}) {
        ASSERT_TRUE(zlib_raw_inflate(raw).has_value());
        Decoded d = decode(raw);
        EXPECT_TRUE(d.data.empty());
        EXPECT_EQ(d.state, CDeflateStream::kTableFailed);
        EXPECT_EQ(d.error, CDeflateStream::kBadBlock);
    }
}
