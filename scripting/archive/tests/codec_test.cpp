// SHA-1, the hashers and the archiver, checked against the system's sha1sum
// and md5sum and against zlib and bzip2 themselves.
#include <vtux/xar.h>

#include "scripting/archive/tests/test_util.h"
#include "scripting/vfile/vfile_owner.h"

#include <vt_test/temp_install.h>

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>

using namespace xar_test;
using vt_test::TempInstall;

namespace {

using VfPtr = vt::unique_vfile;

// Hashes the data in a single call. The archiver tests use it as their reference, which rests on
// the known vectors checked below.
std::string sha1_hex(const std::string &data)
{
    SHA1Context ctx;
    SHA1Reset(&ctx);
    SHA1Input(&ctx, reinterpret_cast<const uint8_t *>(data.data()), static_cast<unsigned>(data.size()));
    uint8_t digest[20];
    SHA1Result(&ctx, digest);
    char hex[41];
    for (int i = 0; i < 20; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// The 56-byte message leaves no room for the length after the 0x80 marker, so padding takes a
// second block. A million bytes are exactly 15625 blocks, so there the padding forms a block of
// its own.
TEST(Sha1, KnownVectors)
{
    struct Case {
        std::string input;
        const char *digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sha1_hex(c.input), c.digest) << c.input.size();
}

TEST(Sha1, PiecewiseInputMatchesSha1sum)
{
    vt_test::TempInstall tmp;
    std::string data = sample_bytes(100003, 7);
    std::string path = tmp.path("data");
    tmp.write_file("data", data);
    SHA1Context ctx;
    SHA1Reset(&ctx);
    // Odd piece sizes cross the 64-byte block boundary in every way.
    size_t at = 0;
    // The sizes run 1, 4, 13, 40, 121, 364, 96 and so on. The added 1 keeps a piece from being
    // empty, so the loop always advances.
    for (unsigned piece = 1; at < data.size(); piece = piece * 3 % 997 + 1) {
        // The last piece is cut to what is left of the data.
        unsigned n = static_cast<unsigned>(std::min<size_t>(piece, data.size() - at));
        ASSERT_EQ(SHA1Input(&ctx, reinterpret_cast<const uint8_t *>(data.data() + at), n), shaSuccess);
        at += n;
    }
    uint8_t digest[20];
    ASSERT_EQ(SHA1Result(&ctx, digest), shaSuccess);
    char hex[41];
    for (int i = 0; i < 20; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(run_output({"sha1sum", path}).substr(0, 40), hex);
}

TEST(Sha1, StateErrors)
{
    SHA1Context ctx;
    uint8_t digest[20], again[20];
    EXPECT_EQ(SHA1Reset(nullptr), shaNull);
    SHA1Reset(&ctx);
    SHA1Input(&ctx, reinterpret_cast<const uint8_t *>("abc"), 3);
    EXPECT_EQ(SHA1Result(&ctx, digest), shaSuccess);
    // A second reading must not pad again; it returns the same digest.
    EXPECT_EQ(SHA1Result(&ctx, again), shaSuccess);
    EXPECT_EQ(memcmp(digest, again, 20), 0);
    // An empty input is accepted even after the digest has been taken, whereas a single byte is a
    // state error.
    EXPECT_EQ(SHA1Input(&ctx, reinterpret_cast<const uint8_t *>("x"), 0), shaSuccess);
    EXPECT_EQ(SHA1Input(&ctx, reinterpret_cast<const uint8_t *>("x"), 1), shaStateError);
    EXPECT_EQ(ctx.Corrupted, shaStateError);
    // The refused input has marked the context, so the digest that could be read before is no
    // longer given out.
    EXPECT_EQ(SHA1Result(&ctx, again), shaStateError);
}

// Names are matched without regard to case, and an unknown one gives the "none" kind instead of an
// error. The plain numbers in the reverse lookups also fix the values behind the constants.
TEST(Hasher, NamesAndKinds)
{
    EXPECT_EQ(vtxar_hasher_ston("SHA1"), VTXAR_HASH_SHA1);
    EXPECT_EQ(vtxar_hasher_ston("md5"), VTXAR_HASH_MD5);
    EXPECT_EQ(vtxar_hasher_ston("sha256"), VTXAR_HASH_NONE);
    EXPECT_STREQ(vtxar_hasher_ntos(2), "md5");
    EXPECT_STREQ(vtxar_hasher_ntos(9), "unknown");
    EXPECT_EQ(vtxar_archiver_ston("GZ"), VTXAR_ARC_GZIP);
    EXPECT_EQ(vtxar_archiver_ston("gzip"), VTXAR_ARC_GZIP);
    EXPECT_EQ(vtxar_archiver_ston("bz2"), VTXAR_ARC_BZ2);
    EXPECT_EQ(vtxar_archiver_ston("BZIP2"), VTXAR_ARC_BZ2);
    EXPECT_EQ(vtxar_archiver_ston("zip"), VTXAR_ARC_NONE);
    EXPECT_STREQ(vtxar_archiver_ntos(7), "unknown");
    EXPECT_STREQ(vtxar_archiver_ntos(1), "gzip");
}

TEST(Hasher, EmptyDigestsAndRestartAfterTaking)
{
    struct Case {
        int kind;
        const char *empty;
        const char *abc;
    } cases[] = {
        {VTXAR_HASH_SHA1, "da39a3ee5e6b4b0d3255bfef95601890afd80709", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {VTXAR_HASH_MD5, "d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72"},
        {VTXAR_HASH_NONE, "", ""},
    };
    for (const auto &c : cases) {
        vtxar_hasher *h = vtxar_hasher_new(c.kind);
        ASSERT_NE(h, nullptr);
        // Taking a digest finishes it, here for no input at all. The hasher stays usable
        // afterwards.
        EXPECT_STREQ(vtxar_hasher_getsz(h, nullptr), c.empty);
        vtxar_hasher_hash(h, "abc", 3); // starts a new digest
        const char *text = nullptr;
        vtxar_hasher_getsz(h, &text);
        EXPECT_STREQ(text, c.abc);
        const unsigned char *digest = nullptr;
        // Starts at a value no hash kind has, so the 0 expected for the "none" kind must really
        // have been written.
        uint32_t size = 99;
        vtxar_hasher_get(h, &digest, &size);
        EXPECT_EQ(size, c.kind == VTXAR_HASH_SHA1 ? 20u : c.kind == VTXAR_HASH_MD5 ? 16u : 0u);
        vtxar_hasher *dup = vtxar_hasher_dup(h);
        // A duplicate has the same kind but starts empty; it does not take over the "abc" already
        // hashed.
        EXPECT_STREQ(vtxar_hasher_getsz(dup, nullptr), c.empty);
        vtxar_hasher_free(dup);
        vtxar_hasher_free(h);
    }
}

TEST(Hasher, Md5MatchesMd5sum)
{
    vt_test::TempInstall tmp;
    std::string data = sample_bytes(70001, 3);
    tmp.write_file("d", data);
    vtxar_hasher *h = vtxar_hasher_new_s("MD5");
    // Fed in two parts of 1000 and 69001 bytes, so the digest must not depend on how the data is
    // divided.
    vtxar_hasher_hash(h, data.data(), 1000);
    vtxar_hasher_hash(h, data.data() + 1000, data.size() - 1000);
    EXPECT_EQ(run_output({"md5sum", tmp.path("d")}).substr(0, 32), vtxar_hasher_getsz(h, nullptr));
    vtxar_hasher_free(h);
}

// The result of one archiver run: what it wrote, the digests of both sides as hex text, and the
// return code.
struct Pumped {
    std::string output;
    std::string input_hex;
    std::string output_hex;
    int rc;
};

int count_calls(void *data)
{
    ++*static_cast<int *>(data);
    return 0;
}

// Runs one complete job between two memory streams: begin, process, collect the digests, free. The
// chunk size and the callback are passed on, so tests can control how often the callback runs.
Pumped pump(int kind, int hash, bool compress, const std::string &input, size_t chunk = 4096,
            vtxar_archiver_callback cb = nullptr, void *cb_data = nullptr)
{
    VfPtr source(vfmopen(VFILE_NO_LIMIT));
    if (!input.empty())
        vfwrite(input.data(), 1, input.size(), source.get());
    VfPtr destination(vfmopen(VFILE_NO_LIMIT));
    vtxar_archiver *a = vtxar_archiver_new(kind, hash, chunk);
    Pumped out;
    out.rc = compress ? vtxar_archiver_begin_compression(a, source.get(), destination.get())
                      : vtxar_archiver_begin_decompression(a, source.get(), destination.get());
    // Processing is valid only after a successful begin, so a failed begin is returned as it is.
    if (out.rc == 0)
        out.rc = vtxar_archiver_process_data(a, cb, cb_data);
    // Both texts are copied into strings before the archiver, whose hashers supply them, is freed.
    out.input_hex = vtxar_hasher_getsz(a->input_hasher, nullptr);
    out.output_hex = vtxar_hasher_getsz(a->output_hasher, nullptr);
    vtxar_archiver_free(a);
    out.output.assign(reinterpret_cast<char *>(destination->buffer), destination->size);
    return out;
}

TEST(Archiver, ZlibOutputIsAZlibStreamAndDigestsBothSides)
{
    std::string plain = sample_bytes(50000, 1);
    Pumped packed = pump(VTXAR_ARC_GZIP, VTXAR_HASH_SHA1, true, plain);
    ASSERT_EQ(packed.rc, 0);
    // When compressing, the input digest covers the plain data and the output digest the packed
    // data.
    EXPECT_EQ(packed.input_hex, sha1_hex(plain));
    EXPECT_EQ(packed.output_hex, sha1_hex(packed.output));
    std::string back(plain.size(), '\0');
    uLongf length = back.size();
    // uncompress expects the zlib header and checksum, so it would reject raw deflate data or a
    // gzip wrapper.
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(back.data()), &length,
                         reinterpret_cast<const Bytef *>(packed.output.data()), packed.output.size()),
              Z_OK);
    EXPECT_EQ(back, plain);
}

TEST(Archiver, Bzip2OutputIsABzip2Stream)
{
    std::string plain = sample_bytes(30000, 2);
    Pumped packed = pump(VTXAR_ARC_BZ2, VTXAR_HASH_MD5, true, plain);
    ASSERT_EQ(packed.rc, 0);
    // The ten spare bytes leave room for surplus output, which would then show in the comparison
    // after resizing.
    std::string back(plain.size() + 10, '\0');
    unsigned length = static_cast<unsigned>(back.size());
    ASSERT_EQ(BZ2_bzBuffToBuffDecompress(back.data(), &length, packed.output.data(),
                                         static_cast<unsigned>(packed.output.size()), 0, 0),
              BZ_OK);
    back.resize(length);
    EXPECT_EQ(back, plain);
}

// The reverse check: the libraries make the streams and the archiver must unpack them, so a
// mistake shared by its two directions cannot hide.
TEST(Archiver, DecompressesWhatTheLibrariesMake)
{
    std::string plain = sample_bytes(40000, 5);
    // compressBound gives an upper limit for the packed size; the string is cut to the real length
    // afterwards.
    std::string z(compressBound(plain.size()), '\0');
    uLongf zlen = z.size();
    compress2(reinterpret_cast<Bytef *>(z.data()), &zlen, reinterpret_cast<const Bytef *>(plain.data()),
              plain.size(), 6);
    z.resize(zlen);
    std::string bz(plain.size() * 2, '\0');
    unsigned bzlen = static_cast<unsigned>(bz.size());
    BZ2_bzBuffToBuffCompress(bz.data(), &bzlen, const_cast<char *>(plain.data()), static_cast<unsigned>(plain.size()),
                             9, 0, 30);
    bz.resize(bzlen);
    for (auto [kind, stored] : {std::pair{VTXAR_ARC_GZIP, z}, std::pair{VTXAR_ARC_BZ2, bz},
                                std::pair{VTXAR_ARC_NONE, plain}}) {
        // Chunks of 1000 bytes spread the input over several rounds; the plain 40000 bytes need
        // 40.
        Pumped out = pump(kind, VTXAR_HASH_SHA1, false, stored, 1000);
        ASSERT_EQ(out.rc, 0) << kind;
        EXPECT_EQ(out.output, plain) << kind;
        // When unpacking the roles are reversed: the input digest covers the stored bytes.
        EXPECT_EQ(out.input_hex, sha1_hex(stored));
        EXPECT_EQ(out.output_hex, sha1_hex(plain));
    }
}

TEST(Archiver, EmptySourceMakesOneFinishingPassAndOneCallback)
{
    for (int kind : {VTXAR_ARC_GZIP, VTXAR_ARC_BZ2}) {
        int calls = 0;
        Pumped packed = pump(kind, VTXAR_HASH_SHA1, true, "", 4096, count_calls, &calls);
        ASSERT_EQ(packed.rc, 0);
        EXPECT_EQ(calls, 1);
        // No input still produces a complete stream, which must unpack to nothing again.
        ASSERT_FALSE(packed.output.empty());
        Pumped back = pump(kind, VTXAR_HASH_SHA1, false, packed.output);
        EXPECT_EQ(back.rc, 0);
        EXPECT_EQ(back.output, "");
    }
}

// The counter is already 1 after the first increment, so the very first call returns -1.
int stop_after_first(void *data)
{
    return ++*static_cast<int *>(data) >= 1 ? -1 : 0;
}

TEST(Archiver, CallbackStopsTheWork)
{
    int calls = 0;
    // In chunks of 4096 the 20000 bytes would take five rounds, so a single call shows that the
    // work really stopped.
    Pumped packed = pump(VTXAR_ARC_GZIP, VTXAR_HASH_SHA1, true, sample_bytes(20000, 4), 4096, stop_after_first, &calls);
    EXPECT_EQ(packed.rc, -1);
    EXPECT_EQ(last_error(), VT_EABORT);
    EXPECT_EQ(calls, 1);
}

TEST(Archiver, DamagedOrTruncatedStreamsFail)
{
    std::string plain = sample_bytes(20000, 6);
    for (int kind : {VTXAR_ARC_GZIP, VTXAR_ARC_BZ2}) {
        std::string packed = pump(kind, VTXAR_HASH_SHA1, true, plain).output;
        std::string damaged = packed;
        // XOR with a value other than zero always changes the byte, and the middle lies inside the
        // packed data.
        damaged[damaged.size() / 2] ^= 0x55;
        EXPECT_EQ(pump(kind, VTXAR_HASH_SHA1, false, damaged).rc, -1) << kind;
        EXPECT_EQ(last_error(), VT_EFAULT);
        // Without its last eight bytes the stream never reaches its end marker and checksum, which
        // must count as an error and not as a short result.
        EXPECT_EQ(pump(kind, VTXAR_HASH_SHA1, false, packed.substr(0, packed.size() - 8)).rc, -1) << kind;
        EXPECT_EQ(last_error(), VT_EFAULT);
    }
}

TEST(Archiver, StateRules)
{
    vtxar_archiver *a = vtxar_archiver_new_ss("gz", "sha1", 4096);
    ASSERT_NE(a, nullptr);
    // Nothing has been begun, so there are no streams to work on and the call is refused.
    EXPECT_EQ(vtxar_archiver_process_data(a, nullptr, nullptr), -1);
    EXPECT_EQ(last_error(), VT_EINVAL);
    VfPtr s(vfmopen(VFILE_NO_LIMIT)), d(vfmopen(VFILE_NO_LIMIT));
    ASSERT_EQ(vtxar_archiver_begin_compression(a, s.get(), d.get()), 0);
    // A started job blocks a second begin, in the other direction as well, until it is ended.
    EXPECT_EQ(vtxar_archiver_begin_decompression(a, s.get(), d.get()), -1);
    EXPECT_STREQ(__debug_get_errstr(last_error()), "Archive object not in IDLE state");
    // Ending a job without having processed it returns the archiver to the idle state.
    vtxar_archiver_end(a);
    EXPECT_EQ(a->state, VTXAR_ARCHIVER_IDLE);
    vtxar_archiver_free(a);
}

} // namespace
