/*
 * Runs CWSTokenReader over files written to a temporary folder and compares what it yields with
 * known answers. Content goes through the fixture's file(), which rewrites the same reply.txt,
 * then through Open and the calls under test. The stress is on the borders of the reader's
 * fixed-size pieces, where a token, a separator run or a searched sequence is cut in two. The
 * returned texts are malloc'd, so the tests free them.
 */
#include "webservices/util/token_reader.h"

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// Drains the reader into a vector, copying and then freeing each text; afterwards the reader has
// no token left.
std::vector<std::string> tokens(CWSTokenReader &r)
{
    std::vector<std::string> out;
    while (char *t = r.NextToken()) {
        out.push_back(t);
        free(t);
    }
    return out;
}

class TokenReader : public ::testing::Test {
protected:
    vt_test::TempInstall dir;
    std::string file(const std::string &content)
    {
        dir.write_file("reply.txt", content);
        return dir.path("reply.txt");
    }
};

} // namespace

TEST_F(TokenReader, SplitsNameAndValueLines)
{
    CWSTokenReader r;
    r.Open(file("VTS_Status: 0\r\nVTS_Id: 42\r\n").c_str(), "\r\n\t: ");
    EXPECT_EQ(tokens(r), (std::vector<std::string>{"VTS_Status", "0", "VTS_Id", "42"}));
    EXPECT_FALSE(r.HasToken());
}

TEST_F(TokenReader, NoTokens)
{
    for (const char *content : {"", " \r\n\t\r\n  "}) {
        CWSTokenReader r;
        r.Open(file(content).c_str());
        EXPECT_FALSE(r.HasToken());
        EXPECT_EQ(r.NextToken(), nullptr);
    }
    CWSTokenReader missing;
    missing.Open(dir.path("missing").c_str());
    EXPECT_FALSE(missing.HasToken());
    EXPECT_EQ(missing.NextToken(), nullptr);
    EXPECT_EQ(missing.NextSeparators(), nullptr);
    EXPECT_EQ(missing.SkipTo("x"), -1);
}

TEST_F(TokenReader, TokensAndSeparatorRunsAcrossPieceBoundaries)
{
    // Random tokens and separator runs, many of them straddling the 4095-byte
    // pieces, compared with a plain split.
    std::mt19937 rng(7);
    std::string content;
    std::vector<std::string> expected;
    while (content.size() < 5 * CWSTokenReader::kCapacity) {
        std::string sep(1 + rng() % 3, ' ');
        for (char &c : sep)
            c = "\r\n\t "[rng() % 4];
        content += sep;
        // About one token in ten may have up to 5000 letters, more than a whole piece holds, so a
        // token can need more than one refill.
        std::string tok(1 + rng() % (rng() % 10 == 0 ? 5000 : 20), 'a');
        for (char &c : tok)
            c = static_cast<char>('a' + rng() % 26);
        content += tok;
        expected.push_back(tok);
    }
    CWSTokenReader r;
    r.Open(file(content).c_str());
    EXPECT_TRUE(tokens(r) == expected);
}

TEST_F(TokenReader, TokenEndingExactlyAtThePieceEnd)
{
    // 4095 letters fill the first piece exactly. The reader cannot know yet whether the token goes
    // on and must read again: the next piece starts with a blank in the first case and is empty in
    // the second.
    std::string a(CWSTokenReader::kCapacity, 'a');
    CWSTokenReader r;
    r.Open(file(a + " b").c_str());
    EXPECT_EQ(tokens(r), (std::vector<std::string>{a, "b"}));
    CWSTokenReader whole;
    whole.Open(file(a).c_str());
    EXPECT_EQ(tokens(whole), (std::vector<std::string>{a}));
}

TEST_F(TokenReader, NextSeparatorsReturnsTheRunOrNull)
{
    std::string content = "ab \r\n cd";
    CWSTokenReader r;
    r.Open(file(content).c_str());
    EXPECT_EQ(r.NextSeparators(), nullptr) << "a token character comes first";
    char *t = r.NextToken();
    EXPECT_STREQ(t, "ab");
    free(t);
    char *s = r.NextSeparators();
    EXPECT_STREQ(s, " \r\n ");
    free(s);
    t = r.NextToken();
    EXPECT_STREQ(t, "cd");
    free(t);
    EXPECT_EQ(r.NextSeparators(), nullptr);
}

TEST_F(TokenReader, SkipToFindsSequencesAcrossPieces)
{
    // 4092 letters leave room for "MAR" in the first piece, and "KER" opens the second.
    std::string filler(CWSTokenReader::kCapacity - 3, 'x');
    // "MARKER" starts 3 bytes before the first piece ends; "aab" follows a
    // partial "aa" match that must not hide it.
    CWSTokenReader r;
    r.Open(file(filler + "MARKER rest aaab tail").c_str());
    EXPECT_EQ(r.SkipTo("MARKER"), 0);
    char *t = r.NextToken();
    EXPECT_STREQ(t, "KER") << "the cursor stands at the part of the occurrence in this piece";
    free(t);
    EXPECT_EQ(r.SkipTo("aab"), 0);
    t = r.NextToken();
    EXPECT_STREQ(t, "aab");
    free(t);
    EXPECT_EQ(r.SkipTo("nothere"), -1);
    EXPECT_FALSE(r.HasToken());
}
