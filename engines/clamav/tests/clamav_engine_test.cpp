// The engine module over libclamav in the real vtscand (with vtregd and
// vtlogd, as real processes on a temporary installation), scanned through the
// real scan client, with a signature database the test writes: the test
// string at the start of a file (so that it is found in the member an
// archive holds, not in the archive's own bytes) or, for the table of
// verdicts, anywhere in a file, and the hashes of files the test makes. The
// archives and mails of that table compress or encode what they hold, so
// there too the test string is found only in what libclamav unpacks.
#include "engines/clamav/tests/clamav_stack.h"

#include "core/base/byte_order.h"

#include <vt_test/archives.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace clamav_test;

bool exists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

enum class Verdict { clean, found, found_not_whole, too_deep, password, suspected };

const std::string kCleanMail = "From: a@example.org\r\nTo: b@example.org\r\nSubject: hi\r\n\r\nhello there\r\n";

class ClamavVerdicts : public ClamavEngine {
protected:
    // Scans `content` with the common flags and checks the verdict: the
    // result word, and for a detection the one object and its threat.
    void expect(const std::string &name, const std::string &content, uint32_t common, Verdict v,
                const std::string &object = "(self)", const std::string &threat = kStringThreat)
    {
        Scan s(file(name, content), 0, common);
        ASSERT_EQ(VT_OK, s.send());
        struct Expected {
            uint32_t result;
            std::vector<std::string> objects;
            std::string threat;
            uint32_t category;
        };
        const Expected e =
            v == Verdict::clean      ? Expected{LIBSCAN_R_CLEAN, {}, "", 0}
            : v == Verdict::too_deep ? Expected{LIBSCAN_R_IGNORED | LIBSCAN_R_TOO_DEEP, {}, "", 0}
            : v == Verdict::found    ? Expected{0x1400, {object}, threat, LIBSCAN_VIRUS}
            : v == Verdict::found_not_whole
                ? Expected{0x1400 | LIBSCAN_R_IGNORED | LIBSCAN_R_TOO_DEEP, {object}, threat, LIBSCAN_VIRUS}
            : v == Verdict::password ? Expected{0x1400 | LIBSCAN_R_PASSWORD, {object}, threat, LIBSCAN_PASSWORD}
                                     : Expected{0x1200, {object}, threat, LIBSCAN_SUSPECTED};
        EXPECT_EQ(e.result, s.r.result) << std::hex << s.r.result;
        EXPECT_EQ(e.objects, s.objects());
        if (e.objects.empty() || s.objects().empty())
            return;
        EXPECT_EQ(e.threat, s.r.objects[0]->malware_name);
        EXPECT_EQ(e.category, s.r.objects[0]->category);
    }
};

