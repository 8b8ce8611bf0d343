/*
 * Checks the typed-element container through its public functions: ordering, lookup, removal, the
 * byte stream in both directions and the cursor helpers. The elements are malloc'ed ints that pass
 * to a list, which gives them back through free(), so the tests do not release them. values()
 * shows the order of the entry array, and Stream owns the buffer that tlist_stream() allocates. A
 * stream has 8 header bytes, then 4 length bytes and the data of each element.
 */
#include <vtux/tlist.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// qsort() and bsearch() pass pointers to array slots, and a slot holds a node pointer, hence the
// double step to the element. Comparing instead of subtracting avoids overflow for distant values.
int compare_ints(const void *a, const void *b)
{
    int x = *static_cast<int *>((*static_cast<tlist_node *const *>(a))->element);
    int y = *static_cast<int *>((*static_cast<tlist_node *const *>(b))->element);
    return x < y ? -1 : x > y;
}

// The memory must come from malloc(), because the lists are created with free as their release
// function.
int *new_int(int v)
{
    int *p = static_cast<int *>(malloc(sizeof(int)));
    *p = v;
    return p;
}

// Reads the entry array and not the linked nodes, so a list with a comparison shows its sorted
// order here.
std::vector<int> values(tlist *l)
{
    std::vector<int> out;
    for (int i = 0; i < l->count; i++)
        out.push_back(*static_cast<int *>(l->entries[i]->element));
    return out;
}

struct Stream {
    void *data = nullptr;
    int length = 0;
    // Frees the buffer even when a failed ASSERT leaves the test early.
    ~Stream() { free(data); }
    std::vector<unsigned char> bytes() const
    {
        auto *p = static_cast<unsigned char *>(data);
        return {p, p + length};
    }
};

TEST(Tlist, SortedInsertFindAndRemove)
{
    tlist *l = tlist_create(sizeof(int), compare_ints, free, nullptr);
    for (int v : {5, 1, 3})
        tlist_add(l, new_int(v));
    EXPECT_EQ(values(l), (std::vector<int>{1, 3, 5}));
    // The key has the form of an element but stays on the stack: lookup does not take it over.
    int key = 3;
    tlist_node *n = tlist_find(l, &key);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(*static_cast<int *>(n->element), 3);
    key = 4;
    EXPECT_EQ(tlist_find(l, &key), nullptr);
    tlist_remove_at(l, 3, 1); // index == count: nothing
    EXPECT_EQ(l->count, 3);
    tlist_remove_at(l, 0, 1);
    EXPECT_EQ(values(l), (std::vector<int>{3, 5}));
    tlist_destroy(l);
}

TEST(Tlist, UnsortedKeepsInsertionOrderAndFindsNothing)
{
    tlist *l = tlist_create(sizeof(int), nullptr, free, nullptr);
    for (int v : {5, 1, 3})
        tlist_add(l, new_int(v));
    EXPECT_EQ(values(l), (std::vector<int>{5, 1, 3}));
    // The value 1 is in the list, yet without a comparison function there is no order to search
    // by.
    int key = 1;
    EXPECT_EQ(tlist_find(l, &key), nullptr);
    Stream s;
    s.length = tlist_stream(l, &s.data, 0, 0);
    ASSERT_EQ(s.length, 8 + 3 * 8);
    // Raw records: big-endian length then the element's own bytes.
    std::vector<unsigned char> b = s.bytes();
    EXPECT_EQ(std::vector<unsigned char>(b.begin(), b.begin() + 12),
              (std::vector<unsigned char>{0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 4}));
    int first;
    // A raw element is copied as it lies in memory, so it is read back in host byte order, unlike
    // the big-endian lengths around it.
    memcpy(&first, b.data() + 12, 4);
    EXPECT_EQ(first, 5);
    tlist_destroy(l);
}

TEST(Tlist, EmptyStreamIsEightBytesAndMeasureMatchesWrite)
{
    tlist *l = tlist_create(sizeof(int), compare_ints, free, nullptr);
    Stream s;
    s.length = tlist_stream(l, &s.data, 0, 0);
    ASSERT_EQ(s.length, 8);
    EXPECT_EQ(s.bytes(), (std::vector<unsigned char>{0, 0, 0, 4, 0, 0, 0, 0}));
    tlist_add(l, new_int(7));
    Stream t;
    // A null buffer only measures: one int gives 8 + 4 + 4 = 16 both ways.
    EXPECT_EQ(tlist_stream(l, nullptr, 0, 0), tlist_stream(l, &t.data, 0, 0));
    EXPECT_EQ(tlist_stream(l, nullptr, 0, 2), -1);
    // Appending after what a buffer already holds.
    EXPECT_EQ(tlist_stream(l, &s.data, 8, 0), 8 + 16);
    tlist_destroy(l);
}

