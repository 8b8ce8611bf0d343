/*
 * Checks the Blowfish cipher against published vectors and then the hexadecimal string encoding
 * built on it. The cipher tests prepare a context with blowfish_init, encipher and decipher
 * through it, and end with blowfish_uninit. The string tests share a fixture whose helpers call
 * EncodeString and DecodeString twice, first with a null output to learn the length and then with
 * a buffer of that size. On these helpers rest the checks of lengths, round trips, damaged text
 * and the key file of the installation.
 */
#include <vtux/encoding.h>

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Two digits make one byte, so "F0" gives the single byte 240. The i + 1 bound drops an odd last
// digit, and stoi throws on a pair that does not start with a hexadecimal digit.
Bytes from_hex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Published vectors take each half big-endian; this cipher takes them
// little-endian, so the same vector reads with each 4-byte half reversed.
Bytes reverse_halves(Bytes block)
{
    // Needs a block of at least eight bytes. 01234567 89ABCDEF becomes 67452301 EFCDAB89, and a
    // second call restores the original, so the same helper serves plain and cipher text.
    std::swap(block[0], block[3]);
    std::swap(block[1], block[2]);
    std::swap(block[4], block[7]);
    std::swap(block[5], block[6]);
    return block;
}

TEST(Blowfish, PublishedVectorsWithLittleEndianHalves)
{
    struct Case {
        const char *key, *plain, *cipher;
    };
    const Case cases[] = {
        {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
        {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
        {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
        // Key lengths that are not a multiple of 4 (13 is the section key's).
        {"F0", "FEDCBA9876543210", "F9AD597C49DB005E"},
        {"F0E1D2C3B4A5968778695A4B3C", "FEDCBA9876543210", "884F80625060B8B4"},
        {"F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677", "FEDCBA9876543210", "05044B62FA52D080"},
    };
    for (const auto &c : cases) {
        Bytes key = from_hex(c.key);
        blowfish_context context{};
        // An assertion rather than an expectation, because the calls below need a prepared
        // context. The key bytes are passed in their published order; only the data blocks are
        // reversed.
        ASSERT_EQ(blowfish_init(&context, key.data(), static_cast<int>(key.size())), 0);
        Bytes plain = reverse_halves(from_hex(c.plain));
        Bytes out(8);
        EXPECT_EQ(blowfish_encode(&context, plain.data(), out.data(), 8), 8);
        EXPECT_EQ(out, reverse_halves(from_hex(c.cipher))) << c.key;
        Bytes back(8);
        EXPECT_EQ(blowfish_decode(&context, out.data(), back.data(), 8), 8);
        EXPECT_EQ(back, plain);
        blowfish_uninit(&context);
        // After blowfish_uninit the context must no longer point to its tables.
        EXPECT_EQ(context.sbox, nullptr);
    }
}

TEST(Blowfish, PartialLastBlockIsZeroPaddedInPlace)
{
    const unsigned char key[] = "key";
    blowfish_context context{};
    ASSERT_EQ(blowfish_init(&context, key, 3), 0);
    // Ten data bytes are followed by six bytes of 0xEE. Encoding ten bytes in place must put zeros
    // over those six before the second block is enciphered, or the result would differ from the
    // zero-padded copy. It also writes all 16 bytes, so a buffer needs room for the rounded size,
    // not just for the text.
    unsigned char in_place[16] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    unsigned char padded[16] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    unsigned char expected[16];
    EXPECT_EQ(blowfish_encode(&context, padded, expected, 16), 16);
    EXPECT_EQ(blowfish_encode(&context, in_place, in_place, 10), 16);
    EXPECT_EQ(0, memcmp(in_place, expected, 16));
    blowfish_uninit(&context);
}

TEST(Blowfish, SizesAndDefaultKey)
{
    // Sizes round up to the next multiple of 8: 9 gives 16, while 8 and 0 stay as they are.
    const std::pair<int, int> sizes[] = {{0, 0}, {1, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 24}};
    for (auto [n, rounded] : sizes)
        EXPECT_EQ(blowfish_size(n), rounded) << n;
    int length = 0;
    EXPECT_NE(blowfish_default_key(&length), nullptr);
    // 56 bytes, or 448 bits, is the longest key Blowfish takes.
    EXPECT_EQ(length, 56);
    blowfish_context context{};
    EXPECT_EQ(blowfish_init(&context, nullptr, 0), -1);
}

class StringEncoding : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so a key file written through this
    // member belongs to the install of one test.
    vt_test::TempInstall install_;

    static std::string encode(const std::string &text)
    {
        // The length leaves out the terminator, hence the extra byte. Filling the buffer with 0x7F
        // shows that the zero at the end was written by EncodeString and was not there before.
        int length = EncodeString(text.c_str(), nullptr);
        std::string out(static_cast<size_t>(length) + 1, '\x7f');
        EXPECT_EQ(EncodeString(text.c_str(), out.data()), length);
        EXPECT_EQ(out[static_cast<size_t>(length)], '\0');
        out.resize(static_cast<size_t>(length));
        return out;
    }
    static int decode(const std::string &encoded, std::string &text)
    {
        int length = DecodeString(encoded.c_str(), nullptr);
        std::string out(static_cast<size_t>(length) + 1, '\x7f');
        int got = DecodeString(encoded.c_str(), out.data());
        // Refused text gives 0 and leaves the caller's string as it was, so a test has to look at
        // the return value before the text.
        if (got > 0) {
            EXPECT_EQ(out[static_cast<size_t>(got)], '\0');
            out.resize(static_cast<size_t>(got));
            text = out;
        }
        return got;
    }
};

TEST_F(StringEncoding, LengthsFollowThePaddedSize)
{
    // The length is two digits for each padded byte plus four for the CRC. One character pads to 8
    // bytes, giving 16 + 4 = 20; nine pad to 16, giving 36; seventeen pad to 24, giving 52.
    const std::pair<std::string, int> cases[] = {
        {"a", 20}, {"12345678", 20}, {"123456789", 36}, {std::string(16, 'x'), 36}, {std::string(17, 'x'), 52},
    };
    for (const auto &[text, length] : cases) {
        EXPECT_EQ(EncodeString(text.c_str(), nullptr), length);
        EXPECT_EQ(encode(text).size(), static_cast<size_t>(length));
    }
}

TEST_F(StringEncoding, RoundTripGivesTextWithPaddingZeros)
{
    for (std::string text : {"a", "password", "p@ss w0rd with spaces", "\xc3\xa4\xc3\xb6 utf-8"}) {
        std::string encoded = encode(text);
        for (char ch : encoded)
            EXPECT_TRUE(isdigit(ch) || (ch >= 'A' && ch <= 'F')) << encoded;
        std::string decoded;
        // The decoder returns the padded length, not that of the original text: "a" comes back as
        // 8 bytes, seven of them zero, while "password" fills its block and gains none.
        int padded = blowfish_size(static_cast<int>(text.size()));
        ASSERT_EQ(decode(encoded, decoded), padded) << text;
        EXPECT_EQ(decoded, text + std::string(static_cast<size_t>(padded) - text.size(), '\0'));
    }
}

TEST_F(StringEncoding, EmptyTextHasNoEncodedForm)
{
    // On empty or null text the output is not touched, not even to terminate it, so callers must
    // test for 0 before using the buffer.
    char out[8] = "keep";
    EXPECT_EQ(EncodeString("", out), 0);
    EXPECT_STREQ(out, "keep");
    EXPECT_EQ(EncodeString(nullptr, out), 0);
}

TEST_F(StringEncoding, MalformedTextsAreRefused)
{
    // "secret" pads to 8 bytes and encodes to 20 digits. Cutting one pair leaves 14 digits, or 7
    // bytes, before the CRC, and adding one makes 9 bytes; neither is a whole number of blocks.
    std::string good = encode("secret");
    std::string out;
    const std::string cases[] = {
        "", "ABCDE", "0123456789",           // too short, or L not a multiple of 8
        good.substr(0, good.size() - 1),     // truncated (odd length)
        good.substr(0, good.size() - 2),     // truncated by one pair
        good + "00",                         // one pair too many
        good.substr(0, good.size() - 4) + "ZZZZ", // CRC not hexadecimal
    };
    for (const auto &bad : cases)
        EXPECT_EQ(decode(bad, out), 0) << bad;
}

TEST_F(StringEncoding, AnyChangedDigitIsDetected)
{
    std::string good = encode("stored secret");
    // The loop runs over all 36 digits, the last four being the CRC itself. One changed digit
    // alters at most four neighbouring bits, which a 16-bit CRC always detects.
    for (size_t i = 0; i < good.size(); i++) {
        std::string bad = good;
        bad[i] = bad[i] == '0' ? '1' : '0';
        std::string out;
        EXPECT_EQ(decode(bad, out), 0) << "digit " << i;
    }
}

TEST_F(StringEncoding, LowerCaseDigitsAreAccepted)
{
    std::string encoded = encode("abc");
    for (char &ch : encoded)
        ch = static_cast<char>(tolower(ch));
    std::string out;
    // Three characters come back as one padded block of 8 bytes, so only the first three are
    // compared.
    EXPECT_EQ(decode(encoded, out), 8);
    EXPECT_EQ(out.substr(0, 3), "abc");
}

// With a key file of 56 zero bytes (which schedules like the published
// all-zero key) the encoded form was derived outside this code: the block
// ciphered with a reference cipher, halves reversed, then the CRC-16/ARC.
TEST_F(StringEncoding, InstallationKeyFileGivesHandDerivedVector)
{
    // This has to run before the key file is written. The file takes effect for the calls after
    // it, within the same process, so a later call would no longer give the default form.
    std::string default_form = encode("A");
    install_.write_file("etc/vtkey", std::string(56, '\0'));
    EXPECT_EQ(encode("A"), "510189FE353D1BD9D7B7");
    EXPECT_EQ(encode("secret password"), "4D75FE2CBBF252C41726F935049E2DB95709");
    std::string out;
    // The CRC covers the enciphered bytes: a text made under the default key
    // still decodes, but not to its text.
    EXPECT_EQ(decode(default_form, out), 8);
    EXPECT_NE(out, std::string("A") + std::string(7, '\0'));
}

TEST_F(StringEncoding, ShortKeyFileRefusesRatherThanFallingBack)
{
    // A key file of nine bytes makes encoding fail with 0, the same result as for empty text.
    // Falling back to the default key would produce text that no longer decodes to its content
    // once a proper key file is in place.
    install_.write_file("etc/vtkey", "too short");
    char out[64];
    EXPECT_EQ(EncodeString("secret", out), 0);
}

} // namespace
