// The engine module over libclamav in the real vtscand (with vtregd and
// vtlogd, as real processes on a temporary installation), scanned through the
// real scan client, with a signature database the test writes: the test
// string at the start of a file (so that it is found in the member an
// archive holds, not in the archive's own bytes) or, for the table of
// verdicts, anywhere in a file, and the hashes of files the test makes. The
// archives and mails of that table compress or encode what they hold, so
// there too the test string is found only in what libclamav unpacks.
#include <vtux/libscan.h>
#include <vtux/xreg.h>

#include "core/base/byte_order.h"
#include "core/encoding/base64.h"

#include "bench/bench_stats.h"

#include <vt_test/archives.h>
#include <vt_test/scan_request.h>
#include <vt_test/scan_stack.h>
#include <vt_test/settings_file.h>
#include <vt_test/signatures.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using vt_test::ArchiveMember;
using vt_test::hex;
using vt_test::poll_until;
using vt_test::test_virus;

const std::string kFirst = "the first file the test makes, known by its hash\n";
const std::string kSecond = "the second file the test makes, known only after the reload\n";
const std::string kThird = "the third file the test makes, known only after the reload that follows a refused one\n";
// libclamav marks the names of signatures from outside its official database.
const std::string kStringThreat = "Vantrel.Test.String.UNOFFICIAL";
const std::string kFirstThreat = "Vantrel.Test.First.UNOFFICIAL";

// A ".hdb" line: MD5 of the content, its size, the signature's name.
std::string hash_line(const std::string &content, const std::string &name)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_md5(), nullptr);
    return hex(std::string(reinterpret_cast<char *>(digest), length)) + ":" + std::to_string(content.size()) + ":" +
           name + "\n";
}

std::string reg(const char *key)
{
    char buffer[512] = {};
    return XRegGetValue(LOCAL_MACHINE, key, buffer, sizeof buffer) == 0 ? buffer : "";
}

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

using Scan = vt_test::ScanRequest;

class ClamavEngine : public ::testing::Test {
protected:
    vt_test::TempInstall inst;
    vt_test::ScanStack stack{inst, "clamav/vtcore.so"};
    std::string database = inst.path("var/lib/signatures");
    bool client = false;

    void TearDown() override
    {
        if (client)
            libscan_uninit2();
        libxreg_uninit();
    }

    // The test string and the first file; `more` adds lines to the hashes.
    // `test_offset`: where the test string is looked for ("*": anywhere).
    void write_database(const std::string &more = "", const char *test_offset = "0")
    {
        inst.write_file("var/lib/signatures/test.ndb",
                        vt_test::ndb_line("Vantrel.Test.String", test_virus(), test_offset));
        inst.write_file("var/lib/signatures/test.hdb", hash_line(kFirst, "Vantrel.Test.First") + more);
    }

    void start(const vt_test::SettingsKeys &extra = {})
    {
        vt_test::SettingsKeys keys{{"/VTUX/ScanDaemon/Database", database}};
        keys.insert(keys.end(), extra.begin(), extra.end());
        std::string failure = stack.start(keys);
        ASSERT_EQ("", failure);
        ASSERT_EQ(0, libxreg_init());
        ASSERT_EQ(VT_OK, libscan_init2());
        client = true;
    }

    std::string file(const std::string &name, const std::string &content)
    {
        inst.write_file("srv/" + name, content);
        return inst.path("srv/" + name);
    }

    std::string log() const { return vt_test::TempInstall::read_file(stack.log()); }
    bool logged(const std::string &text)
    {
        return poll_until([&] { return log().find(text) != std::string::npos; });
    }

    // The copies of the engine library that vtscand has loaded: two while
    // a switch drains, one once every worker has moved to the new engine.
    size_t engine_copies()
    {
        std::ifstream maps("/proc/" + std::to_string(stack.scand.pid()) + "/maps");
        std::set<std::string> paths;
        const std::string name = "/vtcore.so";
        for (std::string line; std::getline(maps, line);)
            if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0)
                paths.insert(line.substr(line.find('/')));
        return paths.size();
    }

    // Asks vtscand for an engine switch and waits until the engine that
    // reports `count` signatures serves every scan.
    bool switch_engine_to(const std::string &count)
    {
        return XRegSetValue(LOCAL_MACHINE, "/temp/update/vtscand", "1") == 0 &&
               poll_until([&] { return reg("/VTUX/ScanDaemon/SigCount") == count && engine_copies() == 1; });
    }
};

