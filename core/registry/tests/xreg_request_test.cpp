/*
 * Checks the registry record and its byte form without a daemon: byte vectors built by hand are
 * parsed into records, records are serialised back, and the two are compared by byte, field or
 * return code. Vec lays down the bytes, parse and serialize wrap the library calls, and Req frees
 * the record it holds. Many expected numbers are written as literals, so a changed code or layout
 * shows up here. The last tests turn requests into replies and check path normalising and error
 * texts.
 */
#include "core/registry/xreg_owners.h"

#include <vtux/xreg.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Builds a byte vector field by field, as the wire form describes it.
struct Vec {
    Bytes b;
    // Appends a word high byte first: the shift runs 24, 16, 8, 0, so w(3) adds 0, 0, 0, 3.
    // Returning the object lets the fields be chained in wire order.
    Vec &w(uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<unsigned char>(v >> s));
        return *this;
    }
    Vec &raw(const std::string &s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // The length word counts the ending zero: text("/a") gives 0, 0, 0, 3, '/', 'a', 0.
    Vec &text(const std::string &s) { return w(static_cast<uint32_t>(s.size() + 1)).raw(s).raw(std::string(1, '\0')); }
    // A value ends in two zeros and its length counts both, so value("new") has length 5. The
    // parsed value_size is one less, 4.
    Vec &value(const std::string &s) { return w(static_cast<uint32_t>(s.size() + 2)).raw(s).raw(std::string(2, '\0')); }
};

using Req = vt::xreg_request_ptr;

Req create(const char *path, uint32_t type)
{
    xreg_request *r = nullptr;
    EXPECT_EQ(0, libxreg_request_create(path, type, &r));
    return Req(r);
}

Bytes serialize(xreg_request *r)
{
    unsigned char *buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(0, libxreg_req_serialize(r, &buf, &len));
    EXPECT_EQ(len, libxreg_req_get_serialized_size(r));
    Bytes out(buf, buf + len);
    free(buf);
    return out;
}

int parse(const Bytes &b, Req *out)
{
    xreg_request *r = nullptr;
    EXPECT_EQ(0, libxreg_req_from_buff(&r, b.data(), static_cast<uint32_t>(b.size())));
    // The record is owned before it is parsed, so a refused one is freed too. The return value is
    // that of the parser alone.
    out->reset(r);
    return libxreg_req_unserialize(r, nullptr, 0);
}

TEST(XregWire, SetKeyExampleToTheByte)
{
    // Layout by offset: header 0, type 4, path length 8, path 12, result 20, value type 24, value
    // length 28, value 32. The path length 8 is seven characters and a zero.
    Bytes want = {0x03, 0x01, 0x00, 0x01, 0, 0, 0, 3, 0, 0, 0, 8, '/', 'V', 'T', 'U', 'X', '/', 'A', 0,
                  0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 'o', 'n', 0, 0};
    auto r = create("/VTUX/A", XRRT_SETKEY);
    ASSERT_EQ(0, libxreg_request_spec_setkey_string(r.get(), "on"));
    EXPECT_EQ(3u, r->body2.value_size);
    EXPECT_EQ(want, serialize(r.get()));

    Req back;
    ASSERT_EQ(0, parse(want, &back));
    EXPECT_EQ(XREG_HEADER, back->header);
    EXPECT_EQ(XRRT_SETKEY, back->type);
    EXPECT_STREQ("/VTUX/A", back->key_path);
    EXPECT_EQ(XRKT_STRING, back->body1.value_type);
    EXPECT_EQ(3u, back->body2.value_size);
    EXPECT_STREQ("on", back->body3.value);

    // A blob of the same two bytes gives the same value field.
    auto blob = create("/VTUX/A", XRRT_SETKEY);
    ASSERT_EQ(0, libxreg_request_spec_setkey_blob(blob.get(), "on", 2));
    Bytes b = serialize(blob.get());
    // Offset 28 is the value length, so the comparison leaves out the value type, whose low byte
    // sits at 27: 1 for the string, 2 for the blob.
    EXPECT_EQ(Bytes(want.begin() + 28, want.end()), Bytes(b.begin() + 28, b.end()));
    EXPECT_EQ(2u, b[27]);
}

TEST(XregWire, HeaderWord)
{
    Req r;
    // XREG_HEADER is 0x03010001. A word one higher is refused with -2, one lower is accepted, and
    // three bytes are too few for a word.
    EXPECT_EQ(-2, parse(Vec().w(0x03010002).w(4).w(0).w(0).b, &r));
    EXPECT_EQ(0, parse(Vec().w(0x03010000).w(4).w(0).w(0).b, &r));
    EXPECT_EQ(-15, parse(Bytes{3, 1, 0}, &r));
}