TEST(Tlist, ReadingReplacesContentsOrRefuses)
{
    tlist *l = tlist_create(sizeof(int), compare_ints, free, nullptr);
    tlist_add(l, new_int(9));
    // Other element size: refused, contents kept.
    std::vector<unsigned char> wrong{0, 0, 0, 8, 0, 0, 0, 0};
    void *p = wrong.data();
    EXPECT_EQ(tlist_stream(l, &p, static_cast<int>(wrong.size()), 1), -1);
    EXPECT_EQ(l->count, 1);
    // A record whose length is not the element size.
    std::vector<unsigned char> bad{0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 3, 1, 2, 3};
    // The header is valid this time, so the old element has already been cleared when the record
    // is refused.
    p = bad.data();
    EXPECT_EQ(tlist_stream(l, &p, static_cast<int>(bad.size()), 1), -1);
    // A record longer than what is left.
    std::vector<unsigned char> cut{0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 4, 1, 2};
    p = cut.data();
    EXPECT_EQ(tlist_stream(l, &p, static_cast<int>(cut.size()), 1), -1);
    // Count 0 empties the container.
    std::vector<unsigned char> none{0, 0, 0, 4, 0, 0, 0, 0};
    p = none.data();
    EXPECT_EQ(tlist_stream(l, &p, static_cast<int>(none.size()), 1), 0);
    EXPECT_EQ(l->count, 0);
    tlist_destroy(l);
}

TEST(Tlist, RoundTripAndMoveAll)
{
    tlist *a = tlist_create(sizeof(int), compare_ints, free, nullptr);
    for (int v : {4, 2, 8})
        tlist_add(a, new_int(v));
    Stream s;
    s.length = tlist_stream(a, &s.data, 0, 0);
    tlist *b = tlist_create(sizeof(int), compare_ints, free, nullptr);
    // Reading returns the number of elements, whereas writing returns a byte length.
    EXPECT_EQ(tlist_stream(b, &s.data, s.length, 1), 3);
    EXPECT_EQ(values(b), values(a));

    tlist *wide = tlist_create(8, nullptr, free, nullptr);
    // Differing element sizes also return 0, so the counts have to show that nothing was moved.
    EXPECT_EQ(tlist_move_all(wide, a), 0);
    EXPECT_EQ(wide->count, 0);
    EXPECT_EQ(a->count, 3);
    tlist *c = tlist_create(sizeof(int), nullptr, free, nullptr);
    EXPECT_EQ(tlist_move_all(c, a), 0);
    EXPECT_EQ(a->count, 0);
    EXPECT_EQ(values(c), (std::vector<int>{4, 2, 8})); // insertion order of the source
    // The source is empty after the move but still has to be destroyed; its former elements now
    // belong to c and are released once.
    for (tlist *l : {a, b, wide, c})
        tlist_destroy(l);
}

TEST(Tlist, CursorHelpersCheckWhatIsLeft)
{
    unsigned char buf[6];
    unsigned char *w = buf;
    int avail = 6;
    EXPECT_EQ(stream_write_u32(&w, 0x01020304, &avail), 4);
    // Two bytes are left, too few for a number, and the refused write must not change that count.
    EXPECT_EQ(stream_write_u32(&w, 1, &avail), -1);
    EXPECT_EQ(avail, 2);
    const unsigned char *r = buf;
    int left = 6;
    uint32_t v = 0;
    EXPECT_EQ(stream_read_u32(&r, &v, &left), 4);
    EXPECT_EQ(v, 0x01020304u);
    char *text = nullptr;
    // The length claims 5 characters while only 2 follow, so no text may be allocated.
    const unsigned char str[] = {0, 0, 0, 5, 'a', 'b'};
    r = str;
    left = 6;
    EXPECT_EQ(stream_read_string(&r, &text, &left), -1);
    EXPECT_EQ(text, nullptr);
}

} // namespace
