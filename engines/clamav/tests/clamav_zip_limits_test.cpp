// The engine module over libclamav on ordinary archives and on bombs, in the
// real vtscand (tests/clamav_stack.h). Ordinary archives, made here by the
// writers Debian ships (Info-ZIP, 7-Zip, Python's zipfile, tar, gcab, arj;
// compound documents holding a zip, by the tests' own writer),
// up to libclamav's documented limits (10,000 files, folders aside): each is
// answered clean and its infected copy found, never "not fully scanned".
// Bombs (two million directory entries behind 17 end records, alone and six
// times over; a member that unpacks to 4 GiB; 100,000 tiny members): each
// answered within the scan's time limit and a second; never clean, but for
// the one whose only member is empty. What they cost beside clamscan is
// measured by bench/scan_bombs.cpp.
#include "engines/clamav/tests/clamav_stack.h"

#include <vt_test/archives.h>
#include <vt_test/compound_file.h>
#include <vt_test/daemon_process.h>
#include <vt_test/time_factor.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace clamav_test;

using ClamavZipLimits = ClamavEngine;

// libclamav's scan time limit (its default, which the module keeps).
constexpr std::chrono::seconds kScanTime(120);

// Runs a program in `cwd`; false (the failure traced) when it failed.
bool run_in(const std::string &cwd, const std::vector<std::string> &argv)
{
    std::vector<std::string> in_folder = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", cwd};
    in_folder.insert(in_folder.end(), argv.begin(), argv.end());
    vt_test::RunResult r = vt_test::run_program(in_folder, {}, 300000);
    EXPECT_EQ(0, r.status) << argv[0] << ": " << r.err;
    return r.status == 0;
}

// The Python writer of the test's zips: each method, with an empty member
// among ordinary ones; and 5,001 files packed with bzip2.
const char kPythonZips[] = R"(
import os, sys, zipfile
tree, out = sys.argv[1], sys.argv[2]
files = []
for root, _, names in sorted(os.walk(tree)):
    for n in sorted(names):
        path = os.path.join(root, n)
        files.append((os.path.relpath(path, tree), open(path, 'rb').read()))
for label, method in (('stored', zipfile.ZIP_STORED), ('deflated', zipfile.ZIP_DEFLATED),
                      ('bzip2', zipfile.ZIP_BZIP2), ('lzma', zipfile.ZIP_LZMA)):
    with zipfile.ZipFile(os.path.join(out, 'python-%s.zip' % label), 'w', method) as z:
        z.writestr('docs/', b'')
        z.writestr('empty.txt', b'')
        for name, data in files:
            z.writestr(name, data)
with zipfile.ZipFile(os.path.join(out, 'python-5001.zip'), 'w', zipfile.ZIP_BZIP2) as z:
    for i in range(5001 - len(files)):
        z.writestr('many/%04d.txt' % i, b'file %d of many\n' % i)
    for name, data in files:
        z.writestr(name, data)
)";

// Ordinary archives in a clean and an infected copy each, the same files
// but for the test string that the infected copy holds amid text, so that it
// lies only in compressed data.
class ClamavOrdinaryArchives : public ClamavEngine {
protected:
    void SetUp() override
    {
        for (const char *tool :
             {"/usr/bin/python3", "/usr/bin/zip", "/usr/bin/7z", "/usr/bin/gcab", "/usr/bin/arj"})
            if (access(tool, X_OK) != 0)
                GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
        write_database("", "*");
        ASSERT_NO_FATAL_FAILURE(start());
        std::string infected = test_virus() + "\n";
        for (int i = 0; i < 60; i++)
            infected += "line " + std::to_string(i) + " of a text that follows the test string\n";
        std::string minutes, table;
        for (int i = 1; i <= 40; i++)
            minutes += "Item " + std::to_string(i) + " of the weekly meeting: the team agreed on the next steps.\n";
        for (int i = 1; i <= 200; i++)
            table += std::to_string(i) + "," + std::to_string(i * 7 % 13) + ",sample row\n";
        for (const char *kind : {"clean", "infected"}) {
            const std::string tree = std::string("work/") + kind + "/";
            inst.write_file(tree + "docs/minutes.txt", minutes);
            inst.write_file(tree + "data/table.csv", table);
            inst.write_file(tree + "note.txt", "A short note.\n");
            if (std::string(kind) == "infected")
                inst.write_file(tree + "docs/sample.txt", infected);
            ASSERT_TRUE(run_in(inst.path("work"), {"mkdir", "-p", out(kind)}));
        }
    }

