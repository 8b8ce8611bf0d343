// The real vtscand with the engine module over libclamav, for the engine's
// tests: vtregd, vtlogd and vtscand as real processes on a temporary
// installation, a signature database the test writes, the scan client.
#pragma once

#include "core/encoding/base64.h"

#include <vtux/libscan.h>
#include <vtux/xreg.h>

#include <vt_test/archives.h>
#include <vt_test/poll.h>
#include <vt_test/scan_request.h>
#include <vt_test/scan_stack.h>
#include <vt_test/settings_file.h>
#include <vt_test/signatures.h>
#include <vt_test/temp_install.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace clamav_test {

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
inline std::string hash_line(const std::string &content, const std::string &name)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_md5(), nullptr);
    return hex(std::string(reinterpret_cast<char *>(digest), length)) + ":" + std::to_string(content.size()) + ":" +
           name + "\n";
}

inline std::string reg(const char *key)
{
    char buffer[512] = {};
    return XRegGetValue(LOCAL_MACHINE, key, buffer, sizeof buffer) == 0 ? buffer : "";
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

// The test string ahead of 4 KiB of text: deflated, it never shows in the
// raw bytes.
inline std::string text_after_test_virus()
{
    std::string text = test_virus();
    for (int i = 0; text.size() < 4096; i++)
        text += "line " + std::to_string(i) + " of the text after the test string\n";
    return text;
}

// A mail with the content as its base64 attachment "sample.com", in lines
// of 76 characters.
inline std::string mail_with(const std::string &attachment)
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

// What makes a zip a text document to libclamav.
const std::vector<ArchiveMember> kDocxCover = {
    {"[Content_Types].xml", "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                            "content-types\"><Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>"},
    {"word/document.xml", "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/"
                          "wordprocessingml/2006/main\"><w:body/></w:document>"},
};

// What the request says, as the daemons outside ask.
const uint32_t kMailDaemon = LIBSCAN_OBJECTS | LIBSCAN_ARCHIVES | LIBSCAN_PACKED | LIBSCAN_MAILBASES;
const uint32_t kFileDaemon = LIBSCAN_OBJECTS | LIBSCAN_ARCHIVES;
const uint32_t kArchivesLeft = LIBSCAN_OBJECTS | LIBSCAN_PACKED | LIBSCAN_MAILBASES;

} // namespace clamav_test
