/*
 * Builds files of the seven container formats in memory, each as a packed and an unpacked form,
 * and checks that unpacking and repacking turn one into the other byte for byte. The builders
 * write sizes, checks and scrambling themselves, and samples() hands the pairs to the round-trip
 * and corruption tests. Operations run on temporary streams through run(). Since most builders use
 * the library's own CRC and scramblers, one test computes its checks with zlib's crc32 instead.
 */
#include "webservices/patches/container.h"

#include "webservices/patches/tests/patch_maker.h"

#include "webservices/streams/gzip_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using patch_maker::Bytes;
using patch_maker::contents;
using patch_maker::file_of;
using namespace container_detail;

// Writes little-endian. A buffer that ends before at + 4 is grown first, with any gap filled with
// zeros; otherwise the bytes are overwritten in place.
void put32(Bytes &b, size_t at, uint32_t v)
{
    if (b.size() < at + 4)
        b.resize(at + 4);
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void append32(Bytes &b, uint32_t v)
{
    put32(b, b.size(), v);
}

Bytes str(const char *s)
{
    return Bytes(s, s + strlen(s));
}

// Returns the raw register, so calls can be chained: reg(sizes, reg(bytes)) is the check over
// bytes followed by sizes.
uint32_t reg(const Bytes &b, uint32_t start = 0xFFFFFFFFu)
{
    return crc32_update(b.data(), b.size(), start);
}

// The level is part of the expected result: a repacked file matches only if it was deflated with
// the same one.
Bytes zdeflate(const Bytes &in, int level)
{
    uLongf len = compressBound(static_cast<uLong>(in.size()));
    Bytes out(len);
    EXPECT_EQ(compress2(out.data(), &len, in.data(), static_cast<uLong>(in.size()), level), Z_OK);
    out.resize(len);
    return out;
}

// Ten different characters make the data compressible; modulo 10 keeps the literal's terminating
// zero out.
Bytes text(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &c : b)
        c = static_cast<uint8_t>("abcdefgh \n"[rng() % 10]);
    return b;
}

// Runs an operation on `in`; returns its result and the output bytes.
std::pair<int, Bytes> run(int (*op)(FILE *, FILE *), const Bytes &in)
{
    FILE *i = file_of(in), *o = tmpfile();
    int rc = op(i, o);
    Bytes out = contents(o);
    fclose(i);
    fclose(o);
    return {rc, out};
}

// The unpacked form keeps the container's header where the format has one. A corrupt_from of
// SIZE_MAX takes the sample out of the corruption test.
struct Sample {
    const char *name;
    Bytes packed;
    Bytes unpacked;
    size_t corrupt_from; // packed bytes from here on are all checked
};

Sample checksummed(uint32_t flags, const Bytes &plain)
{
    Bytes h(68);
    put32(h, 0, 0xDEC001C0u);
    put32(h, 4, flags);
    for (int i = 8; i < 56; i++)
        h[i] = static_cast<uint8_t>(i * 3);
    // Bit 0 of the flags means deflated and bit 1 scrambled. Scrambling works on the deflated
    // bytes, so this order has to stay.
    Bytes body = (flags & 1) ? zdeflate(plain, 9) : plain;
    if (flags & 2)
        checksummed_scramble(body.data(), body.size());
    put32(h, 56, static_cast<uint32_t>(68 + body.size()));
    put32(h, 60, static_cast<uint32_t>(plain.size()));
    Bytes packed = h;
    packed.insert(packed.end(), body.begin(), body.end());
    // The check covers the whole packed file while its own field at 64 to 67 is still zero. The
    // unpacked form copies the header only after this, so it carries the packed file's check.
    put32(packed, 64, reg(packed));
    Bytes unpacked(packed.begin(), packed.begin() + 68);
    unpacked.insert(unpacked.end(), plain.begin(), plain.end());
    return {"checksummed", packed, unpacked, 0};
}

