// The engine module over libclamav on zips that readers read differently,
// in the real vtscand (tests/clamav_stack.h): the shapes an attacker makes,
// each as a zip, as a document and inside a .tar.gz, are found or answered
// "not fully scanned", never clean; zips and documents as ordinary writers
// make them raise no false alarm; the cache never serves a partial scan; a
// nested bomb costs no more than clamscan spends on it.
#include "engines/clamav/tests/clamav_stack.h"

#include "core/base/byte_order.h"

#include "bench/bench_stats.h"

#include <vt_test/archives.h>
#include <vt_test/daemon_process.h>
#include <vt_test/time_factor.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace clamav_test;

using ClamavZips = ClamavEngine;

// The shapes of zip on which readers disagree, each built around the member
// "evil.com" (the test string ahead of text, so deflated it never shows in
// the raw bytes), after `cover` (the members that make it a document).
struct Shape {
    std::string name;
    std::string zip;
};

std::vector<Shape> crafted_shapes(const std::vector<ArchiveMember> &cover, const std::string &payload)
{
    const ArchiveMember evil{"evil.com", payload}, good{"good.txt", "an ordinary text\n"};
    std::vector<ArchiveMember> members = cover;
    members.push_back(evil);
    members.push_back(good);
    const int e = static_cast<int>(cover.size()); // evil's entry; good's is e + 1
    const std::string base = vt_test::zip_records(members);
    const size_t first = vt_test::zip_directory_entry(base, 0), end = vt_test::zip_end_record(base);
    const size_t evil_entry = vt_test::zip_directory_entry(base, e);
    const size_t evil_local = vt::get_le32(reinterpret_cast<const unsigned char *>(base.data()) + evil_entry + 42);
    auto altered = [](std::string z, const std::function<void(std::string &)> &change) {
        change(z);
        return z;
    };
    auto directory_sizes_zero = [e](std::string &z) {
        size_t at = vt_test::zip_directory_entry(z, e);
        vt_test::put_le32(z, at + 20, 0);
        vt_test::put_le32(z, at + 24, 0);
    };
    std::vector<Shape> shapes;
    // The end record's size leads to the whole directory, its offset to a
    // second one that leaves out evil.com (good.txt twice keeps the count).
    {
        std::string second;
        for (int i = 0; i < e; i++)
            second += vt_test::zip_directory_entry_bytes(base, i);
        second += vt_test::zip_directory_entry_bytes(base, e + 1) + vt_test::zip_directory_entry_bytes(base, e + 1);
        std::string record = base.substr(end, 22);
        vt_test::put_le32(record, 12, static_cast<uint32_t>(end - first + second.size()));
        vt_test::put_le32(record, 16, static_cast<uint32_t>(end));
        shapes.push_back({"two directories", base.substr(0, end) + second + record});
    }
    shapes.push_back({"local headers only", base.substr(0, first)});
    shapes.push_back({"ZIP64 local sizes, the directory says 0",
                      altered(vt_test::zip_records(members, {.zip64_sizes = true}), directory_sizes_zero)});
    shapes.push_back({"sizes in a descriptor, the directory says 0",
                      altered(vt_test::zip_records(members, {.descriptors = true}), directory_sizes_zero)});
    shapes.push_back({"names differ", altered(base, [&](std::string &z) { z[evil_local + 30] = 'E'; })});
    // A stored member whose data is evil.com's whole local record, which a
    // second directory entry names.
    {
        std::string inner = vt_test::zip_records({evil});
        std::vector<ArchiveMember> outer_members = cover;
        outer_members.push_back({"cover.bin", inner.substr(0, vt_test::zip_directory_entry(inner, 0))});
        std::string outer = vt_test::zip_records(outer_members, {.stored = true});
        size_t cover_local = vt::get_le32(reinterpret_cast<const unsigned char *>(outer.data()) +
                                          vt_test::zip_directory_entry(outer, e) + 42);
        std::string entry = vt_test::zip_directory_entry_bytes(inner, 0);
        vt_test::put_le32(entry, 42, static_cast<uint32_t>(cover_local + 30 + 9));
        size_t outer_end = vt_test::zip_end_record(outer);
        outer.insert(outer_end, entry);
        for (size_t at : {outer_end + entry.size() + 8, outer_end + entry.size() + 10})
            vt_test::put_le16(outer, at, static_cast<uint16_t>(e + 2));
        vt_test::put_le32(outer, outer_end + entry.size() + 12,
                          static_cast<uint32_t>(outer_end + entry.size() - vt_test::zip_directory_entry(outer, 0)));
        shapes.push_back({"overlapping members", outer});
    }
    // evil.com stored as a gzip, both records saying it is half as long.
    {
        std::vector<ArchiveMember> gz = cover;
        gz.push_back({"evil.gz", vt_test::gzip_compressed(payload)});
        std::string z = vt_test::zip_records(gz, {.stored = true});
        size_t at = vt_test::zip_directory_entry(z, e);
        size_t local = vt::get_le32(reinterpret_cast<const unsigned char *>(z.data()) + at + 42);
        uint32_t half = static_cast<uint32_t>(gz.back().content.size() / 2);
        for (size_t field : {local + 18, local + 22, at + 20, at + 24})
            vt_test::put_le32(z, field, half);
        shapes.push_back({"stored member whose sizes lie", z});
    }
    shapes.push_back({"method 99", altered(base, [&](std::string &z) {
                          vt_test::put_le16(z, evil_local + 8, 99);
                          vt_test::put_le16(z, evil_entry + 10, 99);
                      })});
    shapes.push_back({"encryption flag on plain data", altered(base, [&](std::string &z) {
                          vt_test::put_le16(z, evil_local + 6, 1);
                          vt_test::put_le16(z, evil_entry + 8, 1);
                      })});
    // A forged end record in the real one's comment, naming good.txt alone.
    shapes.push_back({"forged end record in the comment", altered(base, [&](std::string &z) {
                          std::string forged = z.substr(end, 22);
                          size_t good_entry = vt_test::zip_directory_entry(z, e + 1);
                          vt_test::put_le16(forged, 8, 1);
                          vt_test::put_le16(forged, 10, 1);
                          vt_test::put_le32(forged, 12, static_cast<uint32_t>(end - good_entry));
                          vt_test::put_le32(forged, 16, static_cast<uint32_t>(good_entry));
                          vt_test::put_le16(z, end + 20, 22);
                          z += forged;
                      })});
    {
        std::vector<ArchiveMember> front = cover;
        front.push_back(good);
        shapes.push_back({"two zips one after the other", vt_test::zip_records(front) + vt_test::zip_records({evil})});
    }
    shapes.push_back({"data outside the zip",
                      altered(base, [&](std::string &z) { vt_test::put_le32(z, evil_entry + 42, 0x7FFFFFF0); })});
    return shapes;
}

