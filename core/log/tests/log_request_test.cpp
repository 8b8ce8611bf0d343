/*
 * Exercises the log request library from creation through parameters and lists to the serialised
 * stream and back, then the text in which a logger publishes what it takes. Streams are checked
 * against hand-written bytes, and the decoder and the header-only stream check are run on the same
 * input so that they cannot drift apart. The source given to liblogng_init is process-wide state
 * that a new request picks up, so tests that depend on it set it before creating the request and
 * uninitialise afterwards. Buffers and requests are held by two small owners, which release them
 * even when an assertion leaves a test early.
 */
#include "core/log/log_internal.h"
#include "core/log/log_stream_check.h"
#include "core/log/log_takes.h"

#include <vtux/liblog.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Number parameters travel in the pointer argument itself, not behind it. Going through the
// unsigned uintptr_t keeps a value with its top bit set, such as 0x80000001, from being
// sign-extended where pointers are wider.
const void *num(uint32_t n)
{
    return reinterpret_cast<const void *>(uintptr_t{n});
}

// Owns the buffer that liblog_request_to_stream hands out, which is released with free. It starts
// as null because the writer is expected to refuse a pointer that is already set, and free accepts
// null when nothing was written. Don't copy one: both copies would free the same buffer.
struct Bytes {
    void *data = nullptr;
    int length = 0;
    ~Bytes() { free(data); }
    std::vector<unsigned char> vec() const
    {
        auto *p = static_cast<unsigned char *>(data);
        return {p, p + length};
    }
};

// Destroys the request at the end of the scope. It may hold null, as it does for the refused types
// in the creation test, so liblog_request_destroy has to accept null. A copy would destroy the
// request twice.
struct RequestPtr {
    liblog_request *r;
    explicit RequestPtr(liblog_request *p) : r(p) {}
    ~RequestPtr() { liblog_request_destroy(r); }
};

TEST(LogRequest, CreateChecksTheSourceClassPerType)
{
    struct Case {
        uint32_t source, type;
        bool ok;
    };
    // Whether a type is allowed depends on the source's bits: 0x10000002 may not report malware
    // but 0x18000000 may, and 0x80000200 may report malware but not a content filter hit.
    // LOG_MSG_INFO is accepted even from 0x10000002, which is refused for malware.
    const Case cases[] = {
        {0x10000002, LOG_MSG_MALWARE, false},       {0x20000001, LOG_MSG_MALWARE, true},
        {0x40000001, LOG_MSG_MALWARE, true},        {0x80000200, LOG_MSG_MALWARE, true},
        {0x18000000, LOG_MSG_MALWARE, true},        {0x40000001, LOG_MSG_SPAM, true},
        {0x20000001, LOG_MSG_SPAM, false},          {0x18000000, LOG_MSG_CONTENTFILTER, true},
        {0x80000200, LOG_MSG_CONTENTFILTER, false}, {0x10000002, LOG_MSG_INFO, true},
        {0x10000008, LOG_MSG_UPDATE_2, true},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(liblogng_init(c.source), VT_OK);
        RequestPtr r(liblog_request_create(c.type));
        EXPECT_EQ(r.r != nullptr, c.ok) << std::hex << c.source << " " << c.type;
        // A refused type yields null, so there are parameters to read back only when the request
        // was made.
        if (r.r != nullptr) {
            uint32_t source = 0, type = 0;
            EXPECT_EQ(liblog_request_get_param(r.r, LOG_P_SOURCE, &source), VT_OK);
            EXPECT_EQ(liblog_request_get_param(r.r, LOG_P_TYPE, &type), VT_OK);
            EXPECT_EQ(source, c.source);
            EXPECT_EQ(type, c.type);
        }
        // Paired with the init above so that the next case starts with its own source. The request
        // is still alive here and is destroyed only at the end of the iteration, so its
        // destruction must not need an initialised library.
        EXPECT_EQ(liblogng_uninit(), VT_OK);
    }
}

