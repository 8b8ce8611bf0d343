// Item metadata sets and their stream form.
#include <vtux/quarantine.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the stream into a vector and frees the buffer that lq_filedata_tostream allocated. It
// uses EXPECT because the ASSERT macros cannot be used in a function that returns a value.
Bytes stream_of(lq_filedata *set)
{
    unsigned char *buf = nullptr;
    int32_t len = 0;
    EXPECT_EQ(0, lq_filedata_tostream(set, &buf, &len));
    Bytes out(buf, buf + len);
    free(buf);
    return out;
}

const void *text(const char *t)
{
    return t;
}

// Integer parameters travel in the pointer itself, not behind it. Going through intptr_t keeps the
// sign, so -2 arrives as -2.
const void *integer(int32_t v)
{
    return reinterpret_cast<const void *>(intptr_t(v));
}

TEST(Filedata, SubjectStreamsToTheDocumentedBytes)
{
    lq_filedata *set = lq_filedata_create();
    ASSERT_EQ(0, lq_filedata_add_param(set, QPN_SZ_SUBJECT, text("abc")));
    // A head of 8 and the count 1, then the element: its length 11 is 4 bytes of id, 4 of text
    // length and 3 of text. Numbers are big-endian, and the length does not count its own field.
    Bytes expected{0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0x0B, 0, 0x20, 0, 6, 0, 0, 0, 3, 'a', 'b', 'c'};
    EXPECT_EQ(expected, stream_of(set));
    lq_filedata_destroy(set);

    lq_filedata *back = lq_filedata_fromstream(expected.data(), int32_t(expected.size()));
    ASSERT_NE(nullptr, back);
    EXPECT_STREQ("abc", lq_filedata_get_param(back, QPN_SZ_SUBJECT)->value.text);
    EXPECT_EQ(1, lq_filedata_display(back, 2));
    lq_filedata_destroy(back);
}

TEST(Filedata, EmptySetIsEightBytes)
{
    lq_filedata *set = lq_filedata_create();
    Bytes s = stream_of(set);
    // Just the head: the element size 8 and a count of 0.
    EXPECT_EQ((Bytes{0, 0, 0, 8, 0, 0, 0, 0}), s);
    lq_filedata *back = lq_filedata_fromstream(s.data(), int32_t(s.size()));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(0, lq_filedata_display(back, 0));
    lq_filedata_destroy(back);
    lq_filedata_destroy(set);
}

TEST(Filedata, ParametersAreKeptInIdOrderAndSetOnlyReplaces)
{
    lq_filedata *set = lq_filedata_create();
    // Setting a parameter that was not added before must fail and leave the set empty.
    EXPECT_EQ(-1, lq_filedata_set_param(set, QPN_I_SIZE, integer(5)));
    EXPECT_EQ(0, lq_filedata_add_param(set, QPN_SZ_SUBJECT, text("s")));
    EXPECT_EQ(0, lq_filedata_add_param(set, QPN_I_SIZE, integer(-2)));
    EXPECT_EQ(0, lq_filedata_add_param(set, QPN_SZ_OFNAME, text("/a")));
    EXPECT_EQ(0, lq_filedata_set_param(set, QPN_SZ_OFNAME, text("/bc")));
    EXPECT_EQ(-1, lq_filedata_add_param(set, QPN_ST_STRUCT, nullptr));
    EXPECT_EQ(-1, lq_filedata_add_param(set, QPN_LS_LIST, nullptr));
    // Added as subject, size, name, but streamed by rising id: 0x00100001, 0x00200001, 0x00200006.
    // The count is 3, as the two refused additions leave no trace, and the name is the replaced
    // "/bc".
    Bytes expected{0, 0, 0, 8, 0, 0, 0, 3,
                   0, 0, 0, 8, 0, 0x10, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE,
                   0, 0, 0, 11, 0, 0x20, 0, 1, 0, 0, 0, 3, '/', 'b', 'c',
                   0, 0, 0, 9, 0, 0x20, 0, 6, 0, 0, 0, 1, 's'};
    EXPECT_EQ(expected, stream_of(set));
    lq_filedata_destroy(set);
}