TEST_F(ClamavZips, CraftedZipsAreFoundOrNotFullyScannedNeverClean)
{
    write_database("", "*");
    start();
    const std::string payload = text_after_test_virus();
    struct Variant {
        const char *name;
        std::vector<ArchiveMember> cover;
        bool in_tar_gz;
    };
    const Variant variants[] = {{"zip", {}, false}, {"docx", kDocxCover, false}, {"zip in a tar.gz", {}, true}};
    for (const Variant &variant : variants) {
        SCOPED_TRACE(variant.name);
        std::vector<Shape> shapes = crafted_shapes(variant.cover, payload);
        // The consistent control: found.
        std::vector<ArchiveMember> control = variant.cover;
        control.push_back({"evil.com", payload});
        shapes.insert(shapes.begin(), {"control", vt_test::zip_records(control)});
        for (const Shape &shape : shapes) {
            SCOPED_TRACE(shape.name);
            std::string bytes = variant.in_tar_gz ? vt_test::tar_gz_archive({{"inner.zip", shape.zip}}) : shape.zip;
            ASSERT_NE(std::string::npos, shape.zip.find("evil")) << "the shape lost its member";
            ASSERT_EQ(std::string::npos, bytes.find(test_virus().substr(0, 20))) << "the test string shows raw";
            for (uint32_t common : {kMailDaemon, kFileDaemon}) {
                Scan s(file(shape.name + (variant.cover.empty() ? ".zip" : ".docx"), bytes), 0, common);
                ASSERT_EQ(VT_OK, s.send());
                const uint32_t too_deep = LIBSCAN_R_IGNORED | LIBSCAN_R_TOO_DEEP;
                bool found = (s.r.result & LIBSCAN_R_INFECTED) != 0;
                bool not_fully = (s.r.result & too_deep) == too_deep;
                EXPECT_TRUE(found || not_fully) << std::hex << s.r.result;
                EXPECT_FALSE(s.r.result & LIBSCAN_R_CLEAN) << std::hex << s.r.result;
                if (shape.name == "control")
                    EXPECT_EQ(0x1400u, s.r.result) << std::hex << s.r.result;
            }
        }
    }
}

