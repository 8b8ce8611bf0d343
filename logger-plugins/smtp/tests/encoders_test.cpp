// The transfer encoders: hand-made vectors, hostile input to the decoders,
// and a cross-check with Python's quopri, base64 and email modules both ways.
#include "logger-plugins/smtp/transfer_encoders.h"

#include <vt_test/daemon_process.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using vt_smtp::CMimeBase64;
using vt_smtp::CDecEnc;
using vt_smtp::CQuoted;

// Runs the quoted-printable, base64 and 7/8-bit codecs through two helpers, encode and decode,
// which work on the CDecEnc base class and so serve all of them. The helpers own the output
// buffers and check the terminating zero themselves, leaving the table tests to compare strings.
// The fixture near the end passes data through files to a Python process and compares the results
// in both directions. Where a case uses both directions, one codec object does both, so a call
// must leave nothing behind that upsets the next one.
std::string encode(CDecEnc &e, const std::string &in)
{
    // The capacity has to count the terminating zero too: the check below reads out[n], which is
    // out[0] when an empty input encodes to nothing.
    std::vector<char> out(e.EncodedCapacity(static_cast<int>(in.size())));
    int n = e.Encode(in.data(), static_cast<int>(in.size()), out.data());
    EXPECT_EQ('\0', out[static_cast<size_t>(n)]);
    return std::string(out.data(), static_cast<size_t>(n));
}

std::string decode(CDecEnc &e, const std::string &in)
{
    // Decoded text is never longer than its input, so one extra byte for the zero is enough. The
    // filler is non-zero because a zero-filled vector would hide a missing terminator.
    std::vector<char> out(in.size() + 1, '\x55');
    int n = e.Decode(in.data(), static_cast<int>(in.size()), out.data());
    EXPECT_LE(static_cast<size_t>(n), in.size());
    EXPECT_EQ('\0', out[static_cast<size_t>(n)]);
    return std::string(out.data(), static_cast<size_t>(n));
}

TEST(MailQuotedPrintable, EncodesAsTheRfcSays)
{
    const std::string a200(200, 'A');
    // Each pair is used in both directions. A line takes 75 characters and then the soft break
    // "=", so 200 letters split as 75 + 75 + 50. An escape is never split: after 74 letters "=3D"
    // would reach 77, so the break comes first. A blank is escaped only before CR LF or at the end
    // of the text, and a lone CR or LF is escaped while the CR LF pair stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain text", "plain text"},
        {"=", "=3D"},
        {"caf\xE9", "caf=E9"},
        {std::string("\x1E\x1F\x00\x7F", 4), "=1E=1F=00=7F"},
        {"a\tb c", "a\tb c"},
        {"a \r\nb\t\r\nc ", "a=20\r\nb=09\r\nc=20"},
        {"a\rb\nc", "a=0Db=0Ac"},
        {"x\r\n\r\ny", "x\r\n\r\ny"},
        {a200, std::string(75, 'A') + "=\r\n" + std::string(75, 'A') + "=\r\n" + std::string(50, 'A')},
        {std::string(74, 'A') + "==", std::string(74, 'A') + "=\r\n=3D=3D"},
        {std::string(80, 'A') + "\r\n" + std::string(10, 'B'),
         std::string(75, 'A') + "=\r\n" + "AAAAA\r\n" + std::string(10, 'B')},
    };
    for (const auto &c : cases) {
        CQuoted qp;
        EXPECT_EQ(c.second, encode(qp, c.first)) << c.first;
        EXPECT_EQ(c.first, decode(qp, c.second)) << c.second;
    }
}

TEST(MailQuotedPrintable, DecodesHostileText)
{
    // Here the encoded text comes first. A malformed escape is copied unchanged, unescaped blanks
    // at the end of a line or of the text are dropped, and a soft break may have blanks before its
    // line end or end in a bare LF.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"=", ""},            // a soft break at the very end
        {"a=4", "a=4"},       // cut escape
        {"=ZZ", "=ZZ"},       // not hex
        {"=4g", "=4g"},
        {"=0a=0D", "\n\r"},   // lower-case hex
        {"abc=  \r\nd", "abcd"},
        {"abc=\nd", "abcd"},
        {"a \t\r\nb  ", "a\r\nb"},
        {"a b", "a b"},
        {"===", "=="},        // "=" "=" then a soft break at the end
    };
    for (const auto &c : cases) {
        CQuoted qp;
        EXPECT_EQ(c.second, decode(qp, c.first)) << c.first;
    }
}

TEST(MailBase64, Rfc4648Vectors)
{
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &v : vectors) {
        CMimeBase64 b64;
        // The encoder ends its output with CR LF even for empty input; the decoder is given the
        // vector without it.
        EXPECT_EQ(v.second + "\r\n", encode(b64, v.first));
        EXPECT_EQ(v.first, decode(b64, v.second));
    }
}

TEST(MailBase64, DecodesHostileText)
{
    // CR LF is skipped, but one other foreign character, even a space, empties the whole result.
    // "=" is ignored wherever it stands. "Z" has only 6 bits and yields nothing; "Zg" is 25 and
    // 32, bits 011001 100000, whose first eight make 0x66, "f". The zero byte counts as foreign,
    // not as an end, or "Zm" would still give "f".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Zm9v\r\nYmFy\r\n", "foobar"},
        {"Zm9v!", ""},
        {"Zm9v YmFy", ""},
        {"\xDA\xED", ""}, // 8-bit bytes are not letters of the alphabet
        {"Z", ""},
        {"Zg", "f"},
        {"=Z=g=", "f"},
        {std::string("Zm\0v", 4), ""},
    };
    for (const auto &c : cases) {
        CMimeBase64 b64;
        EXPECT_EQ(c.second, decode(b64, c.first)) << c.first;
    }
}

