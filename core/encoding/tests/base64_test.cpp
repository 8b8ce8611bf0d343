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

// The form of names: "-" and "_" for "+" and "/", no padding.
TEST(Base64, UrlFormBothWays)
{
    vt::base64_rules url;
    url.form = vt::kBase64UrlForm;
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xff\xfe\xfd", "__79"},
    };
    for (const auto &[plain, text] : vectors) {
        EXPECT_EQ(text, vt::base64_encode(reinterpret_cast<const unsigned char *>(plain.data()), plain.size(),
                                          vt::kBase64UrlForm));
        EXPECT_EQ(plain, decode(text, url)) << text;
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
    vt::base64_rules exact; // only what the encoder writes
    exact.exact = true;
    vt::base64_rules exact_url = exact;
    exact_url.form = vt::kBase64UrlForm;
    vt::base64_rules groups; // each group of four decoded on its own
    groups.group_by_group = true;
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
        {"Zg", {}, "f"},                       // padding may be left out ...
        {"Zg", exact, "<refused>"},            // ... unless the text must be exact
        {"Zg==", exact, "f"},
        {"Zh==", exact, "<refused>"},          // unused bits set: another text of "f"
        {"Zg=", exact, "<refused>"},           // padding short of four characters
        {"Z===", exact, "<refused>"},          // more padding than a group has
        {"-_8", exact_url, "\xfb\xff"},
        {"+/8", exact_url, "<refused>"},       // the standard alphabet's characters
        {"Zg==", exact_url, "<refused>"},      // names carry no padding
        {"Z", exact_url, "<refused>"},         // one character is no byte
        {"Zh", exact_url, "<refused>"},        // unused bits set
        {"Zm8=Zg==", groups, "fof"},           // padding ends a group, the next begins anew
        {"Zg==Zm9v", groups, "ffoo"},
        {"Zm8=Zg=", groups, "<refused>"},      // not whole groups
        {"Zm9\nYmFy", groups, "<refused>"},    // nothing is skipped
        {"Z=9v", groups, "\x64\x0f\x6f"},      // "=" early in a group is zero bits
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, decode(c.text, c.rules)) << c.text;
}

} // namespace
