/*
 * Exercises the string list, the token replacer and the id maker through their C interface. Lists
 * come either from string_list_split, owned by ListPtr, or from string_list_init on the stack,
 * paired with string_list_uninit. Texts returned by string_list_merge are heap memory that the
 * tests free themselves, while vttoken and vtuuid write into a buffer of the caller and cut to its
 * size.
 */
#include <vtux/sync.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> items_of(const string_list *list)
{
    return std::vector<std::string>(list->items, list->items + list->count);
}

// Split hands back a heap list, so the contents are released first and then the struct that
// pointed to them.
struct ListDeleter {
    void operator()(string_list *list) const
    {
        string_list_uninit(list);
        std::free(list);
    }
};
using ListPtr = std::unique_ptr<string_list, ListDeleter>;

TEST(StringList, SplitAndMergeRoundTrip)
{
    struct Case {
        const char *text;
        std::vector<std::string> pieces;
    };
    // Pieces number one more than separators: "" still gives one empty piece, and ",a," gives
    // three. Empty pieces must be kept, or the merge could not rebuild the text.
    const Case cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {"a,,b", {"a", "", "b"}},
        {",a,", {"", "a", ""}},
    };
    for (const auto &c : cases) {
        ListPtr list(string_list_split(c.text, ','));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(items_of(list.get()), c.pieces) << c.text;
        char *merged = string_list_merge(list.get(), ',');
        EXPECT_STREQ(merged, c.text);
        std::free(merged);
    }
}

TEST(StringList, SplitCapacityIsTheNextMultipleOfSixteen)
{
    // Capacity is (count / 16 + 1) * 16, so an exact multiple moves up a step: 15 gives 16, but 16
    // gives 32.
    const std::pair<int, int> cases[] = {{1, 16}, {15, 16}, {16, 32}, {31, 32}, {32, 48}};
    for (auto [count, capacity] : cases) {
        // A text of count - 1 separators splits into count empty pieces.
        std::string text(count - 1, ';');
        ListPtr list(string_list_split(text.c_str(), ';'));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->count, count);
        EXPECT_EQ(list->capacity, capacity) << count;
    }
}

TEST(StringList, AddGrowsRemoveShiftsDown)
{
    string_list list;
    string_list_init(&list);
    // The seventeenth item no longer fits in sixteen slots, so the capacity becomes 32.
    for (int i = 0; i < 17; i++)
        ASSERT_EQ(string_list_add(&list, std::to_string(i).c_str()), VT_OK);
    EXPECT_EQ(list.count, 17);
    EXPECT_EQ(list.capacity, 32);
    // Removing "3" moves later items down one slot, so index 3 now holds "4". Together with the
    // removal at index 0 below, the count goes from 17 to 15.
    EXPECT_EQ(string_list_remove(&list, "3"), VT_OK);
    EXPECT_STREQ(list.items[3], "4");
    EXPECT_EQ(string_list_remove(&list, "3"), VT_ENOENT);
    EXPECT_EQ(string_list_remove_by_index(&list, 0), VT_OK);
    EXPECT_STREQ(list.items[0], "1");
    // An index equal to the count is one past the last item and is refused, as a negative one is.
    EXPECT_EQ(string_list_remove_by_index(&list, list.count), VT_EINVAL);
    EXPECT_EQ(string_list_remove_by_index(&list, -1), VT_EINVAL);
    EXPECT_EQ(list.count, 15);
    EXPECT_EQ(string_list_add(&list, nullptr), VT_EINVAL);
    EXPECT_EQ(string_list_add(nullptr, "x"), VT_EINVAL);
    string_list_uninit(&list);
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.count, 0);
}

TEST(StringList, SearchWithAndWithoutCase)
{
    ListPtr list(string_list_split("Alpha:beta", ':'));
    // A last argument of 1 compares case exactly; 0 ignores it.
    EXPECT_EQ(string_list_search(list.get(), "alpha", 1), VT_ENOENT);
    EXPECT_EQ(string_list_search(list.get(), "alpha", 0), VT_OK);
    EXPECT_EQ(string_list_search(list.get(), "beta", 1), VT_OK);
    EXPECT_EQ(string_list_search(list.get(), nullptr, 1), VT_EINVAL);
}

TEST(StringList, MergeOfEmptyListAndWithoutSeparator)
{
    string_list empty;
    string_list_init(&empty);
    char *merged = string_list_merge(&empty, ',');
    EXPECT_STREQ(merged, "");
    std::free(merged);
    ListPtr list(string_list_split("a b c", ' '));
    // A zero character as separator joins the pieces with nothing between them.
    merged = string_list_merge(list.get(), '\0');
    EXPECT_STREQ(merged, "abc");
    std::free(merged);
}

TEST(Vttoken, ReplacesFirstOccurrenceAndCutsToBuffer)
{
    struct Case {
        const char *source, *pattern, *replacement;
        size_t size;
        const char *expected;
    };
    // The size includes the terminating zero, so 10 leaves nine characters: "ab0123456789cd" is
    // cut to "ab0123456". A second "%s" stays as it was.
    const Case cases[] = {
        {"a %s b %s", "%s", "XY", 64, "a XY b %s"},
        {"no pattern here", "%s", "XY", 64, "no pattern here"},
        {"abcdefghijklmnop", "zz", "", 10, "abcdefghi"},
        {"ab%scd", "%s", "0123456789", 10, "ab0123456"},
        {"", "%s", "x", 4, ""},
    };
    for (const auto &c : cases) {
        char buffer[64];
        EXPECT_EQ(vttoken(c.source, c.pattern, c.replacement, buffer, c.size), buffer);
        EXPECT_STREQ(buffer, c.expected) << c.source;
    }
}

TEST(Vtuuid, GivesDistinctTextsCutToBuffer)
{
    char a[64], b[64], cut[9];
    ASSERT_EQ(vtuuid(a, sizeof a), a);
    vtuuid(b, sizeof b);
    EXPECT_EQ(std::string(a).size(), 36u);
    EXPECT_EQ(a[8], '-');
    EXPECT_STRNE(a, b);
    // Nine bytes hold eight characters and the terminating zero.
    vtuuid(cut, sizeof cut);
    EXPECT_EQ(std::string(cut).size(), 8u);
    EXPECT_EQ(vtuuid(a, 0), nullptr);
}

} // namespace