// What the request says, as the daemons outside ask.
const uint32_t kMailDaemon = LIBSCAN_OBJECTS | LIBSCAN_ARCHIVES | LIBSCAN_PACKED | LIBSCAN_MAILBASES;
const uint32_t kFileDaemon = LIBSCAN_OBJECTS | LIBSCAN_ARCHIVES;
const uint32_t kArchivesLeft = LIBSCAN_OBJECTS | LIBSCAN_PACKED | LIBSCAN_MAILBASES;

enum class Verdict { clean, found, found_not_whole, too_deep, password, suspected };

// A mail with the content as its base64 attachment "sample.com", in lines
// of 76 characters.
std::string mail_with(const std::string &attachment)
{
    std::string text = vt::base64_encode(reinterpret_cast<const unsigned char *>(attachment.data()), attachment.size());
    for (size_t at = 76; at < text.size(); at += 78)
        text.insert(at, "\r\n");
    return "From: a@example.org\r\nTo: b@example.org\r\nSubject: x\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
           "Content-Type: text/plain\r\n\r\nsee attached\r\n--b1\r\n"
           "Content-Type: application/octet-stream; name=\"sample.com\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           text + "\r\n--b1--\r\n";
}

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
        const Expected e = v == Verdict::clean      ? Expected{LIBSCAN_R_CLEAN, {}, "", 0}
                           : v == Verdict::too_deep ? Expected{LIBSCAN_R_IGNORED | LIBSCAN_R_TOO_DEEP, {}, "", 0}
                           : v == Verdict::found    ? Expected{0x1400, {object}, threat, LIBSCAN_VIRUS}
                           : v == Verdict::found_not_whole
                               ? Expected{0x1400 | LIBSCAN_R_IGNORED | LIBSCAN_R_TOO_DEEP, {object}, threat, LIBSCAN_VIRUS}
                           : v == Verdict::password
                               ? Expected{0x1400 | LIBSCAN_R_PASSWORD, {object}, threat, LIBSCAN_PASSWORD}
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
         vt_test::zip_records({{"big.com", virus + std::string(150u << 20, '\0')}}, {true, false}),
         V::found_not_whole, V::found_not_whole, V::too_deep, "big.com"},
        {"encrypted zip", vt_test::zip_archive({{"secret.txt", "under lock\n"}}, "password"), V::password,
         V::password, V::too_deep, "(self)", "Heuristics.Encrypted.Zip"},
        // A heuristic alert is a suspicion; the mail's body has no name.
        {"phishing mail", phishing, V::suspected, V::suspected, V::suspected, "(self)",
         "Heuristics.Phishing.Email.SpoofedDomain"},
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

// The shapes of zip on which readers disagree, each built around the member
// "evil.com" (the test string ahead of text, so deflated it never shows in
// the raw bytes), after `cover` (the members that make it a document).
struct Shape {
    std::string name;
    std::string zip;
};

std::string entry_bytes(const std::string &zip, int n)
{
    size_t at = vt_test::zip_directory_entry(zip, n);
    size_t length = 46 + vt::get_le16(reinterpret_cast<const unsigned char *>(zip.data()) + at + 28) +
                    vt::get_le16(reinterpret_cast<const unsigned char *>(zip.data()) + at + 30) +
                    vt::get_le16(reinterpret_cast<const unsigned char *>(zip.data()) + at + 32);
    return zip.substr(at, length);
}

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
            second += entry_bytes(base, i);
        second += entry_bytes(base, e + 1) + entry_bytes(base, e + 1);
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
        std::string entry = entry_bytes(inner, 0);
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