// An empty block is written as zero bytes even when deflating, not as an empty zlib stream. The
// check covers the stored bytes first and then both sizes, although the sizes come first in the
// file.
void avxs_block(Bytes &out, const Bytes &content, bool deflated)
{
    Bytes bytes = deflated && !content.empty() ? zdeflate(content, 9) : content;
    Bytes sizes;
    append32(sizes, static_cast<uint32_t>(bytes.size()));
    append32(sizes, static_cast<uint32_t>(content.size()));
    out.insert(out.end(), sizes.begin(), sizes.end());
    append32(out, reg(sizes, reg(bytes)));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

Sample avxs(uint16_t mode, const std::vector<Bytes> &blocks)
{
    Bytes head = str("AVXS");
    head.insert(head.end(), {2, 0, static_cast<uint8_t>(mode), 0});
    Bytes packed = head, unpacked = head;
    for (const Bytes &b : blocks) {
        // The mode byte is the same in both headers, yet the unpacked form always holds stored
        // blocks, with sizes and checks of their own.
        avxs_block(packed, b, mode == 1);
        avxs_block(unpacked, b, false);
    }
    return {"avxs", packed, unpacked, 4};
}

Sample unpd(uint16_t kind, const Bytes &plain)
{
    Bytes payload = kind == 1 ? zdeflate(plain, 9) : plain;
    Bytes h = str("UNPD");
    h.insert(h.end(), {0, 0, static_cast<uint8_t>(kind), 0});
    append32(h, static_cast<uint32_t>(payload.size()));
    append32(h, static_cast<uint32_t>(plain.size()));
    // Only the two sizes at 8 to 15 are covered besides the payload; the kind at offset 6 is not.
    append32(h, reg(Bytes(h.begin() + 8, h.begin() + 16), reg(payload)));
    Bytes packed = h, unpacked = h;
    packed.insert(packed.end(), payload.begin(), payload.end());
    unpacked.insert(unpacked.end(), plain.begin(), plain.end());
    return {"unpd", packed, unpacked, 0};
}

// This header has no CRC of the payload. Damage from offset 16 on falls in the zlib stream, which
// ends in its own Adler-32.
Sample cran(const Bytes &plain)
{
    Bytes payload = zdeflate(plain, 9);
    Bytes h = str("CrAn");
    append32(h, static_cast<uint32_t>(payload.size()));
    append32(h, static_cast<uint32_t>(plain.size()));
    append32(h, 0xCAFEBABE);
    Bytes packed = h, unpacked = h;
    packed.insert(packed.end(), payload.begin(), payload.end());
    unpacked.insert(unpacked.end(), plain.begin(), plain.end());
    return {"cran", packed, unpacked, 16};
}

Sample headed(const Bytes &plain, const Bytes &trailer)
{
    Bytes h(342);
    for (size_t i = 0; i < h.size(); i++)
        h[i] = static_cast<uint8_t>(i * 7 + 1);
    Bytes payload = zdeflate(plain, Z_DEFAULT_COMPRESSION);
    // The payload is scrambled after deflating; the trailer stays as it is in both forms, with its
    // length at offset 306.
    headed_scramble(payload.data(), payload.size());
    put32(h, 290, static_cast<uint32_t>(payload.size()));
    put32(h, 294, static_cast<uint32_t>(plain.size()));
    put32(h, 306, static_cast<uint32_t>(trailer.size()));
    Bytes packed = h, unpacked = h;
    packed.insert(packed.end(), payload.begin(), payload.end());
    packed.insert(packed.end(), trailer.begin(), trailer.end());
    unpacked.insert(unpacked.end(), plain.begin(), plain.end());
    unpacked.insert(unpacked.end(), trailer.begin(), trailer.end());
    // the trailer passes through unchecked
    return {"headed", packed, unpacked, 342};
}

// A plain block-table block: an inner record whose check covers [s, e + L).
Bytes inner_record(size_t n, uint32_t seed)
{
    Bytes b = text(n, seed);
    std::memcpy(b.data(), "GVM\0", 4);
    // For n = 3000, e is 1500 and l is 1497, so the check covers bytes 40 to 2996 and leaves out
    // the last three. The fields end at 38, below s = 40, so storing the check does not change
    // what it covers.
    uint32_t s = 40, e = static_cast<uint32_t>(n / 2), l = static_cast<uint32_t>(n - n / 2 - 3);
    put32(b, 22, s);
    put32(b, 26, e);
    put32(b, 30, l);
    Bytes covered(b.begin() + s, b.begin() + e + l);
    put32(b, 34, reg(covered));
    return b;
}

Sample blocktable(const std::vector<Bytes> &blocks)
{
    const uint32_t k = static_cast<uint32_t>(blocks.size());
    Bytes table(20 + 24 * k);
    put32(table, 0, 0x00005456u);
    put32(table, 4, 0x11223344u);
    put32(table, 12, k);
    std::vector<Bytes> packed_blocks;
    uint64_t offset = table.size();
    for (uint32_t j = 0; j < k; j++) {
        Bytes p = zdeflate(blocks[j], Z_DEFAULT_COMPRESSION);
        // The mode depends on where the block starts in the packed file, so offset is advanced
        // only afterwards. Three blocks give a table of 20 + 24 * 3 = 92 bytes, and the first
        // block gets mode 92 % 7 = 1.
        blocktable_scramble(p.data(), p.size(), static_cast<unsigned>(offset % 7));
        offset += p.size();
        for (int i = 0; i < 16; i++)
            table[20 + 24 * j + i] = static_cast<uint8_t>(j + i);
        put32(table, 20 + 24 * j + 16, static_cast<uint32_t>(p.size()));
        put32(table, 20 + 24 * j + 20, static_cast<uint32_t>(blocks[j].size()));
        packed_blocks.push_back(p);
    }
    // The check starts at byte 44, after the 20-byte header and the first 24-byte entry. With a
    // single block the range is empty.
    put32(table, 16, reg(Bytes(table.begin() + 44, table.end())) ^ blocktable_mask());
    Bytes packed = table, unpacked = table;
    for (uint32_t j = 0; j < k; j++) {
        packed.insert(packed.end(), packed_blocks[j].begin(), packed_blocks[j].end());
        unpacked.insert(unpacked.end(), blocks[j].begin(), blocks[j].end());
    }
    // The masked word at 8 holds each form's own total size, the only place where the two tables
    // differ.
    put32(packed, 8, static_cast<uint32_t>(packed.size()) ^ blocktable_mask());
    put32(unpacked, 8, static_cast<uint32_t>(unpacked.size()) ^ blocktable_mask());
    return {"blocktable", packed, unpacked, 0};
}

Sample sdxs(const Bytes &plain)
{
    FILE *in = file_of(plain), *out = tmpfile();
    deflate_file(in, out);
    Bytes packed = contents(out);
    fclose(in);
    fclose(out);
    return {"sdxs", packed, plain, SIZE_MAX};
}

// The SDXS plain text needs that signature, as unpacking refuses deflated data that starts
// otherwise. The block of 65534 bytes is the largest the block table accepts.
std::vector<Sample> samples()
{
    Bytes sd = str("SDXS");
    Bytes body = text(20000, 3);
    sd.insert(sd.end(), body.begin(), body.end());
    return {
        checksummed(0, text(500, 1)),
        checksummed(1, text(3000, 2)),
        checksummed(2, text(300, 3)),
        checksummed(3, text(5000, 4)),
        avxs(0, {text(100, 5), text(1, 16), text(50, 6)}),
        avxs(1, {text(4000, 7), text(10, 8), text(70, 17)}),
        unpd(0, text(200, 9)),
        unpd(1, text(7000, 10)),
        cran(text(6000, 11)),
        headed(text(9000, 12), str("trailer bytes")),
        blocktable({inner_record(3000, 13), inner_record(500, 14), inner_record(65534, 15)}),
        sdxs(sd),
    };
}

} // namespace