// Setting a text again replaces it, while setting a list parameter again appends an item. The list
// pointer obtained here belongs to the request and must not be destroyed separately.
TEST(LogRequest, SetAndGetByKind)
{
    RequestPtr r(liblog_request_create(LOG_MSG_INFO));
    ASSERT_NE(r.r, nullptr);
    EXPECT_EQ(liblog_request_set_param(r.r, LOG_P_MESSAGE, "first", nullptr), VT_OK);
    EXPECT_EQ(liblog_request_set_param(r.r, LOG_P_MESSAGE, "second", nullptr), VT_OK);
    const char *text = nullptr;
    EXPECT_EQ(liblog_request_get_param(r.r, LOG_P_MESSAGE, &text), VT_OK);
    EXPECT_STREQ(text, "second");
    EXPECT_EQ(liblog_request_set_param(r.r, LOG_P_HEADER_RECIPIENTS, "a@x", nullptr), VT_OK);
    EXPECT_EQ(liblog_request_set_param(r.r, LOG_P_HEADER_RECIPIENTS, "b@x", nullptr), VT_OK);
    liblog_string_list *list = nullptr;
    ASSERT_EQ(liblog_request_get_param(r.r, LOG_P_HEADER_RECIPIENTS, &list), VT_OK);
    const char *item = nullptr;
    ASSERT_EQ(liblog_string_list_rewind(list, &item), 0);
    EXPECT_STREQ(item, "a@x");
    ASSERT_EQ(liblog_string_list_next(list, &item), 0);
    EXPECT_STREQ(item, "b@x");
    // Walking past the end returns -1 and also nulls the item, so a stale "b@x" is not left
    // behind.
    EXPECT_EQ(liblog_string_list_next(list, &item), -1);
    EXPECT_EQ(item, nullptr);

    // Ids that cannot be set fail in two ways: an id of the reserved kind 4 gives -1, while list
    // type 3 and an unknown kind give VT_EINVAL.
    EXPECT_EQ(liblog_request_set_param(r.r, 0x40001, "x", nullptr), static_cast<core_error_code>(-1));
    EXPECT_EQ(liblog_request_set_param(r.r, 0x3080001, "x", nullptr), VT_EINVAL);
    EXPECT_EQ(liblog_request_set_param(r.r, 0x100001, "x", nullptr), VT_EINVAL);
    // The out pointer is null in both calls. A parameter that was not set is reported as VT_ENOENT
    // first; only for one that is present does the null pointer matter.
    EXPECT_EQ(liblog_request_get_param(r.r, 0x20007, nullptr), VT_ENOENT);
    EXPECT_EQ(liblog_request_get_param(r.r, LOG_P_MESSAGE, nullptr), VT_EINVAL);

    // Clearing empties the list in place: the pointer fetched earlier stays usable, and rewinding
    // it finds no item.
    EXPECT_EQ(liblog_request_clear_list(r.r, LOG_P_HEADER_RECIPIENTS), 0);
    EXPECT_EQ(liblog_string_list_rewind(list, &item), -1);
}

TEST(LogRequest, ListWalks)
{
    liblog_string_list *l = liblog_string_list_create();
    liblog_string_list_add(l, "a");
    liblog_string_list_add(l, "b");
    liblog_string_list_add(l, "c");
    const char *item = nullptr;
    // Never rewound: the walk starts at the second item.
    ASSERT_EQ(liblog_string_list_next(l, &item), 0);
    EXPECT_STREQ(item, "b");
    // The original is destroyed before the copy is read, so the copy must own its items. Rewinding
    // brings back "a" although the original's walk had moved on to "b".
    liblog_string_list *copy = liblog_string_list_dup(l);
    liblog_string_list_destroy(l);
    ASSERT_EQ(liblog_string_list_rewind(copy, &item), 0);
    EXPECT_STREQ(item, "a");
    liblog_string_list_destroy(copy);

    liblog_header_list *h = liblog_header_list_create();
    liblog_header_list_add(h, "Subject", "hi");
    const liblog_header *header = nullptr;
    ASSERT_EQ(liblog_header_list_rewind(h, &header), 0);
    EXPECT_STREQ(header->name, "Subject");
    EXPECT_STREQ(header->value, "hi");
    EXPECT_EQ(liblog_header_list_next(h, &header), -1);
    liblog_header_list_destroy(h);
}

TEST(LogRequest, StreamOfTheTwoFixedParametersMatchesItsDescription)
{
    // The source is fixed when the request is created, so uninitialising straight afterwards does
    // not change what gets written.
    ASSERT_EQ(liblogng_init(0x40000001), VT_OK);
    RequestPtr r(liblog_request_create(LOG_MSG_SPAM));
    liblogng_uninit();
    ASSERT_NE(r.r, nullptr);
    Bytes b;
    ASSERT_EQ(liblog_request_to_stream(r.r, &b.data, &b.length), 0);
    const std::vector<unsigned char> expected{
        0, 0, 0, 8, 0, 0, 0, 2,                           // element size, count
        0, 0, 0, 8, 0, 1, 0, 1, 0x40, 0, 0, 1,            // 0x10001 = source
        0, 0, 0, 8, 0, 1, 0, 2, 0, 0, 0, 32,              // 0x10002 = type
    };
    EXPECT_EQ(b.vec(), expected);
    liblog_request *back = nullptr;
    ASSERT_EQ(liblog_request_from_stream(&back, b.data, b.length), VT_OK);
    RequestPtr guard(back);
    uint32_t source = 0;
    EXPECT_EQ(liblog_request_get_param(back, LOG_P_SOURCE, &source), VT_OK);
    EXPECT_EQ(source, 0x40000001u);
    int n = -1;
    // b.data still points at the first stream. Overwriting it would lose that buffer, so the call
    // is expected to fail and leave it for b to free.
    EXPECT_EQ(liblog_request_to_stream(back, &b.data, &n), -1);
}