// What makes a zip a text document to libclamav.
const std::vector<ArchiveMember> kDocxCover = {
    {"[Content_Types].xml", "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                            "content-types\"><Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>"},
    {"word/document.xml", "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/"
                          "wordprocessingml/2006/main\"><w:body/></w:document>"},
};

TEST_F(ClamavVerdicts, CraftedZipsAreFoundOrNotFullyScannedNeverClean)
{
    write_database("", "*");
    start();
    std::string payload = test_virus();
    for (int i = 0; payload.size() < 4096; i++)
        payload += "line " + std::to_string(i) + " of the text after the test string\n";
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
TEST_F(ClamavVerdicts, OrdinaryZipsRaiseNoFalseAlarm)
{
    write_database("", "*");
    start();
    const std::string fixtures = std::string(VT_TEST_SOURCE_DIR) + "/tests/fixtures/";
    for (const char *name : {"python.zip", "infozip.zip", "7zip.zip", "archive.jar", "letter.docx", "report.odt",
                             "lzma.zip"}) {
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

TEST_F(ClamavEngine, TheCacheNeverServesAPartialScan)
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

// A zip of about 8 KB whose layers repeat: each level eight copies of the
// one below, the lowest a mebibyte of zeros; tens of gigabytes unpacked.
std::string nested_bomb()
{
    std::string layer = vt_test::zip_records({{"zeros", std::string(1u << 20, '\0')}});
    for (int level = 0; level < 4; level++) {
        std::vector<ArchiveMember> copies;
        for (int i = 0; i < 8; i++)
            copies.push_back({"layer" + std::to_string(i) + ".zip", layer});
        layer = vt_test::zip_records(copies);
    }
    return layer;
}

TEST_F(ClamavEngine, ANestedBombTakesNoMoreThanClamscanTakes)
{
    write_database();
    start();
    const std::string content = nested_bomb();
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
    vt_test::RunResult r = vt_test::run_program({"/usr/bin/clamscan", "--no-summary", "-d", database,
                                                 "--max-recursion=17", bomb},
                                                {}, 300000);
    getrusage(RUSAGE_CHILDREN, &children_after);
    ASSERT_LE(0, r.status) << r.err;
    auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    double theirs = seconds(children_after.ru_utime) - seconds(children_before.ru_utime) +
                    seconds(children_after.ru_stime) - seconds(children_before.ru_stime);
    // Twice clamscan's, with a tenth of a second for what a run of a
    // mebibyte's worth of work measures unevenly.
    EXPECT_LT(ours, 2 * theirs + 0.1) << "vtscand " << ours << " s, clamscan " << theirs << " s";
}

TEST_F(ClamavEngine, DepthLimitsAreReportedNeverClean)
{
    write_database();
    start({{"/VTUX/ScanDaemon/ScanDepth", "4"}});
    // zip (level 0) > tar.gz (1) > the tar inside it (2) > the member (3).
    std::string nested = file("nested.zip", vt_test::zip_archive({{"inner.tgz", vt_test::tar_gz_archive(
                                                                                    {{"eicar.com", test_virus()}})}}));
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
    Scan bomb(file("bomb.zip", vt_test::zip_archive({{"zeros", std::string((100u << 20) + 4096, '\0')}})), 0,
              common);
    ASSERT_EQ(VT_OK, bomb.send());
    EXPECT_EQ(LIBSCAN_R_IGNORED | LIBSCAN_R_TOO_DEEP, bomb.r.result) << std::hex << bomb.r.result;
    // Each reason is logged under the object's name.
    EXPECT_TRUE(logged(nested + "=>inner.tgz=>eicar.com was not fully scanned: depth")) << log();
    EXPECT_TRUE(logged(inst.path("srv/bomb.zip") + "=>zeros was not fully scanned: size limit")) << log();

    // libclamav's own recursion limit follows "ScanDepth" when the engine is
    // loaded: a request asking deeper than that stops at it, reported.
    ASSERT_EQ(0, XRegSetValue(LOCAL_MACHINE, "/VTUX/ScanDaemon/ScanDepth", "2"));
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
