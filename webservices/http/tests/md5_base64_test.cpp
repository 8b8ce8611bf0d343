// MD5 against the RFC 1321 test suite and Base64 against RFC 4648 vectors.
#include "webservices/http/base64.h"

#include <vtux/md5.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

using vt_test::TempInstall;

namespace {

// The digits are upper case, as the MD5 text functions and hex() below write them. The lengths
// matter too: 80 bytes span two 64-byte blocks, and 62 bytes fill one block so far that the
// padding and length need a second.
const struct {
    const char *input;
    const char *digest;
} kRfc1321[] = {
    {"", "D41D8CD98F00B204E9800998ECF8427E"},
    {"a", "0CC175B9C0F1B6A831C399E269772661"},
    {"abc", "900150983CD24FB0D6963F7D28E17F72"},
    {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57EDF4A22BE3C955AC49DA2E2107B67A"},
};

std::string hex(const unsigned char d[16])
{
    // Room for 32 digits and the terminator. Each snprintf writes two digits and a terminator,
    // which the next one overwrites.
    char t[33];
    for (int i = 0; i < 16; ++i)
        snprintf(t + 2 * i, 3, "%02X", d[i]);
    return t;
}

} // namespace

TEST(Md5, Rfc1321Vectors)
{
    for (const auto &v : kRfc1321) {
        char text[MD5_TEXT_SIZE];
        // The first vector has length 0 and is accepted here, whereas MD5BufferDigest refuses
        // empty input.
        EXPECT_EQ(MD5Buffer(v.input, strlen(v.input), text), 0);
        EXPECT_STREQ(text, v.digest) << v.input;
        // Fed one byte at a time, the digest is the same.
        MD5Context ctx;
        MD5Init(&ctx);
        for (const char *p = v.input; *p; ++p)
            MD5Update(&ctx, p, 1);
        unsigned char d[16];
        MD5Final(d, &ctx);
        EXPECT_EQ(hex(d), v.digest);
        const unsigned char zero[sizeof ctx] = {};
        EXPECT_EQ(memcmp(&ctx, zero, sizeof ctx), 0); // the context is wiped
    }
}

TEST(Md5, BufferDigestRefusesEmptyInput)
{
    unsigned char d[16];
    // The fill pattern would show whether a refused call had written to the digest.
    memset(d, 0xAA, sizeof d);
    EXPECT_EQ(MD5BufferDigest("x", 0, d), -1);
    EXPECT_EQ(d[0], 0xAA);
    EXPECT_EQ(MD5BufferDigest(nullptr, 1, d), -1);
    EXPECT_EQ(MD5BufferDigest("abc", 3, d), 0);
    EXPECT_EQ(hex(d), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(Md5, FilesDescriptorsAndStreams)
{
    TempInstall tmp;
    std::string big(100000, '\0');
    // The pattern contains zero bytes, the first one included, so a length taken from a string
    // function would give a different digest. The size is not a multiple of the 64-byte block
    // either.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    tmp.write_file("f", big);
    char expected[MD5_TEXT_SIZE], text[MD5_TEXT_SIZE];
    MD5Buffer(big.data(), big.size(), expected);

    EXPECT_EQ(MD5File_A(tmp.path("f").c_str(), text), 0);
    EXPECT_STREQ(text, expected);
    EXPECT_EQ(MD5File_A(tmp.path("missing").c_str(), text), -1);
    EXPECT_EQ(MD5FileDescriptor(nullptr, text), -1);

    unsigned char d[16];
    EXPECT_EQ(MD5PathDigest(tmp.path("f").c_str(), d), 0);
    EXPECT_EQ(hex(d), expected);
    EXPECT_EQ(MD5PathDigest(tmp.path("missing").c_str(), d), -1);
    EXPECT_EQ(MD5DescriptorDigest(-1, d), -1);

    // A stream is digested from its position on.
    FILE *f = fopen(tmp.path("f").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    fseek(f, 10, SEEK_SET);
    MD5FileDescriptor(f, text);
    fclose(f);
    // Expected is now the digest of the 99990 bytes behind the position set by fseek.
    MD5Buffer(big.data() + 10, big.size() - 10, expected);
    EXPECT_STREQ(text, expected);
}

TEST(Md5, GzipStreamsDigestTheirContent)
{
    TempInstall tmp;
    std::string content(30000, 'z');
    content += "tail";
    gzFile gz = gzopen(tmp.path("f.gz").c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    gzwrite(gz, content.data(), static_cast<unsigned>(content.size()));
    gzclose(gz);
    tmp.write_file("plain", "plain data");

    char expected[MD5_TEXT_SIZE], text[MD5_TEXT_SIZE];
    MD5Buffer(content.data(), content.size(), expected);
    FILE *f = fopen(tmp.path("f.gz").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(MD5GzStreamText(f, text), 0);
    EXPECT_STREQ(text, expected);
    // Closing a gzFile also closes the descriptor it was opened on, so the function must keep the
    // caller's one out of that. The caller still has to close the stream.
    EXPECT_NE(fcntl(fileno(f), F_GETFD), -1); // the stream stays open
    fclose(f);

    f = fopen(tmp.path("plain").c_str(), "rb");
    // Data without a gzip header is digested as it stands.
    EXPECT_EQ(MD5GzStreamText(f, text), 0);
    MD5Buffer("plain data", 10, expected);
    EXPECT_STREQ(text, expected);
    fclose(f);
    EXPECT_EQ(MD5GzStreamText(nullptr, text), -1);

    // A gzip stream cut short is a decompression error.
    std::string gzdata = TempInstall::read_file(tmp.path("f.gz"));
    // Half of the file keeps the gzip header but loses the end of the compressed data. The result
    // is -3, distinct from the -1 for a null stream.
    tmp.write_file("cut.gz", gzdata.substr(0, gzdata.size() / 2));
    f = fopen(tmp.path("cut.gz").c_str(), "rb");
    unsigned char d[16];
    EXPECT_EQ(MD5GzStreamDigest(f, d), -3);
    fclose(f);
}

// The lengths 1 to 6 cover each kind of ending twice: one byte left over gives two digits and
// "==", two give three digits and "=", and none gives no padding.
TEST(Base64, Rfc4648Vectors)
{
    const struct {
        const char *plain;
        const char *encoded;
    } cases[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    CSignatureBase64 b64;
    for (const auto &c : cases) {
        char out[32];
        size_t n = strlen(c.plain);
        // The returned length leaves out the terminator, but one is written, as the string
        // comparison below requires.
        EXPECT_EQ(b64.Encode(reinterpret_cast<const unsigned char *>(c.plain), n, out), strlen(c.encoded));
        EXPECT_STREQ(out, c.encoded);
        unsigned char dec[32];
        EXPECT_EQ(b64.Decode(c.encoded, 0, dec), n);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(dec), n), c.plain);
    }
    char out[4] = "xx";
    // Null input gives length 0 and leaves the output as it was.
    EXPECT_EQ(b64.Encode(nullptr, 3, out), 0u);
    EXPECT_STREQ(out, "xx");
    // 57 bytes are 19 groups of three and encode to 76 characters, the line length used in the
    // next test.
    EXPECT_EQ(b64.GetLineSize(), 57u);
}

TEST(Base64, DecodeSkipsLineEndsAndRefusesStrangers)
{
    std::string data(200, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 13 + 1);
    CSignatureBase64 b64;
    std::string text(400, '\0');
    // 200 bytes make 67 groups, or 268 characters, so 400 is ample. Encode fills the buffer first,
    // and the length it returns then trims the string.
    text.resize(b64.Encode(reinterpret_cast<const unsigned char *>(data.data()), data.size(), text.data()));
    std::string wrapped;
    for (size_t i = 0; i < text.size(); i += 76)
        wrapped += text.substr(i, 76) + "\r\n";
    std::vector<unsigned char> out(wrapped.size() + 1);
    EXPECT_EQ(b64.Decode(wrapped.c_str(), 0, out.data()), data.size());
    EXPECT_EQ(memcmp(out.data(), data.data(), data.size()), 0);

    // One foreign character voids the whole result: the four valid ones before it do not count.
    EXPECT_EQ(b64.Decode("Zm9v*mFy", 0, out.data()), 0u);
    EXPECT_EQ(b64.Decode("", 0, out.data()), 0u);
    EXPECT_EQ(b64.Decode(nullptr, 0, out.data()), 0u);
    // A byte with its top bit set counts as the same byte without it.
    EXPECT_EQ(b64.Decode("Zm9\xF6", 0, out.data()), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), 3), "foo");
}
