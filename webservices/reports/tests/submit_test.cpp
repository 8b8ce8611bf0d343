// Sample submission against a scripted server: both reply shapes, the
// result table, crash reports one after the other, the archives (read back
// with minizip, as sent in the multipart body), keep flags, validation and
// a stop during a request.
#include "core/base/clock.h"
#include "webservices/reports/tests/report_test_util.h"

#include <vtux/wslib.h>

#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using report_test::query;
using vt_test::HttpRequest;
using vt_test::HttpResponse;
using vt_test::HttpServer;
using vt_test::TempInstall;

namespace {

// Lower case on purpose: the first test expects this digest to reach the server in upper case.
const char kDigest[] = "0123456789abcdef0123456789abcdef";

// The value of a form field of either body form.
std::string field_value(const HttpRequest &r, const std::string &name)
{
    // rfind(..., 0) == 0 is a starts-with test. The closing quote in the searched text keeps an
    // archive name from matching the longer name ending in __FILE__SIZE__. Where two parts share a
    // name, as the text and the file of an item do, the value of the first one is returned.
    if (r.header("Content-Type").rfind("multipart/form-data", 0) == 0) {
        size_t head = r.body.find("; name=\"" + name + "\"");
        if (head == std::string::npos)
            return "";
        size_t start = r.body.find("\r\n\r\n", head) + 4;
        return r.body.substr(start, r.body.find("\r\n--", start) - start);
    }
    // In the other form the key has to open the body or follow an '&', so "Name=" is not found
    // inside "ProductName=". For "a=1&b=2" and the name b, at is 3, the '=' is at 5 and the value
    // runs from 6 to the end: "2". The text comes back as sent, without decoding. A missing field
    // and an empty one both give "".
    std::string key = name + "=";
    size_t at = r.body.rfind(key, 0) == 0 ? 0 : r.body.find("&" + key);
    if (at == std::string::npos)
        return "";
    size_t start = r.body.find('=', at) + 1;
    size_t end = r.body.find('&', start);
    return r.body.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Entries of a zip archive held in a file: name -> content.
std::map<std::string, std::string> unzip(const std::string &path)
{
    std::map<std::string, std::string> out;
    unzFile uz = unzOpen(path.c_str());
    // An archive that can't be opened gives an empty map, so the comparison in the test fails
    // instead of the helper.
    if (uz == nullptr)
        return out;
    for (int rc = unzGoToFirstFile(uz); rc == UNZ_OK; rc = unzGoToNextFile(uz)) {
        char name[256];
        unz_file_info info;
        unzGetCurrentFileInfo(uz, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        // The buffer takes its size from the entry's header because unzReadCurrentFile() fills no
        // more than the length it is given. Entries are keyed by their stored name, so a second
        // entry of the same name would replace the first.
        std::string content(info.uncompressed_size, '\0');
        unzOpenCurrentFile(uz);
        unzReadCurrentFile(uz, content.data(), static_cast<unsigned>(content.size()));
        unzCloseCurrentFile(uz);
        out[name] = content;
    }
    unzClose(uz);
    return out;
}

// Gives each test its own install folder, scripted server and library handle. Tests queue items
// with virus() or crash(), which set options on the handle, then call perform() and look at what
// the server received and what is left in the cache folder.
class Submit : public ::testing::Test {
public:
    void SetUp() override
    {
        // The archives are written to this folder, so it has to exist before the first item is
        // added. The name .keep begins with none of the prefixes that the tests pass to cached().
        tmp.write_file("cache/.keep", "");
        // The length is given because the content holds a NUL, at which a plain literal would end
        // after "MZ": 2 letters, 2 control bytes and 7 letters make 11.
        tmp.write_file("files/sample.bin", std::string("MZ\0\x01payload", 11));
        tmp.write_file("files/notes.txt", "found in /tmp");
        WSLibSetOption(h, WSLIB_OPT_CacheDir, tmp.path("cache").c_str());
        WSLibSetOption(h, WSSUBMIT_OPT_Server, server.address().c_str());
        WSLibSetOption(h, WSSUBMIT_OPT_Protocol, "2");
        // The handler looks up script at every request, so a test can replace it at any time
        // between runs without installing a handler again.
        server.handle([this](const HttpRequest &r) { return HttpResponse::text(200, script(r)); });
    }
    void TearDown() override { WSLibDelete(h); }

    WSLibRet virus(const char *digest = kDigest, uint32_t number = 7, const char *text = "a sample",
                   std::vector<const char *> paths = {})
    {
        // An empty list stands for the two default files, so this helper can't build a record
        // without files; the test of that case fills in its own.
        if (paths.empty())
            paths = {sample.c_str(), notes.c_str()};
        // Padding with null up to WSSUBMIT_PATHS lets the record below read paths[0] to paths[3]
        // however few the caller gave.
        paths.resize(WSSUBMIT_PATHS, nullptr);
        WSSubmitVirusInfo info{sizeof(WSSubmitVirusInfo), digest, number, text,
                               {paths[0], paths[1], paths[2], paths[3]}};
        return WSLibSetOption(h, WSSUBMIT_OPT_VirusInfo, &info);
    }
    WSLibRet crash(const char *code, const char *address = "0040ab1f", const char *email = nullptr,
                   const char *product = "Mailvane")
    {
        // The record is a local that is gone when crash() returns, so the library has to take what
        // it needs during the option call.
        WSSubmitCrashReport report{sizeof(WSSubmitCrashReport), code, address, "vtscand", product, "scanner",
                                   "1.2.3", email, {notes.c_str(), nullptr, nullptr, nullptr}};
        return WSLibSetOption(h, WSSUBMIT_OPT_CrashReport, &report);
    }
    WSLibRet perform() { return WSLibPerform(h, WSLIB_SRV_Submit); }
    // Files in the cache folder beginning so.
    std::vector<std::string> cached(const char *prefix)
    {
        std::vector<std::string> out;
        DIR *d = opendir(tmp.path("cache").c_str());
        // A folder that can't be opened is treated like an empty one. The prefix "VT" finds the
        // archives of both kinds, VTQ_ and VTC_.
        while (dirent *e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                out.push_back(e->d_name);
        if (d)
            closedir(d);
        return out;
    }
    std::vector<std::string> types()
    {
        // The server's list grows over the whole test, so after several runs this gives the passes
        // of all of them in order of arrival.
        std::vector<std::string> out;
        for (const auto &r : server.requests())
            out.push_back(query(r)["type"]);
        return out;
    }

    // The order of these members matters: sample and notes are built with tmp.path(), so tmp has
    // to be initialised before them.
    TempInstall tmp;
    HttpServer server;
    void *h = WSLibNew();
    std::string sample = tmp.path("files/sample.bin"), notes = tmp.path("files/notes.txt");
    // The server's answer to a request.
    std::function<std::string(const HttpRequest &)> script = [](const HttpRequest &) { return std::string(); };
};

TEST_F(Submit, VirusInformationIsCheckedThenTheWantedItemsUploaded)
{
    // The reply shape with the parameters first: one VTS_Param_ line for a wanted item, then the
    // status and the answer. The item is named by the form field under which the check request
    // listed it.
    script = [](const HttpRequest &r) -> std::string {
        if (query(r)["type"] == "check") // the server wants the second item only
            return "VTS_Param_" + r.field_names().at(1) + "\r\nVTS_Status: 0\r\nVTS_Submission: 0\r\n";
        return "VTS_Status: 0\r\nVTS_Submission: 0\r\n";
    };
    ASSERT_EQ(virus(kDigest, 7, "first"), 0);
    ASSERT_EQ(virus("FEDCBA9876543210fedcba9876543210", 9, "second one", {notes.c_str()}), 0);
    // The archives exist as soon as the items are accepted, before any request is made.
    std::vector<std::string> archives = cached("VTQ_");
    ASSERT_EQ(archives.size(), 2u);
    ASSERT_EQ(perform(), 0);

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    // The path keeps its leading slash behind the server's.
    EXPECT_EQ(reqs[0].path(), "//submit/files/submit.php?protocol=2&type=check&");
    // The check request holds one field per item, in the order they were added. Its value is the
    // digest in upper case, the number and the text, separated by spaces.
    std::vector<std::string> names = reqs[0].field_names();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(field_value(reqs[0], names[0]), "0123456789ABCDEF0123456789ABCDEF 7 first");
    EXPECT_EQ(query(reqs[1])["type"], "perform");
    // Only the second item is uploaded, as three parts: its text, the size of its archive and the
    // archive itself, which has the same field name as the text.
    EXPECT_EQ(reqs[1].field_names(), (std::vector<std::string>{names[1], names[1] + "__FILE__SIZE__", names[1]}));
    EXPECT_EQ(field_value(reqs[1], names[1]), "FEDCBA9876543210FEDCBA9876543210 9 second one");
    // The file part as sent is a zip archive of the item's files by base name.
    const std::string &body = reqs[1].body;
    // field_value() would stop at the text part of that name, so the file part is found by its
    // file name and content type instead.
    size_t part = body.find("filename=\"" + tmp.path("cache/" + names[1]) + "\"\r\nContent-Type: application/octet-stream");
    ASSERT_NE(part, std::string::npos);
    size_t start = body.find("\r\n\r\n", part) + 4;
    std::string zip = body.substr(start, body.find("\r\n--", start) - start);
    // The size the client announced has to agree with the bytes cut out of the body.
    EXPECT_EQ(field_value(reqs[1], names[1] + "__FILE__SIZE__"), std::to_string(zip.size()));
    // Written beside the cache folder, so that it can't show up in what cached() lists.
    tmp.write_file("sent.zip", zip);
    EXPECT_EQ(unzip(tmp.path("sent.zip")), (std::map<std::string, std::string>{{"notes.txt", "found in /tmp"}}));
    // The run is over: archives and reply gone.
    EXPECT_TRUE(cached("VTQ_").empty());
    EXPECT_TRUE(cached("WSSubmit").empty());
}

TEST_F(Submit, StatusFirstRepliesAndAnswersThatComeAlone)
{
    // The other reply shape has the status first and no parameters. The perform reply goes
    // further: it is the answer alone, without a status line and without the colon after the key.
    script = [](const HttpRequest &r) -> std::string {
        return query(r)["type"] == "check" ? "VTS_Status: 0\r\nVTS_Submission: 0\r\n" : "VTS_Submission 0";
    };
    ASSERT_EQ(virus(), 0);
    ASSERT_EQ(perform(), 0);
    EXPECT_EQ(types(), (std::vector<std::string>{"check", "perform"}));
    EXPECT_TRUE(server.requests()[1].field_names().empty()); // the server named nothing it wants
}

TEST_F(Submit, ThreeCrashReportsTheSecondDeclinedRunFivePasses)
{
    // The script tells the reports apart by their code. Naming "data" in a check reply asks for
    // the report's files, while VTS_Submission: 1 declines the report.
    script = [](const HttpRequest &r) -> std::string {
        bool second = field_value(r, "ExceptionCode") == "C0000002";
        if (query(r)["type"] == "check")
            return second ? "VTS_Status: 0\r\nVTS_Submission: 1\r\n"
                          : "VTS_Param_data\r\nVTS_Status: 0\r\nVTS_Submission: 0\r\n";
        return "VTS_Status: 0\r\nVTS_Submission: 0\r\n";
    };
    // A writable array, so that changing the case in place would show. The request carries
    // C0000001, which therefore has to come from a copy.
    char code[] = "c0000001";
    ASSERT_EQ(crash(code, "0040ab1f", "a&b@x.test"), 0);
    EXPECT_STREQ(code, "c0000001"); // the caller's text stays as it was
    ASSERT_EQ(crash("C0000002"), 0);
    // An address may have 8 digits or, as here, 16; the test of refused items shows that 12 are
    // not accepted.
    ASSERT_EQ(crash("C0000003", "00000000DEADBEEF"), 0);
    ASSERT_EQ(cached("VTC_").size(), 3u);
    ASSERT_EQ(perform(), 0);
    // Each report runs its own check and, if wanted, its perform before the next one starts: two
    // passes, one for the declined report, two again. A declined report doesn't stop those after
    // it.
    EXPECT_EQ(types(), (std::vector<std::string>{"check", "perform", "check", "check", "perform"}));
    auto reqs = server.requests();
    // The address travels in the query string, where a bare '&' would end the parameter. Here '&'
    // becomes %26, '@' %40 and '.' %2E, and the expected text is the encoded form.
    EXPECT_EQ(query(reqs[0])["email"], "a%26b%40x%2Etest");
    EXPECT_EQ(field_value(reqs[0], "ExceptionCode"), "C0000001");
    EXPECT_EQ(field_value(reqs[0], "ExceptionAddress"), "0040AB1F");
    EXPECT_EQ(reqs[0].field_names(), (std::vector<std::string>{"ExceptionCode", "ExceptionAddress",
                                                               "ApplicationFileName", "ProductName",
                                                               "ComponentName", "VersionName"}));
    EXPECT_EQ(reqs[1].field_names().back(), "data");
    // Request 4 is the perform pass of the third report, since the second one used up only request
    // 2.
    EXPECT_EQ(field_value(reqs[4], "ExceptionCode"), "C0000003");
    EXPECT_TRUE(cached("VTC_").empty());
}

TEST_F(Submit, EveryReplyThatEndsTheRun)
{
    // Each row gives the reply to every request of one run and the code the run has to end with.
    // The known server statuses map to -10000 less their last digits, with the thousands digit
    // moved to the hundreds: 2 gives -10002, 1013 gives -10113 and 3005 gives -10305. A status
    // outside the known set, such as 42, gives WSSUBMIT_EREPLY instead.
    struct Case {
        const char *label;
        bool crash;
        std::function<std::string(const HttpRequest &)> reply;
        WSLibRet expected;
    } cases[] = {
        {"empty reply", false, [](const HttpRequest &) { return std::string(); }, WSLIB_ECOMM},
        {"status without its value", false, [](const HttpRequest &) { return std::string("VTS_Status"); },
         WSSUBMIT_ESTATUSLINE},
        {"status 1", false, [](const HttpRequest &) { return std::string("VTS_Status: 1"); }, -10001},
        {"status 2", false, [](const HttpRequest &) { return std::string("VTS_Status: 2"); }, -10002},
        {"status 3", false, [](const HttpRequest &) { return std::string("VTS_Status: 3"); }, -10003},
        {"status 1001", false, [](const HttpRequest &) { return std::string("VTS_Status: 1001"); }, -10101},
        {"status 1013", false, [](const HttpRequest &) { return std::string("VTS_Status: 1013"); }, -10113},
        {"status 3001", false, [](const HttpRequest &) { return std::string("VTS_Status: 3001"); }, -10301},
        {"status 3002", false, [](const HttpRequest &) { return std::string("VTS_Status 3002\r\n"); }, -10302},
        {"status 3005", false, [](const HttpRequest &) { return std::string("VTS_Status: 3005"); }, -10305},
        {"an unknown status", false, [](const HttpRequest &) { return std::string("VTS_Status: 42"); },
         WSSUBMIT_EREPLY},
        {"a reply cut after the status", false, [](const HttpRequest &) { return std::string("VTS_Status: 0"); },
         WSSUBMIT_EREPLY},
        {"an unknown key", false,
         [](const HttpRequest &) { return std::string("VTS_Status: 0\r\nVTS_Other: 1"); }, WSSUBMIT_EREPLY},
        {"an answer other than 0 and 1", false,
         [](const HttpRequest &) { return std::string("VTS_Status: 0\r\nVTS_Submission: 2"); }, WSSUBMIT_EREPLY},
        {"nothing can be submitted", false,
         [](const HttpRequest &) { return std::string("VTS_Status: 0\r\nVTS_Submission: 1"); }, WSSUBMIT_ENOTHING},
        {"an archive that was not sent", false,
         [](const HttpRequest &) { return std::string("VTS_Param_VTQ_1_2\r\nVTS_Status: 0\r\nVTS_Submission: 0"); },
         WSSUBMIT_EUNKNOWNID},
        {"a parameter without a name", false,
         [](const HttpRequest &) { return std::string("VTS_Param_\r\nVTS_Status: 0\r\nVTS_Submission: 0"); },
         WSSUBMIT_ESTATUSLINE},
        {"a status other than 0 after the parameters", false,
         [](const HttpRequest &r) { return "VTS_Param_" + r.field_names().at(0) + "\r\nVTS_Status: 5"; },
         WSSUBMIT_ESTATUSLINE},
        {"a parameter and the answer 1", false,
         [](const HttpRequest &r) {
             // Wanting an item and declining the submission contradict each other, so this is a
             // bad reply. The same answer 1 without a parameter is a proper refusal,
             // WSSUBMIT_ENOTHING.
             return "VTS_Param_" + r.field_names().at(0) + "\r\nVTS_Status: 0\r\nVTS_Submission: 1";
         },
         WSSUBMIT_EREPLY},
        {"the perform reply is garbage", false,
         [](const HttpRequest &r) {
             // The check reply has to be valid, or the run would end before the perform pass that
             // this row is about.
             return query(r)["type"] == "check"
                        ? "VTS_Param_" + r.field_names().at(0) + "\r\nVTS_Status: 0\r\nVTS_Submission: 0"
                        : std::string("<html>oops</html>");
         },
         WSSUBMIT_EREPLY},
        {"the archive is gone before the perform pass", false,
         [this](const HttpRequest &r) {
             // The field name is also the archive's file name in the cache folder. Deleting the
             // file while the check request is being answered leaves the perform pass with nothing
             // to read.
             std::string name = r.field_names().at(0);
             unlink(tmp.path("cache/" + name).c_str());
             return "VTS_Param_" + name + "\r\nVTS_Status: 0\r\nVTS_Submission: 0";
         },
         WSLIB_ECOMM},
        {"a crash report wanted without its data", true,
         [](const HttpRequest &) { return std::string("VTS_Status: 0\r\nVTS_Submission: 0"); }, WSSUBMIT_EREPLY},
        {"a crash report status other than 0", true,
         [](const HttpRequest &) { return std::string("VTS_Param_data\r\nVTS_Status: 7"); },
         WSSUBMIT_ECRASHSTATUS},
        {"a crash report whose data is wanted and declined", true,
         [](const HttpRequest &) { return std::string("VTS_Param_data\r\nVTS_Status: 0\r\nVTS_Submission: 1"); },
         WSSUBMIT_EREPLY},
        {"a crash report reply that is cut short", true,
         [](const HttpRequest &) { return std::string("VTS_Param_data\r\nVTS_Status: 0\r\nVTS_Submission"); },
         WSSUBMIT_EREPLY},
    };
    // All rows share one handle. A run drops the protocol, so it is set again each time, and a
    // failed run also has to forget its items: otherwise the first crash row, coming after virus
    // information, would be refused as mixed.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        script = c.reply;
        WSLibSetOption(h, WSSUBMIT_OPT_Protocol, "2");
        ASSERT_EQ(c.crash ? crash("C0000005") : virus(), 0);
        EXPECT_EQ(perform(), c.expected);
        EXPECT_TRUE(cached("VTQ_").empty());
        EXPECT_TRUE(cached("VTC_").empty());
        EXPECT_TRUE(cached("WSSubmit").empty());
    }
    // A crash report the server declines in its check pass ends the run well.
    script = [](const HttpRequest &) { return std::string("VTS_Status: 0\r\nVTS_Submission: 1"); };
    WSLibSetOption(h, WSSUBMIT_OPT_Protocol, "2");
    ASSERT_EQ(crash("C0000005"), 0);
    // The same reply ends a run of virus information with WSSUBMIT_ENOTHING; for a crash report it
    // counts as success.
    EXPECT_EQ(perform(), 0);
    EXPECT_TRUE(cached("VTC_").empty());
}

TEST_F(Submit, KeepFlagsThreeKeepTheRepliesByPhaseAndTheArchives)
{
    script = [](const HttpRequest &r) -> std::string {
        if (query(r)["type"] == "check")
            return "VTS_Param_" + r.field_names().at(0) + "\r\nVTS_Status: 0\r\nVTS_Submission: 0\r\n";
        return "VTS_Status: 0\r\nVTS_Submission: 0\r\n";
    };
    // The option takes a pointer to the number. Without it the archives and replies are removed at
    // the end of the run, as the first test shows.
    int keep = 3;
    WSLibSetOption(h, WSSUBMIT_OPT_Keep, &keep);
    WSLibSetOption(h, WSSUBMIT_OPT_PathPrefix, "pre");
    ASSERT_EQ(virus(), 0);
    ASSERT_EQ(perform(), 0);
    std::vector<std::string> archives = cached("VTQ_");
    ASSERT_EQ(archives.size(), 1u);
    // Only the first ten characters are compared, because the rest of the line holds the archive's
    // generated name.
    EXPECT_EQ(TempInstall::read_file(tmp.path("cache/WSSubmit.check.dat")).substr(0, 10), "VTS_Param_");
    EXPECT_EQ(TempInstall::read_file(tmp.path("cache/WSSubmit.perform.dat")), "VTS_Status: 0\r\nVTS_Submission: 0\r\n");
    auto reqs = server.requests();
    EXPECT_EQ(reqs[0].path().rfind("/pre//submit/files/submit.php?", 0), 0u);
    // The kept archive is what the perform request carried.
    std::string archive = TempInstall::read_file(tmp.path("cache/" + archives[0]));
    // The header's blank line before and the boundary after the archive show that it was sent
    // whole, with nothing added at either end.
    EXPECT_NE(reqs[1].body.find("application/octet-stream\r\n\r\n" + archive + "\r\n--"), std::string::npos);
    EXPECT_EQ(unzip(tmp.path("cache/" + archives[0])),
              (std::map<std::string, std::string>{{"sample.bin", std::string("MZ\0\x01payload", 11)},
                                                  {"notes.txt", "found in /tmp"}}));
}

TEST_F(Submit, ItemsThatAreRefused)
{
    const std::string missing = tmp.path("files/missing");
    // The member add makes the call that has to be refused, and first puts an earlier item in
    // place. Its default does nothing, so only the two rows about mixing both kinds set it.
    struct Case {
        const char *label;
        std::function<WSLibRet(Submit &)> add;
        WSLibRet expected;
        std::function<WSLibRet(Submit &)> first = [](Submit &) { return WSLIB_OK; };
    } cases[] = {
        {"a 31-character digest", [](Submit &t) { return t.virus("0123456789abcdef0123456789abcde"); }, WSLIB_EVALUE},
        {"no digest", [](Submit &t) { return t.virus(nullptr); }, WSLIB_EVALUE},
        {"number 0", [](Submit &t) { return t.virus(kDigest, 0); }, WSLIB_EVALUE},
        {"an empty text", [](Submit &t) { return t.virus(kDigest, 7, ""); }, WSLIB_EVALUE},
        {"no files", [](Submit &t) {
             // Built by hand because virus() would put the default files in place of an empty
             // list.
             WSSubmitVirusInfo info{sizeof info, kDigest, 1, "t", {nullptr, nullptr, nullptr, nullptr}};
             return WSLibSetOption(t.h, WSSUBMIT_OPT_VirusInfo, &info);
         }, WSSUBMIT_ENOPATHS},
        {"an empty path", [](Submit &t) { return t.virus(kDigest, 7, "t", {t.notes.c_str(), ""}); }, WSLIB_EVALUE},
        {"a file that is not there",
         [&](Submit &t) { return t.virus(kDigest, 7, "t", {t.notes.c_str(), missing.c_str()}); }, WSSUBMIT_EFILE},
        {"an address with a letter past F", [](Submit &t) { return t.crash("C0000005", "0040AG1F"); }, WSLIB_EVALUE},
        {"an address of 12 digits", [](Submit &t) { return t.crash("C0000005", "0040AB1F0000"); }, WSLIB_EVALUE},
        {"a code of 7 digits", [](Submit &t) { return t.crash("C000005"); }, WSLIB_EVALUE},
        {"a code that is not hexadecimal", [](Submit &t) { return t.crash("C000000X"); }, WSLIB_EVALUE},
        {"no product", [](Submit &t) { return t.crash("C0000005", "0040ab1f", nullptr, ""); }, WSLIB_EVALUE},
        {"a crash report after virus information", [](Submit &t) { return t.crash("C0000005"); }, WSSUBMIT_EMIXED,
         [](Submit &t) { return t.virus(); }},
        {"virus information after a crash report", [](Submit &t) { return t.virus(); }, WSSUBMIT_EMIXED,
         [](Submit &t) { return t.crash("C0000005"); }},
        {"an unknown option", [](Submit &t) { return WSLibSetOption(t.h, 1006, "x"); }, WSLIB_EVALUE},
        {"a null record", [](Submit &t) { return WSLibSetOption(t.h, WSSUBMIT_OPT_VirusInfo, nullptr); },
         WSLIB_EVALUE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(c.first(*this), 0);
        // Counted after first has run: 1 in the rows that mix both kinds, where the earlier item
        // already has its archive, and 0 in the others.
        size_t before = cached("VT").size();
        EXPECT_EQ(c.add(*this), c.expected);
        EXPECT_EQ(cached("VT").size(), before); // a refused item leaves no archive
        // The call also clears the handle for the next row. An item left from one of the mixed
        // rows would make a later one fail with the wrong code.
        EXPECT_NE(perform(), 0); // ends the submission; nothing of it is left
        EXPECT_TRUE(cached("VT").empty());
        WSLibSetOption(h, WSSUBMIT_OPT_Protocol, "2");
    }
    // The last row set the protocol again, so the lack of items is all that is wrong here.
    EXPECT_EQ(perform(), WSSUBMIT_ENOINFO);
    ASSERT_EQ(virus(), 0);
    ASSERT_EQ(perform(), WSSUBMIT_ENOPROTOCOL); // the last run dropped the protocol
    EXPECT_TRUE(cached("VT").empty());

    // An archive folder that does not exist.
    WSLibSetOption(h, WSLIB_OPT_CacheDir, tmp.path("nowhere").c_str());
    // The sample files are there and only the folder is missing, so the code differs from the
    // WSSUBMIT_EFILE of a missing input.
    EXPECT_EQ(virus(), WSSUBMIT_EARCHIVE);
}

TEST_F(Submit, AnArchiveIsNeverWrittenThroughANameThatExists)
{
    // The archive names come from the generator seeded with the time at the
    // reset: with the clock held, the first name is known.
    WSLibDelete(h);
    // The clock has to be held before WSLibNew(), which takes the seed. The handle from SetUp()
    // was seeded with the real time, so it is replaced, and the cache folder has to be set on the
    // new one.
    vt_clock::arm(1234567);
    h = WSLibNew();
    WSLibSetOption(h, WSLIB_OPT_CacheDir, tmp.path("cache").c_str());
    vt_clock::disarm();
    // Replays the three numbers of the first name in the order they are drawn. They are joined
    // without padding: 12345, 678 and 9 would give VTQ_12345678_9.
    srand(1234567);
    int a = rand() % 100000, b = rand() % 100000, c = rand() % 10000;
    // Winds the generator back, so that the library draws the same three numbers again. Without
    // this it would go on from the fourth, and the link would not be in its way.
    srand(1234567);
    std::string first = tmp.path("cache/VTQ_" + std::to_string(a) + std::to_string(b) + "_" + std::to_string(c));
    tmp.write_file("victim", "keep me");
    // Creating the archive by simply opening that name would follow the link and overwrite the
    // victim file.
    ASSERT_EQ(symlink(tmp.path("victim").c_str(), first.c_str()), 0);
    ASSERT_EQ(virus(), 0);
    EXPECT_EQ(TempInstall::read_file(tmp.path("victim")), "keep me");
    struct stat st;
    // lstat() looks at the link itself, where stat() would report on the file it points to.
    ASSERT_EQ(lstat(first.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(cached("VTQ_").size(), 2u); // the link and the archive
}

TEST_F(Submit, AStopEndsTheRunAndRemovesTheArchives)
{
    report_test::TraceFile trace(tmp);
    report_test::Gate gate;
    // Takes the place of the handler from SetUp(), so script plays no part here. The reply is held
    // back until the gate opens, which keeps the run inside its check request.
    server.handle([&gate](const HttpRequest &) {
        gate.wait();
        return HttpResponse::text(200, "VTS_Status: 0\r\nVTS_Submission: 0\r\n");
    });
    // The trace is switched on because the test waits below for a line that the stop writes to it.
    int on = 1;
    WSLibSetOption(h, WSLIB_OPT_Debug, &on);
    ASSERT_EQ(virus(), 0);
    WSLibRet result = 0;
    std::thread running([&] { result = perform(); });
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
    // The stop gets a thread of its own, so the test can still open the gate if the call waits for
    // the run to end.
    std::thread stopping([this] { WSLibStop(h, WSLIB_SRV_Submit); });
    // The reply may go out only once the stop has begun; released earlier, the run could carry on
    // as if nothing had happened.
    EXPECT_TRUE(trace.shows("CWSLib::Stop() ===> Service=10"));
    gate.open();
    running.join();
    stopping.join();
    EXPECT_EQ(result, WSLIB_ESTOPPED);
    EXPECT_TRUE(cached("VTQ_").empty());
    // The reply was one that normally leads to a perform pass, so a single request shows that the
    // stop took effect between the two.
    EXPECT_EQ(server.request_count(), 1u);
}

} // namespace