TEST(XregWire, MalformedRecords)
{
    // Lengths and counts are checked against the bytes that remain, so a path length of 50 with
    // two bytes left is refused. Bytes left over are refused too, but not in the failed GETKEY
    // reply of the last row.
    struct Case {
        const char *what;
        Bytes bytes;
        int rc;
    } cases[] = {
        {"request without body", Vec().w(XREG_HEADER).w(4).text("/a").w(0).b, 0},
        {"reply without body", Vec().w(XREG_HEADER).w(0x80000004).text("/a").w(0).b, 0},
        {"type 1", Vec().w(XREG_HEADER).w(1).w(0).w(0).b, -15},
        {"type 14", Vec().w(XREG_HEADER).w(14).w(0).w(0).b, -15},
        {"path longer than the rest", Vec().w(XREG_HEADER).w(4).w(50).raw("/a").b, -15},
        {"path without its zero", Vec().w(XREG_HEADER).w(4).w(2).raw("/a").w(0).b, -15},
        {"truncated result", Vec().w(XREG_HEADER).w(4).w(0).b, -15},
        {"byte left over", Vec().w(XREG_HEADER).w(4).w(0).w(0).raw("x").b, -15},
        {"value field of length 1", Vec().w(XREG_HEADER).w(3).w(0).w(0).w(1).w(1).raw("x").b, -15},
        {"value beyond the end", Vec().w(XREG_HEADER).w(3).w(0).w(0).w(1).w(9).raw("ab").b, -15},
        {"value type 4", Vec().w(XREG_HEADER).w(3).w(0).w(0).w(4).w(0).b, -15},
        {"notify type 2", Vec().w(XREG_HEADER).w(6).w(0).w(0).w(2).b, -15},
        {"notify type with high bits", Vec().w(XREG_HEADER).w(6).w(0).w(0).w(0xFF000001).b, 0},
        {"negative entry count", Vec().w(XREG_HEADER).w(0x80000005).w(0).w(0).w(0x80000000).b, -15},
        {"entry count beyond the bytes", Vec().w(XREG_HEADER).w(0x80000005).w(0).w(0).w(0x7FFFFFFF).b, -15},
        {"entry value type 0", Vec().w(XREG_HEADER).w(0x80000005).w(0).w(0).w(1).text("a").w(0).w(0).w(0).b, -15},
        {"negative stat size", Vec().w(XREG_HEADER).w(0x80000009).w(0).w(0).text("a").w(1).w(0xFFFFFFFF).w(0).b, -15},
        {"failed getkey reply with trailing bytes", Vec().w(XREG_HEADER).w(0x80000002).w(0).w(static_cast<uint32_t>(-3)).raw("junk").b, 0},
    };
    for (const auto &c : cases) {
        Req r;
        EXPECT_EQ(c.rc, parse(c.bytes, &r)) << c.what;
    }
}

TEST(XregWire, ValueFieldOfLengthZeroIsTheEmptyValue)
{
    Req r;
    // Length 0 is accepted as an empty value, while length 1 is refused above. The record still
    // gets one zero byte, hence value_size 1 and a readable pointer.
    ASSERT_EQ(0, parse(Vec().w(XREG_HEADER).w(3).w(0).w(0).w(2).w(0).b, &r));
    EXPECT_EQ(XRKT_BLOB, r->body1.value_type);
    EXPECT_EQ(1u, r->body2.value_size);
    ASSERT_NE(nullptr, r->body3.value);
    EXPECT_EQ('\0', r->body3.value[0]);
}

TEST(XregWire, FailedReplyKeepsNoBody)
{
    Req r;
    ASSERT_EQ(0, parse(Vec().w(XREG_HEADER).w(0x80000002).text("/x").w(static_cast<uint32_t>(-3)).w(1).value("zz").b, &r));
    EXPECT_EQ(-3, r->result);
    EXPECT_EQ(nullptr, r->body3.value);
    // The serialiser still writes the body of a failed reply: an empty value.
    EXPECT_EQ(Vec().w(XREG_HEADER).w(0x80000002).text("/x").w(static_cast<uint32_t>(-3)).w(0).w(0).b, serialize(r.get()));
}