// Zips and documents as ordinary writers write them (made by
// tests/fixtures/make-fixtures): clean, and each infected copy found.
TEST_F(ClamavZips, OrdinaryZipsRaiseNoFalseAlarm)
{
    write_database("", "*");
    start();
    const std::string fixtures = std::string(VT_TEST_SOURCE_DIR) + "/tests/fixtures/";
    for (const char *name :
         {"python.zip", "infozip.zip", "7zip.zip", "archive.jar", "letter.docx", "report.odt", "lzma.zip"}) {
        SCOPED_TRACE(name);
        std::string clean = vt_test::TempInstall::read_file(fixtures + name);
        ASSERT_FALSE(clean.empty());
        std::string dot = strchr(name, '.');
        std::string infected =
            vt_test::TempInstall::read_file(fixtures + std::string(name, strchr(name, '.')) + "-infected" + dot);
        ASSERT_FALSE(infected.empty());
        for (uint32_t common : {kMailDaemon, kFileDaemon}) {
            Scan c(file(name, clean), 0, common);
            ASSERT_EQ(VT_OK, c.send());
            EXPECT_EQ(LIBSCAN_R_CLEAN, c.r.result) << std::hex << c.r.result;
            Scan i(file(std::string("infected-") + name, infected), 0, common);
            ASSERT_EQ(VT_OK, i.send());
            EXPECT_EQ(0x1400u, i.r.result) << std::hex << i.r.result;
        }
    }
    EXPECT_EQ(std::string::npos, log().find("was not fully scanned"));
}

