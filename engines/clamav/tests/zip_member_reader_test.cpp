// Reading a zip member again, as the engine does before libclamav scans it:
// a member that libclamav could not scan in the scan's time left (at the
// slowest rate the engine allows it) is not handed on, however it is packed;
// a compressed member is read to the end of its stream, whatever its records
// state, and the shorter lengths readers that believe them give are named.
#include "engines/clamav/zip_member_reader.h"

#include "core/base/byte_order.h"

#include <vt_test/archives.h>
#include <vt_test/time_factor.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using vt_clamav::read_status;

TEST(ZipMemberReader, AMemberThatCannotBeScannedInTheTimeLeftIsNotHandedOn)
{
    // Four seconds' scanning at the slowest rate.
    const std::string data(4 * vt_clamav::kSlowestScanRate, 'a');
    using std::chrono::seconds;
    struct Case {
        const char *name;
        bool stored;
        std::chrono::steady_clock::duration left;
        read_status expected;
    };
    const Case cases[] = {
        {"stored, two seconds left", true, seconds(2), read_status::time_limit},
        {"deflated, two seconds left", false, seconds(2), read_status::time_limit},
        {"stored, a minute left", true, vt_test::scaled(seconds(60)), read_status::whole},
        {"deflated, a minute left", false, vt_test::scaled(seconds(60)), read_status::whole},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string zip = vt_test::zip_records({{"big.txt", data}}, {.stored = c.stored});
        const auto *bytes = reinterpret_cast<const unsigned char *>(zip.data());
        vt_clamav::zip_views views = vt_clamav::read_zip_views(bytes, zip.size(), {});
        ASSERT_EQ(1u, views.members.size());
        vt_clamav::read_limits limits;
        limits.max_member_size = UINT64_MAX;
        limits.deadline = std::chrono::steady_clock::now() + c.left;
        const vt_clamav::zip_member &m = views.members.front();
        vt_clamav::member_data member = vt_clamav::read_member(bytes, zip.size(), m, m.descriptions.front(), limits);
        EXPECT_EQ(c.expected, member.status) << member.detail;
        if (c.expected == read_status::whole)
            EXPECT_EQ(data.size(), member.size);
        else
            EXPECT_LT(member.size, data.size());
    }
}

TEST(ZipMemberReader, AStreamIsReadToItsEndAndEachStatedLengthNamed)
{
    std::string text;
    for (int i = 0; text.size() < 4000; i++)
        text += "line " + std::to_string(i) + " of a text that deflates\n";
    // Its records state half its deflated bytes and 100 bytes unpacked.
    std::string zip = vt_test::zip_records({{"text.txt", text}});
    const auto *bytes = reinterpret_cast<const unsigned char *>(zip.data());
    const size_t entry = vt_test::zip_directory_entry(zip, 0);
    const uint32_t half = vt::get_le32(bytes + 18) / 2;
    for (size_t at : {size_t{18}, entry + 20})
        vt_test::put_le32(zip, at, half);
    for (size_t at : {size_t{22}, entry + 24})
        vt_test::put_le32(zip, at, 100);
    vt_clamav::zip_views views = vt_clamav::read_zip_views(bytes, zip.size(), {});
    ASSERT_EQ(1u, views.members.size());
    const vt_clamav::zip_member &m = views.members.front();
    vt_clamav::read_limits limits;
    limits.max_member_size = UINT64_MAX;
    for (const vt_clamav::member_description &d : m.descriptions) {
        vt_clamav::member_data member = vt_clamav::read_member(bytes, zip.size(), m, d, limits);
        ASSERT_EQ(read_status::whole, member.status) << member.detail;
        std::string read(member.size, '\0');
        ASSERT_EQ(static_cast<ssize_t>(read.size()), pread(member.fd.get(), read.data(), read.size(), 0));
        EXPECT_EQ(text, read);
        // What half the deflated bytes give, and the first 100 bytes.
        ASSERT_EQ(2u, member.shorter.size());
        EXPECT_TRUE(std::is_sorted(member.shorter.rbegin(), member.shorter.rend()));
        EXPECT_EQ(1, std::count(member.shorter.begin(), member.shorter.end(), 100u));
        EXPECT_LT(member.shorter.front(), text.size());
    }
}

TEST(ZipMemberReader, OverlappingMembersDecodeEachByteForTwoMembersAtMost)
{
    // Six members that each run on through the ones after them into a
    // mebibyte of zeros; beside them, six that do not overlap.
    const std::string bomb = vt_test::zip_overlap_bomb(1u << 20, 6);
    std::vector<vt_test::ArchiveMember> six;
    for (int i = 0; i < 6; i++)
        six.push_back({"member" + std::to_string(i), std::string(1000, static_cast<char>('a' + i))});
    struct Case {
        const char *name;
        std::string zip;
        size_t read_whole; // the members read before the bound refuses the rest
    };
    const Case cases[] = {
        {"members that overlap", bomb, 2},
        {"members apart", vt_test::zip_records(six), 6},
        {"stored members apart", vt_test::zip_records(six, {.stored = true}), 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.zip.empty());
        const auto *bytes = reinterpret_cast<const unsigned char *>(c.zip.data());
        vt_clamav::zip_views views = vt_clamav::read_zip_views(bytes, c.zip.size(), {});
        ASSERT_EQ(6u, views.members.size());
        vt_clamav::decode_counts counts;
        vt_clamav::read_limits limits;
        limits.max_member_size = UINT64_MAX;
        limits.counts = &counts;
        size_t whole = 0;
        for (const vt_clamav::zip_member &m : views.members) {
            const vt_clamav::member_description &d = m.descriptions.front();
            // Each description of a member may be read: it counts once.
            for (int reading = 0; reading < 2; reading++) {
                vt_clamav::member_data member = vt_clamav::read_member(bytes, c.zip.size(), m, d, limits);
                if (member.status == read_status::overlapping)
                    continue;
                EXPECT_EQ(read_status::whole, member.status) << member.detail;
                EXPECT_EQ(d.uncompressed, member.size);
                whole += reading == 0;
            }
            counts.member_done();
        }
        EXPECT_EQ(c.read_whole, whole);
    }
}

} // namespace