TEST(SevenAndEightBit, CopyUpToTheLengthOrAZero)
{
    vt_smtp::CSevBit seven;
    vt_smtp::CEigtBit eight;
    for (CDecEnc *e : {static_cast<CDecEnc *>(&seven), static_cast<CDecEnc *>(&eight)}) {
        // Even the 7-bit codec passes a byte above 127 through unchanged.
        EXPECT_EQ("ab\xE9", encode(*e, "ab\xE9"));
        EXPECT_EQ("ab", decode(*e, std::string("ab\0cd", 5)));
        EXPECT_EQ("abcd", decode(*e, "abcd")); // no zero byte within the length
    }
}

// Equal texts, or where they first differ (large texts stay out of the report).
::testing::AssertionResult same(const std::string &expected, const std::string &actual)
{
    if (expected == actual)
        return ::testing::AssertionSuccess();
    // If one text is a prefix of the other, the reported position is the shorter length: 3 for
    // "abc" and "abcd".
    size_t i = 0;
    while (i < expected.size() && i < actual.size() && expected[i] == actual[i])
        i++;
    return ::testing::AssertionFailure() << "lengths " << expected.size() << " and " << actual.size()
                                         << ", first difference at byte " << i;
}

// Runs Python operations on the test's data; skipped without python3.
class PythonCheck : public ::testing::Test {
protected:
    vt_test::TempInstall dir;

    void SetUp() override
    {
        if (access("/usr/bin/python3", X_OK) != 0)
            GTEST_SKIP() << "python3 is not installed; the cross-check needs it";
    }
    std::string python(const std::string &op, const std::string &input)
    {
        // With -c, sys.argv[0] is "-c", so the operation and the two paths start at index 1. The
        // lambdas keep the operations that were not chosen from running on data they might reject.
        static const char *const script = R"(
import sys, quopri, base64, binascii, email
op, src, dst = sys.argv[1:4]
data = open(src, 'rb').read()
out = {
    'qp-decode': lambda d: quopri.decodestring(d),
    'qp-encode': lambda d: quopri.encodestring(d),
    'qp-encode-binary': lambda d: binascii.b2a_qp(d, istext=False),
    'b64-decode': lambda d: base64.b64decode(d),
    'b64-encode': lambda d: base64.encodebytes(d),
    'mail-decode': lambda d: email.message_from_bytes(d).get_payload(decode=True),
}[op](data)
open(dst, 'wb').write(out)
)";
        std::string in = dir.path("in"), out = dir.path("out");
        // The temporary stream closes at the end of this statement, so the data is on file before
        // Python opens it.
        std::ofstream(in, std::ios::binary) << input;
        vt_test::RunResult r = vt_test::run_program({"/usr/bin/python3", "-c", script, op, in, out});
        // Both file names are reused by each call in a test, so after a failed run the output file
        // may still hold the previous result.
        EXPECT_EQ(0, r.status) << r.err;
        return vt_test::TempInstall::read_file(out);
    }
};

TEST_F(PythonCheck, BothWaysByteEqual)
{
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(2045);
    std::string mib(1 << 20, '\0');
    for (char &c : mib)
        c = static_cast<char>(random());
    std::string controls;
    for (int c = 0; c < 32; c++)
        controls.push_back(static_cast<char>(c));
    std::string high;
    for (int c = 128; c < 256; c++)
        high.push_back(static_cast<char>(c));
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"empty", ""},
        {"200 x A", std::string(200, 'A')},
        {"equals", "="},
        {"8-bit", high},
        {"spaces before CR LF", "a  \r\nb\t\r\n \r\nend \t"},
        {"bare CR", "a\rb\r"},
        {"LF", "a\nb\n"},
        {"bytes 0-31", controls},
        {"1 MiB random", mib},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        const std::string &data = c.second;
        CQuoted qp;
        CMimeBase64 b64;
        std::string ours_qp = encode(qp, data);
        EXPECT_TRUE(same(data, python("qp-decode", ours_qp)));
        // The empty line after the headers starts the body, which the mail parser then decodes by
        // the declared encoding.
        EXPECT_TRUE(same(data, python("mail-decode", "Content-Type: text/plain; charset=utf-8\r\n"
                                              "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                                                  ours_qp)));
        std::string ours_b64 = encode(b64, data);
        EXPECT_TRUE(same(data, python("b64-decode", ours_b64)));
        // Python's text mode makes the text's line ends uniform, so ours
        // must decode its output as Python does; its binary mode keeps
        // every byte.
        std::string python_qp = python("qp-encode", data);
        EXPECT_TRUE(same(python("qp-decode", python_qp), decode(qp, python_qp)));
        EXPECT_TRUE(same(data, decode(qp, python("qp-encode-binary", data))));
        EXPECT_TRUE(same(data, decode(b64, python("b64-encode", data))));
        // Every encoded line fits 76 characters and only CR LF breaks lines.
        size_t line = 0;
        for (size_t i = 0; i < ours_qp.size(); i++) {
            unsigned char ch = static_cast<unsigned char>(ours_qp[i]);
            if (ch == '\r') {
                // at() throws if a CR is the last byte, so a cut line end cannot pass.
                ASSERT_EQ('\n', ours_qp.at(i + 1));
                line = 0;
                i++;
                continue;
            }
            // A bare LF fails here, being below 32. The ASSERT forms stop at the first bad byte
            // instead of reporting thousands from the 1 MiB case.
            ASSERT_TRUE(ch == '\t' || (ch >= 32 && ch < 127)) << i;
            ASSERT_LE(++line, 76u);
        }
    }
}

} // namespace