TEST(LogRequest, HandBuiltStreamWithTextAndListsAndAReservedKind)
{
    // Each record's length covers its id and value: the text is 4 + 4 + 2 = 10 bytes, the string
    // list 4 + 4 + 4 + 4 + 5 = 21, and the header list 4 + 4 + 4 + 4 + 12 = 28. The reserved
    // record claims 6, so its two bytes after the id are skipped by length.
    const std::vector<unsigned char> bytes{
        0, 0, 0, 8, 0, 0, 0, 4,
        0, 0, 0, 10, 0, 2, 0, 0, 0, 0, 0, 2, 'h', 'i',                  // text 0x20000
        0, 0, 0, 6, 0, 4, 0, 9, 0xAA, 0xBB,                             // reserved kind: id alone
        0, 0, 0, 21, 1, 8, 0, 2, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 5,    // string list, one item
        0, 0, 0, 1, 'r',
        0, 0, 0, 28, 2, 8, 0, 1, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 12,   // header list, one pair
        0, 0, 0, 1, 'N', 0, 0, 0, 3, 'v', 'a', 'l',
    };
    EXPECT_TRUE(vt_log::stream_decodes(bytes.data(), bytes.size()));
    liblog_request *r = nullptr;
    ASSERT_EQ(liblog_request_from_stream(&r, bytes.data(), static_cast<int>(bytes.size())), VT_OK);
    RequestPtr guard(r);
    EXPECT_EQ(liblog_request_display(r), 4);
    const char *text = nullptr;
    ASSERT_EQ(liblog_request_get_param(r, LOG_P_MESSAGE, &text), VT_OK);
    EXPECT_STREQ(text, "hi");
    // Starts as a non-null value so that the check below proves the call wrote null. The reserved
    // parameter is present, hence VT_OK, but has no value.
    void *absent = reinterpret_cast<void *>(1);
    EXPECT_EQ(liblog_request_get_param(r, 0x40009, &absent), VT_OK);
    EXPECT_EQ(absent, nullptr);
    liblog_string_list *recipients = nullptr;
    ASSERT_EQ(liblog_request_get_param(r, LOG_P_HEADER_RECIPIENTS, &recipients), VT_OK);
    const char *item = nullptr;
    ASSERT_EQ(liblog_string_list_rewind(recipients, &item), 0);
    EXPECT_STREQ(item, "r");
    liblog_header_list *headers = nullptr;
    ASSERT_EQ(liblog_request_get_param(r, LOG_P_HEADERS, &headers), VT_OK);
    const liblog_header *h = nullptr;
    ASSERT_EQ(liblog_header_list_rewind(headers, &h), 0);
    EXPECT_STREQ(h->name, "N");
    EXPECT_STREQ(h->value, "val");
    // A request holding a reserved kind cannot be written.
    Bytes out;
    EXPECT_EQ(liblog_request_to_stream(r, &out.data, &out.length), -1);
}

