// The reader of every view of a zip layer, over zips written record by
// record (and one by minizip), then over the same records altered the ways an
// attacker makes readers disagree: each altered zip is not plain, and the
// member only some reader extracts is named by the view that reader takes.
#include "engines/clamav/zip_views.h"

#include "core/base/byte_order.h"

#include <vt_test/archives.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using vt_clamav::read_zip_views;
using vt_clamav::zip_views;

// A directory, a member too small for libclamav to scan, an empty one and
// two that it scans.
const std::vector<vt_test::ArchiveMember> kMembers = {{"docs/", ""},
                                                      {"tiny.txt", "abc"},
                                                      {"empty.txt", ""},
                                                      {"a.txt", "hello there\n"},
                                                      {"b.txt", std::string(300, 'b')}};
constexpr uint64_t kScanned = 2;
constexpr size_t kCap = 100;

zip_views read(const std::string &zip)
{
    vt_clamav::zip_limits limits;
    limits.max_members = kCap;
    return read_zip_views(reinterpret_cast<const unsigned char *>(zip.data()), zip.size(), limits);
}

// The name in the local header at `at`, in lower case.
std::string local_name(const std::string &z, uint64_t at)
{
    if (at + 30 > z.size())
        return "";
    std::string name = z.substr(at + 30, vt::get_le16(reinterpret_cast<const unsigned char *>(z.data()) + at + 26));
    for (char &c : name)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return name;
}