TEST_F(ClamavZips, TheCacheNeverServesAPartialScan)
{
    write_database("", "*");
    start();
    std::string payload = test_virus() + std::string(2000, 'x');
    struct Case {
        const char *name;
        std::string bytes;
    };
    const Case cases[] = {
        {"zip", vt_test::zip_records({{"a.txt", "hello there\n"}, {"evil.com", payload}})},
        {"docx", vt_test::zip_records({kDocxCover[0], kDocxCover[1], {"evil.com", payload}})},
        {"tar.gz", vt_test::tar_gz_archive({{"evil.com", payload}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = file(c.name, c.bytes);
        // Archives off first: not fully scanned; then on: found, not
        // answered from a cache the first scan filled.
        Scan off(path, 0, kArchivesLeft);
        ASSERT_EQ(VT_OK, off.send());
        EXPECT_EQ(LIBSCAN_R_IGNORED | LIBSCAN_R_TOO_DEEP, off.r.result) << std::hex << off.r.result;
        for (int round = 0; round < 2; round++) {
            Scan on(path, 0, kFileDaemon);
            ASSERT_EQ(VT_OK, on.send());
            EXPECT_EQ(0x1400u, on.r.result) << std::hex << on.r.result;
        }
    }
    // A zip libclamav leaves a member of, twice: the second scan is not
    // answered clean from the cache.
    std::string skipped = file("skipped.zip", [&] {
        std::string z = vt_test::zip_records({{"a.txt", std::string(300, 'a')}, {"b.txt", payload}});
        size_t entry = vt_test::zip_directory_entry(z, 1);
        size_t local = vt::get_le32(reinterpret_cast<const unsigned char *>(z.data()) + entry + 42);
        vt_test::put_le16(z, entry + 10, 99);
        vt_test::put_le16(z, local + 8, 99);
        return z;
    }());
    for (int round = 0; round < 2; round++) {
        Scan s(skipped, 0, kFileDaemon);
        ASSERT_EQ(VT_OK, s.send());
        EXPECT_EQ(LIBSCAN_R_IGNORED | LIBSCAN_R_TOO_DEEP, s.r.result) << std::hex << s.r.result;
    }
    EXPECT_TRUE(logged(skipped + " was not fully scanned: skipped member: b.txt cannot be read"));
}

// Each notice names what it is about: a skipped member by name, with why;
// a limit of the whole scan (the file count) by the object alone, not by
// whichever member came last.
TEST_F(ClamavZips, NoticesNameTheSkippedMemberOrTheObject)
{
    write_database("", "*");
    start();
    const std::string payload = text_after_test_virus();
    // b.txt's deflated data damaged from its start: libclamav unpacks
    // nothing of it, in a zip on which every reader agrees.
    std::string damaged = vt_test::zip_records({{"a.txt", "hello there, a plain text\n"}, {"b.txt", payload}});
    size_t local = vt::get_le32(reinterpret_cast<const unsigned char *>(damaged.data()) +
                                vt_test::zip_directory_entry(damaged, 1) + 42);
    for (size_t i = local + 30 + 5; i < local + 30 + 5 + 20; i++)
        damaged[i] = static_cast<char>(~damaged[i]);
    std::vector<ArchiveMember> tiny;
    for (int i = 0; i < 10500; i++)
        tiny.push_back({std::to_string(i), "member " + std::to_string(i)});
    struct Case {
        const char *name;
        std::string bytes;
        std::string notice; // after the object's name
    };
    const Case cases[] = {
        {"damaged.zip", damaged,
         " was not fully scanned: skipped member: b.txt: libclamav did not scan it, and every reader agrees on this "
         "zip, whose members libclamav unpacks itself, so no copy was kept to read it again"},
        {"many.zip", vt_test::zip_records(tiny), " was not fully scanned: file-count limit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = file(c.name, c.bytes);
        Scan s(path, 0, kFileDaemon);
        ASSERT_EQ(VT_OK, s.send());
        EXPECT_EQ(LIBSCAN_R_IGNORED | LIBSCAN_R_TOO_DEEP, s.r.result) << std::hex << s.r.result;
        EXPECT_TRUE(logged(path + c.notice)) << log();
    }
}

TEST_F(ClamavZips, ANestedBombTakesNoMoreThanClamscanTakes)
{
    write_database();
    start();
    // About 8 KB whose layers repeat: each level eight copies of the one
    // below, the lowest a mebibyte of zeros; tens of gigabytes unpacked.
    const std::string content = vt_test::zip_nested_bomb(4, 8);
    ASSERT_LT(content.size(), 16384u);
    std::string bomb = file("bomb.zip", content);
    const pid_t scand = stack.scand.pid();
    double before = vt_bench::process_cpu_seconds(scand);
    auto started = std::chrono::steady_clock::now();
    Scan s(bomb, 0, kFileDaemon);
    ASSERT_EQ(VT_OK, s.send());
    double ours = vt_bench::process_cpu_seconds(scand) - before;
    // libclamav's scan time limit (120 s), and a second.
    EXPECT_LT(std::chrono::steady_clock::now() - started, vt_test::scaled(std::chrono::seconds(121)));
    EXPECT_FALSE(s.r.result & LIBSCAN_R_INFECTED) << std::hex << s.r.result;

    if (access("/usr/bin/clamscan", X_OK) != 0)
        GTEST_SKIP() << "clamscan is not installed (Debian package clamav): the CPU time is not compared";
    rusage children_before{}, children_after{};
    getrusage(RUSAGE_CHILDREN, &children_before);
    vt_test::RunResult r = vt_test::run_program(
        {"/usr/bin/clamscan", "--no-summary", "-d", database, "--max-recursion=17", bomb}, {}, 300000);
    getrusage(RUSAGE_CHILDREN, &children_after);
    ASSERT_LE(0, r.status) << r.err;
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    double theirs = seconds(children_after.ru_utime) - seconds(children_before.ru_utime) +
                    seconds(children_after.ru_stime) - seconds(children_before.ru_stime);
    // Twice clamscan's, with a tenth of a second for what a run of a
    // mebibyte's worth of work measures unevenly.
    EXPECT_LT(ours, 2 * theirs + 0.1) << "vtscand " << ours << " s, clamscan " << theirs << " s";
}

} // namespace
