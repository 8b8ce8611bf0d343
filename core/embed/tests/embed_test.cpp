/*
 * Checks the blob reader against the sample file on disk, in stored and compressed form, and then
 * with spoiled copies of the compressed blob.
 */
#include "core/embed/embedded.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

extern "C" const vt_embedded_blob vt_embed_test_plain;
extern "C" const vt_embedded_blob vt_embed_test_zlib;

static std::string source_file()
{
    std::ifstream in(VT_TEST_SOURCE_DIR "/tests/sample.bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Embed, BothFormsGiveBackTheFileByteForByte)
{
    const std::string want = source_file();
    // An unopened sample would read as an empty string, so stop here.
    ASSERT_FALSE(want.empty());
    for (const vt_embedded_blob* blob : {&vt_embed_test_plain, &vt_embed_test_zlib}) {
        std::string got;
        ASSERT_TRUE(vt::embedded_contents(*blob, got));
        EXPECT_EQ(got, want);
        EXPECT_EQ(blob->raw_size, want.size());
    }
    EXPECT_EQ(vt_embed_test_plain.compressed, 0);
    EXPECT_EQ(vt_embed_test_zlib.compressed, 1);
}

TEST(Embed, DamagedCompressedBlobIsRefused)
{
    std::string bytes(reinterpret_cast<const char*>(vt_embed_test_zlib.data), vt_embed_test_zlib.size);
    bytes[bytes.size() / 2] ^= 0x55;
    vt_embedded_blob damaged = vt_embed_test_zlib;
    // The blob only borrows these bytes, so the string must outlive its use.
    damaged.data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::string out;
    EXPECT_FALSE(vt::embedded_contents(damaged, out));
    EXPECT_TRUE(out.empty());

    vt_embedded_blob wrong_size = vt_embed_test_zlib;
    // The stream itself stays intact here; inflation ends one byte short, and the length
    // comparison alone refuses it.
    wrong_size.raw_size += 1;
    EXPECT_FALSE(vt::embedded_contents(wrong_size, out));
}
