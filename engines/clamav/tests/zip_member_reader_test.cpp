// Reading a zip member again, as the engine does before libclamav scans it:
// a member that libclamav could not scan in the scan's time left (at the
// slowest rate the engine allows it) is not handed on, however it is packed.
#include "engines/clamav/zip_member_reader.h"

#include <vt_test/archives.h>
#include <vt_test/time_factor.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

} // namespace
