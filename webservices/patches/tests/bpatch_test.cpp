/*
 * Applies binary patches and checks the return code, the bytes of the new file and the text
 * printed to stdout and stderr. Patches come from the patch_maker helpers, or in one test from
 * literal bytes, and go to bpatch_run as streams or to bpatch_apply as raw descriptors. The patch
 * is normally opened four times, because its header, control, diff and extra blocks are read at
 * independent positions. A case aimed at a late check has to satisfy the earlier ones first.
 */
#include "webservices/patches/bpatch.h"

#include "webservices/patches/tests/patch_maker.h"
#include "webservices/patches/container.h"

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>

using namespace patch_maker;

namespace {

// The seed fixes the whole sequence, so a failure repeats on every run.
Bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &c : b)
        c = static_cast<uint8_t>(rng());
    return b;
}

// Makes 50 random overwrites, whose positions may repeat, then appends 777 bytes: 20000 bytes
// become 20777. An empty input skips the loop, since the modulo by its size would divide by zero.
Bytes edited(Bytes b, uint32_t seed)
{
    std::mt19937 rng(seed);
    for (int i = 0; i < 50 && !b.empty(); i++)
        b[rng() % b.size()] = static_cast<uint8_t>(rng());
    Bytes tail = random_bytes(777, seed + 1);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

struct Outcome {
    int rc;
    Bytes new_file;
    std::string out;
    std::string err;
};

// Applies a patch through bpatch_run with four handles on the patch file.
Outcome apply_patch(const Bytes &old_file, const Bytes &patch, int unpack = 0)
{
    FILE *old_f = file_of(old_file), *new_f = tmpfile(), *uo = tmpfile(), *un = tmpfile();
    FILE *p[4];
    for (FILE *&f : p)
        f = file_of(patch);
    bpatch_streams s{old_f, new_f, p[0], p[1], p[2], p[3], uo, un, unpack};
    // googletest allows one active capture per stream, so both are ended right after the run,
    // before another test can start its own.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome o;
    o.rc = bpatch_run(&s);
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    o.new_file = contents(new_f);
    for (FILE *f : {old_f, new_f, uo, un, p[0], p[1], p[2], p[3]})
        fclose(f);
    return o;
}

} // namespace

// The top bit of the last byte is the sign and the other 63 bits are a little-endian magnitude.
// Bytes 05 00 .. 00 80 therefore read as -5, not as a huge negative two's complement value.
TEST(BinaryPatch, NumbersAreSignMagnitude)
{
    const uint8_t minus_five[8] = {5, 0, 0, 0, 0, 0, 0, 0x80};
    const uint8_t big[8] = {1, 2, 3, 4, 5, 6, 7, 0x7F};
    EXPECT_EQ(bpatch_read_number(minus_five), -5);
    EXPECT_EQ(bpatch_read_number(big), 0x7F07060504030201);
    uint8_t round[8];
    put_number(round, -123456789);
    EXPECT_EQ(bpatch_read_number(round), -123456789);
}

