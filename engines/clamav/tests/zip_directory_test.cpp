// The zip central-directory reader over zips written record by record (and
// one by minizip), then over the same records altered the ways a hostile or
// damaged zip lies.
#include "engines/clamav/zip_directory.h"

#include "core/base/byte_order.h"

#include <vt_test/archives.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using vt_clamav::read_zip_directory;
using vt_clamav::zip_directory;

// A directory, a member too small for libclamav to scan, an empty one and
// two that it scans.
const std::vector<vt_test::ArchiveMember> kMembers = {
    {"docs/", ""}, {"tiny.txt", "abc"}, {"empty.txt", ""}, {"a.txt", "hello there\n"}, {"b.txt", std::string(300, 'b')}};
// Depends on kMembers: a.txt with 12 bytes and b.txt with 300 count, while the folder, the 3-byte
// and the empty member don't. The altered counts of 6 further down depend on it too, being its
// five entries plus one.
constexpr uint64_t kScanned = 2;

const std::string kLocator("PK\x06\x07", 4);
const std::string kZip64End("PK\x06\x06", 4);

// The length is passed along with the pointer because zip bytes hold NULs; an empty string becomes
// a size of 0.
zip_directory read(const std::string &zip)
{
    return read_zip_directory(reinterpret_cast<const unsigned char *>(zip.data()), zip.size());
}

TEST(ZipDirectory, CountsTheMembersLibclamavScans)
{
    const std::string plain = vt_test::zip_records(kMembers);
    const std::string zip64 = vt_test::zip_records(kMembers, {true, true});
    struct Case {
        const char *name;
        std::string zip;
    };
    // The stub cases put 100 bytes in front without touching the records, so each stored offset is
    // 100 short of where its target now lies, and the reader must still find the directory whole.
    const Case cases[] = {
        {"plain records", plain},
        {"written by minizip", vt_test::zip_archive(kMembers)},
        {"ZIP64 sizes and end record", zip64},
        {"behind a stub of 100 bytes", std::string(100, 'M') + plain},
        {"ZIP64, behind a stub", std::string(100, 'M') + zip64},
        {"with a comment", [&] {
             std::string z = plain + "a comment";
             // Offset 20 of the end record holds the comment length. It must equal the 9
             // characters appended, or the record would not reach the end of the zip.
             vt_test::put_le16(z, vt_test::zip_end_record(z) + 20, 9);
             return z;
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zip_directory d = read(c.zip);
        EXPECT_TRUE(d.found);
        EXPECT_TRUE(d.intact);
        EXPECT_EQ(kScanned, d.members);
    }
}

TEST(ZipDirectory, LyingOrCutRecordsAreNotIntact)
{
    const std::string plain = vt_test::zip_records(kMembers);
    const std::string zip64 = vt_test::zip_records(kMembers, {false, true});
    struct Case {
        const char *name;
        std::string zip;
        std::function<void(std::string &)> alter;
        // False just for the last three cases, where no complete end record with its comment fits:
        // one byte cut off, a comment of 1 byte stated with none there, and empty input.
        bool found;
    };
    const Case cases[] = {
        {"the end record counts one entry more", plain,
         [](std::string &z) {
             size_t end = vt_test::zip_end_record(z);
             // Offsets 8 and 10 both count entries; both go from 5 to 6 so that they still agree
             // with each other and only the directory contradicts them.
             vt_test::put_le16(z, end + 8, 6);
             vt_test::put_le16(z, end + 10, 6);
         },
         true},
        {"the directory is larger than what precedes it", plain,
         [](std::string &z) { vt_test::put_le32(z, vt_test::zip_end_record(z) + 12, 0x7FFFFFFF); }, true},
        {"an entry's name runs past the directory", plain,
         [](std::string &z) { vt_test::put_le16(z, vt_test::zip_directory_entry(z, 4) + 28, 0xFFFF); }, true},
        {"an entry's signature is wrong", plain, [](std::string &z) { z[vt_test::zip_directory_entry(z, 2)] = 'Q'; }, true},
        {"the ZIP64 end record is cut out", zip64,
         [](std::string &z) { z.erase(z.find(kZip64End), 56); }, true},
        {"the locator names a record past itself", zip64,
         [](std::string &z) {
             // Taken before the erase, which moves the locator down by the record's 56 bytes;
             // hence the -56 below. The record itself has to go, since a reader may also look for
             // it right before the locator.
             size_t locator = z.rfind(kLocator);
             z.erase(z.find(kZip64End), 56);
             // Writes the low half of the locator's 64-bit offset.
             vt_test::put_le32(z, locator - 56 + 8, 0x7FFFFFFF);
         },
         true},
        {"the ZIP64 end record counts one entry more", zip64,
         [](std::string &z) { z[z.find(kZip64End) + 32] = 6; }, true},
        {"the end record is cut off", plain, [](std::string &z) { z.resize(z.size() - 1); }, false},
        {"the comment runs past the end", plain, [](std::string &z) { vt_test::put_le16(z, vt_test::zip_end_record(z) + 20, 1); }, false},
        {"nothing at all", "", [](std::string &) {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases are const, so each change is made to a copy.
        std::string zip = c.zip;
        c.alter(zip);
        zip_directory d = read(zip);
        EXPECT_EQ(c.found, d.found);
        EXPECT_FALSE(d.intact);
    }
}

// a.txt always counts, so 1 means b.txt's true size of 3 was read and 2 means its size stayed
// unknown. An unknown size leaves the directory intact.
TEST(ZipDirectory, ASizeLeftToTheZip64FieldIsReadThereOrCounted)
{
    // The last member's directory entry says 0xFFFFFFFF; an extra field of
    // its own, built here, gives the true size.
    auto with_extra = [](const std::string &extra) {
        std::string z = vt_test::zip_records({{"a.txt", "hello there\n"}, {"b.txt", "abc"}});
        size_t at = vt_test::zip_directory_entry(z, 1);
        vt_test::put_le32(z, at + 24, 0xFFFFFFFF);
        vt_test::put_le16(z, at + 30, static_cast<uint16_t>(extra.size()));
        // The extra field follows the entry's 46 fixed bytes and the 5 of "b.txt".
        z.insert(at + 46 + 5, extra);
        // Looked up after the insert, which pushed the end record back. The directory's size must
        // grow by the same amount, 12 bytes for `three`, while its offset holds because the insert
        // lies behind its start.
        size_t end = vt_test::zip_end_record(z);
        vt_test::put_le32(z, end + 12, vt::get_le32(reinterpret_cast<const unsigned char *>(&z[end + 12])) +
                                static_cast<uint32_t>(extra.size()));
        return z;
    };
    // Id 1, length 8, then the value 3 in eight bytes. The explicit 12 keeps the NULs, at which a
    // plain literal would end.
    std::string three("\x01\x00\x08\x00\x03\x00\x00\x00\x00\x00\x00\x00", 12);
    std::string other_field("\x0a\x00\x04\x00xxxx", 8);
    // States a length of 4, half of what a ZIP64 size takes, so the 3 in it must not be used.
    std::string short_field("\x01\x00\x04\x00\x03\x00\x00\x00", 8);
    struct Case {
        const char *name;
        std::string extra;
        uint64_t members;
    };
    const Case cases[] = {
        {"three bytes, too few to scan", three, 1},
        {"after another field", other_field + three, 1},
        {"no ZIP64 field: unknown, counted", other_field, 2},
        {"a ZIP64 field too short for the size: counted", short_field, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zip_directory d = read(with_extra(c.extra));
        EXPECT_TRUE(d.intact);
        EXPECT_EQ(c.members, d.members);
    }
}

} // namespace