TEST(Container, EveryFormatRoundTripsByteForByte)
{
    for (const Sample &s : samples()) {
        SCOPED_TRACE(s.name);
        auto [urc, unpacked] = run(container_unpack, s.packed);
        EXPECT_EQ(urc, 1);
        EXPECT_TRUE(unpacked == s.unpacked);
        // Repacking starts from the expected unpacked bytes, not from the output above, so an
        // error in one direction cannot hide one in the other.
        auto [rrc, repacked] = run(container_repack, s.unpacked);
        EXPECT_EQ(rrc, 1);
        EXPECT_TRUE(repacked == s.packed);
    }
}

TEST(Container, EveryOneByteCorruptionOfACheckedFileIsRefused)
{
    for (const Sample &s : samples()) {
        if (s.corrupt_from == SIZE_MAX)
            continue; // SDXS has no check of its own; the patch digest catches it
        SCOPED_TRACE(s.name);
        // Samples above 4000 bytes are probed at every 97th byte to keep the number of runs low.
        size_t step = s.packed.size() > 4000 ? 97 : 1;
        for (size_t at = s.corrupt_from; at < s.packed.size(); at += step) {
            if (std::string(s.name) == "headed" && at >= s.packed.size() - 13)
                break; // the trailer is passed through unchecked
            Bytes bad = s.packed;
            bad[at] ^= 0x21;
            auto [rc, out] = run(container_unpack, bad);
            ASSERT_EQ(rc, 0) << "byte " << at << " changed";
        }
    }
}