TEST_F(ClamavVerdicts, NothingThatHoldsASignatureIsAnsweredClean)
{
    write_database("", "*");
    // A domain for libclamav's phishing heuristic: a link showing it but
    // leading elsewhere raises an alert.
    inst.write_file("var/lib/signatures/test.pdb", "H:example.com\n");
    start();
    EXPECT_EQ("3", reg("/VTUX/ScanDaemon/SigCount"));
    std::string version = reg("/VTUX/ScanDaemon/CoreBuildString");
    EXPECT_EQ(0u, version.find("libclamav ")) << version;
    EXPECT_NE(std::string::npos, version.find(", database 0")) << version;

    const std::string virus = test_virus();
    const std::string mail = mail_with(virus);
    const std::string phishing = "From: bank@example.com\r\nTo: b@example.org\r\nSubject: x\r\nMIME-Version: 1.0\r\n"
                                 "Content-Type: text/html\r\n\r\n<html><body><a href=\"http://198.51.100.7/login\">"
                                 "http://www.example.com/login</a></body></html>\r\n";
    const std::string overlapping = vt_test::zip_overlap_bomb(1u << 20, 50);
    const std::string image = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0"
                                          "\x90wS\xde\0\0\0\0IEND\xae\x42\x60\x82",
                                          45);
    // The test file in the second message of a mailbox.
    const std::string mbox = "From a@example.org Mon Jan  1 00:00:00 2024\n" + kCleanMail +
                             "\nFrom a@example.org Mon Jan  1 00:00:01 2024\n" + mail + "\n";
    using V = Verdict;
    struct Row {
        const char *name;
        std::string content;
        V mail_daemon, file_daemon, archives_left;
        std::string object = "(self)";
        std::string threat = kStringThreat;
    };
    const Row rows[] = {
        {"test file", virus, V::found, V::found, V::found},
        {"test file at an offset", "some leading text\n" + virus, V::found, V::found, V::found},
        {"known by hash", kFirst, V::found, V::found, V::found, "(self)", kFirstThreat},
        {"zip", vt_test::zip_archive({{"readme.txt", "hello\n"}, {"eicar.com", virus}}), V::found, V::found,
         V::too_deep, "eicar.com"},
        {"tar.gz", vt_test::tar_gz_archive({{"docs/eicar.com", virus}}), V::found, V::found, V::too_deep,
         "docs/eicar.com"},
        {"zip in tar.gz", vt_test::tar_gz_archive({{"inner.zip", vt_test::zip_archive({{"eicar.com", virus}})}}),
         V::found, V::found, V::too_deep, "inner.zip=>eicar.com"},
        {"gzip", vt_test::gzip_compressed(virus), V::found, V::found, V::too_deep},
        {"bzip2", vt_test::bzip2_compressed(virus), V::found, V::found, V::too_deep},
        {"mail attachment", mail, V::found, V::found, V::found, "sample.com"},
        {"mailbox, second message", mbox, V::found, V::found, V::found, "sample.com"},
        {"zip holding the mail", vt_test::zip_archive({{"message.eml", mail}}), V::found, V::found, V::too_deep,
         "message.eml=>sample.com"},
        // libclamav skips a member whose local header leaves its sizes to
        // the ZIP64 field, with no alert: the module reads it again.
        {"ZIP64 zip", vt_test::zip_records({{"eicar.com", virus}}, {true, false}), V::found, V::found, V::too_deep,
         "eicar.com"},
        {"ZIP64 zip, 150 MB member",
         vt_test::zip_records({{"big.com", virus + std::string(150u << 20, '\0')}}, {true, false}), V::found_not_whole,
         V::found_not_whole, V::too_deep, "big.com"},
        {"encrypted zip", vt_test::zip_archive({{"secret.txt", "under lock\n"}}, "password"), V::password, V::password,
         V::too_deep, "(self)", "Heuristics.Encrypted.Zip"},
        // A heuristic alert is a suspicion; the mail's body has no name.
        {"phishing mail", phishing, V::suspected, V::suspected, V::suspected, "(self)",
         "Heuristics.Phishing.Email.SpoofedDomain"},
        // Members that each run on through the ones after them: libclamav's
        // alert decides the answer, and nothing is read again. Behind an
        // image libclamav raises none: each byte is decoded for two members
        // at most, the others are not fully scanned.
        {"zip of overlapping members", overlapping, V::suspected, V::suspected, V::too_deep, "(self)",
         "Heuristics.Zip.OverlappingFiles"},
        {"zip of overlapping members behind an image", image + overlapping, V::too_deep, V::too_deep, V::too_deep},
        {"clean file", "nothing to see here\n", V::clean, V::clean, V::clean},
        // Members too small for libclamav to scan, and a folder, count as
        // scanned.
        {"clean zip", vt_test::zip_archive({{"a.txt", "hello there\n"}, {"tiny", "abc"}, {"empty", ""}, {"docs/", ""}}),
         V::clean, V::clean, V::too_deep},
        {"clean gzip of three bytes", vt_test::gzip_compressed("abc"), V::clean, V::clean, V::too_deep},
        {"clean mail", kCleanMail, V::clean, V::clean, V::clean},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.content.empty());
        for (auto [asked, common, v] : {std::tuple{"as the mail daemon asks", kMailDaemon, row.mail_daemon},
                                        std::tuple{"as the file daemon asks", kFileDaemon, row.file_daemon},
                                        std::tuple{"archives left unopened", kArchivesLeft, row.archives_left}}) {
            SCOPED_TRACE(asked);
            expect(row.name, row.content, common, v, row.object, row.threat);
        }
    }
    // Why each object was not fully scanned is logged under its own name.
    EXPECT_TRUE(logged(inst.path("srv/zip") + " was not fully scanned: archives off"));
    EXPECT_TRUE(logged(inst.path("srv/encrypted zip") + " was not fully scanned: encrypted"));
}

