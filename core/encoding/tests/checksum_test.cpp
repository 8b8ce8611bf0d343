/*
 * Pins the checksum and string-hash functions to fixed values, so that a changed table, seed or
 * sign rule shows up as a failed comparison. The CRC tests run known bytes through the update,
 * buffer and file functions, and compare crc16_update with a bitwise register written here. The
 * file functions must agree with the buffer functions on the same content. The string hashes run
 * from a table of function pointers over five inputs, followed by checks on letter case and on the
 * length argument.
 */
#include <vtux/checksum.h>

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <string>

namespace {

const char kDigits[] = "123456789";

TEST(Crc, PublishedCheckValues)
{
    EXPECT_EQ(crc16_update(0, kDigits, 9), 0xBB3D);
    EXPECT_EQ(crc32_buffer(kDigits, 9), 0xCBF43926u);
    EXPECT_EQ(CRC32_hash(kDigits, 9), 0xCBF43926u);
    // CRC-16/ARC continued from the seed 0x8005, computed bit by bit.
    EXPECT_EQ(crc16_seeded_buffer(kDigits, 9), 0x8B0A);
    EXPECT_EQ(CRC16_hash(kDigits, 9), 0x8B0A);
}

TEST(Crc, UpdateContinuesAcrossPieces)
{
    // The returned CRC is the whole state, with no final step. Passing it back as the seed for the
    // remaining five digits must give the same 0xBB3D as one call over all nine.
    uint16_t crc = crc16_update(0, kDigits, 4);
    EXPECT_EQ(crc16_update(crc, kDigits + 4, 5), 0xBB3D);
}

// The CRC-16 register computed bit by bit, as the polynomial defines it.
uint16_t crc16_bitwise(uint16_t crc, const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        // The register is reflected: a byte enters at the low end and bits leave to the right.
        // That is why the polynomial 0x8005 appears below with its bits in reverse order, as
        // 0xA001.
        crc ^= p[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// Long inputs are folded several bytes at a time: every length, start
// alignment and seed must still give the bit-by-bit register.
TEST(Crc, Crc16MatchesBitByBitOverLengthsAndAlignments)
{
    unsigned char data[80];
    // The cast keeps the low eight bits, giving 13, 180, 91 and so on. As 167 is odd, no value
    // repeats within the 80 bytes, so a byte read from the wrong place changes the CRC.
    for (size_t i = 0; i < sizeof data; i++)
        data[i] = static_cast<unsigned char>(i * 167 + 13);
    // Length 0 is included, where the seed must come back unchanged. The bound on start + n keeps
    // every read inside the array.
    for (uint16_t seed : {0, 2009, 0xFFFF})
        for (size_t start = 0; start < 8; start++)
            for (size_t n = 0; start + n <= sizeof data; n++)
                ASSERT_EQ(crc16_update(seed, data + start, static_cast<int>(n)), crc16_bitwise(seed, data + start, n))
                    << "seed " << seed << " start " << start << " length " << n;
}

TEST(Crc, HighBytesAreTakenUnsigned)
{
    // Each byte is 0x80 or above, so sign-extending one on its way into the CRC would give a
    // different result.
    const unsigned char high[] = {0x80, 0xFF, 0xC3, 0x9A};
    // zlib's crc32 of these four bytes.
    EXPECT_EQ(crc32_buffer(high, 4), CRC32_hash(high, 4));
    EXPECT_EQ(crc32_buffer(high, 4), 0x8288A31Du);
}

TEST(Crc, AbsentOrNegativeInput)
{
    // Null data, a negative length and a length of zero all give 0, so a caller cannot tell
    // refused input from empty input by the result.
    EXPECT_EQ(crc32_buffer(nullptr, 5), 0u);
    EXPECT_EQ(crc32_buffer(kDigits, -1), 0u);
    EXPECT_EQ(crc32_buffer(kDigits, 0), 0u);
}

TEST(Crc, FilesGiveTheBufferResultOrZero)
{
    vt_test::TempInstall install;
    // Every seventh byte is replaced by the low eight bits of its index. The content therefore
    // includes zero bytes, and its length has to come from size() rather than from a terminator.
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); i += 7)
        big[i] = static_cast<char>(i);
    install.write_file("digits", kDigits);
    install.write_file("big", big);
    install.write_file("empty", "");
    EXPECT_EQ(crc32_file(install.path("digits").c_str()), 0xCBF43926u);
    EXPECT_EQ(crc16_seeded_file(install.path("digits").c_str()), 0x8B0A);
    EXPECT_EQ(crc32_file(install.path("big").c_str()), crc32_buffer(big.data(), static_cast<int>(big.size())));
    EXPECT_EQ(crc16_seeded_file(install.path("big").c_str()),
              crc16_seeded_buffer(big.data(), static_cast<int>(big.size())));
    // A missing file gives 0, and crc32_file gives 0 for an empty one too, so the CRC alone does
    // not show whether the file could be read.
    EXPECT_EQ(crc32_file(install.path("missing").c_str()), 0u);
    EXPECT_EQ(crc16_seeded_file(install.path("missing").c_str()), 0u);
    EXPECT_EQ(crc32_file(install.path("empty").c_str()), 0u);
}

using Hash = uint32_t (*)(const char *, int);

// Expected values computed independently from the algorithm descriptions
// for: "", "a", "Hello, World!", six bytes with the high bit set mixed with
// "-", and a 30-character text (more than two 12-byte rounds).
TEST(StringHashes, KnownValues)
{
    const std::string inputs[] = {"", "a", "Hello, World!", "\xe4\xf6\xfc-\x80\xff",
                                  "The quick brown fox jumps over"};
    struct Case {
        Hash hash;
        const char *name;
        uint32_t expected[5];
    };
    // Each row lists its results in the order of inputs. The DJB row is easy to check by hand: the
    // empty string leaves the start value 0x1505, which is 5381, and "a" gives 5381 * 33 + 97 =
    // 177670, or 0x2B606.
    const Case cases[] = {
        {RS_hash, "RS", {0x00000000u, 0x00000061u, 0x167F416Bu, 0x53E0E2E8u, 0x5FADAC72u}},
        {JS_hash, "JS", {0x4E67C6A7u, 0x2EF5004Du, 0x0BECDFB1u, 0x378409DDu, 0x62F6F34Du}},
        {PJW_hash, "PJW", {0x00000000u, 0x00000061u, 0x0B25C3C1u, 0x01CA190Fu, 0x06C9D162u}},
        {ELF_hash, "ELF", {0x00000000u, 0x00000061u, 0x6D6692E1u, 0x76BD6C7Fu, 0x47DFE442u}},
        {BKDR_hash, "BKDR", {0x00000000u, 0x00000061u, 0x33BA0785u, 0x4D80F0EAu, 0x166997B8u}},
        {SDBM_hash, "SDBM", {0x00000000u, 0x00000061u, 0x09F94815u, 0x4776FE42u, 0x6B11B08Cu}},
        {DJB_hash, "DJB", {0x00001505u, 0x0002B606u, 0x16E2828Eu, 0x45D81B87u, 0x3CACC163u}},
        {AP_hash, "AP", {0x00000000u, 0x00000061u, 0x135070C7u, 0x00237215u, 0x3EDCC0A0u}},
        {DEK_hash, "DEK", {0x00000000u, 0x00000041u, 0x1BF552D7u, 0x496EC41Eu, 0x3C51BC52u}},
        {BJ_hash, "BJ", {0x1B2CE801u, 0xF4DB7C84u, 0x5FC2BCFDu, 0x211001A1u, 0x42F86F25u}},
        {BJ_hash2, "BJ2", {0x7CE538A8u, 0xB222949Fu, 0xE6DFAB9Du, 0x0C87C03Fu, 0x6D7AA68Bu}},
    };
    for (const auto &c : cases) {
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(c.hash(inputs[i].data(), static_cast<int>(inputs[i].size())), c.expected[i])
                << c.name << " of input " << i;
        }
    }
}