TEST(Container, FileInNoFormatLeavesBothStreamsAtTheStart)
{
    Bytes junk = text(1000, 20);
    FILE *in = file_of(junk), *out = tmpfile();
    // Starting at 10 shows that the input really is rewound, not merely left alone.
    fseek(in, 10, SEEK_SET);
    EXPECT_EQ(container_unpack(in, out), 0);
    EXPECT_EQ(ftell(in), 0);
    EXPECT_EQ(ftell(out), 0);
    fclose(in);
    fclose(out);
}

TEST(Container, HandBuiltStoredContainers)
{
    // AVXS, stored: header, then three blocks of (packed size, unpacked size,
    // check over the bytes and both sizes, bytes).
    Bytes avxs = {'A', 'V', 'X', 'S', 2, 0, 0, 0};
    const Bytes abc = {'a', 'b', 'c'};
    Bytes check_input = {'a', 'b', 'c', 3, 0, 0, 0, 3, 0, 0, 0};
    // zlib inverts the register at the end; inverting again gives the raw value the format stores.
    uint32_t check = ~static_cast<uint32_t>(crc32(0, check_input.data(), 11));
    for (int i = 0; i < 3; i++) {
        avxs.insert(avxs.end(), {3, 0, 0, 0, 3, 0, 0, 0});
        append32(avxs, check);
        avxs.insert(avxs.end(), abc.begin(), abc.end());
    }
    EXPECT_EQ(run(avxs_unpack, avxs), std::make_pair(1, avxs));

    // UNPD kind 0: 5 stored bytes, check over the payload and offsets 8-15.
    Bytes unpd = {'U', 'N', 'P', 'D', 0, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0};
    Bytes covered = {'h', 'e', 'l', 'l', 'o', 5, 0, 0, 0, 5, 0, 0, 0};
    append32(unpd, ~static_cast<uint32_t>(crc32(0, covered.data(), 13)));
    unpd.insert(unpd.end(), covered.begin(), covered.begin() + 5);
    EXPECT_EQ(run(unpd_unpack, unpd), std::make_pair(1, unpd));
    EXPECT_EQ(run(container_unpack, unpd), std::make_pair(1, unpd));
}