TEST(BinaryPatch, AppliesAndVerifies)
{
    struct Case {
        const char *name;
        Bytes old_file, new_file;
    };
    Bytes base = random_bytes(20000, 1);
    Case cases[] = {
        {"edited", base, edited(base, 2)},
        {"shrunk", base, Bytes(base.begin(), base.begin() + 5000)},
        {"from empty", {}, random_bytes(3000, 3)},
        {"to empty", base, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes patch = make_patch(c.old_file, c.new_file, simple_triples(c.old_file, c.new_file), {'x', 'y'});
        Outcome o = apply_patch(c.old_file, patch);
        EXPECT_EQ(o.rc, 0);
        EXPECT_TRUE(o.new_file == c.new_file);
        EXPECT_EQ(o.out + o.err, "");
    }
}

TEST(BinaryPatch, OldPositionMovesBackwardsAndOutsideTheOldFile)
{
    // The old position goes from 0 to 100, then by -150 to -50. The second triple reads 100 bytes
    // up to 50, takes 10 extra bytes and moves by 60 to 110, so the last 90 bytes lie wholly
    // beyond the 100-byte old file. The output is 100 + 100 + 10 + 90 = 300 bytes.
    Bytes old_file = random_bytes(100, 4);
    Bytes new_file = random_bytes(300, 5);
    // z = -150 puts the old position before the start; the next triple then
    // runs from -50 into the old file; the last one runs past its end.
    std::vector<Triple> t = {{100, 0, -150}, {100, 10, 60}, {90, 0, 0}};
    Outcome o = apply_patch(old_file, make_patch(old_file, new_file, t));
    EXPECT_EQ(o.rc, 0);
    EXPECT_TRUE(o.new_file == new_file);
}

TEST(BinaryPatch, DescriptorsAreBackAtTheStartAfterSuccess)
{
    Bytes old_file = random_bytes(1000, 6), new_file = edited(old_file, 7);
    Bytes patch = make_patch(old_file, new_file, simple_triples(old_file, new_file));
    FILE *o = file_of(old_file), *n = tmpfile(), *p = file_of(patch);
    int fds[4];
    for (int &fd : fds)
        fd = dup(fileno(p));
    // dup shares one offset; use separate opens for independent positions
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fileno(p));
    // Opening the /proc/self/fd path gives each descriptor its own offset, starting at 0, which
    // relies on Linux. The duplicates made above are only placeholders closed here.
    for (int &fd : fds) {
        close(fd);
        fd = open(path, O_RDONLY);
    }
    testing::internal::CaptureStdout();
    int rc = bpatch_apply(fileno(o), fds[0], fileno(n), fds[1], fds[2], fds[3]);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    // Reading and writing move these offsets, so finding 0 on all six shows that they were set
    // back.
    for (int fd : {fileno(o), fileno(n), fds[0], fds[1], fds[2], fds[3]})
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    for (int fd : fds)
        close(fd);
    fclose(o);
    fclose(n);
    fclose(p);
}

// The old file's digest covers it from the descriptor's position, while the
// patch reads the whole file; a caller that leaves the position inside the
// file gets that digest checked, and a patch for the whole file is refused.
TEST(BinaryPatch, OldDigestStartsAtTheDescriptorsPosition)
{
    Bytes old_file = random_bytes(5000, 11), new_file = edited(old_file, 12);
    Bytes whole = make_patch(old_file, new_file, simple_triples(old_file, new_file));
    Bytes from_100 = whole;
    // The digest of bytes 100 to 4999 replaces the one at header offsets 16 to 31. The CRC-16
    // covers the patch from offset 16 on, so it has to be recomputed afterwards.
    Bytes tail_md5 = md5(Bytes(old_file.begin() + 100, old_file.end()));
    std::copy(tail_md5.begin(), tail_md5.end(), from_100.begin() + 16);
    fix_checksum(from_100);
    for (const auto &[patch, want] : {std::pair{from_100, 0}, std::pair{whole, -1}}) {
        FILE *o = file_of(old_file), *n = tmpfile(), *p[4];
        for (FILE *&f : p)
            f = file_of(patch);
        fseek(o, 100, SEEK_SET);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = bpatch_apply(fileno(o), fileno(p[0]), fileno(n), fileno(p[1]), fileno(p[2]), fileno(p[3]));
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, want);
        if (rc == 0) {
            // The whole new file still comes out, because the diff is applied from byte 0 of the
            // old file.
            EXPECT_TRUE(contents(n) == new_file);
        }
        for (FILE *f : {o, n, p[0], p[1], p[2], p[3]})
            fclose(f);
    }
}

// A new size of 0 needs no triples. The same empty control block with a new size of 10 is refused
// in the corruption table below.
TEST(BinaryPatch, EmptyNewFileFromAnEmptyPatch)
{
    Bytes old_file = random_bytes(10, 8);
    Outcome o = apply_patch(old_file, make_patch(old_file, {}, {}));
    EXPECT_EQ(o.rc, 0);
    EXPECT_TRUE(o.new_file.empty());
}

TEST(BinaryPatch, ChecksumFieldBitsAbove16AreNotExamined)
{
    Bytes old_file = random_bytes(500, 9), new_file = edited(old_file, 10);
    Bytes patch = make_patch(old_file, new_file, simple_triples(old_file, new_file));
    // The CRC-16 sits in offsets 8 and 9. Offset 10 holds bits 16 to 23 of the field and offset 14
    // bits 48 to 55, and neither is covered by the CRC, so nothing needs recomputing.
    patch[10] ^= 0xFF;
    patch[14] ^= 0x01;
    EXPECT_EQ(apply_patch(old_file, patch).rc, 0);
}