TEST(ZipViews, OrdinaryZipsArePlain)
{
    const std::string plain = vt_test::zip_records(kMembers);
    struct Case {
        const char *name;
        std::string zip;
    };
    const Case cases[] = {
        {"plain records", plain},
        {"written by minizip", vt_test::zip_archive(kMembers)},
        {"stored", vt_test::zip_records(kMembers, {.stored = true})},
        {"sizes in data descriptors", vt_test::zip_records(kMembers, {.descriptors = true})},
        {"with a comment",
         [&] {
             std::string z = plain + "a comment";
             vt_test::put_le16(z, vt_test::zip_end_record(z) + 20, 9);
             return z;
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zip_views v = read(c.zip);
        EXPECT_TRUE(v.found);
        EXPECT_TRUE(v.plain) << v.why;
        // The folder, the empty and the tiny member give nothing to scan.
        EXPECT_EQ(kScanned, v.members.size());
    }
}

// Each zip holds "evil.com" and "good.txt"; the change makes some reader
// miss "evil.com" and another find it.
TEST(ZipViews, EveryViewNamesWhatItsReaderExtracts)
{
    const std::vector<vt_test::ArchiveMember> two = {{"evil.com", std::string(200, 'e')}, {"good.txt", "good\n"}};
    const std::string base = vt_test::zip_records(two);
    auto altered = [&](std::string z, const std::function<void(std::string &)> &change) {
        change(z);
        return z;
    };
    const size_t end = vt_test::zip_end_record(base);
    const size_t evil_entry = vt_test::zip_directory_entry(base, 0);
    const size_t good_entry = vt_test::zip_directory_entry(base, 1);
    const std::string zip64 = vt_test::zip_records(two, {.zip64_sizes = true});
    const std::string described = vt_test::zip_records(two, {.descriptors = true});
    struct Case {
        const char *name;
        std::string zip;
        uint8_t view; // the view that must name evil.com
    };
    const Case cases[] = {
        {"the end record's size and offset lead to different directories",
         altered(base,
                 [&](std::string &z) {
                     vt_test::put_le16(z, end + 8, 1);
                     vt_test::put_le16(z, end + 10, 1);
                     vt_test::put_le32(z, end + 16, static_cast<uint32_t>(good_entry));
                 }),
         vt_clamav::kDirectoryBySize},
        {"no end record", base.substr(0, evil_entry), vt_clamav::kLocalWalk},
        {"ZIP64 local sizes, the directory says 0 bytes",
         altered(zip64,
                 [&](std::string &z) {
                     size_t e = vt_test::zip_directory_entry(z, 0);
                     vt_test::put_le32(z, e + 20, 0);
                     vt_test::put_le32(z, e + 24, 0);
                 }),
         vt_clamav::kLocalWalk},
        {"sizes in a descriptor, the directory says 0 bytes",
         altered(described,
                 [&](std::string &z) {
                     size_t e = vt_test::zip_directory_entry(z, 0);
                     vt_test::put_le32(z, e + 20, 0);
                     vt_test::put_le32(z, e + 24, 0);
                 }),
         vt_clamav::kLocalWalk},
        {"a name that differs between local header and directory", altered(base, [&](std::string &z) { z[30] = 'E'; }),
         vt_clamav::kLocalWalk},
        {"a method libclamav lacks",
         altered(base,
                 [&](std::string &z) {
                     vt_test::put_le16(z, 8, 99);
                     vt_test::put_le16(z, evil_entry + 10, 99);
                 }),
         vt_clamav::kDirectoryAtOffset},
        {"the encryption flag on plain data",
         altered(base,
                 [&](std::string &z) {
                     vt_test::put_le16(z, 6, 1);
                     vt_test::put_le16(z, evil_entry + 8, 1);
                 }),
         vt_clamav::kDirectoryAtOffset},
        {"a forged end record in the comment",
         altered(base,
                 [&](std::string &z) {
                     std::string forged = z.substr(end, 22);
                     vt_test::put_le16(forged, 8, 1);
                     vt_test::put_le16(forged, 10, 1);
                     vt_test::put_le32(forged, 12, static_cast<uint32_t>(end - good_entry));
                     vt_test::put_le32(forged, 16, static_cast<uint32_t>(good_entry));
                     vt_test::put_le16(z, end + 20, 22);
                     z += forged;
                 }),
         vt_clamav::kFurtherEnd},
        {"two zips one after the other",
         vt_test::zip_records({{"good.txt", "good\n"}}) + vt_test::zip_records({two[0]}), vt_clamav::kDirectoryBySize},
        {"behind a stub", std::string(100, 'M') + base, vt_clamav::kDirectoryBySize},
        // No end record: the local headers where they start, as a
        // streaming reader (and libclamav, header by header) takes them.
        {"local headers only, behind a stub", std::string(100, 'M') + base.substr(0, evil_entry),
         vt_clamav::kLocalWalk},
        {"sizes in descriptors, behind a spanning marker", std::string("PK\x07\x08", 4) + described,
         vt_clamav::kLocalWalk},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zip_views v = read(c.zip);
        EXPECT_TRUE(v.found);
        EXPECT_FALSE(v.plain);
        bool named = false;
        for (const vt_clamav::zip_member &m : v.members)
            named =
                named || (m.local_header && (m.views & c.view) != 0 && local_name(c.zip, m.local_offset) == "evil.com");
        EXPECT_TRUE(named);
    }
}

// Where the local header says stored and the directory deflated, readers
// decode the same data two ways: both descriptions are kept.
TEST(ZipViews, EveryDescriptionOfAMembersDataIsKept)
{
    std::string z = vt_test::zip_records({{"evil.com", std::string(200, 'e')}});
    const uint32_t compressed = vt::get_le32(reinterpret_cast<const unsigned char *>(z.data()) + 18);
    vt_test::put_le16(z, 8, vt_clamav::kStored);
    vt_test::put_le32(z, 22, compressed);
    zip_views v = read(std::string(64, 'x') + z);
    ASSERT_EQ(1u, v.members.size());
    const vt_clamav::zip_member &m = v.members[0];
    EXPECT_EQ(64u, m.local_offset);
    ASSERT_EQ(2u, m.descriptions.size());
    EXPECT_EQ(vt_clamav::kStored, m.descriptions[0].method);
    EXPECT_EQ(compressed, m.descriptions[0].uncompressed);
    EXPECT_EQ(vt_clamav::kDeflated, m.descriptions[1].method);
    EXPECT_EQ(200u, m.descriptions[1].uncompressed);
}

// Folders, empty members and repeats of one member bound the work but are
// never kept or counted: the cap is on members with data to scan.
TEST(ZipViews, WhatHoldsNothingToScanIsNeverCounted)
{
    std::vector<vt_test::ArchiveMember> mixed;
    for (int i = 0; i < 150; i++)
        mixed.push_back({"folder" + std::to_string(i) + "/", ""});
    for (int i = 0; i < 150; i++)
        mixed.push_back({"tiny" + std::to_string(i), "ab"});
    for (int i = 0; i < 60; i++)
        mixed.push_back({"file" + std::to_string(i), "a file of its own " + std::to_string(i)});
    // One member named by a hundred thousand entries.
    std::string repeated = vt_test::zip_records({{"one.txt", "the one member there is\n"}});
    {
        const size_t first = vt_test::zip_directory_entry(repeated, 0), end = vt_test::zip_end_record(repeated);
        std::string entry = repeated.substr(first, end - first), all;
        for (int i = 0; i < 100000; i++)
            all += entry;
        repeated.replace(first, end - first, all);
        vt_test::put_le16(repeated, first + all.size() + 10, 65535);
    }
    struct Case {
        const char *name;
        std::string zip;
        size_t members;
    };
    const Case cases[] = {
        {"150 folders, 150 tiny members and 60 files, deflated", vt_test::zip_records(mixed), 60},
        {"the same, stored", vt_test::zip_records(mixed, {.stored = true}), 60},
        {"one member, 100,000 entries", repeated, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zip_views v = read(c.zip);
        EXPECT_FALSE(v.truncated);
        EXPECT_EQ(c.members, v.members.size());
    }
}

TEST(ZipViews, ThePassedDeadlineStopsTheViews)
{
    std::vector<vt_test::ArchiveMember> many;
    for (int i = 0; i < 5000; i++)
        many.push_back({"m" + std::to_string(i), "member " + std::to_string(i)});
    const std::string zip = vt_test::zip_records(many);
    vt_clamav::zip_limits limits;
    limits.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    zip_views v = read_zip_views(reinterpret_cast<const unsigned char *>(zip.data()), zip.size(), limits);
    EXPECT_TRUE(v.timed_out);
    EXPECT_FALSE(v.plain);
    EXPECT_LT(v.members.size(), many.size());
}

TEST(ZipViews, HiddenOrMisplacedDataIsNotPlain)
{
    const std::vector<vt_test::ArchiveMember> one = {{"cover.bin", std::string(400, 'c')}};
    const std::string stored = vt_test::zip_records(one, {.stored = true});
    const size_t entry = vt_test::zip_directory_entry(stored, 0);
    // Both records say the member is 100 bytes: 300 follow that no record
    // names.
    std::string lying = stored;
    for (size_t at : {size_t{18}, size_t{22}, entry + 20, entry + 24})
        vt_test::put_le32(lying, at, 100);
    zip_views v = read(lying);
    EXPECT_FALSE(v.plain);
    EXPECT_TRUE(v.unaccounted);

    // The directory places the member outside the layer.
    std::string outside = stored;
    vt_test::put_le32(outside, entry + 42, 0x7FFFFFF0);
    v = read(outside);
    EXPECT_FALSE(v.plain);
    ASSERT_FALSE(v.members.empty());
    EXPECT_FALSE(v.members.back().local_header);

    // More members than the cap: what was read is kept, the rest noted.
    std::vector<vt_test::ArchiveMember> many;
    for (int i = 0; i < 150; i++)
        many.push_back({"m" + std::to_string(i), "member " + std::to_string(i)});
    v = read(vt_test::zip_records(many));
    EXPECT_TRUE(v.truncated);
    EXPECT_FALSE(v.plain);
    EXPECT_EQ(kCap, v.members.size());
}

} // namespace