TEST(Filedata, ObjectListStreamsNestedInInsertionOrder)
{
    lq_objinfo_list *list = lq_objinfo_list_create();
    ASSERT_EQ(0, lq_objinfo_list_add(list, lq_mkobjinfo_4p("V", "o", "", "del")));
    ASSERT_EQ(0, lq_objinfo_list_add(list, lq_mkobjinfo_4p("W", "p", "s", "")));
    lq_filedata *set = lq_filedata_create();
    ASSERT_EQ(0, lq_filedata_add_param(set, QPN_LS_OBJINFO, list));
    Bytes expected{0, 0, 0, 8, 0, 0, 0, 1,
                   0, 0, 0, 4 + 8 + 25 + 4 + 4 + 20,
                   0, 0x80, 0, 1,
                   0, 0, 0, 16, 0, 0, 0, 2,
                   0, 0, 0, 21, 0, 0, 0, 1, 'V', 0, 0, 0, 1, 'o', 0, 0, 0, 0, 0, 0, 0, 3, 'd', 'e', 'l',
                   0, 0, 0, 19, 0, 0, 0, 1, 'W', 0, 0, 0, 1, 'p', 0, 0, 0, 1, 's', 0, 0, 0, 0};
    // Replaces the sum written above with the real length: 72 bytes in all, less 8 for the head
    // and 4 for the length field, is 60. That is 4 for the id, 8 for the list head, 25 and 23 for
    // the two objects.
    expected[11] = static_cast<unsigned char>(expected.size() - 12);
    EXPECT_EQ(expected, stream_of(set));

    lq_filedata *back = lq_filedata_fromstream(expected.data(), int32_t(expected.size()));
    ASSERT_NE(nullptr, back);
    lq_objinfo_list *got = lq_filedata_get_param(back, QPN_LS_OBJINFO)->value.list;
    // Rewinding returns the first object without stepping past it, so the next call must return
    // "V" once more.
    EXPECT_STREQ("V", lq_objinfo_list_rewind(got)->virus_name);
    EXPECT_STREQ("V", lq_objinfo_list_next(got)->virus_name);
    lq_objinfo *second = lq_objinfo_list_next(got);
    EXPECT_STREQ("p", second->object_name);
    EXPECT_STREQ("s", second->status);
    EXPECT_EQ(nullptr, lq_objinfo_list_next(got));
    lq_filedata_destroy(back);
    lq_filedata_destroy(set);
}

TEST(Filedata, StructureCannotBeStreamedAndUnknownTypesAreSkippedOnRead)
{
    // A structure id read from a stream is kept with no value; writing it fails.
    Bytes s{0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0, 6, 0, 0x40, 0, 0, 1, 2,
            0, 0, 0, 8, 0, 0x10, 0, 2, 0, 0, 0, 9};
    // The first element has length 6, an id and two bytes of value. The reader has to step over
    // them by that length to find the integer 9 behind.
    lq_filedata *set = lq_filedata_fromstream(s.data(), int32_t(s.size()));
    ASSERT_NE(nullptr, set);
    EXPECT_EQ(9, lq_filedata_get_param(set, QPN_I_TIMESTAMP)->value.integer);
    ASSERT_NE(nullptr, lq_filedata_get_param(set, QPN_ST_STRUCT));
    unsigned char *buf = nullptr;
    int32_t len = 0;
    EXPECT_EQ(-1, lq_filedata_tostream(set, &buf, &len));
    // A failed write must leave the caller's pointer null, so there is nothing to free.
    EXPECT_EQ(nullptr, buf);
    len = -1;
    lq_filedata_destroy(set);
}

TEST(Filedata, MalformedStreamsAreRefused)
{
    // Each case breaks one rule of the stream form, and the reader must return null for it rather
    // than a partly filled set.
    const std::vector<Bytes> cases = {
        {0, 0, 0, 16, 0, 0, 0, 0},                                 // element size not 8
        {0, 0, 0, 8, 0, 0, 0, 1},                                  // element missing
        {0, 0, 0, 8, 0xFF, 0xFF, 0xFF, 0xFF},                      // count beyond the data
        {0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0x20, 0, 1, 0, 0}, // length beyond the data
        {0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0x20, 0, 1, 0, 0, 0, 9}, // text beyond its element
        {0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0x10, 0, 1},       // integer without value
        {0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0x80, 0, 0},       // unusable list id
        {0, 0, 0, 8},                                              // cut head
    };
    for (const Bytes &b : cases) {
        lq_filedata *set = lq_filedata_fromstream(b.data(), int32_t(b.size()));
        // The size in the message helps to find the failing case, as the loop has one line for all
        // of them.
        EXPECT_EQ(nullptr, set) << "case of " << b.size() << " bytes";
        // Gets null whenever the test passes, so destroying null has to be allowed; a set accepted
        // by mistake is still freed.
        lq_filedata_destroy(set);
    }
}

} // namespace