TEST(LogRequest, MalformedStreamsAreRefused)
{
    // Each stream breaks one rule. The lists of type 3 and of element size 8 have a count of 0, so
    // they must be refused on their headers alone, without an item to trip over. Sizes and counts
    // with the top bit set are refused as negative.
    const std::vector<std::vector<unsigned char>> cases{
        {0, 0, 0, 8},                                              // no count
        {0, 0, 0, 4, 0, 0, 0, 0},                                  // wrong element size
        {0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 9, 0, 2, 0, 0, 0, 0, 0, 9, 'x'}, // text beyond L
        {0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 12, 3, 8, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0}, // list type 3
        {0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 12, 1, 8, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0}, // string list size 8
        {0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0, 8, 0, 1, 0, 1, 0, 0, 0, 1}, // count beyond the records
        {0, 0, 0, 8, 0x80, 0, 0, 0},                               // negative count
        {0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 6, 0, 1, 0, 1, 0, 0},      // number cut short
        {0, 0, 0, 8, 0, 0, 0, 1, 0x80, 0, 0, 0, 0, 1, 0, 1},         // negative record size
        {0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 2, 0, 4},                  // id cut short
        {0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 20, 2, 8, 0, 1, 0, 0, 0, 8, 0, 0, 0, 1, // header list: value missing
         0, 0, 0, 4, 0, 0, 0, 0},
        {0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 17, 1, 8, 0, 2, 0, 0, 0, 4, 0, 0, 0, 1, // string item beyond its record
         0, 0, 0, 1, 0, 0, 0, 2, 'a'},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(vt_log::stream_decodes(c.data(), c.size()));
        liblog_request *r = nullptr;
        // Malformed input is reported with the same VT_ENOMEM as a lack of memory, so a caller
        // cannot tell the two apart by the code. The request pointer stays null, leaving nothing
        // to destroy.
        EXPECT_EQ(liblog_request_from_stream(&r, c.data(), static_cast<int>(c.size())), VT_ENOMEM);
        EXPECT_EQ(r, nullptr);
    }
}

// The check reads the message's source and kind from the stream; only a
// stream that gives each once says which they are.
TEST(LogRequest, TheStreamCheckKnowsTheSourceAndKindGivenOnce)
{
    // Builds one number record: the length 8, then the id and the value, each big-endian through
    // shifts of 24, 16, 8 and 0.
    auto number = [](uint32_t id, uint32_t value) {
        std::vector<unsigned char> r{0, 0, 0, 8};
        for (uint32_t w : {id, value})
            for (int shift = 24; shift >= 0; shift -= 8)
                r.push_back(static_cast<unsigned char>(w >> shift));
        return r;
    };
    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, uint32_t>> numbers;
        bool known;
    };
    const Case cases[] = {
        {"each once", {{LOG_P_SOURCE, LOG_SRC_VTFILED}, {LOG_P_TYPE, LOG_MSG_MALWARE}}, true},
        {"the kind twice",
         {{LOG_P_SOURCE, LOG_SRC_VTFILED}, {LOG_P_TYPE, LOG_MSG_INFO}, {LOG_P_TYPE, LOG_MSG_MALWARE}},
         false},
        {"no source", {{LOG_P_TYPE, LOG_MSG_MALWARE}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The count goes into the last byte of its word only, which is enough for up to 255
        // records.
        std::vector<unsigned char> stream{0, 0, 0, 8, 0, 0, 0, static_cast<unsigned char>(c.numbers.size())};
        for (auto [id, value] : c.numbers) {
            std::vector<unsigned char> r = number(id, value);
            stream.insert(stream.end(), r.begin(), r.end());
        }
        vt_log::stream_facts facts;
        // A repeated or absent source or kind does not make the stream malformed. It must still be
        // accepted, and only kind_known() tells the cases apart: with the kind given twice, types
        // is 2 and the answer is false.
        ASSERT_TRUE(vt_log::stream_decodes(stream.data(), stream.size(), &facts));
        EXPECT_EQ(facts.kind_known(), c.known);
        if (c.known) {
            EXPECT_EQ(facts.source, LOG_SRC_VTFILED);
            EXPECT_EQ(facts.type, LOG_MSG_MALWARE);
        }
    }
}

TEST(LogRequest, RoundTripOfEveryKind)
{
    ASSERT_EQ(liblogng_init(0x40000001), VT_OK);
    RequestPtr r(liblog_request_create(LOG_MSG_MALWARE));
    liblogng_uninit();
    liblog_request_set_param(r.r, LOG_P_NUMBER, num(0x80000001), nullptr);
    liblog_request_set_param(r.r, LOG_P_OBJECT, "obj ${Malware} $$", nullptr);
    // An empty recipient still counts as an item, so the list is written with one text of length
    // 0.
    liblog_request_set_param(r.r, LOG_P_HEADER_RECIPIENTS, "", nullptr);
    liblog_request_set_param(r.r, LOG_P_HEADERS, "To", "x@y");
    Bytes b;
    ASSERT_EQ(liblog_request_to_stream(r.r, &b.data, &b.length), 0);
    EXPECT_TRUE(vt_log::stream_decodes(b.data, static_cast<size_t>(b.length)));
    liblog_request *back = nullptr;
    ASSERT_EQ(liblog_request_from_stream(&back, b.data, b.length), VT_OK);
    RequestPtr guard(back);
    // A fresh owner is needed because the writer refuses a pointer already set. Comparing whole
    // streams also checks that decoding keeps the parameters in order.
    Bytes again;
    ASSERT_EQ(liblog_request_to_stream(back, &again.data, &again.length), 0);
    EXPECT_EQ(again.vec(), b.vec());
}

// log_text_stream writes the stream of a plain message straight into the caller's buffer, without
// a request. It must match byte for byte what a request with the same source, type and text gives.
TEST(LogRequest, TextStreamIsWhatTheRequestWouldGive)
{
    const std::string longest(LIBLOG_MAX_TEXT, 'x');
    const struct {
        uint32_t source;
        uint32_t type;
        std::string text;
    } cases[] = {
        {0x40000001, LOG_MSG_INFO, "scan finished: clean"},
        {0x20000002, LOG_MSG_DEBUG, ""},
        {0x80000000, LOG_MSG_ERROR, "tab\there, line\nbreak, ${Message} %s"},
        {0x1, 0xFFFFFFFF, longest},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        liblog_request *r = liblog_request_create(LOG_MSG_INFO);
        RequestPtr guard(r);
        ASSERT_NE(r, nullptr);
        // Source and type are overwritten after creation, so combinations such as source 0x1 with
        // type 0xFFFFFFFF need not pass the check that creation makes.
        ASSERT_EQ(liblog_request_set_param(r, LOG_P_SOURCE, num(c.source), nullptr), VT_OK);
        ASSERT_EQ(liblog_request_set_param(r, LOG_P_TYPE, num(c.type), nullptr), VT_OK);
        ASSERT_EQ(liblog_request_set_param(r, LOG_P_MESSAGE, c.text.c_str(), nullptr), VT_OK);
        Bytes expected;
        ASSERT_EQ(liblog_request_to_stream(r, &expected.data, &expected.length), 0);
        unsigned char out[kLogTextStreamMax];
        size_t n = log_text_stream(c.source, c.type, c.text.data(), c.text.size(), out, sizeof out);
        EXPECT_EQ(std::vector<unsigned char>(out, out + n), expected.vec());
        // With one byte less than the stream needs, the result is 0 instead of a truncated stream.
        EXPECT_EQ(log_text_stream(c.source, c.type, c.text.data(), c.text.size(), out, n - 1), 0u);
    }
    // The buffer has a spare byte for the extra character, so the 0 must come from the limit on
    // the text and not from a lack of room.
    unsigned char out[kLogTextStreamMax + 1];
    EXPECT_EQ(log_text_stream(1, LOG_MSG_INFO, (longest + "y").c_str(), LIBLOG_MAX_TEXT + 1, out, sizeof out), 0u);
}

} // namespace

