// The engine module over libclamav in the real vtscand (with vtregd and
// vtlogd, as real processes on a temporary installation), scanned through the
// real scan client, with a signature database the test writes: the test
// string anchored at the start of a file (so that it is found in the member
// an archive holds, not in the archive's own bytes) and the hashes of files
// the test makes.
#include <vtux/libscan.h>
#include <vtux/xreg.h>

#include <vt_test/archives.h>
#include <vt_test/scan_request.h>
#include <vt_test/scan_stack.h>
#include <vt_test/settings_file.h>
#include <vt_test/signatures.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using vt_test::ArchiveMember;
using vt_test::hex;
using vt_test::poll_until;
using vt_test::test_virus;

const std::string kFirst = "the first file the test makes, known by its hash\n";
const std::string kSecond = "the second file the test makes, known only after the reload\n";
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
    void write_database(const std::string &more = "")
    {
        inst.write_file("var/lib/signatures/test.ndb", vt_test::ndb_line("Vantrel.Test.String", test_virus()));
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

TEST_F(ClamavEngine, FindsTheTestStringAndKnownFilesInArchivesAndMail)
{
    write_database();
    // A domain for libclamav's phishing heuristic: a link showing it but
    // leading elsewhere raises an alert.
    inst.write_file("var/lib/signatures/test.pdb", "H:example.com\n");
    start();
    EXPECT_EQ("3", reg("/VTUX/ScanDaemon/SigCount"));
    std::string version = reg("/VTUX/ScanDaemon/CoreBuildString");
    EXPECT_EQ(0u, version.find("libclamav ")) << version;
    EXPECT_NE(std::string::npos, version.find(", database 0")) << version;

    const std::string virus = test_virus();
    const std::string mail = "From: a@example.org\r\nTo: b@example.org\r\nSubject: x\r\nMIME-Version: 1.0\r\n"
                             "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
                             "Content-Type: text/plain\r\n\r\nsee attached\r\n--b1\r\n"
                             "Content-Type: application/octet-stream; name=\"sample.com\"\r\n"
                             "Content-Transfer-Encoding: base64\r\n\r\n"
                             "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJELUFOVElWSVJVUy1U\r\n"
                             "RVNULUZJTEUhJEgrSCo=\r\n--b1--\r\n";
    const std::string phishing = "From: bank@example.com\r\nTo: b@example.org\r\nSubject: x\r\nMIME-Version: 1.0\r\n"
                                 "Content-Type: text/html\r\n\r\n<html><body><a href=\"http://198.51.100.7/login\">"
                                 "http://www.example.com/login</a></body></html>\r\n";
    struct Case {
        const char *name;
        std::string content;
        uint32_t common;
        uint32_t result;
        std::vector<std::string> objects; // as the client names them, the newest first
        std::string threat;
        uint32_t category = LIBSCAN_VIRUS;
    };
    const uint32_t all = LIBSCAN_OBJECTS | LIBSCAN_ARCHIVES | LIBSCAN_MAILBASES | LIBSCAN_PACKED;
    const Case cases[] = {
        {"clean file", "nothing to see here\n", all, LIBSCAN_R_CLEAN, {}, ""},
        {"test file", virus, all, 0x1400, {"(self)"}, kStringThreat},
        {"test string not at the start", "xx" + virus, all, LIBSCAN_R_CLEAN, {}, ""},
        {"known by hash", kFirst, all, 0x1400, {"(self)"}, kFirstThreat},
        {"zip", vt_test::zip_archive({{"readme.txt", "hello\n"}, {"eicar.com", virus}}), all, 0x1400,
         {"eicar.com"}, kStringThreat},
        {"zip, archives off", vt_test::zip_archive({{"eicar.com", virus}}), all & ~LIBSCAN_ARCHIVES,
         LIBSCAN_R_CLEAN, {}, ""},
        {"tar.gz", vt_test::tar_gz_archive({{"docs/eicar.com", virus}}), all, 0x1400, {"docs/eicar.com"},
         kStringThreat},
        {"zip in tar.gz", vt_test::tar_gz_archive({{"inner.zip", vt_test::zip_archive({{"first.txt", kFirst}})}}),
         all, 0x1400, {"inner.zip=>first.txt"}, kFirstThreat},
        {"encrypted zip", vt_test::zip_archive({{"secret.txt", "under lock\n"}}, "password"), all,
         0x1400 | LIBSCAN_R_PASSWORD, {"(self)"}, "Heuristics.Encrypted.Zip", LIBSCAN_PASSWORD},
        {"mail", mail, all, 0x1400, {"sample.com"}, kStringThreat},
        {"mail, mail off", mail, all & ~LIBSCAN_MAILBASES, LIBSCAN_R_CLEAN, {}, ""},
        // A heuristic alert is a suspicion; the mail's body has no name.
        {"phishing mail", phishing, all, 0x1200, {"(self)"}, "Heuristics.Phishing.Email.SpoofedDomain",
         LIBSCAN_SUSPECTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scan s(file(c.name, c.content), 0, c.common);
        ASSERT_EQ(VT_OK, s.send());
        EXPECT_EQ(c.result, s.r.result) << std::hex << s.r.result;
        EXPECT_EQ(c.objects, s.objects());
        if (c.objects.empty())
            continue;
        EXPECT_EQ(c.threat, s.r.objects[0]->malware_name);
        EXPECT_EQ(c.category, s.r.objects[0]->category);
    }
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

TEST_F(ClamavEngine, ReloadWhileEightClientsScanAndADamagedDatabaseKeepsTheOldEngine)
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

    clients.clear();
    EXPECT_EQ(0, failures.load());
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