    const std::string work = inst.path("work");
    // The folder of one copy's archives.
    std::string out(const char *kind) const { return work + "/out-" + kind; }

    // Each archive's clean copy is answered clean and its infected copy
    // found, with the mail daemon's options and the file daemon's; nothing
    // is "not fully scanned".
    void expect_clean_and_found(std::initializer_list<const char *> names)
    {
        for (const char *name : names) {
            SCOPED_TRACE(name);
            for (uint32_t common : {kMailDaemon, kFileDaemon}) {
                Scan clean(out("clean") + "/" + name, 0, common);
                ASSERT_EQ(VT_OK, clean.send());
                EXPECT_EQ(LIBSCAN_R_CLEAN, clean.r.result) << std::hex << clean.r.result;
                Scan found(out("infected") + "/" + name, 0, common);
                ASSERT_EQ(VT_OK, found.send());
                EXPECT_EQ(0x1400u, found.r.result) << std::hex << found.r.result;
            }
        }
        EXPECT_EQ(std::string::npos, log().find("was not fully scanned")) << log();
    }
};

// A tree of 9,601 files in 401 folders: more than 10,000 entries, fewer
// than 10,000 files.
TEST_F(ClamavOrdinaryArchives, NineThousandFilesInFoldersAreCleanAndTheirInfectedCopyFound)
{
    for (const char *kind : {"clean", "infected"}) {
        const std::string tree = std::string("work/") + kind + "/";
        for (int f = 0; f < 9601; f++)
            inst.write_file(tree + "big/folder" + std::to_string(f / 24) + "/file" + std::to_string(f) + ".txt",
                            "file " + std::to_string(f) + " of the tree\n");
        ASSERT_TRUE(run_in(inst.path(tree), {"zip", "-q", "-r", "-X", out(kind) + "/infozip-9601.zip", "."}));
    }
    expect_clean_and_found({"infozip-9601.zip"});
}