TEST(BinaryPatch, EveryCorruptionGivesItsCodeAndMessage)
{
    const Bytes old_file = random_bytes(4000, 11), new_file = edited(old_file, 12);
    const Bytes good = make_patch(old_file, new_file, simple_triples(old_file, new_file));
    const Bytes om = md5(old_file), nm = md5(new_file);
    // Changes a copy of the good patch. Recomputing the checksum lets the altered patch reach the
    // check under test; with fix off, the stale checksum is either the target itself or comes
    // after the check that should fail.
    auto with = [&](auto change, bool fix = true) {
        Bytes p = good;
        change(p);
        if (fix)
            fix_checksum(p);
        return p;
    };
    const Bytes tiny_new = random_bytes(10, 13);
    // The rows run from the header checks through old digest, checksum and tag to the triples.
    // Failures up to the old digest print on stdout, later ones on stderr. Several rows miss a
    // limit by one: 79 bytes of an 80-byte header, 11 diff bytes for a new size of 10, or 4 diff
    // plus 7 extra bytes for the same 10. Where a part fits the size but its block is empty, the
    // read fails instead.
    struct Case {
        const char *name;
        Bytes patch;
        int rc;
        const char *out;
        const char *err;
    } cases[] = {
        {"short header", Bytes(good.begin(), good.begin() + 79), -2, "Corrupt patch - Invalid header\n", ""},
        {"wrong magic", with([](Bytes &p) { p[7] = '1'; }, false), -2, "Corrupt patch, wrong magic\n", ""},
        {"negative control length", with([](Bytes &p) { put_number(p.data() + 48, -1); }), -2,
         "Corrupt patch - Invalid lengths\n", ""},
        {"negative extra length", with([](Bytes &p) { put_number(p.data() + 64, -24); }), -2,
         "Corrupt patch - Invalid lengths\n", ""},
        {"new size 2^31", with([](Bytes &p) { put_number(p.data() + 72, int64_t{1} << 31); }), -2,
         "Corrupt patch - Invalid lengths\n", ""},
        {"new size -1", with([](Bytes &p) { put_number(p.data() + 72, -1); }), -2,
         "Corrupt patch - Invalid lengths\n", ""},
        {"patch for another old file", make_patch(random_bytes(4000, 99), new_file, {}), -1,
         "MD5 mismatch for the old file\n", ""},
        {"old digest checked before the checksum", with([](Bytes &p) { p[16] ^= 1; }, false), -1,
         "MD5 mismatch for the old file\n", ""},
        {"changed diff byte", with([](Bytes &p) { p[80 + 24 * 2 + 7] ^= 4; }, false), -2, "",
         "CRC sum mismatch\n"},
        {"changed byte after the tag", with([](Bytes &p) { p.push_back(1); }, false), -2, "", "CRC sum mismatch\n"},
        {"wrong tag", with([](Bytes &p) { p[p.size() - 1] = 'X'; }), -2, "",
         "Unrecognized Vantrel extra information\n"},
        {"tag past the end", with([](Bytes &p) { put_number(p.data() + 64, 1 << 20); }), -2, "",
         "Unrecognized Vantrel extra information\n"},
        {"control block ends early",
         assemble(om, md5(tiny_new), {}, {}, {}, 10), -2, "", "Corrupt patch - cannot read control data\n"},
        {"diff part past the new size",
         assemble(om, nm, control_block({{11, 0, 0}}), Bytes(11), {}, 10), -2, "",
         "Corrupt patch - invalid control data\n"},
        {"negative diff part", assemble(om, nm, control_block({{-1, 0, 0}}), {}, {}, 10), -2, "",
         "Corrupt patch - invalid control data\n"},
        {"diff data missing", assemble(om, nm, control_block({{10, 0, 0}}), {}, {}, 10), -2, "",
         "Corrupt patch - failed to read diff data\n"},
        {"extra part past the new size",
         assemble(om, nm, control_block({{4, 7, 0}}), Bytes(4), Bytes(7), 10), -2, "",
         "Corrupt patch - invalid extra data\n"},
        {"negative extra part", assemble(om, nm, control_block({{4, -2, 0}}), Bytes(4), {}, 10), -2, "",
         "Corrupt patch - invalid extra data\n"},
        {"extra data missing", assemble(om, nm, control_block({{0, 10, 0}}), {}, {}, 10), -2, "",
         "Corrupt patch - failed to read extra data\n"},
        {"result differs from its digest",
         assemble(om, md5(Bytes(10, 0)), control_block({{0, 10, 0}}), {}, Bytes(10, 1), 10), -6, "",
         "MD5 mismatch for the new file\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = apply_patch(old_file, c.patch);
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        // A caller cannot count on an empty new file after -6, the mismatch of the finished
        // result; the other failures in the table must leave it untouched.
        if (c.rc != -6) {
            EXPECT_TRUE(o.new_file.empty()) << "new file touched by a failed patch";
        }
    }
}

TEST(BinaryPatch, UnreadableOldAndUnwritableNew)
{
    vt_test::TempInstall dir;
    Bytes old_file = random_bytes(100, 14), new_file = edited(old_file, 15);
    Bytes patch = make_patch(old_file, new_file, simple_triples(old_file, new_file));
    FILE *p = file_of(patch), *o = file_of(old_file), *n = tmpfile();
    int pfd = fileno(p);
    // This also creates the file that is opened read-only further down. Reading through a
    // write-only descriptor fails, so the old file cannot be hashed.
    int write_only = open(dir.path("wo").c_str(), O_WRONLY | O_CREAT, 0600);
    testing::internal::CaptureStdout();
    EXPECT_EQ(bpatch_apply(write_only, pfd, fileno(n), pfd, pfd, pfd), -5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error doing md5 on old file\n");

    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", pfd);
    int fds[4];
    for (int &fd : fds)
        fd = open(path, O_RDONLY);
    // Writes through this descriptor fail, so an otherwise valid patch gets as far as its output
    // and returns -4.
    int read_only = open(dir.path("wo").c_str(), O_RDONLY);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bpatch_apply(fileno(o), fds[0], read_only, fds[1], fds[2], fds[3]), -4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to write new file\n");
    for (int fd : {fds[0], fds[1], fds[2], fds[3], write_only, read_only})
        close(fd);
    fclose(p);
    fclose(o);
    fclose(n);
}

TEST(BinaryPatch, MissingStreamsAreRefused)
{
    FILE *f = tmpfile();
    // One stream can fill every slot, since each call here must be refused. The streams for
    // unpacked data are not among the six that are required in any case; unpacked_new is required
    // once unpack is set.
    bpatch_streams all{f, f, f, f, f, f, f, f, 0};
    EXPECT_EQ(bpatch_run(nullptr), -12);
    for (int i = 0; i < 6; i++) {
        bpatch_streams s = all;
        FILE **member[] = {&s.old, &s.new_, &s.patch_header, &s.patch_control, &s.patch_diff, &s.patch_extra};
        *member[i] = nullptr;
        EXPECT_EQ(bpatch_run(&s), -12) << i;
    }
    bpatch_streams s = all;
    s.unpack = 1;
    s.unpacked_new = nullptr;
    EXPECT_EQ(bpatch_run(&s), -12);
    fclose(f);
}

TEST(BinaryPatch, UnpackWithAPlainOldFileActsAsWithout)
{
    Bytes old_file = random_bytes(3000, 16), new_file = edited(old_file, 17);
    Bytes patch = make_patch(old_file, new_file, simple_triples(old_file, new_file));
    // The old file is in no container format, so with unpack set the patch must still be applied
    // to it directly.
    Outcome plain = apply_patch(old_file, patch, 0), unpacked = apply_patch(old_file, patch, 1);
    EXPECT_EQ(plain.rc, 0);
    EXPECT_EQ(unpacked.rc, 0);
    EXPECT_TRUE(unpacked.new_file == plain.new_file);
}

// An UNPD container (deflated payload) whose unpacked form is patched.
static std::pair<Bytes, Bytes> unpd_container(const Bytes &plain)
{
    uLongf len = compressBound(static_cast<uLong>(plain.size()));
    Bytes payload(len);
    // The patched file is packed again and compared byte for byte, so the level here has to match
    // the one used for repacking.
    compress2(payload.data(), &len, plain.data(), static_cast<uLong>(plain.size()), 9);
    payload.resize(len);
    Bytes h = {'U', 'N', 'P', 'D', 0, 0, 1, 0};
    for (uint32_t v : {static_cast<uint32_t>(payload.size()), static_cast<uint32_t>(plain.size())})
        for (int i = 0; i < 4; i++)
            h.push_back(static_cast<uint8_t>(v >> (8 * i)));
    // The check covers the payload first, then header bytes 8 to 15, the two sizes, which must
    // already be in place. It is stored as the raw register, without a final inversion.
    uint32_t check = crc32_update(h.data() + 8, 8, crc32_update(payload.data(), payload.size(), 0xFFFFFFFFu));
    for (int i = 0; i < 4; i++)
        h.push_back(static_cast<uint8_t>(check >> (8 * i)));
    // Both forms share the 20-byte header, so the unpacked one still records the packed size and
    // check.
    Bytes packed = h, unpacked = h;
    packed.insert(packed.end(), payload.begin(), payload.end());
    unpacked.insert(unpacked.end(), plain.begin(), plain.end());
    return {packed, unpacked};
}

TEST(BinaryPatch, ContainerIsUnpackedPatchedAndRepacked)
{
    Bytes old_plain(8000, 'a'), new_plain(9000, 'b');
    for (size_t i = 0; i < old_plain.size(); i += 7)
        old_plain[i] = static_cast<uint8_t>(i);
    auto [old_packed, old_unpacked] = unpd_container(old_plain);
    auto [new_packed, new_unpacked] = unpd_container(new_plain);
    // The patch runs between the unpacked forms, headers included, so the new sizes and check
    // arrive through the patch itself. Its old digest is that of the unpacked form, which is why
    // the packed file without unpacking gives -1.
    Bytes patch = make_patch(old_unpacked, new_unpacked, simple_triples(old_unpacked, new_unpacked));
    Outcome o = apply_patch(old_packed, patch, 1);
    EXPECT_EQ(o.rc, 0);
    EXPECT_TRUE(o.new_file == new_packed);
    EXPECT_EQ(apply_patch(old_packed, patch, 0).rc, -1) << "the packed form does not match the patch";
}

TEST(BinaryPatch, HandBuiltPatchFile)
{
    // "abc" -> "abdXY": header (magic, CRC-16 0xB072 from 2009 over bytes
    // 16.., MD5 of "abc" and of "abdXY", C = 24, D = 3, E = 2, N = 5), one
    // triple (3, 2, -1), diff 00 00 01, extra "XY", tag.
    const Bytes patch = {
        0x56, 0x54, 0x44, 0x49, 0x46, 0x46, 0x31, 0x30, 0x72, 0xb0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0, 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72,
        0x75, 0x05, 0xed, 0x9a, 0xf5, 0xe0, 0xdc, 0x21, 0x7e, 0x6b, 0xa7, 0x5b, 0x55, 0x4b, 0xff, 0x25,
        0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x01, 0x58, 0x59, 0x56, 0x54, 0x32,
        0x30, 0x30, 0x39,
    };
    // Diff bytes are added to old bytes: 'a' + 0, 'b' + 0 and 'c' + 1 give "abd", and the two
    // extra bytes complete the 5 bytes. The final move by -1 then has nothing left to act on.
    Outcome o = apply_patch({'a', 'b', 'c'}, patch);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.new_file, (Bytes{'a', 'b', 'd', 'X', 'Y'}));
    // Comparing the maker with literal bytes matters because the other tests would miss a layout
    // error shared by maker and applier.
    EXPECT_EQ(make_patch({'a', 'b', 'c'}, {'a', 'b', 'd', 'X', 'Y'}, {{3, 2, -1}}), patch)
        << "the test-side maker lays patches out the same way";
}

TEST(BinaryPatch, EveryChangedByteAfterTheOldDigestFailsTheChecksum)
{
    Bytes old_file = random_bytes(300, 20), new_file = edited(old_file, 21);
    Bytes patch = make_patch(old_file, new_file, simple_triples(old_file, new_file), {'t', 'a', 'i', 'l'});
    for (size_t at = 16; at < patch.size(); at++) {
        Bytes bad = patch;
        bad[at] ^= 0x01; // never a sign bit: the lengths stay valid
        Outcome o = apply_patch(old_file, bad);
        if (at < 32) {
            // Offsets 16 to 31 hold the old digest, which is compared before the checksum, hence
            // -1 and not -2.
            ASSERT_EQ(o.rc, -1) << "old digest byte " << at;
        } else if (at >= 48 && at < 72 && (at - 48) % 8 >= 4 && o.rc == -4) {
            // A block offset of 2^32 or more may be past what the file
            // system can seek to; that is found before the checksum.
            ASSERT_EQ(o.out, "Error seeking in files\n") << "byte " << at;
        } else {
            ASSERT_EQ(o.rc, -2) << "byte " << at;
            ASSERT_EQ(o.err, "CRC sum mismatch\n") << "byte " << at;
        }
        ASSERT_TRUE(o.new_file.empty());
    }
}
