// The one Base64 coder: the RFC 4648 vectors both ways, and what each set
// of decoding rules forgives or refuses.
#include "core/encoding/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The decoded text, or "<refused>".
std::string decode(const std::string &text, const vt::base64_rules &rules = {})
{
    std::vector<unsigned char> out(text.size() / 4 * 3 + 2);
    long n = vt::base64_decode(text.data(), text.size(), out.data(), rules);
    return n < 0 ? "<refused>" : std::string(out.begin(), out.begin() + n);
}

TEST(Base64, StandardVectorsBothWays)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
    };
    for (const auto &[plain, text] : vectors) {
        EXPECT_EQ(text, vt::base64_encode(reinterpret_cast<const unsigned char *>(plain.data()), plain.size()));
        EXPECT_EQ(plain, decode(text)) << text;
    }
}

TEST(Base64, RulesDecideWhatIsForgiven)
{
    vt::base64_rules lines; // wrapped text whose padding may stand anywhere
    lines.skipped = "\r\n=";
    lines.padding_last = false;
    vt::base64_rules high_bit = lines;
    high_bit.high_bit_ignored = true;
    vt::base64_rules ending; // white space passes, the first stranger ends the data
    ending.skipped = " \n";
    ending.ends_at_other = true;
    const struct {
        const char *text;
        vt::base64_rules rules;
        const char *expected;
    } cases[] = {
        {"Zm9v\r\nYmFy", {}, "<refused>"},     // strict: a line break is a stranger
        {"Zm8=Zg==", {}, "<refused>"},         // strict: data after the padding
        {"Zm9*", {}, "<refused>"},             // strict: outside the alphabet
        {"Zm9v\r\nYmFy", lines, "foobar"},     // line breaks skipped
        {"Zm8=Zg==", lines, "fo\x19"},         // padding skipped, the bits run on
        {"Zm9\xf6", lines, "<refused>"},       // an 8-bit byte is a stranger
        {"Zm9\xf6", high_bit, "foo"},          // ... unless bit 7 is ignored
        {"Zm 9v\nYg=Zm9v", ending, "foob"},    // white space passes, "=" ends the data
        {"Zm9vYmFy*Zm9v", ending, "foobar"},   // a stranger ends the data
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, decode(c.text, c.rules)) << c.text;
}

} // namespace