TEST_F(ClamavOrdinaryArchives, EveryWritersArchivesAreCleanAndTheirInfectedCopiesFound)
{
    inst.write_file("work/zips.py", kPythonZips);
    // Bytes that do not compress, as a picture's.
    std::string picture;
    for (uint32_t x = 1; picture.size() < 6000;)
        picture.push_back(static_cast<char>((x = x * 1103515245u + 12345u) >> 24));
    inst.write_file("work/picture.bin", picture);
    for (const char *kind : {"clean", "infected"}) {
        const std::string out = this->out(kind);
        const std::string tree = work + "/" + kind;
        ASSERT_TRUE(run_in(tree, {"zip", "-q", "-r", "-X", out + "/infozip.zip", "."}));
        for (const char *method : {"Deflate", "Deflate64", "BZip2", "LZMA", "PPMd"})
            ASSERT_TRUE(run_in(tree, {"7z", "a", "-tzip", "-bd", "-bso0", std::string("-mm=") + method,
                                      out + "/7zip-" + method + ".zip", "."}));
        ASSERT_TRUE(run_in(work, {"python3", "zips.py", tree + "/docs", out}));
        // 7-Zip writing Deflate64 to a pipe, every size in a descriptor, in
        // a tar: libclamav unpacks the zip as a member of the tar, not
        // header by header, and libarchive cannot read Deflate64.
        ASSERT_TRUE(run_in(tree, {"/bin/sh", "-c", "7z a -tzip -mm=Deflate64 -so -bd x.zip docs > \"$0\"",
                                  out + "/streamed-deflate64.jar"}));
        ASSERT_TRUE(run_in(out, {"tar", "cf", "jar.tar", "streamed-deflate64.jar"}));
        // 7-Zip's own format, and a tar with folders, a link and an empty
        // file, whose members libclamav announces before it unpacks them.
        ASSERT_TRUE(run_in(tree, {"7z", "a", "-bd", "-bso0", out + "/archive.7z", "."}));
        ASSERT_TRUE(run_in(tree, {"/bin/sh", "-c", "ln -s docs link && : > empty.txt && tar cf \"$0\" .",
                                  out + "/folders.tar"}));
        // A cabinet and an ARJ, as they are and stored in a 7z, where
        // libclamav unpacks the cabinet twice: as a member, and as an
        // archive inside the 7z's bytes.
        ASSERT_TRUE(run_in(tree, {"/bin/sh", "-c", "gcab -c -z \"$0\" docs/* data/*", out + "/gcab.cab"}));
        ASSERT_TRUE(run_in(tree, {"arj", "a", "-m1", "-r", "-y", out + "/arj.arj", "docs/*", "data/*"}));
        ASSERT_TRUE(run_in(out, {"7z", "a", "-bd", "-bso0", "-mx0", "stored.7z", "gcab.cab", "arj.arj"}));
        // Compound documents (as a word processor writes one that embeds a
        // package, a zip with a picture) whose package lies in sectors in
        // order, in turn with the document's text, and from last to first.
        ASSERT_TRUE(run_in(tree, {"zip", "-q", "-r", "-X", out + "/package.zip", "docs", "data"}));
        ASSERT_TRUE(run_in(work, {"zip", "-q", "-j", "-X", out + "/package.zip", "picture.bin"}));
        const std::string package = vt_test::TempInstall::read_file(out + "/package.zip");
        std::string text;
        for (int i = 0; text.size() < 6000; i++)
            text += "paragraph " + std::to_string(i) + " of the document's own text\n";
        for (auto [layout, name] : {std::pair{vt_test::SectorLayout::contiguous, "/contiguous.doc"},
                                    {vt_test::SectorLayout::interleaved, "/interleaved.doc"},
                                    {vt_test::SectorLayout::reversed, "/reversed.doc"}}) {
            const std::string document = vt_test::compound_file({{"WordDocument", text}, {"Package", package}}, layout);
            ASSERT_FALSE(document.empty());
            inst.write_file(std::string("work/out-") + kind + name, document);
        }
    }
    expect_clean_and_found({"infozip.zip", "7zip-Deflate.zip", "7zip-Deflate64.zip", "7zip-BZip2.zip",
                            "7zip-LZMA.zip", "7zip-PPMd.zip", "python-stored.zip", "python-deflated.zip",
                            "python-bzip2.zip", "python-lzma.zip", "python-5001.zip", "jar.tar", "gcab.cab",
                            "arj.arj", "stored.7z", "contiguous.doc", "interleaved.doc", "reversed.doc"});
}

TEST_F(ClamavZipLimits, BombsAreAnsweredWithinTheTimeLimitNeverClean)
{
    write_database("", "*");
    start();
    // Two million entries and 17 end records, as readers that read each
    // end record's directory would read 34 million entries.
    const std::string bomb = vt_test::zip_directory_bomb(2000000, 17);
    std::vector<ArchiveMember> copies;
    for (int i = 0; i < 6; i++)
        copies.push_back({"copy" + std::to_string(i) + ".zip", bomb});
    std::vector<ArchiveMember> tiny;
    for (int i = 0; i < 100000; i++)
        tiny.push_back({std::to_string(i), "x"});
    struct Bomb {
        const char *name;
        std::string bytes;
        bool clean; // nothing in it is left unscanned
    };
    const Bomb bombs[] = {
        // Its one member is empty: read once, however many entries name it.
        {"two million entries, 17 end records", bomb, true},
        // Each beyond a limit of libclamav's: scan size, file size, file count.
        {"six copies of it", vt_test::zip_records(copies), false},
        {"a member of 4 GiB", vt_test::zip_deflate_bomb(0xFFFFFFF0), false},
        {"100,000 tiny members", vt_test::zip_records(tiny, {.stored = true}), false},
    };
    for (const Bomb &b : bombs) {
        SCOPED_TRACE(b.name);
        ASSERT_FALSE(b.bytes.empty());
        std::string path = file(b.name, b.bytes);
        auto started = std::chrono::steady_clock::now();
        Scan s(path, 0, kFileDaemon);
        ASSERT_EQ(VT_OK, s.send());
        EXPECT_LT(std::chrono::steady_clock::now() - started, vt_test::scaled(kScanTime + std::chrono::seconds(1)));
        if (b.clean)
            EXPECT_EQ(LIBSCAN_R_CLEAN, s.r.result) << std::hex << s.r.result;
        else
            EXPECT_EQ(0u, s.r.result & LIBSCAN_R_CLEAN) << std::hex << s.r.result;
    }
}

} // namespace
