/*
 * Pins down how CGuid behaves as a value: parsing, printing, generating, copying and comparing.
 * The text from GetText has to follow each new value, and a text that does not parse must throw
 * SystemException and leave the old value in place. Ordering must be strict, because the type is
 * used as a key in std::set and std::map.
 */
#include <agentfw/exceptions.h>
#include <agentmsg/guid.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

TEST(Guid, TextIsLowerCase)
{
    CGuid g(L"94817630-6001-4fA9-995A-5E9CA4C7B5E6");
    EXPECT_STREQ(g.GetText(), L"94817630-6001-4fa9-995a-5e9ca4c7b5e6");
    EXPECT_FALSE(g.IsNull());
    // The bytes follow the order of the text, so the first two digits, 94, are byte 0.
    EXPECT_EQ(g.Bytes()[0], 0x94);
}

TEST(Guid, NullForms)
{
    // The cast selects the constructor that takes text; a null text gives the zero value and does
    // not throw.
    CGuid zero(false), none(static_cast<const wchar_t *>(nullptr));
    EXPECT_TRUE(zero.IsNull());
    EXPECT_TRUE(none.IsNull());
    EXPECT_TRUE(zero == none);
    EXPECT_STREQ(zero.GetText(), L"00000000-0000-0000-0000-000000000000");
}

TEST(Guid, GeneratedAreDistinct)
{
    std::set<CGuid> seen;
    for (int i = 0; i < 100; ++i) {
        CGuid g(true);
        EXPECT_FALSE(g.IsNull());
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Guid, AssignmentRefreshesText)
{
    CGuid g(L"94817630-6001-4fa9-995a-5e9ca4c7b5e6");
    const wchar_t *first = g.GetText();
    EXPECT_STREQ(first, L"94817630-6001-4fa9-995a-5e9ca4c7b5e6");
    // GetText was already called for the old value, so a text kept from that call would show up
    // here.
    g = L"7786D885-FE61-457b-B76D-DBEF32771BBE";
    EXPECT_STREQ(g.GetText(), L"7786d885-fe61-457b-b76d-dbef32771bbe");
    CGuid copy(g);
    EXPECT_TRUE(copy == g);
    CGuid other(true);
    other = g;
    EXPECT_STREQ(other.GetText(), L"7786d885-fe61-457b-b76d-dbef32771bbe");
    g = static_cast<const wchar_t *>(nullptr);
    EXPECT_TRUE(g.IsNull());
}

TEST(Guid, OrderByBytes)
{
    CGuid a(L"00000000-0000-0000-0000-000000000001");
    CGuid b(L"00000000-0000-0000-0000-000000000002");
    // As a signed char the leading 0x80 would be negative and would sort before the small values.
    CGuid high(L"80000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a < a);
    EXPECT_TRUE(b < high); // unsigned comparison
    std::map<CGuid, int> map{{high, 3}, {b, 2}, {a, 1}};
    EXPECT_EQ(map.begin()->second, 1);
}

TEST(Guid, BadTextThrowsAndKeepsValue)
{
    // The forms are one in braces, an empty one, one cut short and one with a wrong separator.
    const wchar_t *bad[] = {L"{7786D885-FE61-457b-B76D-DBEF32771BBE}", L"", L"7786D885-FE61-457b-B76D",
                            L"7786D885_FE61-457b-B76D-DBEF32771BBE"};
    for (const wchar_t *text : bad) {
        EXPECT_THROW(CGuid g(text), SystemException) << text;
        CGuid g(L"94817630-6001-4fa9-995a-5e9ca4c7b5e6");
        // Parsing must finish before the value is touched, or a failure would leave it half
        // changed.
        EXPECT_THROW(g = text, SystemException);
        EXPECT_STREQ(g.GetText(), L"94817630-6001-4fa9-995a-5e9ca4c7b5e6");
    }
}

} // namespace