TEST(LogTakes, PublishedTextRoundTripsAndMalformedTextsMeanEverything)
{
    std::vector<vt_log::take> takes{{0xFFFFFFFFu, 0x1u}, {0x10000002u, 0x88u}};
    std::string text = vt_log::takes_text(takes);
    EXPECT_EQ(text, "ffffffff:00000001 10000002:00000088");
    std::vector<vt_log::take> back;
    ASSERT_TRUE(vt_log::parse_takes(text.c_str(), &back));
    ASSERT_EQ(back.size(), 2u);
    // The first pair's source mask has all bits set, so it takes this one. The debug message below
    // needs the second pair, and 0x10000004 fails there because masking with 0x10000002 leaves
    // 0x10000000, which is not the source.
    EXPECT_TRUE(vt_log::takes_message(back, 0x40000001u, LOG_MSG_INFO));
    EXPECT_TRUE(vt_log::takes_message(back, 0x10000002u, LOG_MSG_DEBUG));
    EXPECT_FALSE(vt_log::takes_message(back, 0x10000004u, LOG_MSG_DEBUG));
    EXPECT_TRUE(vt_log::parse_takes("", &back));
    EXPECT_TRUE(back.empty()); // nothing is taken
    // A pair must be exactly 17 characters, followed by a blank or the end: "ffffffff:1" stops
    // after 10, and a ninth digit or a comma follows a full pair. In the last text a good pair has
    // already been stored when "junk" fails, so the parser must empty the result again.
    for (const char *bad : {"ffffffff", "ffffffff:1", "xfffffff:00000001", "ffffffff:00000001,", "ffffffff:000000011",
                            "ffffffff:00000001 junk"}) {
        EXPECT_FALSE(vt_log::parse_takes(bad, &back)) << bad;
        EXPECT_TRUE(back.empty()) << bad;
    }
}