TEST(StringHashes, BjIgnoresAsciiCaseOnly)
{
    // Both texts are 33 bytes long, two 12-byte rounds and a tail of nine, so case folding is
    // checked in the rounds and in the tail.
    const char lower[] = "mixed Case text over twelve bytes";
    const char upper[] = "MIXED CASE TEXT OVER TWELVE BYTES";
    EXPECT_EQ(BJ_hash(lower, sizeof lower - 1), BJ_hash(upper, sizeof upper - 1));
    EXPECT_NE(BJ_hash2(lower, sizeof lower - 1), BJ_hash2(upper, sizeof upper - 1));
    // 0xE4 and 0xC4 differ only in bit 0x20, just as an ASCII letter pair does. Folding by that
    // bit without checking for a letter would make them equal.
    EXPECT_NE(BJ_hash("\xe4", 1), BJ_hash("\xc4", 1));
}

TEST(StringHashes, OnlyLengthBytesCount)
{
    // The text goes on after the third character, so a hash that ran to the terminator instead of
    // the given length would differ.
    const char text[] = "abcdef";
    EXPECT_EQ(DJB_hash(text, 3), DJB_hash("abc", 3));
    EXPECT_EQ(BJ_hash(text, 3), BJ_hash("abc", 3));
}

} // namespace
