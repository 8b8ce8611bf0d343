// Finding the archives libclamav unpacks inside another file's bytes, each
// kind's header made by hand from its format, behind a program's bytes;
// what only looks like one at first sight is no archive.
#include "engines/clamav/embedded_archives.h"

#include <vt_test/archives.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using vt_clamav::embedded_archive;
using vt_clamav::find_embedded_archive;

embedded_archive find(const std::string &bytes)
{
    return find_embedded_archive(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

// An ARJ main header up to its file type: the mark, the header's size,
// the first header's size, versions, host, flags, security version, type.
std::string arj(char security, char type)
{
    return std::string("\x60\xea\x22\x00\x1e\x0b\x01\x02\x00", 9) + security + type + std::string(40, '\0');
}

// An InstallShield header: the mark, 292 bytes, its version, 16 bytes,
// four zeros and a one.
std::string installshield(char version)
{
    return std::string("InstallShield\0", 14) + std::string(292, 'i') + version + std::string(7, '\0') +
           std::string(16, 's') + std::string("\0\0\0\0\x01", 5);
}

TEST(EmbeddedArchives, EachKindIsFoundBehindOtherBytesAndOnlyThere)
{
    const std::string program = "MZ" + std::string(126, '\x90');
    const std::string zip = vt_test::zip_records({{"a.txt", "an ordinary text\n"}});
    const std::string autoit = std::string("\xa3\x48\x4b\xbe\x98\x6c\x4a\xa9\x99\x4c\x53\x0a\x86\xd6\x48\x7d", 16);
    struct Case {
        const char *name;
        std::string archive;
        const char *kind; // null: nothing is found
    };
    const Case cases[] = {
        {"zip", zip, "zip"},
        {"RAR", std::string("Rar!\x1a\x07\x00", 7) + std::string(30, '\0'), "RAR"},
        {"7z", std::string("7z\xbc\xaf\x27\x1c\x00\x04", 8) + std::string(24, '\0'), "7z"},
        {"CAB", std::string("MSCF\0\0\0\0", 8) + std::string(28, '\0'), "CAB"},
        {"ARJ", arj(0, 2), "ARJ"},
        {"NSIS", std::string("\xef\xbe\xad\xdeNullsoftInst", 16), "NSIS"},
        {"AutoIt", autoit + "AU3!EA06", "AutoIt"},
        {"InstallShield", installshield(6), "InstallShield"},
        {"a local header whose name runs past the end", zip.substr(0, 32), nullptr},
        {"an ARJ mark that starts no main header", arj(0, 1), nullptr},
        {"an ARJ header of an unknown security version", arj(3, 2), nullptr},
        {"an AutoIt script of an unknown version", autoit + "AU3!EA07", nullptr},
        {"an InstallShield header of another version", installshield(5), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        embedded_archive behind = find(program + c.archive);
        if (c.kind == nullptr) {
            EXPECT_EQ(nullptr, behind.kind);
            continue;
        }
        ASSERT_NE(nullptr, behind.kind);
        EXPECT_STREQ(c.kind, behind.kind);
        EXPECT_EQ(program.size(), behind.offset);
        // At the start the archive is the layer itself, which libclamav
        // takes by its type.
        EXPECT_EQ(nullptr, find(c.archive).kind);
    }
    // The first one by offset, whatever its kind; or the first of the kind
    // asked for.
    const std::string two = program + arj(0, 2) + zip;
    embedded_archive first = find(two);
    ASSERT_NE(nullptr, first.kind);
    EXPECT_STREQ("ARJ", first.kind);
    embedded_archive zip_only =
        find_embedded_archive(reinterpret_cast<const unsigned char *>(two.data()), two.size(), "zip");
    ASSERT_NE(nullptr, zip_only.kind);
    EXPECT_STREQ("zip", zip_only.kind);
    EXPECT_EQ(two.size() - zip.size(), zip_only.offset);
    EXPECT_EQ(nullptr, find_embedded_archive(reinterpret_cast<const unsigned char *>(two.data()), two.size(),
                                             vt_clamav::kRarKind)
                           .kind);
}

} // namespace