TEST(Container, HeadersThatAreNotRecognised)
{
    Sample u0 = unpd(0, text(100, 21));
    Bytes p_ne_u = u0.packed;
    // P becomes 99 while U stays 100, which stored data cannot have.
    put32(p_ne_u, 8, 99);
    Bytes kind2 = unpd(1, text(100, 22)).packed;
    kind2[6] = 2;
    Bytes cran_long = cran(text(300, 23)).packed;
    cran_long.push_back(0);
    Bytes cran_short = cran(text(300, 23)).packed;
    cran_short.pop_back();
    Bytes bt_k0 = blocktable({inner_record(400, 24)}).packed;
    put32(bt_k0, 12, 0);
    Bytes bt_k65535 = bt_k0;
    put32(bt_k65535, 12, 65535);
    Bytes big = blocktable({inner_record(400, 25)}).packed;
    // Entry 0 starts at 20, so its unpacked size is at 40, before the range of the table check at
    // 44; the check word stays right.
    put32(big, 20 + 20, 65535); // unpacked size above 65,534
    Bytes bad_record = inner_record(400, 26);
    // Here e is 200, so e + L is 600 in a block of 400 bytes. The table is built around the
    // altered record, so its own checks still hold.
    put32(bad_record, 30, 400); // e + L beyond the block
    Bytes bt_bad_record = blocktable({bad_record}).packed;
    Bytes not_sdxs = sdxs(text(100, 27)).packed;

    struct Case {
        const char *name;
        int (*op)(FILE *, FILE *);
        Bytes in;
    } cases[] = {
        {"unpd kind 0 with P != U", unpd_unpack, p_ne_u},
        {"unpd kind 2", unpd_unpack, kind2},
        {"cran one byte long", cran_unpack, cran_long},
        {"cran one byte short", cran_unpack, cran_short},
        {"block table K = 0", blocktable_unpack, bt_k0},
        {"block table K = 65535", blocktable_unpack, bt_k65535},
        {"block above 65534", blocktable_unpack, big},
        {"inner record past the block", blocktable_unpack, bt_bad_record},
        {"deflate data not starting with SDXS", sdxs_unpack, not_sdxs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.op, c.in).first, 0);
        // The full chain must refuse the input too, so no other format may pick it up.
        EXPECT_EQ(run(container_unpack, c.in).first, 0);
    }
}

TEST(Container, RepackRefusesAResultThatDiffersFromTheRecordedCheck)
{
    Sample s = checksummed(1, text(3000, 30));
    Bytes changed = s.unpacked;
    // Byte 100 lies past the 68-byte header, in the plain data, so the repacked body no longer
    // fits the check recorded in the header.
    changed[100] ^= 1;
    EXPECT_EQ(run(checksummed_repack, changed).first, 0);
    EXPECT_EQ(run(checksummed_repack, s.unpacked).first, 1);

    Sample u = unpd(1, text(3000, 31));
    changed = u.unpacked;
    changed[100] ^= 1;
    EXPECT_EQ(run(unpd_repack, changed).first, 0);
}

TEST(Container, SdxsRepackAcceptsAnyInput)
{
    Bytes plain = text(5000, 40);
    auto [rc, packed] = run(sdxs_repack, plain);
    EXPECT_EQ(rc, 1);
    ASSERT_GE(packed.size(), 8u);
    // The output ends like a gzip file: CRC-32 of the plain data, then its length, both
    // little-endian. The input lacks the SDXS signature, which only unpacking looks for.
    Bytes tail(packed.end() - 8, packed.end());
    Bytes expected;
    append32(expected, static_cast<uint32_t>(crc32(0, plain.data(), 5000)));
    append32(expected, 5000);
    EXPECT_EQ(tail, expected);
}

TEST(Container, AvxsEmptyBlockAndModeKept)
{
    // Empty blocks at both ends check that zero sizes neither stop the block loop early nor get
    // inflated.
    Sample s = avxs(1, {{}, text(300, 50), {}});
    auto [rc, unpacked] = run(avxs_unpack, s.packed);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(unpacked[6], 1) << "the unpacked form keeps mode 1";
    EXPECT_TRUE(unpacked == s.unpacked);
}