// Each byte vector is parsed and serialised again and must come out unchanged. One Req serves them
// all, since parse replaces the record it holds.
TEST(XregWire, RepliesByHandAndBack)
{
    // ENUMKEY reply with two entries.
    Bytes enumr = Vec().w(XREG_HEADER).w(0x80000005).text("/VTUX").w(0).w(2)
                      .text("A").w(1).w(5).w(0)
                      .text("Bin").w(2).w(3).w(1).b;
    Req r;
    ASSERT_EQ(0, parse(enumr, &r));
    ASSERT_EQ(2u, r->body2.entry_count);
    EXPECT_STREQ("A", r->body1.entries[0].name);
    EXPECT_EQ(5u, r->body1.entries[0].value_size);
    EXPECT_STREQ("Bin", r->body1.entries[1].name);
    EXPECT_EQ(XRKT_BLOB, r->body1.entries[1].value_type);
    EXPECT_EQ(1u, r->body1.entries[1].link_flag);
    EXPECT_EQ(enumr, serialize(r.get()));

    // NOTIFY reply with and without the value bit.
    Bytes with = Vec().w(XREG_HEADER).w(0x80000007).text("/W").w(0).w(0x01000001).text("/W/K").w(1).value("new").b;
    ASSERT_EQ(0, parse(with, &r));
    // Bit 0x01000000 says that a value follows the value type. Without it the record ends after
    // that word, so the 77 in the next vector is its last field and value stays null.
    EXPECT_EQ(0x01000001u, r->body1.notify_type);
    EXPECT_STREQ("/W/K", r->body2.changed_path);
    EXPECT_EQ(XRKT_STRING, r->body3.value_type);
    EXPECT_STREQ("new", r->body4.value);
    EXPECT_EQ(4u, r->body5.value_size);
    EXPECT_EQ(with, serialize(r.get()));
    Bytes without = Vec().w(XREG_HEADER).w(0x80000007).text("/W").w(0).w(0).text("/W").w(77).b;
    ASSERT_EQ(0, parse(without, &r)) << "value type unchecked in a notification";
    EXPECT_EQ(nullptr, r->body4.value);
    EXPECT_EQ(without, serialize(r.get()));

    // STAT, READLINK, SETLINK, PLACENOTIFY.
    const Bytes others[] = {
        Vec().w(XREG_HEADER).w(0x80000009).text("/a/B").w(0).text("B").w(2).w(10).w(1).b,
        Vec().w(XREG_HEADER).w(0x8000000C).text("/a").w(0).text("ext.xml").b,
        Vec().w(XREG_HEADER).w(10).text("/a").w(0).text("ext.xml").b,
        Vec().w(XREG_HEADER).w(6).text("/a").w(0).w(0x01000000).b,
    };
    for (const auto &b : others) {
        ASSERT_EQ(0, parse(b, &r));
        EXPECT_EQ(b, serialize(r.get()));
    }
}

TEST(XregRecord, ToReplyAndGetkeyBody)
{
    auto r = create("/k", XRRT_SETKEY);
    ASSERT_EQ(0, libxreg_request_spec_setkey_string(r.get(), "v"));
    ASSERT_EQ(0, libxreg_request_to_reply(r.get(), -11));
    EXPECT_EQ(0x80000003u, r->type);
    EXPECT_EQ(-11, r->result);
    EXPECT_EQ(nullptr, r->body3.value);
    // Only a request can become a reply: the second call is refused and leaves the result at -11.
    // A request body is refused on a reply as well.
    EXPECT_EQ(-15, libxreg_request_to_reply(r.get(), 0));
    EXPECT_EQ(-11, r->result);
    EXPECT_EQ(-15, libxreg_request_spec_setkey_string(r.get(), "x"));

    auto g = create("/k", XRRT_GETKEY);
    EXPECT_EQ(-15, libxreg_reply_spec_getkey_blob(g.get(), "ab", 2));
    ASSERT_EQ(0, libxreg_request_to_reply(g.get(), 0));
    // The length is passed in, so the zero inside does not end the blob. Three bytes and the added
    // zero give value_size 4.
    ASSERT_EQ(0, libxreg_reply_spec_getkey_blob(g.get(), "a\0b", 3));
    EXPECT_EQ(XRKT_BLOB, g->body1.value_type);
    EXPECT_EQ(4u, g->body2.value_size);
    EXPECT_EQ(0, memcmp(g->body3.value, "a\0b\0", 4));
    ASSERT_EQ(0, libxreg_reply_spec_getkey_string(g.get(), "s"));
    EXPECT_EQ(XRKT_STRING, g->body1.value_type);
    EXPECT_EQ(2u, g->body2.value_size);

    // Without out pointers the record keeps its serialised bytes.
    ASSERT_EQ(0, libxreg_req_serialize(g.get(), nullptr, nullptr));
    EXPECT_EQ(libxreg_req_get_serialized_size(g.get()), g->serialized_length);
    libxreg_req_dump(g.get());
}

TEST(XregPath, Normalize)
{
    // Runs of slashes become one and a slash at the end goes, which leaves the root as the empty
    // string. A leading slash is kept but not added: a///b gives a/b.
    struct Case {
        const char *in, *out;
    } cases[] = {{"/", ""}, {"", ""}, {"//VTUX//A//", "/VTUX/A"}, {"/VTUX/A/", "/VTUX/A"}, {"a///b", "a/b"}, {"///", ""}};
    for (const auto &c : cases) {
        char *n = xreg_normalize_key_path(c.in);
        EXPECT_STREQ(c.out, n) << c.in;
        free(n);
    }
}

TEST(XregPath, ErrorTexts)
{
    EXPECT_STREQ("Unknown error code", xreg_err_str(-23));
    EXPECT_STREQ("Unknown error code", xreg_err_str(1));
    EXPECT_STREQ("This request cannot be handled whithout the Registry Daemon running", xreg_err_str(-22));
    EXPECT_STREQ("An unknown error occured", xreg_err_str(-100));
    EXPECT_STREQ("The operation was completed successfully", xreg_err_str(0));
}

} // namespace