TEST_F(ClamavVerdicts, BadInputNeverCrashesTheScanAndASkippedMemberIsNeverClean)
{
    write_database();
    start();
    const std::string virus = test_virus();
    const std::vector<vt_test::ArchiveMember> clean = {{"a.txt", "hello there\n"}, {"b.txt", "hello again\n"}};
    const std::string with_virus = vt_test::zip_records({{"a.txt", "hello there\n"}, {"eicar.com", virus}});
    auto altered = [](std::string zip, const std::function<void(std::string &)> &change) {
        change(zip);
        return zip;
    };
    // The directory entry of the test file and its local header.
    const size_t entry = vt_test::zip_directory_entry(with_virus, 1);
    const size_t local = vt::get_le32(reinterpret_cast<const unsigned char *>(with_virus.data()) + entry + 42);
    // One member of a mebibyte of zeros, its directory entry repeated: a
    // thousand members that unpack to a gibibyte from 50 KiB.
    std::string bomb = vt_test::zip_records({{"z", std::string(1u << 20, '\0')}});
    {
        size_t first = vt_test::zip_directory_entry(bomb, 0), end = vt_test::zip_end_record(bomb);
        std::string one = bomb.substr(first, end - first), many;
        for (int i = 0; i < 1000; i++)
            many += one;
        bomb.replace(first, end - first, many);
        end = vt_test::zip_end_record(bomb);
        vt_test::put_le16(bomb, end + 8, 1000);
        vt_test::put_le16(bomb, end + 10, 1000);
        vt_test::put_le32(bomb, end + 12, static_cast<uint32_t>(many.size()));
    }
    // More members than libclamav's file limit (10,000).
    std::vector<ArchiveMember> tiny;
    for (int i = 0; i < 10500; i++)
        tiny.push_back({std::to_string(i), "member " + std::to_string(i)});
    const std::string many_tiny = vt_test::zip_records(tiny);
    const std::string broken_mime =
        "From: a@example.org\r\nSubject: x\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n"
        "--zz\r\nContent-Type: multipart/alternative; boundary=\r\n\r\n--\r\n"
        "--zz\r\nContent-Type: application/octet-stream; name=\"v.com\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        vt::base64_encode(reinterpret_cast<const unsigned char *>(virus.data()), virus.size()) +
        "\r\n--zz\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n=ZZ=\r\n";
    // The test file ahead of text enough to fill many compressed blocks,
    // compressed and cut in the middle.
    std::string long_text = virus;
    for (int i = 0; long_text.size() < 64 * 1024; i++)
        long_text += "line " + std::to_string(i) + " of a long text\n";
    auto cut = [](std::string compressed) { return compressed.substr(0, compressed.size() / 2); };
    std::string damaged = vt_test::gzip_compressed(long_text);
    for (size_t i = 10; i < 42; i++) // past the 10-byte header
        damaged[i] = static_cast<char>(~damaged[i]);
    struct Row {
        const char *name;
        std::string content;
        Verdict verdict;
        std::string object = "(self)";
    };
    const Row rows[] = {
        {"mail with a broken MIME structure", broken_mime, Verdict::found, "v.com"},
        {"bzip2 cut short", cut(vt_test::bzip2_compressed(long_text)), Verdict::too_deep},
        {"gzip cut short, in a zip", vt_test::zip_archive({{"text.gz", cut(vt_test::gzip_compressed(long_text))}}),
         Verdict::found, "text.gz"},
        {"gzip damaged from its first block, in a zip", vt_test::zip_archive({{"text.gz", damaged}}),
         Verdict::too_deep},
        // Every member any reader finds is there to scan.
        {"directory counting one entry more than it holds",
         altered(vt_test::zip_records(clean),
                 [](std::string &z) {
                     size_t end = vt_test::zip_end_record(z);
                     vt_test::put_le16(z, end + 8, 3);
                     vt_test::put_le16(z, end + 10, 3);
                 }),
         Verdict::clean},
        // Its local header is still there for a streaming reader.
        {"member whose data lies outside the zip",
         altered(with_virus, [&](std::string &z) { vt_test::put_le32(z, entry + 42, 0x7FFFFFF0); }), Verdict::found,
         "eicar.com"},
        {"member packed with a method libclamav lacks",
         altered(with_virus,
                 [&](std::string &z) {
                     vt_test::put_le16(z, entry + 10, 99);
                     vt_test::put_le16(z, local + 8, 99);
                 }),
         Verdict::too_deep},
        {"ZIP64 end record cut short",
         altered(vt_test::zip_records(clean, {false, true}),
                 [](std::string &z) { z.erase(z.find(std::string("PK\x06\x06", 4)) + 28, 28); }),
         Verdict::clean},
        {"ZIP64 end record cut out",
         altered(vt_test::zip_records(clean, {false, true}),
                 [](std::string &z) { z.erase(z.find(std::string("PK\x06\x06", 4)), 56); }),
         Verdict::clean},
        {"ZIP64 end record cut out, the test file inside",
         altered(vt_test::zip_records({{"eicar.com", virus}}, {false, true}),
                 [](std::string &z) { z.erase(z.find(std::string("PK\x06\x06", 4)), 56); }),
         Verdict::found, "eicar.com"},
        // Every reader unpacks the one member a thousand times: scanned once.
        {"zip bomb of overlapping members", bomb, Verdict::clean},
        {"bomb of many tiny members", many_tiny, Verdict::too_deep},
        // Nothing is allocated for what it claims; what it holds is scanned.
        {"member that claims 4 GiB",
         altered(vt_test::zip_records(clean),
                 [](std::string &z) {
                     size_t entry = vt_test::zip_directory_entry(z, 0);
                     vt_test::put_le32(z, 22, 0xFFFFFFF0);
                     vt_test::put_le32(z, entry + 24, 0xFFFFFFF0);
                 }),
         Verdict::clean},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        expect(row.name, row.content, kFileDaemon, row.verdict, row.object);
    }
}

