// The archive's bytes: hand-built headers, properties and directories, and
// the refusal of damaged ones.
#include <vtux/xar.h>

#include "scripting/archive/tests/test_util.h"

#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <functional>

using namespace xar_test;
using vt_test::TempInstall;

namespace {

using Bytes = std::string;

// Most significant byte first, the order of all property tags, lengths and list items: 256 becomes
// 00 00 01 00.
Bytes be32(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Lowest byte first, as the header fields need, unlike the big-endian properties: le(256, 2) gives
// 00 01. A width above 8 would shift a 64-bit value too far.
Bytes le(uint64_t v, int width)
{
    Bytes out;
    for (int i = 0; i < width; ++i)
        out += static_cast<char>(v >> (8 * i));
    return out;
}

// An integer payload is 8 bytes whatever the value, so the whole item takes 16 bytes.
Bytes prop_int(uint32_t tag, uint64_t v)
{
    return be32(tag) + be32(8) + be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

// The stored length counts the closing zero byte: "a" has length 2 and takes 10 bytes with its
// prefix.
Bytes prop_str(uint32_t tag, const std::string &text)
{
    return be32(tag) + be32(static_cast<uint32_t>(text.size() + 1)) + text + '\0';
}

// The length is in bytes, not items: {1, 2} gives length 8.
Bytes prop_list(uint32_t tag, std::initializer_list<uint32_t> ids)
{
    Bytes payload;
    for (uint32_t id : ids)
        payload += be32(id);
    return be32(tag) + be32(static_cast<uint32_t>(payload.size())) + payload;
}

// The length covers the properties but not the entry's own 8-byte prefix.
Bytes entry(const Bytes &props)
{
    return be32(XARPROP_ENTRY) + be32(static_cast<uint32_t>(props.size())) + props;
}

// Gives the raw 20 bytes; the explicit length keeps digests that contain zero bytes whole.
Bytes sha1_of(const Bytes &data)
{
    SHA1Context ctx;
    SHA1Reset(&ctx);
    SHA1Input(&ctx, reinterpret_cast<const uint8_t *>(data.data()), static_cast<unsigned>(data.size()));
    uint8_t digest[20];
    SHA1Result(&ctx, digest);
    return Bytes(reinterpret_cast<char *>(digest), 20);
}

// Header values a test may falsify. The defaults describe an empty heap; build_archive fills in
// the true sizes before the tweak runs.
struct HeaderFields {
    uint32_t hash = 1, compression = 0;
    uint64_t dir_offset = 256, dir_size = 0, heap_offset = 256, heap_size = 0;
};

// An archive with an uncompressed directory after the given heap bytes.
Bytes build_archive(const Bytes &heap, const Bytes &directory, std::function<void(HeaderFields &)> tweak = nullptr)
{
    HeaderFields h;
    h.heap_size = heap.size();
    h.dir_offset = 256 + heap.size();
    h.dir_size = directory.size();
    // The tweak changes only header fields, not the bytes that follow, so the header can
    // contradict the real layout.
    if (tweak)
        tweak(h);
    // The fields up to here take 56 bytes, all numbers little-endian. The 8 is needed because the
    // magic is counted as raw bytes.
    Bytes out = Bytes("\x21\xE7XARARC", 8) + le(3, 2) + le(1, 2) + le(0, 4) + le(h.hash, 4) + le(h.compression, 4) +
                le(h.dir_offset, 8) + le(h.dir_size, 8) + le(h.heap_offset, 8) + le(h.heap_size, 8);
    // The digest is taken over the directory actually appended, so a malformed directory still
    // carries a matching digest. Its 20 bytes are padded to 32, ending at byte 88, and zeros fill
    // the head up to 256.
    Bytes digest = sha1_of(directory);
    digest.resize(32, '\0');
    out += digest;
    out.resize(256, '\0');
    return out + heap + directory;
}

// Two integer properties of 16 bytes each make a 40-byte entry with its prefix.
const Bytes kRoot = entry(prop_int(XARPROP_UID, 0) + prop_int(XARPROP_TYPE, 2));

TEST(XarFormat, NamePropertyBytes)
{
    xarprop *p = xarprop_alloc(XARPROP_NAME);
    ASSERT_EQ(xarprop_setval_string(p, "a"), 0);
    VFILE *vf = vfmopen(VFILE_NO_LIMIT);
    ASSERT_EQ(xarprop_to_file(p, vf), 0);
    // The literal is split before "a" because "\x02a" would be read as one hex escape. The length
    // 10 is passed since the bytes contain zeros.
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(vf->buffer), vf->size), Bytes("\xE7\x02\x00\x01\x00\x00\x00\x02" "a\0", 10));
    EXPECT_EQ(xarprop_measure(p), 10u);
    vfclose(vf);
    xarprop_free(p);
}

// A new directory holds just the root that xarad_init makes, with a uid and a type but no children
// list, so the file must be the 256-byte head and the 40 bytes of kRoot.
TEST(XarFormat, SmallestArchiveIsExactlyTheHandBuiltBytes)
{
    vt_test::TempInstall tmp;
    std::string path = tmp.path("small.xar");
    vtxar_archive *a = vtxar_archive_create(path.c_str(), VTXAR_HASH_SHA1, VTXAR_ARC_NONE);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(vtxar_archive_close(a), 0);
    EXPECT_EQ(TempInstall::read_file(path), build_archive("", kRoot));
}

TEST(XarFormat, HandBuiltArchiveReadsBack)
{
    vt_test::TempInstall tmp;
    std::string path = tmp.path("hand.xar");
    Bytes content = "hello";
    Bytes digest = sha1_of(content);
    // The offset 256 counts from the start of the file: "hello" fills bytes 256 to 260 and the
    // directory starts at 261. The content is stored as it is, so both hashes are the same digest.
    // Entry 2 is a link with no heap bytes.
    Bytes dir = entry(prop_int(XARPROP_UID, 0) + prop_int(XARPROP_TYPE, 2) + prop_list(XARPROP_CHILDREN, {1, 2})) +
                entry(prop_int(XARPROP_UID, 1) + prop_int(XARPROP_PUID, 0) + prop_int(XARPROP_TYPE, 1) +
                      prop_int(XARPROP_OFFSET, 256) + prop_int(XARPROP_SIZE, 5) + prop_int(XARPROP_ARC_TYPE, 0) +
                      prop_int(XARPROP_HASH_TYPE, 1) + prop_str(XARPROP_NAME, "greeting") + be32(XARPROP_COMP_HASH) +
                      be32(20) + digest + be32(XARPROP_UNCOMP_HASH) + be32(20) + digest) +
                entry(prop_int(XARPROP_UID, 2) + prop_int(XARPROP_PUID, 0) + prop_int(XARPROP_TYPE, 4) +
                      prop_str(XARPROP_NAME, "link") + prop_str(XARPROP_SYMLINK, "greeting"));
    tmp.write_file("hand.xar", build_archive(content, dir));
    vtxar_archive *a = vtxar_archive_open(path.c_str(), 0);
    ASSERT_NE(a, nullptr) << std::hex << last_error();
    vtxar_entry_info info;
    ASSERT_EQ(vtxar_archive_stat(a, "/", &info), 0);
    EXPECT_EQ(info.child_count, 2u);
    // The strings belong to the caller and must be freed before info is filled again, or their
    // pointers are lost.
    free(info.arcpath);
    free(info.relpath);
    ASSERT_EQ(vtxar_archive_stat(a, "greeting", &info), 0);
    EXPECT_STREQ(info.arcpath, "/greeting");
    EXPECT_EQ(info.size, 5u);
    // The hand-built entry has no mode property, which is reported as -1.
    EXPECT_EQ(info.mode, -1);
    free(info.arcpath);
    free(info.relpath);
    VFILE *member = vtxar_archive_vfopen(a, "/greeting", 0);
    ASSERT_NE(member, nullptr);
    // Zero-filled, so the 5 bytes read are followed by a terminator for the string comparison.
    char buf[8] = {};
    EXPECT_EQ(vfread(buf, 1, sizeof buf, member), 5);
    EXPECT_STREQ(buf, "hello");
    vfclose(member);
    ASSERT_EQ(vtxar_archive_extract(a, "/", tmp.root().c_str()), 0);
    EXPECT_EQ(TempInstall::read_file(tmp.path("greeting")), "hello");
    vtxar_archive_close(a);
}

// One damaged archive and the text that identifies it when an expectation fails.
struct BadCase {
    const char *what;
    Bytes bytes;
};

TEST(XarFormat, DamagedHeadersAndDirectoriesAreRefused)
{
    Bytes child = entry(prop_int(XARPROP_UID, 1) + prop_int(XARPROP_PUID, 0) + prop_int(XARPROP_TYPE, 2) +
                        prop_str(XARPROP_NAME, "d"));
    // A root directory that lists the given ids, whether or not such entries follow.
    auto root_with = [](std::initializer_list<uint32_t> ids) {
        return entry(prop_int(XARPROP_UID, 0) + prop_int(XARPROP_TYPE, 2) + prop_list(XARPROP_CHILDREN, ids));
    };
    Bytes good = build_archive("", kRoot);
    // The cases go from header fields, through cut or changed bytes, to property syntax and the
    // shape of the tree. In "heap over the directory" the heap claims bytes 256 to 265 while the
    // directory starts at 259. "Changed directory byte" turns the root's type from 2 into 3 but
    // keeps the old digest. The directory cases get a fresh digest. In the cycle, entry 1 names
    // the later entry 2 as its parent, which check_tree refuses since a parent's id must be
    // smaller.
    const BadCase cases[] = {
        {"hash kind 0", build_archive("", kRoot, [](HeaderFields &h) { h.hash = 0; })},
        {"hash kind 3", build_archive("", kRoot, [](HeaderFields &h) { h.hash = 3; })},
        {"compression kind 3", build_archive("", kRoot, [](HeaderFields &h) { h.compression = 3; })},
        {"directory past the end", build_archive("", kRoot, [](HeaderFields &h) { h.dir_size += 1; })},
        {"directory inside the head", build_archive("", kRoot, [](HeaderFields &h) { h.dir_offset = 100; })},
        {"heap over the directory", build_archive("xyz", kRoot, [](HeaderFields &h) { h.heap_size = 10; })},
        {"bad magic", "\x21\xE7XARARc" + good.substr(8)},
        {"truncated header", good.substr(0, 80)},
        {"truncated directory", good.substr(0, good.size() - 1)},
        {"changed directory byte", good.substr(0, good.size() - 1) + "\x03"},
        {"empty directory", build_archive("", "")},
        {"top item not an entry", build_archive("", prop_int(XARPROP_UID, 0))},
        {"integer of 4 bytes", build_archive("", entry(be32(XARPROP_UID) + be32(4) + be32(0)))},
        {"string without zero", build_archive("", entry(prop_int(XARPROP_TYPE, 2) + be32(XARPROP_NAME) + be32(1) + "a"))},
        {"list not of whole words", build_archive("", entry(prop_int(XARPROP_TYPE, 2) + be32(XARPROP_CHILDREN) + be32(3) + "abc"))},
        {"unknown kind", build_archive("", entry(prop_int(XARPROP_TYPE, 2) + be32(0xE7060001) + be32(0)))},
        {"payload past the entry", build_archive("", entry(prop_int(XARPROP_TYPE, 2) + be32(XARPROP_NAME) + be32(50) + "a"))},
        {"property shorter than its prefix", build_archive("", entry(prop_int(XARPROP_TYPE, 2) + "\xE7\x01"))},
        {"duplicate tag", build_archive("", entry(prop_int(XARPROP_TYPE, 2) + prop_int(XARPROP_TYPE, 2)))},
        {"uid not its position", build_archive("", root_with({1}) + entry(prop_int(XARPROP_UID, 5) + prop_int(XARPROP_PUID, 0) + prop_int(XARPROP_TYPE, 2)))},
        {"root not a directory", build_archive("", entry(prop_int(XARPROP_UID, 0) + prop_int(XARPROP_TYPE, 1)))},
        {"directory lists itself", build_archive("", root_with({0}))},
        {"child listed twice", build_archive("", root_with({1, 1}) + child)},
        {"child out of range", build_archive("", root_with({7}))},
        {"child of another parent", build_archive("", root_with({2}) + entry(prop_int(XARPROP_UID, 1) + prop_int(XARPROP_PUID, 0) + prop_int(XARPROP_TYPE, 2) + prop_list(XARPROP_CHILDREN, {2})) + entry(prop_int(XARPROP_UID, 2) + prop_int(XARPROP_PUID, 1) + prop_int(XARPROP_TYPE, 2)))},
        {"cycle through a later parent", build_archive("", root_with({1}) + entry(prop_int(XARPROP_UID, 1) + prop_int(XARPROP_PUID, 2) + prop_int(XARPROP_TYPE, 2)) + entry(prop_int(XARPROP_UID, 2) + prop_int(XARPROP_PUID, 1) + prop_int(XARPROP_TYPE, 2) + prop_list(XARPROP_CHILDREN, {1})))},
        {"parent is a file", build_archive("", root_with({1}) + entry(prop_int(XARPROP_UID, 1) + prop_int(XARPROP_PUID, 0) + prop_int(XARPROP_TYPE, 1)) + entry(prop_int(XARPROP_UID, 2) + prop_int(XARPROP_PUID, 1) + prop_int(XARPROP_TYPE, 1)))},
    };
    vt_test::TempInstall tmp;
    std::string path = tmp.path("bad.xar");
    // The undamaged archive must open first; otherwise the refusals below would prove nothing
    // about the damage.
    tmp.write_file("bad.xar", good);
    vtxar_archive *ok = vtxar_archive_open(path.c_str(), 0);
    ASSERT_NE(ok, nullptr);
    vtxar_archive_close(ok);
    for (const auto &c : cases) {
        tmp.write_file("bad.xar", c.bytes);
        vtxar_archive *a = vtxar_archive_open(path.c_str(), 0);
        EXPECT_EQ(a, nullptr) << c.what;
        EXPECT_EQ(last_error(), VT_EINVAL) << c.what;
        // EXPECT_EQ does not stop the test, so an archive that opened against expectation is
        // closed before the next case.
        if (a != nullptr)
            vtxar_archive_close(a);
    }
}

TEST(XarFormat, PropertyListStaysSortedAndReplacesTags)
{
    xaradent e = {};
    // Set in the order name, type, uid, but the items must end up in tag order: uid, type, name.
    // The second type replaces the first, so three items remain, not four.
    ASSERT_EQ(xaradent_propset_string(&e, XARPROP_NAME, "n"), 0);
    ASSERT_EQ(xaradent_propset_int(&e, XARPROP_TYPE, 1), 0);
    ASSERT_EQ(xaradent_propset_int(&e, XARPROP_UID, 3), 0);
    ASSERT_EQ(xaradent_propset_int(&e, XARPROP_TYPE, 2), 0);
    ASSERT_EQ(e.properties.count, 3u);
    EXPECT_EQ(e.properties.items[0].tag, XARPROP_UID);
    EXPECT_EQ(e.properties.items[1].tag, XARPROP_TYPE);
    EXPECT_EQ(e.properties.items[2].tag, XARPROP_NAME);
    uint64_t type = 0;
    EXPECT_EQ(xaradent_propget_int(&e, XARPROP_TYPE, &type), 0);
    EXPECT_EQ(type, 2u);
    const char *text = nullptr;
    // The tag is present but is an integer, so the kind check fails before any look-up; an absent
    // tag of the right kind gives VT_ENOENT instead.
    EXPECT_EQ(xaradent_propget_string(&e, XARPROP_TYPE, &text), -1);
    EXPECT_EQ(last_error(), VT_EINVAL);
    EXPECT_EQ(xaradent_propget_int(&e, XARPROP_MODE, &type), -1);
    EXPECT_EQ(last_error(), VT_ENOENT);
    // The setval calls change an existing property and do not create one.
    EXPECT_EQ(xaradent_setval_int(&e, XARPROP_MODE, 1), -1);
    VFILE *vf = vfmopen(VFILE_NO_LIMIT);
    ASSERT_EQ(xaradent_to_file(&e, vf), 0);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(vf->buffer), vf->size),
              entry(prop_int(XARPROP_UID, 3) + prop_int(XARPROP_TYPE, 2) + prop_str(XARPROP_NAME, "n")));
    vfclose(vf);
    // The entry lives on the stack and belongs to no directory, so its payloads and item array are
    // freed by hand. Integer items have a null payload, which free accepts.
    xarproplist list = e.properties;
    e.properties = {};
    for (uint32_t i = 0; i < list.count; ++i)
        free(list.items[i].data);
    free(list.items);
}

} // namespace