TEST_F(ClamavEngine, DepthLimitsAreReportedNeverClean)
{
    write_database();
    start({{"/VTUX/ScanDaemon/ScanDepth", "4"}});
    // zip (level 0) > tar.gz (1) > the tar inside it (2) > the member (3).
    std::string nested = file(
        "nested.zip", vt_test::zip_archive({{"inner.tgz", vt_test::tar_gz_archive({{"eicar.com", test_virus()}})}}));
    const uint32_t common = LIBSCAN_OBJECTS | LIBSCAN_ARCHIVES;
    struct Case {
        const char *name;
        uint32_t depth;
        uint32_t result;
        std::vector<std::string> objects;
    };
    const Case cases[] = {
        {"deep enough", 3, 0x1400, {"inner.tgz=>eicar.com"}},
        {"the member lies deeper than asked", 2, LIBSCAN_R_IGNORED | LIBSCAN_R_TOO_DEEP, {}},
        {"the daemon's depth", 0, 0x1400, {"inner.tgz=>eicar.com"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scan s(nested, 0, common);
        s.r.depth = c.depth;
        ASSERT_EQ(VT_OK, s.send());
        EXPECT_EQ(c.result, s.r.result) << std::hex << s.r.result;
        EXPECT_EQ(c.objects, s.objects());
    }
    // A zip member that unpacks beyond libclamav's file size limit (100 MiB)
    // is cut short there: not the whole of it was scanned.
    Scan bomb(file("bomb.zip", vt_test::zip_archive({{"zeros", std::string((100u << 20) + 4096, '\0')}})), 0, common);
    ASSERT_EQ(VT_OK, bomb.send());
    EXPECT_EQ(LIBSCAN_R_IGNORED | LIBSCAN_R_TOO_DEEP, bomb.r.result) << std::hex << bomb.r.result;
    // Each reason is logged under the object's name.
    EXPECT_TRUE(logged(nested + "=>inner.tgz=>eicar.com was not fully scanned: depth: " + kStringThreat)) << log();
    EXPECT_TRUE(logged(inst.path("srv/bomb.zip") + "=>zeros was not fully scanned: size limit")) << log();

    // libclamav's own recursion limit follows "ScanDepth" when the engine is
    // loaded: a request asking deeper than that stops at it, reported. The
    // value is read as strtol reads it (blanks and one sign before it).
    ASSERT_EQ(0, XRegSetValue(LOCAL_MACHINE, "/VTUX/ScanDaemon/ScanDepth", " +2"));
    write_database(hash_line(kSecond, "Vantrel.Test.Second"));
    ASSERT_TRUE(switch_engine_to("3"));
    Scan limited(nested, 0, common);
    limited.r.depth = 10;
    ASSERT_EQ(VT_OK, limited.send());
    EXPECT_EQ(LIBSCAN_R_IGNORED | LIBSCAN_R_TOO_DEEP, limited.r.result) << std::hex << limited.r.result;
}

TEST_F(ClamavEngine, DeleteAndDisinfectAnswers)
{
    write_database();
    start();
    struct Case {
        const char *name;
        std::string content;
        uint32_t mask;
        const char *action;
        bool file_remains;
    };
    const Case cases[] = {
        {"delete", test_virus(), LIBSCAN_DELETE, "Deleted", false},
        {"disinfection fails, then delete", kFirst, LIBSCAN_DISINFECT | LIBSCAN_DELETE, "Deleted", false},
        {"disinfection only", test_virus(), LIBSCAN_DISINFECT, "Failed to disinfect", true},
        {"member of an archive", vt_test::zip_archive({{"eicar.com", test_virus()}}), LIBSCAN_DELETE,
         "Failed to delete", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = file(c.name, c.content);
        Scan s(path, c.mask, LIBSCAN_OBJECTS | LIBSCAN_ARCHIVES);
        ASSERT_EQ(VT_OK, s.send());
        ASSERT_EQ(1u, s.objects().size());
        EXPECT_STREQ(c.action, s.r.objects[0]->action_text);
        EXPECT_EQ(c.file_remains, exists(path));
    }
}

TEST_F(ClamavEngine, ReloadWhileEightClientsScanADamagedDatabaseKeepsTheOldEngineAndTheNextReloadWorks)
{
    write_database();
    start({{"/VTUX/ScanDaemon/Threads", "4"}});
    std::string virus = file("virus", test_virus());
    std::string second = file("second", kSecond);
    std::atomic<int> failures{0}, done{0};
    std::vector<std::jthread> clients; // stopped and joined however the test ends
    for (int t = 0; t < 8; t++)
        clients.emplace_back([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                Scan s(virus, 0);
                failures += s.send() != VT_OK || s.r.result != 0x1400u;
                done++;
            }
        });
    auto scans_go_on = [&] {
        int before = done;
        return poll_until([&] { return done > before + 40; });
    };
    ASSERT_TRUE(scans_go_on());
    Scan unknown(second, 0);
    ASSERT_EQ(VT_OK, unknown.send());
    EXPECT_EQ(LIBSCAN_R_CLEAN, unknown.r.result);

    write_database(hash_line(kSecond, "Vantrel.Test.Second"));
    ASSERT_TRUE(switch_engine_to("3"));
    EXPECT_TRUE(scans_go_on());
    Scan known(second, 0);
    ASSERT_EQ(VT_OK, known.send());
    EXPECT_EQ(0x1400u, known.r.result);

    inst.write_file("var/lib/signatures/broken.ndb", "a line that is no signature\n");
    ASSERT_EQ(0, XRegSetValue(LOCAL_MACHINE, "/temp/update/vtscand", "1"));
    EXPECT_TRUE(logged("no usable signature database in \"" + database + "\": Malformed database"));
    EXPECT_TRUE(scans_go_on());
    EXPECT_EQ("3", reg("/VTUX/ScanDaemon/SigCount"));
    Scan still(second, 0);
    ASSERT_EQ(VT_OK, still.send());
    EXPECT_EQ(0x1400u, still.r.result);

    // The refused engine left the engine in service and its copy alone: the
    // next good database takes over.
    ASSERT_EQ(0, unlink(inst.path("var/lib/signatures/broken.ndb").c_str()));
    std::string third = file("third", kThird);
    write_database(hash_line(kSecond, "Vantrel.Test.Second") + hash_line(kThird, "Vantrel.Test.Third"));
    ASSERT_TRUE(switch_engine_to("4"));
    EXPECT_TRUE(scans_go_on());
    Scan newest(third, 0);
    ASSERT_EQ(VT_OK, newest.send());
    EXPECT_EQ(0x1400u, newest.r.result);

    clients.clear();
    EXPECT_EQ(0, failures.load());
    // Each switch is logged once, with the engine in service from then on.
    std::string version = reg("/VTUX/ScanDaemon/CoreBuildString");
    EXPECT_EQ(1u, count_of(log(), "switching AV engines: " + version + ", 3 signatures"));
    EXPECT_EQ(1u, count_of(log(), "switching AV engines: " + version + ", 4 signatures"));
    EXPECT_EQ(2u, count_of(log(), "switching AV engines"));
}

TEST_F(ClamavEngine, WithoutAUsableDatabaseTheDaemonStartsAndEveryScanFails)
{
    struct Case {
        const char *name;
        std::string ndb; // written to the folder unless empty
        bool make_folder;
        const char *reason;
    };
    const Case cases[] = {
        {"no folder", "", false, "Can't get file status"},
        {"empty folder", "", true, "Can't open file or directory"},
        {"damaged", "Vantrel.Test.Broken:0:0:zz\n", true, "Malformed database"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vt_test::TempInstall own;
        vt_test::ScanStack daemons{own, "clamav/vtcore.so"};
        std::string folder = own.path("var/lib/signatures");
        if (c.make_folder)
            own.write_file("var/lib/signatures/.keep", "");
        if (!c.ndb.empty())
            own.write_file("var/lib/signatures/test.ndb", c.ndb);
        ASSERT_EQ("", daemons.start({{"/VTUX/ScanDaemon/Database", folder}}));
        std::string said = "no usable signature database in \"" + folder + "\": " + c.reason;
        EXPECT_NE(std::string::npos, daemons.scand_start.err.find(said)) << daemons.scand_start.err;
        ASSERT_EQ(0, libxreg_init());
        ASSERT_EQ(VT_OK, libscan_init2());
        own.write_file("srv/x", test_virus());
        for (int i = 0; i < 3; i++) {
            Scan s(own.path("srv/x"), 0);
            EXPECT_EQ(VT_EUNKNOWN, s.send());
            EXPECT_EQ(static_cast<uint32_t>(VT_EUNKNOWN), s.r.daemon_result);
            EXPECT_NE(0u, s.r.engine_result);
        }
        EXPECT_TRUE(poll_until([&] { return count_of(vt_test::TempInstall::read_file(daemons.log()), said) == 1; }));
        EXPECT_EQ(1u, count_of(vt_test::TempInstall::read_file(daemons.log()), said));
        libscan_uninit2();
        libxreg_uninit();
    }
}

} // namespace
